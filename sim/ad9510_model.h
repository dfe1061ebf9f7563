// The two AD9510 clock distribution chips behind the board's AD9510 serial
// interface register (0x41), and the division they apply to the digitizer
// clock.
//
// Choices where the chip's documentation leaves us without an answer:
// - Power-on contents.  The chip's own reset values are not known here, so a
//   chip that has never seen a soft reset holds unknown registers: none of
//   its outputs gives a defined clock, whatever else it is sent.
// - Soft-reset defaults.  Every register reads 0 after a soft reset (0x00
//   keeps the value that reset it).  With 0x45 at 0 the distribution runs
//   from CLK2, which nothing drives on this board, so a chip that is reset
//   and updated but never told to use CLK1 still gives no clock.  Other
//   zeros: all outputs on, dividers at ÷2 without bypass, distribution on,
//   FUNCTION pin 00 (not SYNCB).
// - Clock inputs.  The board's clock multiplexer drives CLK1 of both chips;
//   CLK2 carries nothing.  The prescaler and REFIN belong to the PLL, which
//   the distribution does not use: their power-down bits do not matter.
// - OUT0..OUT3 give a clock only in power-down state 00 (on); 01 (test) is
//   taken as no usable clock.
// - SYNC.  The board's pulse reaches the FUNCTION pin; it acts only while
//   0x58 sets FUNCTION to SYNCB (01) and sync power-down (bit 4) is clear.
//   Any other FUNCTION setting ignores it (RESETB and PDB are not modelled),
//   and so does the soft SYNC bit (0x58 bit 2).  The force bit (control bit
//   5) is not modelled.
// - Alignment.  A SYNC aligns each divider that is neither bypassed nor set
//   to no-sync and latches its start-high and phase offset.  A divider is
//   out of step again once an update changes its cycles or control byte, and
//   after a soft reset.  A bypassed output passes the input clock and is
//   always in step.  Outputs are aligned with each other when all are in step
//   with the same start-high and phase offset.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "board.h"

namespace zentu::sim {

// One AD9510 as its serial port presents it.  Register writes land in the
// buffer registers and take effect together on the update command (register
// 0x5A bit 0, self-clearing).  The serial port configuration register 0x00
// acts at once; its soft reset bit 5 is not self-clearing: while it is set the
// chip is held in reset, every other register at its default and writes to
// them ignored.
class Ad9510Chip {
public:
    static constexpr uint8_t kSerialPortConfig = 0x00;
    static constexpr uint8_t kSoftReset = 0x20;
    // OUT0..OUT3 (LVPECL): power-down bits 1:0, 00 on.
    static constexpr uint8_t kLvpeclPowerBase = 0x3C;
    static constexpr uint8_t kLvpeclPowerMask = 0x03;
    // OUT4..OUT7 (LVDS/CMOS): power-down bit 0.
    static constexpr uint8_t kLvdsPowerBase = 0x40;
    static constexpr uint8_t kLvdsPowerDown = 0x01;
    static constexpr uint8_t kClockInput = 0x45;
    static constexpr uint8_t kSelectClk1 = 0x01;
    static constexpr uint8_t kClk1PowerDown = 0x02;
    static constexpr uint8_t kAllInputsPowerDown = 0x20;
    // Divider pair of output n: cycles byte at kDividerBase + 2n (LOW_CYCLES
    // 7:4, HIGH_CYCLES 3:0, each one less than the input cycles spent in that
    // state), control byte at + 1.
    static constexpr uint8_t kDividerBase = 0x48;
    static constexpr uint8_t kBypass = 0x80;     // control bit 7: divide by 1
    static constexpr uint8_t kNoSync = 0x40;     // control bit 6: ignores SYNC, still divides
    static constexpr uint8_t kPhaseBits = 0x1F;  // start high 4, phase offset 3:0
    static constexpr uint8_t kFunctionSync = 0x58;
    static constexpr uint8_t kDistributionPowerDown = 0x08;
    static constexpr uint8_t kSyncPowerDown = 0x10;
    static constexpr uint8_t kFunctionMask = 0x60;
    static constexpr uint8_t kFunctionSyncB = 0x20;
    static constexpr uint8_t kUpdateRegisters = 0x5A;

