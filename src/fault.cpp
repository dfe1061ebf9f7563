/*
 * Keeps a per-thread chain of open FaultScopes, in which faults mark the innermost scope and move
 * outward as it closes.
 */
#include "fault.h"

#include <cerrno>

namespace {

/* The innermost open scope of this thread; null outside the library's calls. */
thread_local FaultScope *innermost = nullptr;

}  // namespace

FaultScope::FaultScope() : outer_(innermost)
{
    innermost = this;
}

FaultScope::~FaultScope()
{
    innermost = outer_;
    // An outer scope that already holds an errno keeps it, so the earliest failed request wins.
    if (!faulted_ || !outer_)
        return;
    outer_->faulted_ = true;
    if (outer_->first_errno_ == 0)
        outer_->first_errno_ = first_errno_;
}

void FaultScope::set_errno() const
{
    errno = first_errno_ != 0 ? first_errno_ : ETIMEDOUT;
}

void fault_request(int err)
{
    if (FaultScope *s = innermost) {
        s->faulted_ = true;
        if (s->first_errno_ == 0)
            s->first_errno_ = err;
    }
}

// Leaves the errno alone, so set_errno falls back to ETIMEDOUT.
void fault_dropped()
{
    if (FaultScope *s = innermost)
        s->faulted_ = true;
}
