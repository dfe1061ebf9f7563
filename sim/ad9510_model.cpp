/*
 * Turns words written to the pair's register into chip state, and derives each output's division
 * ratio and alignment from that state. The pair recognises an assert word followed directly by a
 * release as a SYNC for both chips, and passes register writes to one chip. Ratios are computed on
 * demand from the registers in effect, but phases are latched by a SYNC and dropped when an update
 * changes the divider, so the SYNC has to come after that update.
 */
#include "ad9510_model.h"

#include <vector>

namespace zentu::sim {

namespace {

// Lies outside kPhaseBits, so it can never equal a phase latched from a divider's control byte.
constexpr uint8_t kBypassedPhase = 0x80;

}  // namespace

void Ad9510Chip::write(uint8_t reg, uint8_t value)
{
    if (reg == kSerialPortConfig) {
        buffer_[reg] = active_[reg] = value;
        if (value & kSoftReset) {
            buffer_.fill(0);
            active_.fill(0);
            phase_.fill(std::nullopt);
            // The fills cleared 0x00 as well; without storing the value again in_reset() would
            // turn false and the chip would accept writes at once.
            buffer_[reg] = active_[reg] = value;
            ++resets_;
        }
        return;
    }
    if (in_reset())
        return;
    if (reg == kUpdateRegisters) {
        if (value & 0x01) {
            const uint8_t config = active_[kSerialPortConfig];
            for (unsigned out = 0; out < 8; ++out) {
                const unsigned at = kDividerBase + 2 * out;
                // Has to run before the copy below, which makes both sets equal. An update that
                // leaves both bytes unchanged keeps the latched phase.
                if (buffer_[at] != active_[at] || buffer_[at + 1] != active_[at + 1])
                    phase_[out].reset();  // the counters carry on out of step
            }
            active_ = buffer_;
            active_[kSerialPortConfig] = config;
            ++updates_;
        }
        buffer_[reg] = active_[reg] = 0;  // self-clearing
        return;
    }
    buffer_[reg] = value;
}

void Ad9510Chip::sync()
{
    const uint8_t fs = active_[kFunctionSync];
    if (!registers_known() || in_reset() || (fs & kFunctionMask) != kFunctionSyncB || (fs & kSyncPowerDown))
        return;
    for (unsigned out = 0; out < 8; ++out)
        if (!(control(out) & (kBypass | kNoSync)))
            phase_[out] = control(out) & kPhaseBits;
}

bool Ad9510Chip::input_live() const
{
    const uint8_t in = active_[kClockInput];
    // CLK2 carries nothing on this board.
    return !(in & kAllInputsPowerDown) && (in & kSelectClk1) && !(in & kClk1PowerDown);
}

bool Ad9510Chip::output_on(unsigned out) const
{
    if (out < 4)
        return (active_[kLvpeclPowerBase + out] & kLvpeclPowerMask) == 0;
    return (active_[kLvdsPowerBase + out - 4] & kLvdsPowerDown) == 0;
}

unsigned Ad9510Chip::output_ratio(unsigned out) const
{
    if (out > 7 || !registers_known() || in_reset() || (active_[kFunctionSync] & kDistributionPowerDown) ||
        !input_live() || !output_on(out))
        return 0;
    if (control(out) & kBypass)
        return 1;
    const uint8_t cycles = active_[kDividerBase + 2 * out];
    // Cycles byte 0x31 gives 1 + 1 + 3 + 1 = 6; the extremes 0x00 and 0xFF give 2 and 32.
    return (cycles & 0x0F) + 1 + (cycles >> 4) + 1;
}

std::optional<uint8_t> Ad9510Chip::sync_phase(unsigned out) const
{
    const unsigned ratio = output_ratio(out);
    if (ratio == 0)
        return std::nullopt;
    if (control(out) & kBypass)
        return kBypassedPhase;
    return phase_[out];
}

uint32_t Ad9510Pair::read(uint32_t)
{
    return 0;
}

void Ad9510Pair::write(uint32_t, uint32_t word)
{
    // Taken before sync_asserted_ is overwritten. Any word in between clears the flag, and a
    // release without its assert then falls through to the stray count, since its bit 30 is clear.
    const bool release = sync_asserted_ && word == kSyncRelease;
    sync_asserted_ = word == kSyncAssert;
    if (release) {
        ++sync_pulses_;
        synced_since_update_ = true;
        for (Ad9510Chip &c : chips_)
            c.sync();
        return;
    }
    if (word == kSyncAssert)
        return;
    if ((word & kChipWrite) == 0) {
        ++stray_words_;
        return;
    }
    if (word & ~(kChipWrite | kSecondChip | 0xFFFFu))
        ++stray_words_;
    Ad9510Chip &c = chips_[(word & kSecondChip) ? 1 : 0];
    // The counter shows whether the write really was an update: a chip held in reset ignores the
    // command, and the flag then keeps its value.
    const unsigned before = c.updates();
    c.write(static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word));
    if (c.updates() != before)
        synced_since_update_ = false;
}

namespace {

struct Output {
    unsigned chip, out;
};

constexpr Output kDigitizerOutputs[] = {{0, 4}, {0, 5}, {0, 6}, {0, 7}, {1, 5}, {1, 6}, {1, 7}};

std::vector<unsigned> digitizer_ratios(const std::array<Ad9510Chip, 2> &chips)
{
    std::vector<unsigned> r;
    for (auto [chip, out] : kDigitizerOutputs)
        r.push_back(chips[chip].output_ratio(out));
    return r;
}

}  // namespace

bool Ad9510Pair::outputs_agree() const
{
    const auto r = digitizer_ratios(chips_);
    for (unsigned v : r)
        if (v != r.front())
            return false;
    return true;
}

unsigned Ad9510Pair::division_ratio() const
{
    return outputs_agree() ? digitizer_ratios(chips_).front() : 0;
}

bool Ad9510Pair::aligned() const
{
    if (division_ratio() == 0)
        return false;
    const auto first = chips_[0].sync_phase(4);
    if (!first)
        return false;
    // An output out of step yields an empty optional, which differs from first, known here to hold
    // a value.
    for (auto [chip, out] : kDigitizerOutputs)
        if (chips_[chip].sync_phase(out) != first)
            return false;
    return true;
}

}  // namespace zentu::sim
