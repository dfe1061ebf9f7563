#include "ad9510.h"

#include <cstddef>
#include <initializer_list>

#include "regaccess.h"
#include "zentu.h"
#include "zentu_ext.h"

namespace {

// Words of the AD9510 serial interface register.
constexpr uint32_t kChipWrite = 0x40000000u;   // bit 30: one chip register write
constexpr uint32_t kSecondChip = 0x01000000u;  // bit 24: instance 1
constexpr uint32_t kSyncWords[] = {0x10000000u, 0x90000000u};

// AD9510 registers.
enum : unsigned int {
    SERIAL_PORT_CONFIG = 0x00,
    OUT4_DIVIDER = 0x50,  // cycles byte; the control byte follows at + 1
    OUT5_DIVIDER = 0x52,
    OUT6_DIVIDER = 0x54,
    OUT7_DIVIDER = 0x56,
    FUNCTION_SYNC = 0x58,
    UPDATE_REGISTERS = 0x5A,
};

constexpr unsigned int kSoftReset = 0x20;  // SERIAL_PORT_CONFIG bit 5, not self-clearing
constexpr unsigned int kBypass = 0x80;     // divider control byte: bypass the divider
constexpr unsigned int kDisabledControl = 0x40;

struct RegValue {
    unsigned int reg, value;
};

// Initialisation up to the dividers, in the order the chip receives it.
constexpr RegValue kInitHead[] = {
    {SERIAL_PORT_CONFIG, 0x90 | kSoftReset},
    {SERIAL_PORT_CONFIG, 0x90},
    {0xA0, 0x01},  // address 0xA0, not 0x0A, as the board has always been set up
    {0x3C, 0x0B},  // LVPECL OUT0..OUT3
    {0x3D, 0x0B},
    {0x3E, 0x0B},
    {0x3F, 0x0B},
    {0x40, 0x02},  // LVDS/CMOS OUT4..OUT7
    {0x41, 0x02},
    {0x42, 0x02},
    {0x43, 0x02},
    {0x45, 0x1D},  // clock input selection and power-down
};

// Instance 1's OUT4 keeps a fixed bypassed divider; it never gets the divider word.
constexpr RegValue kSecondChipOut4[] = {{OUT4_DIVIDER, 0x00}, {OUT4_DIVIDER + 1, 0xC0}};

struct DividerBytes {
    unsigned int cycles, control;
};

DividerBytes divider_bytes(unsigned int clkhl)
{
    if (clkhl == AD9510_DIVIDER_DISABLED)
        return {0xFF, kDisabledControl};
    if (clkhl > 0xFF)
        return {0x00, kBypass};
    return {clkhl, 0x00};
}

template <std::size_t N> void write_all(int fd, unsigned int inst, const RegValue (&regs)[N])
{
    for (const RegValue &r : regs)
        ad9510_wr(fd, inst, r.reg, r.value);
}

void write_divider(int fd, unsigned int inst, unsigned int reg, DividerBytes d)
{
    ad9510_wr(fd, inst, reg, d.cycles);
    ad9510_wr(fd, inst, reg + 1, d.control);
}

void update(int fd, unsigned int inst)
{
    ad9510_wr(fd, inst, UPDATE_REGISTERS, 0x01);
}

}  // namespace

void ad9510_wr(int fd, unsigned int inst, unsigned int a, unsigned int v)
{
    const uint32_t select = inst != 0 ? kSecondChip : 0;
    rwr(fd, REG_AD9510_SPI, kChipWrite | select | ((a & 0xFF) << 8) | (v & 0xFF));
    us_sleep(1);
}

void ad9510_synch(int fd)
{
    for (uint32_t word : kSyncWords) {
        rwr(fd, REG_AD9510_SPI, word);
        us_sleep(1);
    }
}

void ad9510_set_divider(int fd, unsigned int i, unsigned int clkhl)
{
    const DividerBytes d = divider_bytes(clkhl);
    if (i == 0)
        write_divider(fd, i, OUT4_DIVIDER, d);
    for (unsigned int reg : {OUT5_DIVIDER, OUT6_DIVIDER, OUT7_DIVIDER})
        write_divider(fd, i, reg, d);
}

void ad9510_setup(int fd, unsigned int i, unsigned int clkhl)
{
    write_all(fd, i, kInitHead);
    if (i != 0)
        write_all(fd, i, kSecondChipOut4);
    ad9510_set_divider(fd, i, clkhl);
    ad9510_wr(fd, i, FUNCTION_SYNC, 0x22);
    update(fd, i);
}

void zentuSet9510Divider(int fd, unsigned int clkhl)
{
    for (unsigned int i : {0u, 1u}) {
        ad9510_set_divider(fd, i, clkhl);
        update(fd, i);
    }
    ad9510_synch(fd);
}

unsigned int zentuGet9510Clkhl(unsigned int ratio)
{
    if (ratio == 1)
        return 0xFFFFFFFFu;
    // Both cycle counts ratio / 2 - 1; unsigned arithmetic wraps 0 and 1 to 0xF.
    const unsigned int n = (ratio / 2 - 1) & 0xF;
    return n | (n << 4);
}

unsigned int zentuGet9510Ratio(unsigned int clkhl)
{
    if (clkhl == AD9510_DIVIDER_DISABLED)
        return 0;
    if (clkhl > 0xFF)
        return 1;
    return (clkhl & 0xF) + ((clkhl >> 4) & 0xF) + 2;
}
