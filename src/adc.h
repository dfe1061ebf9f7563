/* The ADC chips behind the ADC serial interface register, and the ADC input tap delay. */
#ifndef ZENTU_ADC_H
#define ZENTU_ADC_H

/* Wait until the ADC serial interface is idle: at most 100 polls 10 us apart, silently. */
void adc_drain(int fd);

/*
 * Write byte v to register a of ADC inst and wait for the interface.  An
 * instance above 4 (no such chip) writes nothing.
 */
void adc_wr(int fd, unsigned int inst, unsigned int a, unsigned int v);

/* Read register a of ADC inst: the byte the interface returns (0..255). */
int adc_rd(int fd, unsigned int inst, unsigned int a);

/* Set the ADC's output and input registers and transfer them; an instance above 4 writes nothing. */
void adc_setup(int fd, unsigned int inst);

/* Input tap count for a digitizer clock of adc_clk Hz: 11 above 130 MHz, else 0. */
unsigned int sis8300_tap_delay(unsigned long adc_clk);

/*
 * Apply the tap count for fclk to the ADCs in ch_mask (bits 12..8) and wait
 * for the firmware: at most 10000 polls, silently.
 */
void sis8300_set_tap_delay(int fd, unsigned int ch_mask, unsigned long fclk);

#endif /* ZENTU_ADC_H */
