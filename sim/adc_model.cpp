/*
 * Models two polled interfaces whose busy time is counted in register reads, so polling is what
 * lets a command finish. An ADC command acts on the chip registers as soon as it is written; only
 * the byte of a read is held back until the countdown ends. The registers in effect then also
 * decide the coding of the samples.
 */
#include "adc_model.h"

namespace zentu::sim {

namespace {

// Count one read against a busy period; true while it still shows busy.
bool busy_read(unsigned &left)
{
    if (left == 0)
        return false;
    // The kBusyForever value is not counted down, so that busy state lasts until another write
    // reloads the counter.
    if (left != kBusyForever)
        --left;
    return true;
}

}  // namespace

double adc_max_clock_hz(uint8_t chip_id, uint8_t chip_grade)
{
    constexpr double kAd9643[4] = {250e6, 210e6, 0, 170e6};
    constexpr double kAd9268[4] = {0, 125e6, 105e6, 80e6};
    // Grade register 0x10 gives index 1, which is 210 MHz for ID 0x82.
    const unsigned grade = (chip_grade >> 4) & 3;
    switch (chip_id) {
    case 0x82: return kAd9643[grade];
    case 0x32: return kAd9268[grade];
    default: return 0;
    }
}

AdcOutput AdcModel::output(unsigned inst, double fclk_hz) const
{
    AdcOutput out;
    if (inst >= chips_) {
        out.garbage = true;
        return out;
    }
    constexpr uint8_t kOutputMode = 0x14;
    const uint8_t mode = regs_[inst].active[kOutputMode];
    out.format = static_cast<AdcOutput::Format>(mode & 0x03);
    out.invert = (mode & 0x04) != 0;
    const double fmax = adc_max_clock_hz(chip_id_, chip_grade_);
    out.garbage = out.format == AdcOutput::Format::Reserved || (fmax > 0 && fclk_hz > fmax);
    return out;
}

uint32_t AdcModel::read(uint32_t)
{
    // While busy, the low bits still carry the byte of an earlier read; the new one moves in on
    // the first read after the countdown.
    if (busy_read(busy_left_))
        return kBusy | data_;
    if (pending_) {
        data_ = *pending_;
        pending_.reset();
    }
    return data_;
}

void AdcModel::write(uint32_t, uint32_t word)
{
    ++commands_;
    if (busy_left_ != 0)
        ++overruns_;
    const unsigned inst = word >> 24;
    const auto reg = static_cast<uint8_t>(word >> 8);
    // Discards the byte of a read being replaced, so it never reaches data_.
    pending_.reset();
    if (word & kReadCommand)
        pending_ = chip_read(inst, reg);
    else
        chip_write(inst, reg, static_cast<uint8_t>(word));
    busy_left_ = busy_reads_;
    if (busy_left_ == 0) {
        if (pending_)
            data_ = *pending_;
        pending_.reset();
    }
}

uint8_t AdcModel::chip_read(unsigned inst, uint8_t reg) const
{
    if (inst >= chips_)
        return 0x00;
    if (reg == kChipId)
        return chip_id_;
    if (reg == kChipGrade)
        return chip_grade_;
    return regs_[inst].active[reg];
}

void AdcModel::chip_write(unsigned inst, uint8_t reg, uint8_t value)
{
    // Since chips_ is at most kMaxChips, this check also keeps the index into regs_ in range.
    if (inst >= chips_ || reg == kChipId || reg == kChipGrade)
        return;
    Chip &c = regs_[inst];
    if (reg == kTransfer) {
        if (value & 0x01) {
            c.active = c.buffer;
            c.active[kTransfer] = c.buffer[kTransfer] = 0;
            ++c.transfers;
        }
        return;
    }
    c.buffer[reg] = value;
}

uint32_t TapDelayModel::read(uint32_t)
{
    // Bit 31 of the stored word is masked so that a written one cannot pass for busy.
    return (busy_read(busy_left_) ? kBusy : 0) | (word_ & ~kBusy);
}

void TapDelayModel::write(uint32_t, uint32_t word)
{
    word_ = word;
    ++writes_;
    busy_left_ = busy_reads_;
}

}  // namespace zentu::sim
