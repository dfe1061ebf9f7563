/* Si5326 serial access through the board's Si5326 serial interface register. */
#ifndef ZENTU_SI5326_H
#define ZENTU_SI5326_H

#include <cstdint>

#include "regaccess.h"
#include "u128.h"
#include "zentu.h"

/*
 * One transaction on interface register off: poll until the interface is
 * idle (at most 10 polls, 10 us apart), then run op on v_p.  A busy
 * interface drops the command after one message on stderr.
 */
void si5326_xact(reg_op op, int fd, unsigned int off, uint32_t *v_p);

/* Write the low 8 bits of val into Si5326 register addr. */
void si5326_wr(int fd, unsigned int addr, uint32_t val);

/* Read Si5326 register addr: the interface status word, data in bits 7..0. */
uint32_t si5326_rd(int fd, unsigned int addr);

/*
 * The output frequency of plan p as a fraction num / den in hertz:
 * fin * N2H * N2L / (N3 * N1_HS * NC1_LS), with no rounding on the way.
 * The terms of a checked plan keep num below 2^96 and den below 2^64.
 */
struct Si5326Output {
    zentu::u128 num;
    uint64_t den;
};
Si5326Output si5326_output(const Si5326Parms_ &p);

#endif /* ZENTU_SI5326_H */
