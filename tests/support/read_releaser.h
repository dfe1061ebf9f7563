// Lets reads held at the simulated board go from a thread of its own, once
// the test's thread is blocked in the system call that waits for them.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <thread>

#include "board.h"

namespace zentu::test {

// True once thread tid is blocked in system call nr (at most 10 s).
bool blocked_in(pid_t tid, long nr);

// Once `held` reads wait at the board and the constructing thread is blocked
// in system call nr, lets `release` of them go, oldest first, each only
// after the device replied to the one before.  A step that does not come in
// time lets every held read go and holds no more, so that a wait of the
// test's thread without a timeout ends and the test fails instead of hanging.
class Releaser {
public:
    Releaser(sim::Board &board, long nr, unsigned held, unsigned release);
    ~Releaser();
    Releaser(const Releaser &) = delete;
    Releaser &operator=(const Releaser &) = delete;
    // Waits for the thread; fails with the step that did not come in time.
    ::testing::AssertionResult done();

private:
    std::string failed_;  // empty when every step came in time; read after the join
    std::thread thread_;
};

}  // namespace zentu::test
