#include "board.h"

#include <cerrno>
#include <cstdio>

namespace zentu::sim {

const char *to_string(Req kind)
{
    switch (kind) {
    case Req::Read: return "read";
    case Req::Write: return "write";
    case Req::Arm: return "arm";
    case Req::Sim: return "sim";
    }
    return "?";
}

std::string to_string(const TraceEntry &e)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s 0x%X 0x%X%s%s", to_string(e.kind), e.reg, e.value,
                  e.err ? " err " : "", e.err ? std::to_string(e.err).c_str() : "");
    return buf;
}

Board::Board() = default;
Board::~Board() = default;

int Board::fault_for(Req kind, uint32_t reg)
{
    uint64_t index = ++requests_;
    int err = 0;
    if (auto it = faults_.nth.find(index); it != faults_.nth.end()) {
        err = it->second;
        faults_.nth.erase(it);
    }
    if (faults_.next > 0) {
        --faults_.next;
        if (!err)
            err = faults_.next_err;
    }
    if (!err)
        if (auto it = faults_.kinds.find(kind); it != faults_.kinds.end())
            err = it->second;
    if (!err && (kind == Req::Read || kind == Req::Write))
        if (auto it = faults_.regs.find(reg); it != faults_.regs.end())
            err = it->second;
    return err;
}

void Board::record(Req kind, uint32_t reg, uint32_t value, int err)
{
    const TraceEntry e{kind, reg, value, err};
    if (keep_trace_)
        trace_.push_back(e);
    if (trace_sink_)
        trace_sink_(e);
}

int Board::reg_read(uint32_t reg, uint32_t &value)
{
    std::lock_guard lock(mu_);
    if (int err = fault_for(Req::Read, reg)) {
        record(Req::Read, reg, 0, err);
        return err;
    }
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
    if (!err && acq_)
        err = acq_->arm(command);
    record(Req::Arm, 0, command, err);
    return err;
}

int Board::set_sim(const std::array<int32_t, 4> &ampl)
{
    std::lock_guard lock(mu_);
    int err = fault_for(Req::Sim, 0);
    if (!err) {
        sim_ampl_ = ampl;
        if (acq_)
            acq_->set_sim(ampl);
    }
    record(Req::Sim, 0, static_cast<uint32_t>(ampl[0]), err);
    return err;
}

long Board::read_samples(uint64_t off, std::span<std::byte> out)
{
    std::shared_ptr<AcquisitionDevice> acq;
    {
        std::lock_guard lock(mu_);
        acq = acq_;
    }
    if (!acq)
        return 0;
    return acq->read(off, out);
}

uint64_t Board::file_size() const
{
    std::lock_guard lock(mu_);
    return acq_ ? acq_->memory_size() : 0;
}

void Board::attach(uint32_t reg, std::shared_ptr<RegisterDevice> dev)
{
    std::lock_guard lock(mu_);
    devices_[reg] = std::move(dev);
}

void Board::set_acquisition(std::shared_ptr<AcquisitionDevice> acq)
{
    std::lock_guard lock(mu_);
    acq_ = std::move(acq);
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

void Board::keep_trace(bool on)
{
    std::lock_guard lock(mu_);
    keep_trace_ = on;
    if (!on)
        std::vector<TraceEntry>().swap(trace_);
}

void Board::set_trace_sink(std::function<void(const TraceEntry &)> sink)
{
    std::lock_guard lock(mu_);
    trace_sink_ = std::move(sink);
}

std::vector<TraceEntry> Board::trace() const
{
    std::lock_guard lock(mu_);
    return trace_;
}

std::vector<TraceEntry> Board::take_trace()
{
    std::lock_guard lock(mu_);
    std::vector<TraceEntry> t;
    t.swap(trace_);
    return t;
}

void Board::clear_trace()
{
    std::lock_guard lock(mu_);
    trace_.clear();
}

std::array<int32_t, 4> Board::sim_amplitudes() const
{
    std::lock_guard lock(mu_);
    return sim_ampl_;
}

void Board::fail_next(unsigned n, int err)
{
    std::lock_guard lock(mu_);
    faults_.next = n;
    faults_.next_err = err;
}

void Board::fail_nth(unsigned k, int err)
{
    std::lock_guard lock(mu_);
    if (k > 0)
        faults_.nth[requests_ + k] = err;
}

void Board::fail_kind(Req kind, int err)
{
    std::lock_guard lock(mu_);
    faults_.kinds[kind] = err;
}

void Board::fail_register(uint32_t reg, int err)
{
    std::lock_guard lock(mu_);
    faults_.regs[reg] = err;
}

void Board::clear_faults()
{
    std::lock_guard lock(mu_);
    faults_ = Faults{};
}

void Board::delay_reads(std::chrono::milliseconds delay, unsigned count)
{
    std::lock_guard lock(mu_);
    read_delay_ = delay;
    read_delay_count_ = count;
    read_delay_all_ = count == 0;
}

void Board::wait_read_delay()
{
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mu_);
        if (read_delay_all_) {
            delay = read_delay_;
        } else if (read_delay_count_ > 0) {
            --read_delay_count_;
            delay = read_delay_;
        }
    }
    if (delay.count() <= 0)
        return;
    std::unique_lock lock(gate_.mu);
    gate_.cv.wait_for(lock, delay, [&] { return gate_.stopped; });
}

void Board::hold_reads(unsigned count)
{
    std::lock_guard lock(gate_.mu);
    gate_.to_hold = count;
    gate_.open = false;
}

bool Board::await_held_reads(unsigned n, std::chrono::milliseconds wait)
{
    std::unique_lock lock(gate_.mu);
    return gate_.cv.wait_for(lock, wait, [&] { return gate_.arrived - gate_.released >= n; });
}

bool Board::release_read(std::chrono::milliseconds wait)
{
    std::unique_lock lock(gate_.mu);
    uint64_t ticket = gate_.released + 1;
    if (!gate_.cv.wait_for(lock, wait, [&] { return gate_.arrived >= ticket; }))
        return false;
    gate_.released = ticket;
    gate_.cv.notify_all();
    return gate_.cv.wait_for(lock, wait, [&] { return gate_.replied >= ticket; });
}

void Board::release_all_reads()
{
    std::lock_guard lock(gate_.mu);
    gate_.to_hold = 0;
    gate_.open = true;
    gate_.cv.notify_all();
}

uint64_t Board::read_begin()
{
    std::unique_lock lock(gate_.mu);
    if (gate_.open || gate_.stopped || gate_.to_hold == 0)
        return 0;
    --gate_.to_hold;
    uint64_t ticket = ++gate_.arrived;
    gate_.cv.notify_all();
    gate_.cv.wait(lock, [&] { return gate_.open || gate_.stopped || gate_.released >= ticket; });
    return ticket;
}

void Board::read_end(uint64_t ticket)
{
    if (!ticket)
        return;
    std::lock_guard lock(gate_.mu);
    if (ticket > gate_.replied)
        gate_.replied = ticket;
    gate_.cv.notify_all();
}

void Board::stop_reads()
{
    std::lock_guard lock(gate_.mu);
    gate_.stopped = true;
    gate_.to_hold = 0;
    gate_.cv.notify_all();
}

bool Board::reads_stopped() const
{
    std::lock_guard lock(gate_.mu);
    return gate_.stopped;
}

}  // namespace zentu::sim
