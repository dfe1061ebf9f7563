// What the measuring thread asks of the C library while a figure counts:
// the blocks it takes from malloc and the sleeps it requests through
// nanosleep.  The program provides both functions itself and forwards them.
#pragma once

#include <cstdint>

namespace zentu::bench {

struct Counts {
    long allocs = 0;
    long sleeps = 0;
    int64_t sleep_ns = 0;
};

// Counting on this thread from construction to stop() (or destruction).
class Counting {
public:
    Counting();
    ~Counting() { stop(); }
    Counting(const Counting &) = delete;
    Counting &operator=(const Counting &) = delete;
    // Stop counting; returns what was counted.
    Counts stop();

private:
    Counts at_start_;
    Counts result_;
    bool on_ = true;
};

}  // namespace zentu::bench
