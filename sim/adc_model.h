// The ADC chips behind the board's ADC serial interface register (0x48) and
// the firmware's ADC input tap delay register (0x49).
//
// What a chip's registers and clock do to its samples (output()): chip
// (ch - 1) / 2 digitizes channels ch, and the acquisition asks for its output
// at each arm, with the digitizer clock of that arm.
//   - Register 0x14 in effect sets the output coding of the 16-bit sample
//     word: format bits 1..0 (00 offset binary, 01 two's complement, 10 Gray
//     code of the offset-binary word), bit 2 inverts every bit of the word.
//     Its other bits (bit 6: LVDS outputs on the AD9268) do not touch the
//     data.  The board passes the word on unchanged, so only two's complement
//     reads as signed samples.
//   - Power-up: every register in effect is 0x00, so a chip that has had no
//     transfer delivers offset binary.
//   - Format 11 (reserved) delivers no valid data, treated as below.
//   - A chip clocked above its part's maximum delivers garbage: every sample
//     word is pseudo-random, unrelated to the input (uniform over the 16-bit
//     range, so it reads with an rms near 18900 LSB and no trace of the
//     tone).  The maximum by chip ID and speed grade (register 0x02 bits
//     5..4): AD9643 (0x82) 250, 210, -, 170 MHz for grades 0..3; AD9268
//     (0x32) -, 125, 105, 80 MHz.  A combination without a listed maximum
//     (the dashes, other IDs) is not a part this board is built with; such
//     a chip gets no limit here.  The clock equal to the maximum is valid.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "board.h"

namespace zentu::sim {

// A busy bit that never clears (set_busy_reads).
inline constexpr unsigned kBusyForever = ~0u;

// The coding of one chip's sample words, as its registers in effect and its
// clock give it.
struct AdcOutput {
    enum class Format : uint8_t { OffsetBinary = 0, TwosComplement = 1, Gray = 2, Reserved = 3 };
    Format format = Format::TwosComplement;
    bool invert = false;
    bool garbage = false;  // no valid data: pseudo-random words
    bool operator==(const AdcOutput &) const = default;
};

// The sample word a chip with coding `out` delivers for the two's-complement
// value v (garbage aside, which has no relation to v).
inline uint16_t encode(const AdcOutput &out, int16_t v)
{
    uint16_t w = static_cast<uint16_t>(v);
    switch (out.format) {
    case AdcOutput::Format::TwosComplement: break;
    case AdcOutput::Format::Gray:
        w ^= 0x8000;
        w = static_cast<uint16_t>(w ^ (w >> 1));
        break;
    default: w ^= 0x8000; break;
    }
    return out.invert ? static_cast<uint16_t>(~w) : w;
}

// The highest clock of the part with this chip ID and grade register, in Hz;
// 0 for a combination without a listed maximum.
double adc_max_clock_hz(uint8_t chip_id, uint8_t chip_grade);

// Up to five ADC chips, instances 0..4 (four on 8-channel firmware).  A
// command word carries the instance in bits 31..24, bit 23 for a read, the
// chip register in bits 15..8 and, for a write, the value in bits 7..0.
// Reading the interface register gives bit 27 while the last command is in
// progress and, in bits 7..0, the byte of the last read command that has
// completed.  Each command keeps the interface busy for a set number of
// reads of the register (0 by default: the first read finds it done); a
// command written while busy replaces the one in progress.
//
// Each chip keeps its registers: written values wait in a buffer until the
// transfer command (register 0xFF bit 0, self-clearing) takes them over
// together; reads return the registers in effect.  The chip ID (register
// 0x01) and chip grade (register 0x02, speed grade in bits 5..4) are
// read-only and set here for all chips.  A command for an instance that is
// not fitted is clocked out to no chip; a read of it returns 0x00.
class AdcModel : public RegisterDevice {
public:
    static constexpr uint32_t kBusy = 1u << 27;
    static constexpr uint32_t kReadCommand = 1u << 23;
    static constexpr unsigned kMaxChips = 5;
    static constexpr uint8_t kChipId = 0x01;
    static constexpr uint8_t kChipGrade = 0x02;
    static constexpr uint8_t kTransfer = 0xFF;

    explicit AdcModel(unsigned chips = kMaxChips) { set_chips(chips); }

    uint32_t read(uint32_t reg) override;
    void write(uint32_t reg, uint32_t word) override;

    // ---- settings ----
    void set_chips(unsigned n) { chips_ = n < kMaxChips ? n : kMaxChips; }
    unsigned chips() const { return chips_; }
    // Reads that show busy after each command; kBusyForever: never done.
    void set_busy_reads(unsigned n) { busy_reads_ = n; }
    void set_chip_id(uint8_t id) { chip_id_ = id; }
    void set_chip_grade(uint8_t grade) { chip_grade_ = grade; }
    uint8_t chip_id() const { return chip_id_; }
    uint8_t chip_grade() const { return chip_grade_; }

    // ---- state ----
    uint8_t buffered(unsigned inst, uint8_t reg) const { return regs_.at(inst).buffer[reg]; }
    uint8_t active(unsigned inst, uint8_t reg) const { return regs_.at(inst).active[reg]; }
    unsigned transfers(unsigned inst) const { return regs_.at(inst).transfers; }
    unsigned commands() const { return commands_; }
    // The coding of chip inst's samples at the digitizer clock fclk_hz (an
    // instance that is not fitted delivers garbage).
    AdcOutput output(unsigned inst, double fclk_hz) const;
    // Commands written while the interface was still busy.
    unsigned overruns() const { return overruns_; }
    bool busy() const { return busy_left_ != 0; }

private:
    struct Chip {
        std::array<uint8_t, 256> buffer{};
        std::array<uint8_t, 256> active{};
        unsigned transfers = 0;
    };
    uint8_t chip_read(unsigned inst, uint8_t reg) const;
    void chip_write(unsigned inst, uint8_t reg, uint8_t value);

    std::array<Chip, kMaxChips> regs_{};
    unsigned chips_ = kMaxChips;
    unsigned busy_reads_ = 0;
    uint8_t chip_id_ = 0x82;  // with grade 0: a 250 MHz part
    uint8_t chip_grade_ = 0x00;

    unsigned busy_left_ = 0;
    std::optional<uint8_t> pending_;  // byte of the read in progress
    uint8_t data_ = 0;
    unsigned commands_ = 0;
    unsigned overruns_ = 0;
};

// The firmware's ADC input tap delay register: the ADC select mask in bits
// 12..8 and the tap count in bits 7..0.  It reads back the last word with
// bit 31 set while the delay is being applied, which lasts a set number of
// reads after each write (0 by default).
class TapDelayModel : public RegisterDevice {
public:
    static constexpr uint32_t kBusy = 1u << 31;

    uint32_t read(uint32_t reg) override;
    void write(uint32_t reg, uint32_t word) override;

    // Reads that show busy after each write; kBusyForever: never done.
    void set_busy_reads(unsigned n) { busy_reads_ = n; }

    uint32_t last_word() const { return word_; }
    unsigned adc_mask() const { return (word_ >> 8) & 0x1F; }
    unsigned taps() const { return word_ & 0xFF; }
    unsigned writes() const { return writes_; }

private:
    unsigned busy_reads_ = 0;
    unsigned busy_left_ = 0;
    uint32_t word_ = 0;
    unsigned writes_ = 0;
};

}  // namespace zentu::sim
