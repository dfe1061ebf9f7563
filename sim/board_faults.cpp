/*
 * Decides which requests fail. The setters store rules under the board's lock, and fault_for(),
 * called once per request with that lock held, picks the first match: request index, then the
 * running count, then kind, then register.
 */
#include "board.h"

namespace zentu::sim {

int Board::fault_for(Req kind, uint32_t reg)
{
    // Indexes start at 1: after 5 requests, fail_nth(2, err) stores index 7, which the second
    // request from then reaches.
    uint64_t index = ++requests_seen_;
    int err = 0;
    if (auto it = faults_.failing_at_request.find(index); it != faults_.failing_at_request.end()) {
        err = it->second;
        faults_.failing_at_request.erase(it);
    }
    if (faults_.next_failing > 0) {
        // The count is used up even when an indexed fault has already set the error.
        --faults_.next_failing;
        if (!err)
            err = faults_.next_failing_err;
    }
    if (!err)
        if (auto it = faults_.failing_kinds.find(kind); it != faults_.failing_kinds.end())
            err = it->second;
    // Arm and Sim pass register 0, so they must not match a fault set on that register.
    if (!err && (kind == Req::Read || kind == Req::Write))
        if (auto it = faults_.failing_registers.find(reg); it != faults_.failing_registers.end())
            err = it->second;
    return err;
}

void Board::fail_next(unsigned n, int err)
{
    std::lock_guard lock(mu_);
    faults_.next_failing = n;
    faults_.next_failing_err = err;
}

void Board::fail_nth(unsigned k, int err)
{
    std::lock_guard lock(mu_);
    if (k > 0)
        faults_.failing_at_request[requests_seen_ + k] = err;
}

void Board::fail_kind(Req kind, int err)
{
    std::lock_guard lock(mu_);
    faults_.failing_kinds[kind] = err;
}

void Board::fail_register(uint32_t reg, int err)
{
    std::lock_guard lock(mu_);
    faults_.failing_registers[reg] = err;
}

void Board::clear_faults()
{
    std::lock_guard lock(mu_);
    // requests_seen_ stays outside Faults and keeps counting.
    faults_ = Faults{};
}

}  // namespace zentu::sim
