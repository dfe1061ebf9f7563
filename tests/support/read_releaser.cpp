/*
 * Polls /proc until the test's thread sits in the awaited system call, then releases held reads
 * from a second thread, whose verdict reaches done() through ok_.
 */
#include "read_releaser.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace zentu::test {

using namespace std::chrono_literals;

bool blocked_in(pid_t tid, long nr)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        std::ifstream f(path);
        long now = -1;
        // A thread that is not blocked shows "running"; the failed extraction stores 0, a valid
        // call number, so the stream is tested too.
        if (f >> now && now == nr)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The capture evaluates gettid() in the constructing thread.
Releaser::Releaser(sim::Board &board, long nr, unsigned held, unsigned release)
    : thread_([&board, nr, held, release, tid = static_cast<pid_t>(gettid()), this] {
          bool ok = board.await_held_reads(held) && blocked_in(tid, nr);
          for (unsigned i = 0; ok && i < release; ++i)
              ok = board.release_read();
          ok_ = ok;
      })
{
}

Releaser::~Releaser()
{
    if (thread_.joinable())
        thread_.join();
}

bool Releaser::done()
{
    thread_.join();
    return ok_;
}

}  // namespace zentu::test
