/* Board register map: the registers the library reads and writes, and the board's own clock. */
#ifndef ZENTU_BOARD_REGS_H
#define ZENTU_BOARD_REGS_H

enum : unsigned int {
    REG_FIRMWARE_VERSION = 0x00,
    REG_ADC_BIT_SHIFT = 0x04,
    REG_FIRMWARE_OPTIONS = 0x05,
    REG_ACQ_CONTROL = 0x10,
    REG_SAMPLE_CONTROL = 0x11,
    REG_EXT_TRIGGER_SETUP = 0x13,
    REG_CLOCK_MUX = 0x40,
    REG_AD9510_SPI = 0x41,
    REG_SI5326_SPI = 0x42,
    REG_ADC_SPI = 0x48,
    REG_ADC_TAP_DELAY = 0x49,
    REG_CHANNEL_START_BASE = 0x11F, /* + channel number 1..10 */
    REG_SAMPLE_LENGTH = 0x12A,
    REG_SAMPLE_PARAM = 0x12B,
    REG_QSPI = 0x400,
    REG_RTM_TRIGGER_CONTROL = 0x405,
    REG_FIRMWARE_ID_0 = 0x4FC,
    REG_FIRMWARE_ID_1 = 0x4FD,
};

/* The on-board oscillator: the digitizer clock's source without a Si5326 plan. */
inline constexpr unsigned int ONBOARD_CLOCK_HZ = 250000000;

#endif /* ZENTU_BOARD_REGS_H */
