// SIGINT and SIGTERM as a readable descriptor (a self-pipe), so that every
// wait of the program can be ended by them; nothing unwinds from a handler.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zentu::tools {

class StopSignals {
public:
    StopSignals() { install(); }
    // Put the handlers in place once (later calls do nothing): from
    // anywhere, even before the shared libraries' initialisers have run,
    // since it makes system calls only.
    static void install()
    {
        if (installed_)
            return;
        installed_ = true;
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            fds_[0] = fds_[1] = -1;
        if (pipe2(second_, O_CLOEXEC | O_NONBLOCK) != 0)
            second_[0] = second_[1] = -1;
        write_fd_ = fds_[1];
        second_write_fd_ = second_[1];
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;  // register requests go on; the waits poll fd()
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        // Delivered from now on, even where the parent left them blocked: a
        // signal sent before the handler was in place then arrives here.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    int fd() const { return fds_[0]; }
    // Readable from the second stop signal on: "stop at once" where the
    // first only asks to end after the work in hand.
    int second_fd() const { return second_[0]; }
    // The first stop signal received, or 0.
    static int caught() { return caught_; }
    // The second stop signal received, or 0.
    static int second() { return second_sig_; }
    static int count() { return count_; }

private:
    static void on_signal(int sig)
    {
        const int saved = errno;
        if (!caught_)
            caught_ = sig;
        else if (!second_sig_)
            second_sig_ = sig;
        if (count_ < 2)
            count_ = count_ + 1;
        if (write_fd_ >= 0)
            (void)!write(write_fd_, "", 1);
        if (count_ >= 2 && second_write_fd_ >= 0)
            (void)!write(second_write_fd_, "", 1);
        errno = saved;
    }

    static inline bool installed_ = false;
    static inline int fds_[2] = {-1, -1}, second_[2] = {-1, -1};
    static inline volatile sig_atomic_t caught_ = 0, second_sig_ = 0, count_ = 0;
    static inline int write_fd_ = -1, second_write_fd_ = -1;
};

}  // namespace zentu::tools
