/*
 * Emulates a clock multiplier driven by command words through a single register. write() drops a
 * word while busy, ignores it during the quiet time after a reset, and otherwise hands it to
 * command(), which selects a chip register or reads or writes the selected one; read() delivers
 * the result from data_. Divider writes are merely stored until ICAL, when calibrate() decodes
 * them into plan_ and notes the first broken rule in fault_. locked() is worked out afresh at each
 * call from that calibration, the present reference, the clock and the count of lock polls.
 */
#include "si5326_model.h"

#include <algorithm>
#include <cmath>

namespace zentu::sim {

namespace {

constexpr uint32_t kBusy = 0x80000000u;
constexpr uint32_t kReadCmd = 0x8000u;
constexpr uint32_t kWriteCmd = 0x4000u;

// A field of several bytes is named by its first register, which holds the most significant byte.
enum : unsigned {
    kFreeRunReg = 0,
    kBwselReg = 2,
    kN1hsReg = 25,
    kNc1Reg = 31,
    kNc2Reg = 34,
    kN2Reg = 40,
    kN31Reg = 43,
    kN32Reg = 46,
    kActiveReg = 128,
    kLosReg = 129,
    kLolReg = 130,
    kPartNumReg = 134,
    kDeviceIdReg = 135,
    kResetCalReg = 136,
};

constexpr uint8_t kFreeRun = 0x40;
constexpr uint8_t kRstReg = 0x80;
constexpr uint8_t kIcal = 0x40;

// What each loop takes: F3 (Hz), BWSEL and the loop bandwidth (Hz).
struct Loop {
    // check() takes both ends of each range as allowed.
    long double f3min, f3max;
    unsigned bwselmin, bwselmax;
    unsigned bwmin, bwmax;
    unsigned (*bandwidth)(long double f3, long double n2, unsigned bwsel);
};

unsigned truncate_hz(long double bw)
{
    // The bounds keep the conversion to unsigned defined. The 0 returned for NaN, infinite or
    // excessive values lies below both loops' bwmin, so check() rejects it.
    return std::isfinite(bw) && bw > 0 && bw < 4e9L ? static_cast<unsigned>(bw) : 0;
}

// Narrowband: f3 / 16.84 / 2^B / sqrt((1 - (20/67) / 2^B) (1 - (4276 / N2) / 2^B)).
unsigned narrowband_bandwidth(long double f3, long double n2, unsigned bwsel)
{
    const long double sel = static_cast<long double>(1u << bwsel);
    const long double a = 1 - static_cast<long double>(0.29850746268656714) / sel;
    const long double b = 1 - (4276 / n2) / sel;
    const long double r = a * b;
    // A small N2 makes b negative: N2 = 2000 with BWSEL 1 gives 1 - 2.138 / 2 = -0.069. The
    // negated test also catches NaN before the square root.
    if (!(r > 0))
        return 0;
    return truncate_hz(f3 / static_cast<long double>(16.84) / sel / std::sqrt(r));
}

// Wideband: with sel = B + 1 and F = 6.5 GHz / fosc,
// (f3 x 1.235 / 101.235) / sel / sqrt(1 - 0.095 / sel) x F x F.
unsigned wideband_bandwidth(long double f3, long double n2, unsigned bwsel)
{
    const long double sel = bwsel + 1;
    // f3 x n2 is fosc. With f3 100 MHz and N2 50, f is 1.3; BWSEL 1 then gives about 1.056 MHz,
    // while BWSEL 0 gives about 2.17 MHz, above the loop's limit.
    const long double f = static_cast<long double>(6.5e9) / f3 / n2;
    const long double v = std::sqrt(1 - static_cast<long double>(0.095) / sel);
    return truncate_hz(f3 * static_cast<long double>(1.235) / static_cast<long double>(101.235) / sel / v *
                       f * f);
}

constexpr Loop kNarrowband{2e3L, 2e6L, 1, 10, 60, 8400, narrowband_bandwidth};
constexpr Loop kWideband{10e6L, 157.5e6L, 0, 2, 150000, 1300000, wideband_bandwidth};

constexpr long double kFoscMin = 4.85e9L, kFoscMax = 5.67e9L;
constexpr long double kInputMin = 2e3L, kInputMax = 710e6L;
constexpr long double kOutputMin = 2e3L;
constexpr uint8_t kWidebandN2Top = 0xC;
constexpr unsigned kWidebandN2Min = 32, kWidebandN2Max = 512;
constexpr uint8_t kIgnoredRead = 0xFF;

std::array<uint8_t, 256> make_power_on_values()
{
    std::array<uint8_t, 256> v{};
    const std::pair<unsigned, uint8_t> defaults[] = {
        {0, 0x14},  {1, 0xE4},  {2, 0x42},   {3, 0x05},   {4, 0x92},   {5, 0xED},   {6, 0x2D},   {7, 0x2A},
        {8, 0x00},  {9, 0xC0},  {10, 0x00},  {11, 0x40},  {19, 0x2C},  {20, 0x3E},  {21, 0xFF},  {22, 0xDF},
        {23, 0x1F}, {24, 0x3F}, {25, 0x20},  {31, 0x00},  {32, 0x00},  {33, 0x03},  {34, 0x00},  {35, 0x00},
        {36, 0x03}, {40, 0xC0}, {41, 0x00},  {42, 0xF9},  {43, 0x00},  {44, 0x00},  {45, 0x09},  {46, 0x00},
        {47, 0x00}, {48, 0x09}, {131, 0x1F}, {132, 0x02}, {134, 0x01}, {135, 0xA2}, {138, 0x0F}, {139, 0xFF},
    };
    // Registers not listed stay 0 from the value initialisation of v.
    for (auto [addr, value] : defaults)
        v[addr] = value;
    return v;
}

bool is_read_only(unsigned addr)
{
    return addr == kActiveReg || addr == kLosReg || addr == kLolReg || addr == kPartNumReg ||
           addr == kDeviceIdReg;
}

}  // namespace

const char *to_string(Si5326Model::Variant v)
{
    return v == Si5326Model::Variant::Wideband ? "wideband" : "narrowband";
}

const std::array<uint8_t, 256> &Si5326Model::power_on_values()
{
    static const std::array<uint8_t, 256> v = make_power_on_values();
    return v;
}

// ---- state ----

Si5326Model::Clock::time_point Si5326Model::now() const
{
    return now_ ? now_() : Clock::now();
}

uint8_t Si5326Model::reg(unsigned addr) const
{
    return peek(addr & 0xFF);
}

bool Si5326Model::locked() const
{
    // The reference must equal the calibrated one exactly. Losing it unlocks the loop but keeps
    // cal_at_ and lol_reads_, so the same frequency coming back locks again without an ICAL.
    if (!plan_ || fault_ || !ref_ || ref_ != cal_ref_)
        return false;
    return lock_at_ && lol_reads_ >= std::max(1u, *lock_at_) && now() - cal_at_ >= cal_time_;
}

double Si5326Model::f3() const
{
    return plan_ && ref_ ? *ref_ / plan_->n31 : 0.0;
}

double Si5326Model::fo() const
{
    return plan_ && ref_ ? static_cast<double>(fo_exact()) : 0.0;
}

double Si5326Model::output_frequency() const
{
    if (!locked())
        return 0.0;
    // One rounding: the products are exact in long double.
    long double n1 = static_cast<long double>(plan_->n31) * plan_->n1_hs * plan_->nc1_ls;
    // For example, 100 MHz with N31 1, N2 50, N1_HS 5 and NC1_LS 10 gives 5 GHz / 50 = 100 MHz.
    return static_cast<double>(*ref_ * n2() / n1);
}

// ---- the interface ----
bool Si5326Model::busy() const
{
    return stuck_ || busy_left_ > 0;
}

uint32_t Si5326Model::read(uint32_t)
{
    // The data byte is delivered even while busy; only bit 31 tells the caller to poll again. With
    // busy_reads_ at 1, the first read after a command shows busy and the second does not.
    uint32_t status = data_;
    if (busy()) {
        status |= kBusy;
        if (busy_left_ > 0)
            --busy_left_;
    }
    return status;
}

void Si5326Model::write(uint32_t, uint32_t value)
{
    if (busy()) {
        // A dropped word leaves busy_left_ alone, so repeated writes do not prolong the busy
        // period; only status reads end it.
        ++dropped_;
        return;
    }
    // Set before the reset test, because the controller goes busy even for a command that the chip
    // ignores.
    busy_left_ = busy_reads_;
    if (in_reset()) {
        ++ignored_;
        if (value & kReadCmd)
            data_ = kIgnoredRead;
        return;
    }
    command(value);
}

void Si5326Model::command(uint32_t word)
{
    if (word & kReadCmd) {
        data_ = chip_read(addr_);
    } else if (word & kWriteCmd) {
        chip_write(addr_, static_cast<uint8_t>(word));
    } else {
        addr_ = static_cast<uint8_t>(word);
        // Only chip_read() clears this, so a write command between selecting a register and
        // reading it does not use up the selection.
        fresh_select_ = true;
    }
}

// ---- the chip ----

bool Si5326Model::in_reset() const
{
    // Empty until the first RST_REG; the quiet time ends exactly at quiet_until_.
    return quiet_until_ && now() < *quiet_until_;
}

uint8_t Si5326Model::peek(unsigned addr) const
{
    // Reading here has no side effects, so reg() can inspect register 130 without counting as a
    // lock poll. Status registers are computed rather than taken from regs_, and forced bits can
    // only add to them.
    switch (addr) {
    case kActiveReg: return ref_ ? 0x01 : 0x00;
    case kLosReg: {
        uint8_t v = force129_;
        if (!ref_)
            v |= 0x01;
        if ((regs_[kFreeRunReg] & kFreeRun) && variant_ == Variant::Wideband)
            v |= 0x04;
        return v;
    }
    case kLolReg: return static_cast<uint8_t>(force130_ | (locked() ? 0 : 0x01));
    default: return regs_[addr];
    }
}

uint8_t Si5326Model::chip_read(unsigned addr)
{
    // Counted before peek(), so the k-th access can itself be the one that shows lock. Without a
    // plan nothing is counted.
    if (addr == kLolReg && fresh_select_ && plan_)
        ++lol_reads_;
    fresh_select_ = false;
    return peek(addr);
}

void Si5326Model::chip_write(unsigned addr, uint8_t value)
{
    if (is_read_only(addr))
        return;
    if (addr == kResetCalReg) {
        // The command bits are never stored, so they read back as 0 at once.
        regs_[addr] = value & ~(kRstReg | kIcal);
        if (value & kRstReg) {
            // Reloads register 136 too. The reference, the forced bits and the interface's addr_
            // and data_ survive; cal_at_ may stay stale because locked() tests plan_ first.
            regs_ = power_on_values();
            plan_.reset();
            fault_ = nullptr;
            cal_ref_.reset();
            lol_reads_ = 0;
            quiet_until_ = now() + kResetQuietTime;
            ++resets_;
        } else if (value & kIcal) {
            calibrate();
        }
        return;
    }
    // Dividers and BWSEL wait here for the next ICAL.
    regs_[addr] = value;
}

Si5326Model::Plan Si5326Model::decode() const
{
    auto word = [&](unsigned first) {
        return uint32_t{regs_[first]} << 16 | uint32_t{regs_[first + 1]} << 8 | regs_[first + 2];
    };
    constexpr uint32_t k19 = (1u << 19) - 1, k20 = (1u << 20) - 1;
    Plan p;
    // The power-on byte 0x20 gives code 1, hence N1_HS 5.
    p.n1_hs = (regs_[kN1hsReg] >> 5) + 4;
    p.nc1_ls = (word(kNc1Reg) & k20) + 1;
    p.nc2_ls = (word(kNc2Reg) & k20) + 1;
    const uint32_t n2 = word(kN2Reg);
    // The same N2 word means different things per variant: the power-on word 0xC000F9 is 10 x 250
    // = 2500 for narrowband, but N2 249 with high nibble 0xC for wideband.
    if (variant_ == Variant::Narrowband) {
        p.n2_hs = (n2 >> 21) + 4;
        p.n2_ls = (n2 & k20) + 1;
    } else {
        p.n2_hs = 1;
        p.n2_ls = n2 & k20;
        p.n2_top = n2 >> 20;
    }
    p.n31 = (word(kN31Reg) & k19) + 1;
    p.n32 = (word(kN32Reg) & k19) + 1;
    p.bwsel = regs_[kBwselReg] >> 4;
    return p;
}

// The first rule of the chip that the plan breaks for this reference.
const char *Si5326Model::check(const Plan &p, std::optional<double> ref) const
{
    const bool wide = variant_ == Variant::Wideband;
    const Loop &loop = wide ? kWideband : kNarrowband;
    // The order of the tests decides which text is reported. Power-on registers with a 100 MHz
    // reference fail narrowband at F3 (100 MHz / 10 = 10 MHz), but wideband earlier, as N2 249 is
    // odd.
    if (!ref)
        return "no reference at ICAL";
    const long double fin = *ref;
    if (fin < kInputMin || fin > kInputMax)
        return "input out of range";
    // decode() adds 1 to the stored value, so 0 cannot occur here and 1 is the only odd divider
    // allowed.
    if (p.nc1_ls > 1 && p.nc1_ls % 2)
        return "NC1_LS odd";
    if (p.nc2_ls > 1 && p.nc2_ls % 2)
        return "NC2_LS odd";
    if (wide) {
        if (p.n2_top != kWidebandN2Top)
            return "N2 word high bits";
        if (p.n2_ls < kWidebandN2Min || p.n2_ls > kWidebandN2Max)
            return "N2 out of range";
        if (p.n2_ls % 2)
            return "N2 odd";
    } else if (p.n2_ls % 2) {
        return "N2_LS odd";
    }
    const long double n2 = static_cast<long double>(p.n2_hs) * p.n2_ls;
    const long double f3 = fin / p.n31;
    if (f3 < loop.f3min || f3 > loop.f3max)
        return "F3 out of range";
    const long double fosc = f3 * n2;
    if (fosc < kFoscMin || fosc > kFoscMax)
        return "fosc out of range";
    if (fosc / (static_cast<long double>(p.n1_hs) * p.nc1_ls) < kOutputMin)
        return "output below 2 kHz";
    // Must precede the bandwidth test, whose formulas are meant for the loop's own BWSEL range.
    if (p.bwsel < loop.bwselmin || p.bwsel > loop.bwselmax)
        return "BWSEL out of range";
    const unsigned bw = loop.bandwidth(f3, n2, p.bwsel);
    if (bw < loop.bwmin || bw > loop.bwmax)
        return "loop bandwidth out of range";
    return nullptr;
}

void Si5326Model::calibrate()
{
    // The plan is kept even when check() rejects it, so plan() and plan_fault() can show what went
    // wrong; locked() refuses it through fault_.
    plan_ = decode();
    fault_ = check(*plan_, ref_);
    cal_ref_ = ref_;
    cal_at_ = now();
    // Polls made before this ICAL must not count towards the new lock.
    lol_reads_ = 0;
    ++calibrations_;
}

long double Si5326Model::n2() const
{
    return static_cast<long double>(plan_->n2_hs) * plan_->n2_ls;
}

long double Si5326Model::fo_exact() const
{
    // This is fosc, before the N1_HS and NC1_LS dividers; multiplying before dividing avoids
    // rounding F3 first.
    return *ref_ * n2() / plan_->n31;
}

}  // namespace zentu::sim
