#include "si5326_model.h"

#include <algorithm>

namespace zentu::sim {

namespace {

constexpr uint32_t kBusy = 0x80000000u;
constexpr uint32_t kReadCmd = 0x8000u;
constexpr uint32_t kWriteCmd = 0x4000u;

enum : unsigned {
    kFreeRunReg = 0,
    kBwselReg = 2,
    kN1hsReg = 25,
    kNc1Reg = 31,
    kNc2Reg = 34,
    kN2Reg = 40,
    kN31Reg = 43,
    kN32Reg = 46,
    kLosReg = 129,
    kLolReg = 130,
    kPartNumReg = 134,
    kDeviceIdReg = 135,
    kResetCalReg = 136,
};

constexpr uint8_t kFreeRun = 0x40;
constexpr uint8_t kRstReg = 0x80;
constexpr uint8_t kIcal = 0x40;

// Frequency ranges of the two loops, Hz.
struct Ranges {
    double f3min, f3max, fomin, fomax;
};
constexpr Ranges kNarrowband{2e3, 2e6, 4.85e9, 5.67e9};
constexpr Ranges kWideband{10e6, 157.5e6, 4.85e9, 5.67e9};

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
    for (auto [addr, value] : defaults)
        v[addr] = value;
    return v;
}

bool is_read_only(unsigned addr)
{
    return addr == kLosReg || addr == kLolReg || addr == kPartNumReg || addr == kDeviceIdReg;
}

// Registers whose change needs a new calibration.
bool is_plan_register(unsigned addr)
{
    return addr == kBwselReg || addr == kN1hsReg || (addr >= kNc1Reg && addr <= kN32Reg + 2);
}

} // namespace

const char *to_string(Si5326Model::Variant v)
{
    return v == Si5326Model::Variant::Wideband ? "wideband" : "narrowband";
}

const std::array<uint8_t, 256> &Si5326Model::power_on_values()
{
    static const std::array<uint8_t, 256> v = make_power_on_values();
    return v;
}

Si5326Model::Si5326Model(const Board &board) : board_(board), regs_(power_on_values()) {}

// ---- settings ----

void Si5326Model::set_variant(Variant v)
{
    board_.locked([&] { variant_ = v; });
}

Si5326Model::Variant Si5326Model::variant() const
{
    return board_.locked([&] { return variant_; });
}

void Si5326Model::set_reference(std::optional<double> hz)
{
    board_.locked([&] { ref_ = hz; });
}

std::optional<double> Si5326Model::reference() const
{
    return board_.locked([&] { return ref_; });
}

void Si5326Model::set_busy_reads(unsigned n)
{
    board_.locked([&] { busy_reads_ = n; });
}

void Si5326Model::set_stuck(bool stuck)
{
    board_.locked([&] { stuck_ = stuck; });
}

void Si5326Model::set_lock_at_read(std::optional<unsigned> k)
{
    board_.locked([&] { lock_at_ = k; });
}

void Si5326Model::force_status_bits(uint8_t reg129, uint8_t reg130)
{
    board_.locked([&] {
        force129_ = reg129;
        force130_ = reg130;
    });
}

// ---- state ----

uint8_t Si5326Model::reg(unsigned addr) const
{
    return board_.locked([&] { return peek(addr & 0xFF); });
}

std::optional<Si5326Model::Plan> Si5326Model::plan() const
{
    return board_.locked([&] { return plan_; });
}

bool Si5326Model::locked() const
{
    return board_.locked([&] { return plan_in_range() && lock_reached(); });
}

double Si5326Model::f3() const
{
    return board_.locked([&] { return plan_ && ref_ ? *ref_ / plan_->n31 : 0.0; });
}

double Si5326Model::fo() const
{
    return board_.locked([&] { return plan_ && ref_ ? static_cast<double>(fo_exact()) : 0.0; });
}

double Si5326Model::output_frequency() const
{
    return board_.locked([&] {
        if (!plan_in_range() || !lock_reached())
            return 0.0;
        // One rounding: the products are exact in long double.
        long double n1 = static_cast<long double>(plan_->n31) * plan_->n1_hs * plan_->nc1_ls;
        return static_cast<double>(*ref_ * n2() / n1);
    });
}

