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
// Chip: a 256-byte register file.
//   0    bit 6 FREE_RUN
//   2    BWSEL_REG in bits 7..4
//   25   N1_HS in bits 7..5 (code = N1_HS - 4, so 4..11)
//   31..33, 34..36   NC1_LS, NC2_LS (20 bits, stored NC_LS - 1)
//   40..42           N2: see Variant
//   43..45, 46..48   N31, N32 (19 bits, stored N3 - 1)
//   128  read only: bit 0 CK1_ACTV_REG (CKIN1 active while it has a signal)
//   129  read only: bit 0 LOSX_INT (no reference), bit 1 LOS1_INT,
//        bit 2 LOS2_INT (see Variant)
//   130  read only: bit 0 LOL_INT (not locked)
//   134, 135  read only: part number and device id
//   136  bit 7 RST_REG, bit 6 ICAL; both clear themselves, RST_REG wins.
// Bits outside a field are ignored, except the high bits of the wideband N2
// word.  Writes to the read-only registers are ignored.
//
// Variant: how the chip's PLL works, what it shows with FREE_RUN set and how
// the N2 registers read.
//   narrowband (a Si5326): register 129 bit 2 clear with FREE_RUN set; the
//     24-bit N2 word holds N2_HS - 4 in bits 23..21 and N2_LS - 1 in bits
//     19..0 (bit 20 ignored); N2_LS must be even.  F3 2 kHz - 2 MHz, BWSEL
//     1..10, loop bandwidth 60 Hz - 8.4 kHz.
//   wideband (the Si5325 loop): register 129 bit 2 set with FREE_RUN set;
//     the N2 word holds 0xC in bits 23..20 and N2 itself (not N2 - 1) in bits
//     19..0; any other high nibble is a word the loop does not take.  N2 must
//     be 32..512 and even (the narrowband loop's rule for N2_LS: it costs the
//     board's planner nothing, which only makes even N2, and it catches N2
//     written as N2 - 1).  F3 10 - 157.5 MHz, BWSEL 0..2, bandwidth
//     150 kHz - 1.3 MHz.
// Both: fosc = F3 x N2 from 4.85 to 5.67 GHz; the input 2 kHz - 710 MHz; the
// output fosc / (N1_HS x NC1_LS) at least 2 kHz (its upper bound follows from
// fosc and N1_HS 4 and is not checked apart); NC1_LS and NC2_LS 1 or even.
// The loop bandwidth is the chip's model of it for F3, N2 and BWSEL (the
// mode's formula, narrowband f3 / 16.84 / 2^B / sqrt((1 - 20/67 / 2^B)(1 -
// 4276 / N2 / 2^B)), wideband with sel = B + 1 K / sel / sqrt(1 - 0.095 /
// sel) x F^2, K = f3 x 1.235 / 101.235, F = 6.5 GHz / fosc), with the exact
// F3, truncated to hertz.  Only CKIN1 (N31) is checked: CKIN2 is unused.
//
// Calibration: settings act only at ICAL.  ICAL takes the dividers, BWSEL and
// the reference frequency of that moment; until the next ICAL the chip keeps
// running (and locked) on the last calibration whatever the registers hold.
// LOL_INT reads clear once every one of these holds:
//   - the calibrated set is valid (above) and had a reference at ICAL;
//   - the reference is present now at the frequency calibrated on (lost and
//     back at the same rate the loop locks again; another rate needs ICAL);
//   - the calibration time (simulated time, default kDefaultCalibrationTime,
//     below the library's 500 ms wait so that its trace keeps lock at the
//     first check) has passed since ICAL;
//   - it is at least the k-th read access of register 130 since ICAL (k = 1
//     by default; a read access is the first read command after an address
//     command selecting 130, so a repeated read command counts once).
// The output runs only while locked.
//
// Reset: RST_REG restores the reset values (register 0-3 as the chip has
// them; the others this model's choice, power_on_values()), drops the
// calibration (outputs off until the next ICAL) and makes the chip ignore
// every serial command for 10 ms of simulated time: a write or address word
// does nothing, a read delivers 0xFF (nothing drives the data line).  The
// serial controller keeps its own busy behaviour meanwhile.
//
// Simulated time is the clock set by set_clock(), by default steady_clock.
//
// Locking: the model never locks.  The board calls read() and write() with
// its lock held; everything else is called through Board::locked().
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "board.h"

namespace zentu::sim {

class Si5326Model : public RegisterDevice {
public:
    enum class Variant { Narrowband, Wideband };
    using Clock = std::chrono::steady_clock;

