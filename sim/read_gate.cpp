/*
 * Blocks reads on one mutex and one condition variable until they are let go, time out or are
 * stopped. A held read takes the next ticket in begin(), sleeps until released_ reaches it, and
 * reports its answer by passing the ticket to end(). The counters only grow, and released_ never
 * passes arrived_.
 */
#include "read_gate.h"

#include <algorithm>

namespace zentu::sim {

void ReadGate::delay(std::chrono::milliseconds delay, unsigned count)
{
    std::lock_guard lock(mu_);
    delay_ = delay;
    delay_count_ = count;
    // A count of 0 delays every read until the next call.
    delay_all_ = count == 0;
}

void ReadGate::wait_delay()
{
    std::unique_lock lock(mu_);
    std::chrono::milliseconds delay{0};
    if (delay_all_) {
        delay = delay_;
    } else if (delay_count_ > 0) {
        --delay_count_;
        delay = delay_;
    }
    if (delay.count() <= 0)
        return;
    // Only stop() cuts the delay short; other notifications fail the predicate.
    cv_.wait_for(lock, delay, [&] { return stopped_; });
}

void ReadGate::hold(unsigned count)
{
    std::lock_guard lock(mu_);
    reads_to_hold_ = count;
    all_released_ = false;
}

bool ReadGate::await_held(unsigned n, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return arrived_ - released_ >= n; });
}

bool ReadGate::release_one(std::chrono::milliseconds wait)
{
    std::unique_lock lock(mu_);
    uint64_t ticket = released_ + 1;
    if (!cv_.wait_for(lock, wait, [&] { return arrived_ >= ticket; }))
        return false;
    released_ = std::max(released_, ticket);  // release_all() may have gone past it meanwhile
    cv_.notify_all();
    // This wait gets its own full timeout, so a call may last twice wait, and false can mean
    // released but not yet answered.
    return cv_.wait_for(lock, wait, [&] { return replied_ >= ticket; });
}

void ReadGate::release_all()
{
    std::lock_guard lock(mu_);
    reads_to_hold_ = 0;
    all_released_ = true;
    // Every read held so far is let go: a later hold's release_one() starts
    // at the next read to arrive, not at one that has already gone.
    released_ = arrived_;
    cv_.notify_all();
}

uint64_t ReadGate::begin()
{
    std::unique_lock lock(mu_);
    // Ticket 0 marks a read that was not held, which end() ignores.
    if (all_released_ || stopped_ || reads_to_hold_ == 0)
        return 0;
    --reads_to_hold_;
    uint64_t ticket = ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return all_released_ || stopped_ || released_ >= ticket; });
    return ticket;
}

void ReadGate::end(uint64_t ticket)
{
    if (!ticket)
        return;
    std::lock_guard lock(mu_);
    if (ticket > replied_)
        replied_ = ticket;
    cv_.notify_all();
}

void ReadGate::stop()
{
    std::lock_guard lock(mu_);
    // Nothing clears this flag, so later reads pass unheld and undelayed.
    stopped_ = true;
    reads_to_hold_ = 0;
    cv_.notify_all();
}

bool ReadGate::stopped() const
{
    std::lock_guard lock(mu_);
    return stopped_;
}

}  // namespace zentu::sim
