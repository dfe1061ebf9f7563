/*
 * Routes each driver request through the same steps under the board's lock: fault_for() decides
 * whether it fails, a chip model or the plain register map serves it, and record() notes the
 * outcome. Sample reads skip those steps and go straight to the acquisition model, while the
 * functions at the end pass their calls on to the read gate, which has its own lock.
 */
#include "board.h"

namespace zentu::sim {

Board::Board() = default;
Board::~Board() = default;

int Board::reg_read(uint32_t reg, uint32_t &value)
{
    std::lock_guard lock(mu_);
    // fault_for() counts the request as well as judging it, so it must run exactly once per
    // request. On a fault the caller's value stays untouched and the trace shows 0.
    if (int err = fault_for(Req::Read, reg)) {
        record(Req::Read, reg, 0, err);
        return err;
    }
    // An attached model hides the register map, so a poke() to its register does not change what
    // is read here. Otherwise peek() locks mu_ a second time, which works only because the mutex
    // is recursive; a register never written reads as 0.
    if (auto it = devices_.find(reg); it != devices_.end())
        value = it->second->read(reg);
    else
        value = peek(reg);
    record(Req::Read, reg, value, 0);
    return 0;
}

int Board::reg_write(uint32_t reg, uint32_t value)
{
    std::lock_guard lock(mu_);
    if (int err = fault_for(Req::Write, reg)) {
        record(Req::Write, reg, value, err);
        return err;
    }
    if (auto it = devices_.find(reg); it != devices_.end())
        it->second->write(reg, value);
    else
        regs_[reg] = value;
    record(Req::Write, reg, value, 0);
    return 0;
}

int Board::arm(uint32_t command)
{
    std::lock_guard lock(mu_);
    int err = fault_for(Req::Arm, 0);
    // Without an acquisition model an arm request still succeeds and is traced.
    if (!err && acquisition_)
        err = acquisition_->arm(command);
    record(Req::Arm, 0, command, err);
    return err;
}

int Board::set_sim(const std::array<int32_t, 4> &amplitudes)
{
    std::lock_guard lock(mu_);
    int err = fault_for(Req::Sim, 0);
    if (!err) {
        // Kept even when no model is attached, so sim_amplitudes() reports the last accepted
        // request; a failed one leaves the earlier values.
        sim_amplitudes_ = amplitudes;
        if (acquisition_)
            acquisition_->set_sim(amplitudes);
    }
    record(Req::Sim, 0, static_cast<uint32_t>(amplitudes[0]), err);
    return err;
}

long Board::read_samples(uint64_t off, std::span<std::byte> out)
{
    // This copy keeps the model alive if set_acquisition() replaces it while the read is still
    // waiting without the lock.
    std::shared_ptr<AcquisitionDevice> acq;
    {
        std::lock_guard lock(mu_);
        acq = acquisition_;
    }
    if (!acq)
        return 0;
    return acq->read(off, out);
}

uint64_t Board::file_size() const
{
    std::lock_guard lock(mu_);
    return acquisition_ ? acquisition_->memory_size() : 0;
}

void Board::attach(uint32_t reg, std::shared_ptr<RegisterDevice> dev)
{
    std::lock_guard lock(mu_);
    devices_[reg] = std::move(dev);
}

void Board::set_acquisition(std::shared_ptr<AcquisitionDevice> acq)
{
    std::lock_guard lock(mu_);
    acquisition_ = std::move(acq);
}

uint32_t Board::peek(uint32_t reg) const
{
    std::lock_guard lock(mu_);
    auto it = regs_.find(reg);
    return it == regs_.end() ? 0 : it->second;
}

void Board::poke(uint32_t reg, uint32_t value)
{
    std::lock_guard lock(mu_);
    regs_[reg] = value;
}

// ---- sample reads at the device: the read gate ----

void Board::delay_reads(std::chrono::milliseconds delay, unsigned count)
{
    read_gate_.delay(delay, count);
}
void Board::wait_read_delay()
{
    read_gate_.wait_delay();
}
void Board::hold_reads(unsigned count)
{
    read_gate_.hold(count);
}
bool Board::await_held_reads(unsigned n, std::chrono::milliseconds wait)
{
    return read_gate_.await_held(n, wait);
}
bool Board::release_read(std::chrono::milliseconds wait)
{
    return read_gate_.release_one(wait);
}
void Board::release_all_reads()
{
    read_gate_.release_all();
}
uint64_t Board::read_begin()
{
    return read_gate_.begin();
}
void Board::read_end(uint64_t ticket)
{
    read_gate_.end(ticket);
}
void Board::stop_reads()
{
    read_gate_.stop();
}
bool Board::reads_stopped() const
{
    return read_gate_.stopped();
}

}  // namespace zentu::sim
