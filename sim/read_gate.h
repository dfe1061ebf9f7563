// Sample reads at the device as a test steers them: delayed, held until
// released one by one, or stopped on the way out.
//
// Locking: the gate has a mutex of its own, a leaf: it guards only the
// gate's state and nothing else is locked or called while it is held.  The
// device's read threads wait on it without the board's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zentu::sim {

// Board's read_* calls, as one object; see Board for what each does.
class ReadGate {
public:
    void delay(std::chrono::milliseconds delay, unsigned count);
    void wait_delay();

    void hold(unsigned count);
    bool await_held(unsigned n, std::chrono::milliseconds wait);
    bool release_one(std::chrono::milliseconds wait);
    void release_all();
    uint64_t begin();
    void end(uint64_t ticket);

    void stop();
    bool stopped() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::chrono::milliseconds delay_{0};
    unsigned delay_count_ = 0;
    bool delay_all_ = false;
    unsigned reads_to_hold_ = 0;
    uint64_t arrived_ = 0, released_ = 0, replied_ = 0;  // tickets of held reads
    bool all_released_ = false;
    bool stopped_ = false;
};

}  // namespace zentu::sim