    // The divider plan decoded from the registers at a calibration.  For the
    // wideband loop n2_hs is 1, n2_ls the whole N2 and n2_top bits 23..20 of
    // the N2 word.
    struct Plan {
        unsigned n1_hs = 0;
        unsigned nc1_ls = 0, nc2_ls = 0;
        unsigned n2_hs = 0, n2_ls = 0;
        unsigned n31 = 0, n32 = 0;
        unsigned bwsel = 0;
        unsigned n2_top = 0;
        bool operator==(const Plan &) const = default;
    };

    static constexpr double kDefaultReference = 100e6;
    static constexpr Clock::duration kDefaultCalibrationTime = std::chrono::milliseconds(250);
    static constexpr Clock::duration kResetQuietTime = std::chrono::milliseconds(10);

    // ---- settings ----
    void set_variant(Variant v) { variant_ = v; }
    Variant variant() const { return variant_; }
    // Reference frequency in Hz, or none (std::nullopt).
    void set_reference(std::optional<double> hz) { ref_ = hz; }
    std::optional<double> reference() const { return ref_; }
    // Status reads that show busy after each command (0: never busy).
    void set_busy_reads(unsigned n) { busy_reads_ = n; }
    // A stuck interface reads busy for ever.
    void set_stuck(bool stuck) { stuck_ = stuck; }
    // Lock at the k-th read access of register 130 after a calibration
    // (k of 0 counts as 1), or never (std::nullopt).
    void set_lock_at_read(std::optional<unsigned> k) { lock_at_ = k; }
    // Simulated time from ICAL to lock.
    void set_calibration_time(Clock::duration d) { cal_time_ = d; }
    // The model's clock (empty: steady_clock).
    void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
    // Bits ORed into registers 129 and 130 as read: alarms the model does
    // not simulate (LOS1, LOS2, frequency offset) and reserved bits.
    void force_status_bits(uint8_t reg129, uint8_t reg130)
    {
        force129_ = reg129;
        force130_ = reg130;
    }

    // ---- state ----
    // A chip register as a read command would return it.
    uint8_t reg(unsigned addr) const;
    // The plan of the last calibration since power-on or reset.
    std::optional<Plan> plan() const { return plan_; }
    // Why the last calibration cannot lock (a short text naming the rule),
    // or nullptr when it can (or there was none).
    const char *plan_fault() const { return plan_ ? fault_ : nullptr; }
    bool locked() const;
    // F3, Fo and the CKOUT1 frequency of the calibrated plan for the
    // present reference, in Hz; 0 without reference or calibration.
    double f3() const;
    double fo() const;
    // The output frequency, 0 while the chip is not locked.
    double output_frequency() const;
    unsigned resets() const { return resets_; }              // RST_REG commands seen
    unsigned calibrations() const { return calibrations_; }  // ICAL commands seen
    unsigned lol_reads() const { return lol_reads_; }        // read accesses of 130 since the calibration
    unsigned dropped_commands() const { return dropped_; }   // written while busy
    unsigned ignored_commands() const { return ignored_; }   // taken while the chip was in reset

    // ---- RegisterDevice (called with the board's lock held) ----
    uint32_t read(uint32_t reg) override;
    void write(uint32_t reg, uint32_t value) override;

    static const std::array<uint8_t, 256> &power_on_values();

private:
    Clock::time_point now() const;
    bool busy() const;
    bool in_reset() const;
    void command(uint32_t word);
    void chip_write(unsigned addr, uint8_t value);
    uint8_t chip_read(unsigned addr);
    uint8_t peek(unsigned addr) const;
    void calibrate();
    Plan decode() const;
    const char *check(const Plan &p, std::optional<double> ref) const;
    long double n2() const;        // plan_ set
    long double fo_exact() const;  // plan_ and ref_ set

    Variant variant_ = Variant::Narrowband;
    std::optional<double> ref_ = kDefaultReference;
    unsigned busy_reads_ = 1;
    bool stuck_ = false;
    std::optional<unsigned> lock_at_ = 1u;
    Clock::duration cal_time_ = kDefaultCalibrationTime;
    std::function<Clock::time_point()> now_;
    uint8_t force129_ = 0, force130_ = 0;

    // interface
    unsigned busy_left_ = 0;
    uint8_t addr_ = 0;
    uint8_t data_ = 0;
    bool fresh_select_ = false;
    unsigned dropped_ = 0;

    // chip
    std::array<uint8_t, 256> regs_ = power_on_values();
    std::optional<Plan> plan_;
    const char *fault_ = nullptr;
    std::optional<double> cal_ref_;
    Clock::time_point cal_at_{};
    std::optional<Clock::time_point> quiet_until_;
    unsigned lol_reads_ = 0;
    unsigned resets_ = 0;
    unsigned calibrations_ = 0;
    unsigned ignored_ = 0;
};

const char *to_string(Si5326Model::Variant v);

}  // namespace zentu::sim
