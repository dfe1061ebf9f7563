// Reading the sample memory through kernel AIO, in pieces, until a deadline
// or a stop signal; a read left in flight is waited for, never abandoned.
#pragma once

#include <linux/aio_abi.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace zentu::kit {

enum class ReadEnd { Complete, TimedOut, Stopped, Failed };

struct ReadOutcome {
    ReadEnd end = ReadEnd::Complete;
    std::string error;  // for Failed
};

// Read len bytes at offset 0 of fd into buf.  done counts the bytes read so
// far.  When the deadline passes or stop_fd turns readable with a read still
// in flight, let_go() is called (it must make the device answer that read,
// or tell the user that the program waits for it) and the read's completion
// is awaited before this returns: the kernel may write into buf until then.
ReadOutcome read_samples(aio_context_t ctx, int fd, std::byte *buf, std::size_t len,
                         std::chrono::steady_clock::time_point deadline, int stop_fd,
                         std::atomic<std::size_t> &done, const std::function<void()> &let_go);

}  // namespace zentu::kit
