// The two AD9510 clock distribution chips behind the board's AD9510 serial
// interface register (0x41), and the division they apply to the digitizer
// clock.
#pragma once

#include <array>
#include <cstdint>

#include "board.h"

namespace zentu::sim {

// One AD9510 as its serial port presents it.  Register writes land in the
// buffer registers and take effect together on the update command (register
// 0x5A bit 0, self-clearing).  The serial port configuration register 0x00
// acts at once; its soft reset bit 5 is not self-clearing: while it is set the
// chip is held in reset, every other register at its default (0x00 in this
// model) and writes to them ignored.
class Ad9510Chip {
  public:
    static constexpr uint8_t kSerialPortConfig = 0x00;
    static constexpr uint8_t kSoftReset = 0x20;
    static constexpr uint8_t kUpdateRegisters = 0x5A;
    // Divider pair of output n: cycles byte at kDividerBase + 2n (two 4-bit
    // cycle counts, each one less than the clock cycles spent in one state),
    // control byte at + 1.
    static constexpr uint8_t kDividerBase = 0x48;
    static constexpr uint8_t kBypass = 0x80; // control bit 7: divider bypassed, ratio 1
    // Control 0x40 without bypass is the board's "divider disabled" setting:
    // taken as no clock on that output.
    static constexpr uint8_t kDividerOff = 0x40;

    void write(uint8_t reg, uint8_t value);

    uint8_t buffered(uint8_t reg) const { return buffer_[reg]; }
    uint8_t active(uint8_t reg) const { return active_[reg]; }
    bool in_reset() const { return (active_[kSerialPortConfig] & kSoftReset) != 0; }
    unsigned updates() const { return updates_; }
    unsigned resets() const { return resets_; }

    // Division ratio of output out (0..7) from its active divider pair:
    // 1 when bypassed, 0 when the divider is off or the chip is in reset,
    // else the sum of both cycle counts plus 2.
    unsigned output_ratio(unsigned out) const;

  private:
    std::array<uint8_t, 256> buffer_{};
    std::array<uint8_t, 256> active_{};
    unsigned updates_ = 0;
    unsigned resets_ = 0;
};

// Both chips on the serial interface register.  A word with bit 30 set is a
// register write (bits 15..8 address, bits 7..0 value) for the chip that bit
// 24 selects; 0x10000000 followed directly by 0x90000000 is one pulse on the
// chips' SYNC input.  Any other word, and a register write with bits set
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
    // 0 for no usable digitizer clock: the dividers are off, a chip is held
    // in reset, or the outputs disagree (the ADCs would run at different
    // rates).
    unsigned division_ratio() const;

  private:
    std::array<Ad9510Chip, 2> chips_;
    bool sync_asserted_ = false;
    unsigned sync_pulses_ = 0;
    bool synced_since_update_ = false;
    unsigned stray_words_ = 0;
};

} // namespace zentu::sim
