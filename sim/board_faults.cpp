#include "board.h"

namespace zentu::sim {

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

}  // namespace zentu::sim
