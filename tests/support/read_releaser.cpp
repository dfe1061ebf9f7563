/*
 * Lets a test release held board reads only after its own thread is waiting for them: the helper
 * thread checks both conditions in turn, and a step that times out leaves its text in failed_ for
 * done() to report.
 */
#include "read_releaser.h"

#include <unistd.h>

#include <chrono>
#include <fstream>

namespace zentu::test {

using namespace std::chrono_literals;

bool blocked_in(pid_t tid, long nr)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        std::ifstream f(path);
        long now = -1;
        // A running thread's file holds "running", so extraction fails and sets now to 0; testing
        // the stream first keeps that from matching system call 0.
        if (f >> now && now == nr)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The capture's gettid() runs on the constructing thread; in the body it would name the helper.
Releaser::Releaser(sim::Board &board, long nr, unsigned held, unsigned release)
    : thread_([&board, nr, held, release, tid = static_cast<pid_t>(gettid()), this] {
          if (!board.await_held_reads(held))
              failed_ = std::to_string(held) + " held reads did not arrive";
          else if (!blocked_in(tid, nr))
              failed_ = "the thread did not block in system call " + std::to_string(nr);
          for (unsigned i = 0; failed_.empty() && i < release; ++i)
              if (!board.release_read())
                  failed_ = "held read " + std::to_string(i + 1) + " did not arrive or get its reply";
          if (!failed_.empty())
              board.release_all_reads();
      })
{
}

Releaser::~Releaser()
{
    // After done() the thread is no longer joinable, and a second join() would throw.
    if (thread_.joinable())
        thread_.join();
}

::testing::AssertionResult Releaser::done()
{
    thread_.join();
    if (failed_.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "releaser: " << failed_;
}

}  // namespace zentu::test
