/*
 * zentu: user-space support library for the SIS8300 digitizer board.
 *
 * Every board call takes a descriptor of the board's device file that the
 * caller opened; the library never opens, closes or checks it.  Calls block
 * the calling thread for their sleeps and bounded polling loops.  Progress
 * and errors are reported as text lines on standard error (a few on standard
 * output), or to the message sink of zentu_ext.h when one is set, and as
 * integer results.  Nothing serialises two users of one board:
 * a serial-interface transaction is a series of register requests, so keep
 * one user per board at a time.
 *
 * How calls fail.  A call's sequence of register requests, sleeps and
 * messages always runs to its end (or to one of its own checks): a register
 * request that fails prints "ERROR: ioctl(SIS8300_REG_READ) failed: ..." (or
 * _WRITE) on standard error, a failed read yields 0, and the next request
 * follows; a serial command whose interface stays busy through its retries
 * or polling rounds is dropped (the Si5326 prints a line, the ADCs and the
 * tap delay are silent) and the next one is sent.  Each of these is a fault
 * of the call, and every call with a result then returns its failure value:
 * -1 for si5326_setup, si5326_status, zentuGetADC_ID, zentuValidateSel,
 * zentuSetCount and zentuSetup, 0 for zentuGetFclkMax, Si5326_Error for
 * sis8300ClkDetect.  errno is then the first failed request's errno, or
 * ETIMEDOUT when only serial commands were dropped.  A call that acts on
 * the failure of a call inside it does so for its faults too (zentuSetup
 * stops after a failed si5326_setup or zentuGetFclkMax, zentuSetCount
 * writes nothing after a failed zentuValidateSel).  The calls without a
 * result (zentuSet9510Divider, zentuSetTapDelay, zentuSetSim) report only
 * the printed lines.  Faults are kept per call on the calling thread: calls
 * on other threads or descriptors never see them, and nothing remains after
 * a call returns.  zentuReadReg, zentuWriteReg, zentuArm and
 * zentuQspiWriteRead print nothing and pass the request's result on.
 */
#ifndef ZENTU_H
#define ZENTU_H

#include <stdint.h>