    void write(uint8_t reg, uint8_t value);
    // A pulse on the FUNCTION pin.
    void sync();

    uint8_t buffered(uint8_t reg) const { return buffer_[reg]; }
    uint8_t active(uint8_t reg) const { return active_[reg]; }
    bool in_reset() const { return (active_[kSerialPortConfig] & kSoftReset) != 0; }
    // A soft reset has given the registers known values.
    bool registers_known() const { return resets_ > 0; }
    unsigned updates() const { return updates_; }
    unsigned resets() const { return resets_; }

    // Division ratio output out (0..7) applies to the clock on CLK1: 1 when
    // bypassed, else (HIGH + 1) + (LOW + 1); 0 when it gives no clock (its
    // registers unknown, the chip held in reset, the output, its input or the
    // distribution powered down, or CLK1 not selected).
    unsigned output_ratio(unsigned out) const;
    // Start-high and phase offset latched by the SYNC that last aligned
    // output out's divider; empty when it gives no clock or is out of step.
    // A bypassed output with a clock reads 0x80.
    std::optional<uint8_t> sync_phase(unsigned out) const;

private:
    uint8_t control(unsigned out) const { return active_[kDividerBase + 2 * out + 1]; }
    bool input_live() const;
    bool output_on(unsigned out) const;

    std::array<uint8_t, 256> buffer_{};
    std::array<uint8_t, 256> active_{};
    std::array<std::optional<uint8_t>, 8> phase_{};
    unsigned updates_ = 0;
    unsigned resets_ = 0;
};

// Both chips on the serial interface register.  A word with bit 30 set is a
// register write (bits 15..8 address, bits 7..0 value) for the chip that bit
// 24 selects; 0x10000000 followed directly by 0x90000000 is one pulse on the
// chips' FUNCTION pins.  Any other word, and a register write with bits set
// outside its fields, counts as stray; a register write is carried out all
// the same.  The interface is write-only and reads as 0.
class Ad9510Pair : public RegisterDevice {
public:
    static constexpr uint32_t kChipWrite = 0x40000000u;
    static constexpr uint32_t kSecondChip = 0x01000000u;
    static constexpr uint32_t kSyncAssert = 0x10000000u;
    static constexpr uint32_t kSyncRelease = 0x90000000u;

    uint32_t read(uint32_t reg) override;
    void write(uint32_t reg, uint32_t word) override;

    Ad9510Chip &chip(unsigned i) { return chips_.at(i); }
    const Ad9510Chip &chip(unsigned i) const { return chips_.at(i); }

    unsigned sync_pulses() const { return sync_pulses_; }
    // A SYNC pulse came after the last update command of either chip.
    bool synced_since_update() const { return synced_since_update_; }
    unsigned stray_words() const { return stray_words_; }

    // The outputs that clock the ADCs with the divided digitizer clock:
    // OUT4..OUT7 of chip 0 and OUT5..OUT7 of chip 1 (chip 1's OUT4 has a
    // fixed divider of its own and is not one of them).
    bool outputs_agree() const;
    // The division ratio those outputs apply: 1 bypassed, 2..32 dividing,
    // 0 for no defined digitizer clock: one of them gives no clock, or they
    // disagree (the ADCs would run at different rates).
    unsigned division_ratio() const;
    // Those outputs give a clock and run in step with each other.
    bool aligned() const;

private:
    std::array<Ad9510Chip, 2> chips_;
    bool sync_asserted_ = false;
    unsigned sync_pulses_ = 0;
    bool synced_since_update_ = false;
    unsigned stray_words_ = 0;
};

}  // namespace zentu::sim
