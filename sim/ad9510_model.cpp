#include "ad9510_model.h"

#include <vector>

namespace zentu::sim {

void Ad9510Chip::write(uint8_t reg, uint8_t value)
{
    if (reg == kSerialPortConfig) {
        buffer_[reg] = active_[reg] = value;
        if (value & kSoftReset) {
            buffer_.fill(0);
            active_.fill(0);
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
            active_ = buffer_;
            active_[kSerialPortConfig] = config;
            ++updates_;
        }
        buffer_[reg] = active_[reg] = 0; // self-clearing
        return;
    }
    buffer_[reg] = value;
}

unsigned Ad9510Chip::output_ratio(unsigned out) const
{
    if (in_reset() || out > 7)
        return 0;
    const uint8_t cycles = active_[kDividerBase + 2 * out];
    const uint8_t control = active_[kDividerBase + 2 * out + 1];
    if (control & kBypass)
        return 1;
    if (control & kDividerOff)
        return 0;
    return (cycles >> 4) + 1 + (cycles & 0x0F) + 1;
}

uint32_t Ad9510Pair::read(uint32_t)
{
    return 0;
}

void Ad9510Pair::write(uint32_t, uint32_t word)
{
    const bool release = sync_asserted_ && word == kSyncRelease;
    sync_asserted_ = word == kSyncAssert;
    if (release) {
        ++sync_pulses_;
        synced_since_update_ = true;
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
    const unsigned before = c.updates();
    c.write(static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word));
    if (c.updates() != before)
        synced_since_update_ = false;
}

namespace {

std::vector<unsigned> digitizer_ratios(const std::array<Ad9510Chip, 2> &chips)
{
    std::vector<unsigned> r;
    for (unsigned out = 4; out <= 7; ++out)
        r.push_back(chips[0].output_ratio(out));
    for (unsigned out = 5; out <= 7; ++out)
        r.push_back(chips[1].output_ratio(out));
    return r;
}

} // namespace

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

} // namespace zentu::sim
