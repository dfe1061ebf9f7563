/*
 * zentu extensions: calls of this library beyond the board calls of zentu.h,
 * for front ends (tools, language bindings, servers) that must neither print
 * on their own streams unasked nor work out again what the library knows.
 *
 * - A message sink: where the lines the library prints go.
 * - Board facts: the firmware's channel count, an ADC's identification and
 *   maximum clock, one register of an ADC or of the Si5326 read through the
 *   library's own serial sequences, and the exact digitizer clock of a plan.
 *
 * The board calls of zentu.h keep their texts, streams and results; nothing
 * here changes them.  Calls that talk to the board follow zentu.h's rules:
 * their sequence runs to its end, a failed register request or a dropped
 * serial command prints what zentu.h says it prints (through the sink) and
 * makes the call fail, -1 with errno the first failed request's errno, or
 * ETIMEDOUT when only serial commands were dropped.  Results are as the
 * library's other calls have them: 0 or a value on success, -1 with errno on
 * failure.  The shared library exports these under the version node
 * ZENTU_EXT_0.1.
 */
#ifndef ZENTU_EXT_H
#define ZENTU_EXT_H

#include <stddef.h>
#include <stdint.h>

#include "zentu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Messages ------------------------------------------------------------ */

/* The stream a message belongs to: where the default sink writes it. */
#define ZENTU_STDOUT 1
#define ZENTU_STDERR 2

/*
 * A message sink.  stream is ZENTU_STDOUT or ZENTU_STDERR; text holds len
 * bytes, one whole line ending in a newline, and text[len] is a NUL.  text is
 * valid only during the call.  ctx is the pointer given with the sink.
 *
 * The sink runs in the thread of the library call that prints, inside that
 * call, so a caller may collect a call's messages per thread.  It may run
 * on several threads at once.  It may call into the library (a call that
 * prints enters the sink again) and may change the sink.  It must return:
 * a C++ exception leaving it ends the program.  The library keeps errno
 * across it.
 */
typedef void (*ZentuMessageSink)(int stream, const char *text, size_t len, void *ctx);

/*
 * Send every message the library prints, process-wide, to sink with ctx.  A
 * null sink restores the default: each message written with fwrite to stdout
 * or stderr, the same FILE and bytes as the library prints without a sink,
 * so its order with the caller's own stdio output stays as it is.
 *
 * Messages on ZENTU_STDOUT: the simulation amplitudes (zentuSetSim), the
 * front-end firmware line of zentuSetup and si53xx_calcParms's verbose trace
 * (a candidate's line is whole, not printed in pieces).  Everything else is
 * ZENTU_STDERR.
 *
 * Safe to call while other threads print: sink and ctx change together, and
 * each message goes wholly to the old or wholly to the new pair.  A message
 * that began before the change may still reach the old pair after this call
 * returns; keep the old ctx valid until the calls that might print it have
 * returned.
 */
ZENTU_API void zentuSetMessageSink(ZentuMessageSink sink, void *ctx);

/*
 * The sink and ctx in use, both null for the default; either pointer may be
 * null.  With zentuSetMessageSink, a caller can put back what it found.
 */
ZENTU_API void zentuGetMessageSink(ZentuMessageSink *sink, void **ctx);

/* ---- Firmware ------------------------------------------------------------ */

/*
 * Channels of the board's firmware: 8 when bits 15..8 of the firmware version
 * register (0x00) are 0x24 or above, else 10, the test zentuSetup and
 * zentuValidateSel make.  -1 with errno when the register cannot be read.
 * One register read.
 */
ZENTU_API int zentuGetChannelCount(int fd);

/* ---- ADCs ---------------------------------------------------------------- */

/* What one ADC chip says of itself. */
typedef struct ZentuAdcFacts_ {
    unsigned int instance;    /* ADC chip 0..4 (0..3 fitted on 8-channel firmware) */
    unsigned int chip_id;     /* ADC register 0x01 */
    unsigned int grade_reg;   /* ADC register 0x02 as read */
    unsigned int speed_grade; /* its bits 5..4 */
    unsigned long fclk_max;   /* Hz, zentuLookupFclkMax(chip_id, speed_grade); 0: not known */
} ZentuAdcFacts;

/*
 * Read ADC register reg (0..255) of instance inst (0..4) with the library's
 * read command and completion wait; no chip state changes.  Returns the byte,
 * 0..255, or -1 with errno: EINVAL for an instance or register out of range
 * (nothing sent), ETIMEDOUT when the interface stayed busy (the ADCs print
 * nothing then), or a failed request's errno.  An instance the firmware does
 * not have reads as the board returns it.
 */
ZENTU_API int zentuReadAdcReg(int fd, unsigned int inst, unsigned int reg);

/*
 * Fill *facts for ADC instance inst (0..4): chip ID, then grade register,
 * read as zentuGetFclkMax reads instance 0, and the maximum clock from the
 * library's table.  Returns 0, or -1 with errno as zentuReadAdcReg (EINVAL
 * also for a null facts), *facts then unchanged.
 */
ZENTU_API int zentuGetAdcFacts(int fd, unsigned int inst, ZentuAdcFacts *facts);

/*
 * The maximum digitizer clock in Hz that zentuSetup allows for an ADC with
 * this chip ID and speed grade (0..3), from the library's table; 0 when the
 * combination is not known.  No board involved.
 */
ZENTU_API unsigned long zentuLookupFclkMax(unsigned int chip_id, unsigned int speed_grade);

/* ---- Si5326 -------------------------------------------------------------- */

/*
 * Read Si5326 register addr (0..255) with the library's read sequence:
 * address word, read command twice, status word, each after the busy poll.
 * Chip settings stay as they are.  Returns the byte, 0..255, or -1 with
 * errno: EINVAL for addr above 255 (nothing sent), ETIMEDOUT when the
 * interface stayed busy (each dropped command prints its line), or a failed
 * request's errno.
 */
ZENTU_API int zentuReadSi5326Reg(int fd, unsigned int addr);

/* ---- The digitizer clock ------------------------------------------------- */

/*
 * The AD9510 division ratio of divider word clkhl as zentuSetup applies it:
 * (bits 7..4) + (bits 3..0) + 2 for a word below 256, 0 for the disabled
 * word 0xFFFFFFFE (no clock), 1 for any other word (bypass).
 */
ZENTU_API unsigned int zentuGet9510Ratio(unsigned int clkhl);

/*
 * The exact digitizer clock in Hz as the reduced fraction *num / *den: the
 * output of plan p, fin * n2h * n2l / (n3 * n1h * nc), or the on-board
 * 250 MHz oscillator when p is null, divided by the AD9510 ratio (1..32).
 * The plan is taken as it is, not checked against the chip's limits; wb plays
 * no part.  Returns 0, or -1 with errno, *num and *den then unchanged:
 * EINVAL for a ratio of 0 or above 32, a zero fin or divider in p, or a null
 * num or den; ERANGE when the reduced numerator or denominator needs more
 * than 64 bits.
 */
ZENTU_API int zentuGetClockFraction(const struct Si5326Parms_ *p, unsigned int ratio, uint64_t *num,
                                    uint64_t *den);

#ifdef __cplusplus
}
#endif

#endif /* ZENTU_EXT_H */
