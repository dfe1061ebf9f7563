// Lets reads held at the simulated board go from a thread of its own, once
// the test's thread is blocked in the system call that waits for them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>

#include "board.h"

namespace zentu::test {

// True once thread tid is blocked in system call nr (at most 10 s).
bool blocked_in(pid_t tid, long nr);

// Once `held` reads wait at the board and the constructing thread is blocked
// in system call nr, lets `release` of them go, oldest first, each only
// after the device replied to the one before.
class Releaser {
public:
    Releaser(sim::Board &board, long nr, unsigned held, unsigned release);
    ~Releaser();
    Releaser(const Releaser &) = delete;
    Releaser &operator=(const Releaser &) = delete;
    // Waits for the thread; true when every step came in time.
    bool done();

private:
    std::atomic<bool> ok_{false};
    std::thread thread_;
};

}  // namespace zentu::test
