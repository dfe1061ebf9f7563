#include "adc_model.h"

namespace zentu::sim {

namespace {

// Count one read against a busy period; true while it still shows busy.
bool busy_read(unsigned &left)
{
    if (left == 0)
        return false;
    if (left != kBusyForever)
        --left;
    return true;
}

} // namespace

uint32_t AdcModel::read(uint32_t)
{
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
    return (busy_read(busy_left_) ? kBusy : 0) | (word_ & ~kBusy);
}

void TapDelayModel::write(uint32_t, uint32_t word)
{
    word_ = word;
    ++writes_;
    busy_left_ = busy_reads_;
}

} // namespace zentu::sim
