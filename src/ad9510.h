/* The two AD9510 clock distribution chips behind the AD9510 serial interface register. */
#ifndef ZENTU_AD9510_H
#define ZENTU_AD9510_H

/* Divider word that leaves the digitizer clock outputs disabled. */
inline constexpr unsigned int AD9510_DIVIDER_DISABLED = 0xFFFFFFFEu;

/* Largest division ratio: two 4-bit cycle counts, each one cycle more than it holds. */
inline constexpr unsigned int AD9510_MAX_RATIO = 32;

/*
 * Write value v (low 8 bits) to register a of chip inst (0, or any nonzero
 * number for the second chip), then pause 1 us.
 */
void ad9510_wr(int fd, unsigned int inst, unsigned int a, unsigned int v);

/* Synchronise the output dividers of both chips (two words, 1 us after each). */
void ad9510_synch(int fd);

/*
 * Program the dividers of the outputs that carry the digitizer clock on chip
 * i from divider word clkhl: OUT4..OUT7 on chip 0, OUT5..OUT7 on chip 1.
 * Writes no update command.
 */
void ad9510_set_divider(int fd, unsigned int i, unsigned int clkhl);

/* Reset and fully configure chip i with divider word clkhl, ending with the update command. */
void ad9510_setup(int fd, unsigned int i, unsigned int clkhl);

#endif /* ZENTU_AD9510_H */
