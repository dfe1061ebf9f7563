/*
 * Keeps the history of requests and turns entries into text. record() runs at the end of each
 * request with the board's lock held, and feeds the vector and the sink independently, so the sink
 * still gets entries when the stored trace is off.
 */
#include "board.h"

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
    // A read of register 0x5 that failed with errno 5 gives "read 0x5 0x0 err 5".
    std::snprintf(buf, sizeof buf, "%s 0x%X 0x%X%s%s", to_string(e.kind), e.reg, e.value,
                  e.err ? " err " : "", e.err ? std::to_string(e.err).c_str() : "");
    return buf;
}

void Board::record(Req kind, uint32_t reg, uint32_t value, int err)
{
    const TraceEntry e{kind, reg, value, err};
    if (keep_trace_)
        trace_.push_back(e);
    if (trace_sink_)
        trace_sink_(e);
}

void Board::keep_trace(bool on)
{
    std::lock_guard lock(mu_);
    keep_trace_ = on;
    // Swapping with an empty vector also gives back the memory, which clear() would not.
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
    // Taking and emptying under one lock means no entry is lost or returned twice.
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
    return sim_amplitudes_;
}

}  // namespace zentu::sim