unsigned Si5326Model::resets() const
{
    return board_.locked([&] { return resets_; });
}

unsigned Si5326Model::calibrations() const
{
    return board_.locked([&] { return calibrations_; });
}

unsigned Si5326Model::lol_reads() const
{
    return board_.locked([&] { return lol_reads_; });
}

unsigned Si5326Model::dropped_commands() const
{
    return board_.locked([&] { return dropped_; });
}

// ---- the interface ----

bool Si5326Model::busy() const
{
    return stuck_ || busy_left_ > 0;
}

uint32_t Si5326Model::read(uint32_t)
{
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
        ++dropped_;
        return;
    }
    command(value);
    busy_left_ = busy_reads_;
}

void Si5326Model::command(uint32_t word)
{
    if (word & kReadCmd) {
        data_ = chip_read(addr_);
    } else if (word & kWriteCmd) {
        chip_write(addr_, static_cast<uint8_t>(word));
    } else {
        addr_ = static_cast<uint8_t>(word);
        fresh_select_ = true;
    }
}

// ---- the chip ----

uint8_t Si5326Model::peek(unsigned addr) const
{
    switch (addr) {
    case kLosReg: {
        uint8_t v = force129_;
        if (!ref_)
            v |= 0x01;
        if ((regs_[kFreeRunReg] & kFreeRun) && variant_ == Variant::Wideband)
            v |= 0x04;
        return v;
    }
    case kLolReg: return static_cast<uint8_t>(force130_ | (plan_in_range() && lock_reached() ? 0 : 0x01));
    default: return regs_[addr];
    }
}

uint8_t Si5326Model::chip_read(unsigned addr)
{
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
        regs_[addr] = value & ~(kRstReg | kIcal);
        if (value & kRstReg) {
            regs_ = power_on_values();
            plan_.reset();
            lol_reads_ = 0;
            ++resets_;
        } else if (value & kIcal) {
            calibrate();
        }
        return;
    }
    regs_[addr] = value;
    if (is_plan_register(addr))
        plan_.reset();
}

void Si5326Model::calibrate()
{
    auto field = [&](unsigned first, unsigned bits) {
        uint32_t v = uint32_t{regs_[first]} << 16 | uint32_t{regs_[first + 1]} << 8 | regs_[first + 2];
        return v & ((1u << bits) - 1);
    };
    Plan p;
    p.n1_hs = (regs_[kN1hsReg] >> 5) + 4;
    p.nc1_ls = field(kNc1Reg, 20) + 1;
    p.nc2_ls = field(kNc2Reg, 20) + 1;
    uint32_t n2 = field(kN2Reg, 24);
    if (variant_ == Variant::Narrowband) {
        p.n2_hs = (n2 >> 21) + 4;
        p.n2_ls = (n2 & 0xFFFFF) + 1;
    } else {
        p.n2_hs = 1;
        p.n2_ls = n2 & 0xFFFFF;
    }
    p.n31 = field(kN31Reg, 19) + 1;
    p.n32 = field(kN32Reg, 19) + 1;
    p.bwsel = regs_[kBwselReg] >> 4;
    plan_ = p;
    lol_reads_ = 0;
    ++calibrations_;
}

long double Si5326Model::n2() const
{
    return static_cast<long double>(plan_->n2_hs) * plan_->n2_ls;
}

long double Si5326Model::fo_exact() const
{
    return *ref_ * n2() / plan_->n31;
}

bool Si5326Model::plan_in_range() const
{
    if (!plan_ || !ref_)
        return false;
    const Ranges &r = variant_ == Variant::Narrowband ? kNarrowband : kWideband;
    long double f3 = static_cast<long double>(*ref_) / plan_->n31;
    long double fo = fo_exact();
    return f3 >= r.f3min && f3 <= r.f3max && fo >= r.fomin && fo <= r.fomax;
}

bool Si5326Model::lock_reached() const
{
    return lock_at_ && lol_reads_ >= std::max(1u, *lock_at_);
}

} // namespace zentu::sim
