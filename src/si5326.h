/* Si5326 serial access through the board's Si5326 serial interface register. */
#ifndef ZENTU_SI5326_H
#define ZENTU_SI5326_H

#include <cstdint>

#include "regaccess.h"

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

#endif /* ZENTU_SI5326_H */
