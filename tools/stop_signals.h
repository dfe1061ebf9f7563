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
        if (pipe2(first_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
            first_pipe_[0] = first_pipe_[1] = -1;
        if (pipe2(second_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
            second_pipe_[0] = second_pipe_[1] = -1;
        first_write_fd_ = first_pipe_[1];
        second_write_fd_ = second_pipe_[1];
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

    int fd() const { return first_pipe_[0]; }
    // Readable from the second stop signal on: "stop at once" where the
    // first only asks to end after the work in hand.
    int second_fd() const { return second_pipe_[0]; }
    // The first stop signal received, or 0.
    static int caught() { return first_signal_; }
    // The second stop signal received, or 0.
    static int second() { return second_signal_; }
    static int count() { return signals_received_; }

private:
    static void on_signal(int sig)
    {
        const int saved = errno;
        if (!first_signal_)
            first_signal_ = sig;
        else if (!second_signal_)
            second_signal_ = sig;
        if (signals_received_ < 2)
            signals_received_ = signals_received_ + 1;
        if (first_write_fd_ >= 0)
            (void)!write(first_write_fd_, "", 1);
        if (signals_received_ >= 2 && second_write_fd_ >= 0)
            (void)!write(second_write_fd_, "", 1);
        errno = saved;
    }

    static inline bool installed_ = false;
    static inline int first_pipe_[2] = {-1, -1}, second_pipe_[2] = {-1, -1};
    static inline volatile sig_atomic_t first_signal_ = 0, second_signal_ = 0, signals_received_ = 0;
    static inline int first_write_fd_ = -1, second_write_fd_ = -1;
};

}  // namespace zentu::tools
