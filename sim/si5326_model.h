// The Si5326 clock multiplier behind the board's Si5326 serial interface
// register 0x42.
//
// Interface (the board's serial controller): a write to 0x42 is one command
// word, bits 15..0:
//   bit 15 set            read the selected chip register into the interface
//   bit 14 set (15 clear) write bits 7..0 into the selected chip register
//   neither               select chip register bits 7..0 for what follows
// Bits 31..16 and, in an address word, bits 13..8 are ignored.  A read of
// 0x42 returns the status word: bit 31 set while busy, bits 7..0 the byte of
// the last read command.  After each command the interface reads busy for a
// configurable number of status reads (default 1), or for ever when stuck; a
// command written while it is busy is dropped (and counted).
//
// Chip: a 256-byte register file with the chip's power-on values.
//   0    bit 6 FREE_RUN
//   2    BWSEL_REG in bits 7..4
//   25   N1_HS in bits 7..5 (divider N1_HS + 4)
//   31..33, 34..36   NC1_LS, NC2_LS (20 bits, divider value + 1)
//   40..42           N2: see below
//   43..45, 46..48   N31, N32 (19 bits, divider value + 1)
//   129  read only: bit 0 LOSX_INT (no reference), bit 1 LOS1_INT,
//        bit 2 LOS2_INT (see Variant)
//   130  read only: bit 0 LOL_INT (not locked)
//   134, 135  read only: part number and device id
//   136  bit 7 RST_REG: back to power-on values; bit 6 ICAL: calibrate.
//        Both bits clear themselves; RST_REG wins when both are set.
//
// The board variant decides how the chip's PLL works, and so both what the
// chip shows with FREE_RUN set and how the N2 registers read:
//   narrowband (a Si5326): register 129 bit 2 clear with FREE_RUN set;
//     the 24-bit N2 word holds N2_HS - 4 in bits 23..21 and N2_LS - 1 in
//     bits 19..0; F3 from 2 kHz to 2 MHz.
//   wideband (the Si5325 loop): register 129 bit 2 set with FREE_RUN set;
//     the N2 word holds N2 itself in bits 19..0 (N2_HS counts as 1);
//     F3 from 10 MHz to 157.5 MHz.
// Both: the oscillator Fo = F3 x N2_HS x N2_LS from 4.85 GHz to 5.67 GHz.
// With FREE_RUN clear bit 2 reads clear on both variants.
//
// Lock: a calibration (ICAL) decodes the dividers and BWSEL from the
// registers.  From then on the chip locks when it has a reference and the
// plan keeps the variant's F3 and Fo ranges for that reference (computed
// exactly, not rounded), and when the lock delay has passed: register 130
// bit 0 reads clear from the k-th read access of register 130 after the
// calibration on (k = 1 by default; a read access is the first read command
// after an address command selecting 130, so a repeated read command counts
// once).  Lock can also be prevented.  A reset, or a write to any divider
// or BWSEL register, drops the calibration until the next ICAL.
//
// Every method takes the board's lock, so tests may call them directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "board.h"

namespace zentu::sim {

class Si5326Model : public RegisterDevice {
  public:
    enum class Variant { Narrowband, Wideband };

    // The divider plan decoded from the registers at a calibration.
    struct Plan {
        unsigned n1_hs = 0;
        unsigned nc1_ls = 0, nc2_ls = 0;
        unsigned n2_hs = 0, n2_ls = 0;
        unsigned n31 = 0, n32 = 0;
        unsigned bwsel = 0;
        bool operator==(const Plan &) const = default;
    };

    static constexpr double kDefaultReference = 100e6;

    explicit Si5326Model(const Board &board);

    // ---- settings ----
    void set_variant(Variant v);
    Variant variant() const;
    // Reference frequency in Hz, or none (std::nullopt).
    void set_reference(std::optional<double> hz);
    std::optional<double> reference() const;
    // Status reads that show busy after each command (0: never busy).
    void set_busy_reads(unsigned n);
    // A stuck interface reads busy for ever.
    void set_stuck(bool stuck);
    // Lock at the k-th read access of register 130 after a calibration
    // (k of 0 counts as 1), or never (std::nullopt).
    void set_lock_at_read(std::optional<unsigned> k);
    // Bits ORed into registers 129 and 130 as read: alarms the model does
    // not simulate (LOS1, LOS2, frequency offset) and reserved bits.
    void force_status_bits(uint8_t reg129, uint8_t reg130);

    // ---- state ----
    // A chip register as a read command would return it.
    uint8_t reg(unsigned addr) const;
    // The plan of the last calibration since power-on or reset.
    std::optional<Plan> plan() const;
    bool locked() const;
    // F3, Fo and the CKOUT1 frequency of the calibrated plan for the
    // present reference, in Hz; 0 without reference or calibration.
    double f3() const;
    double fo() const;
    // The output frequency, 0 while the chip is not locked.
    double output_frequency() const;
    unsigned resets() const;       // RST_REG commands seen
    unsigned calibrations() const; // ICAL commands seen
    unsigned lol_reads() const;    // read accesses of 130 since the calibration
    unsigned dropped_commands() const;

    // ---- RegisterDevice (called with the board's lock held) ----
    uint32_t read(uint32_t reg) override;
    void write(uint32_t reg, uint32_t value) override;

    static const std::array<uint8_t, 256> &power_on_values();

  private:
    bool busy() const;
    void command(uint32_t word);
    void chip_write(unsigned addr, uint8_t value);
    uint8_t chip_read(unsigned addr);
    uint8_t peek(unsigned addr) const;
    void calibrate();
    long double n2() const;       // plan_ set
    long double fo_exact() const; // plan_ and ref_ set
    bool plan_in_range() const;
    bool lock_reached() const;

    const Board &board_;
    Variant variant_ = Variant::Narrowband;
    std::optional<double> ref_ = kDefaultReference;
    unsigned busy_reads_ = 1;
    bool stuck_ = false;
    std::optional<unsigned> lock_at_ = 1u;
    uint8_t force129_ = 0, force130_ = 0;

    // interface
    unsigned busy_left_ = 0;
    uint8_t addr_ = 0;
    uint8_t data_ = 0;
    bool fresh_select_ = false;
    unsigned dropped_ = 0;

    // chip
    std::array<uint8_t, 256> regs_;
    std::optional<Plan> plan_;
    unsigned lol_reads_ = 0;
    unsigned resets_ = 0;
    unsigned calibrations_ = 0;
};

const char *to_string(Si5326Model::Variant v);

} // namespace zentu::sim