/* Calls exported by the shared library; everything else in it is hidden. */
#ifndef ZENTU_API
#if defined(__GNUC__)
#define ZENTU_API __attribute__((visibility("default")))
#else
#define ZENTU_API
#endif
#endif
#ifdef __cplusplus
extern "C" {
#endif

/*
 * Si5326 divider plan.  The caller sets fin, wb and, before planning, the
 * wanted loop bandwidth bw; si53xx_calcParms fills the dividers and bwsel and
 * replaces bw by the model bandwidth of the chosen setting.  The output
 * frequency is fin * n2h * n2l / (n3 * n1h * nc).
 */
typedef struct Si5326Parms_ {
    unsigned long fin; /* reference input frequency, Hz */
    unsigned int n3;   /* input divider N3 */
    unsigned int n2h;  /* feedback divider N2H */
    unsigned int n2l;  /* feedback divider N2L */
    unsigned int n1h;  /* output divider N1H */
    unsigned int nc;   /* output divider NC (programmed into NC1 and NC2) */
    unsigned int bw;   /* loop bandwidth, Hz */
    int bwsel;         /* bandwidth selector BWSEL */
    int wb;            /* nonzero: wideband mode (Si5325 limits) */
} * Si5326Parms;

/* Result of clock-source detection (sis8300ClkDetect). */
typedef enum Si5326Mode_ {
    Si5326_Error = -1,         /* a register request failed or a command was dropped */
    Si5326_NoReference = 0,    /* the chip reports its reference missing */
    Si5326_NarrowbandMode = 1, /* plans with wb == 0 */
    Si5326_WidebandMode = 2    /* plans with wb != 0 */
} Si5326Mode;

/*
 * Ordered list of up to sixteen channel numbers, four bits each; entry 0 in
 * the lowest four bits is the first channel.  An entry of 0 ends the list.
 */
typedef uint64_t Sis8300ChannelSel;

/* ---- Register access ---------------------------------------------------- */

/*
 * Read board register reg into *val_p.  Returns 0, or -1 when the driver
 * request fails (errno set, nothing printed, *val_p unchanged).  val_p must
 * point to a writable uint32_t; it is not checked.
 */
ZENTU_API int zentuReadReg(int fd, unsigned int reg, uint32_t *val_p);

/*
 * Write val to board register reg.  Returns the driver request's result:
 * 0, or -1 with errno.  Prints nothing.
 */
ZENTU_API int zentuWriteReg(int fd, unsigned int reg, uint32_t val);

/* ---- Si5326 clock multiplier -------------------------------------------- */

/*
 * Plan the Si5326 dividers for output frequency fout (Hz).  p must point to a
 * writable record (not checked; never null) with fin, wb and the wanted bw
 * set; the other fields may hold anything and are written.  Returns 0 when
 * a plan was found and passed the limits check, else -1 with a message on
 * standard error
 * (none when no candidate was accepted; an fout of 0, and a reference above
 * Fo / 2 that leaves N2L at 0, are refused with a message).  With verbose
 * set, every candidate weighed is printed on standard output.  Allocates one
 * array per call and frees it before returning.
 */
ZENTU_API int si53xx_calcParms(uint64_t fout, Si5326Parms p, int verbose);

/*
 * Check plan p (a writable record, not checked; never null), program it into
 * the Si5326, calibrate and wait for lock (at least 520 ms, about 6 s when
 * the chip never locks).
 * Stores the plan's loop bandwidth in p->bw.  Returns the output frequency in
 * Hz, or -1 for a rejected plan (chip and p untouched), a missing reference
 * or no lock, each with a message on standard error, or after a fault.
 */
ZENTU_API int64_t si5326_setup(int fd, Si5326Parms p);

/*
 * Si5326 status: bits 2..0 are the LOS flags of register 129 (bit 0: the
 * reference is missing), bit 8 is set while the PLL is not locked.  -1
 * after a fault.
 */
ZENTU_API int si5326_status(int fd);

/*
 * Reset the Si5326 and find out whether it sees its reference and which PLL
 * mode the board offers (200 ms without reference, 600 ms with).  Leaves the
 * chip reset and unprogrammed.  Si5326_Error after a fault, whatever the
 * readings said.
 */
ZENTU_API Si5326Mode sis8300ClkDetect(int fd);

/* ---- AD9510 clock distribution ------------------------------------------ */

/*
 * Program divider word clkhl on both AD9510s, make it take effect and
 * synchronise the chips.  clkhl: 0x00..0xFF two 4-bit cycle counts (division
 * (bits 7..4) + (bits 3..0) + 2), 0xFFFFFFFE disabled, anything else above
 * 0xFF bypass (ratio 1).
 */
ZENTU_API void zentuSet9510Divider(int fd, unsigned int clkhl);

/*
 * Divider word for a division ratio: 1 gives bypass (0xFFFFFFFF); other
 * ratios give both cycle counts ratio / 2 - 1 in 4 bits, so even ratios 2..32
 * divide exactly, odd ones round down and larger ones wrap.
 */
ZENTU_API unsigned int zentuGet9510Clkhl(unsigned int ratio);

/* ---- ADCs ---------------------------------------------------------------- */

/* Chip ID (register 0x01) of ADC instance 0, 0..255; -1 after a fault. */
ZENTU_API int zentuGetADC_ID(int fd);

/*
 * Maximum digitizer clock in Hz allowed by the fitted ADC's chip ID and speed
 * grade, or 0 when it cannot be determined (an unknown chip, or a fault).
 */
ZENTU_API unsigned long zentuGetFclkMax(int fd);

/* Set the ADC input tap delay suitable for digitizer clock fclk (Hz). */
ZENTU_API void zentuSetTapDelay(int fd, unsigned long fclk);

/* ---- Bring-up ------------------------------------------------------------ */

/*
 * Bring the board to a known acquisition state.  si5326_parms: a divider plan
 * (for instance from si53xx_calcParms), or null for the on-board 250 MHz
 * oscillator; a plan given is written as by si5326_setup (its bw).  clkhl:
 * the AD9510 divider word (see zentuGet9510Clkhl).
 * exttrig: nonzero enables the external trigger.  Prints the clock source,
 * divider ratio, digitizer clock and maximum clock on standard error.
 * Returns 0, or -1 when the firmware lacks single-channel mode, the Si5326
 * cannot be set up, the ADCs' maximum clock is unknown, or the digitizer
 * clock exceeds it, and after any other fault (the sequence then runs to its
 * end).  A refusal undoes nothing.
 */
ZENTU_API int zentuSetup(int fd, Si5326Parms si5326_parms, unsigned int clkhl, int exttrig);

/* ---- Channel selection and acquisition ----------------------------------- */

/*
 * Selector of channels start..end in ascending order (both taken modulo 16),
 * or 0 when start is 0 or above end.
 */
ZENTU_API Sis8300ChannelSel sis8300BuildChannelSel(unsigned int start, unsigned int end);

/*
 * 0 when sel names only channels the firmware has (1..10, or 1..8) and none
 * twice; else -1 with a message on standard error.  -1 also when the
 * firmware version could not be read (the test runs on, as on 10-channel
 * firmware).
 */
ZENTU_API int zentuValidateSel(int fd, Sis8300ChannelSel sel);

/*
 * Record nsmpl samples per channel for the channels of channel_selector, laid
 * out in sample memory in the selector's order.  Returns -1 without writing
 * a register when nsmpl is 0 or not a multiple of 16 (silently) or the
 * selector is invalid or cannot be tested (zentuValidateSel's result); else
 * 0, or -1 when a request failed (each reported on standard error; the
 * other registers are written all the same).
 */
ZENTU_API int zentuSetCount(int fd, Sis8300ChannelSel channel_selector, unsigned int nsmpl);

/*
 * Arm an acquisition: kind 0, 1, 2 send the command words 2, 16, 17, any
 * other kind sends 1.  Returns the driver request's result (0, or -1 with
 * errno).
 */
ZENTU_API int zentuArm(int fd, int kind);

/*
 * Hand four simulation amplitudes to the driver.  Unless quiet is nonzero,
 * prints them on standard output first.  A failed request is not reported.
 */
ZENTU_API void zentuSetSim(int fd, int32_t a, int32_t b, int32_t c, int32_t d, int quiet);

/*
 * One word over the QSPI port.  device is the descriptor converted to a
 * pointer-sized value (not its address; never dereferenced).  A data_out of
 * 0 or more is written (followed by 2 us); data_in is null (no read) or
 * points to a writable uint16_t, which receives the low 16 bits read back.
 * Returns 0, or -1 with errno when a request fails (nothing printed,
 * *data_in unchanged).
 */
ZENTU_API int zentuQspiWriteRead(const void *device, int data_out, uint16_t *data_in);

#ifdef __cplusplus
}
#endif

#endif /* ZENTU_H */
