// SIGINT and SIGTERM as a readable descriptor (a self-pipe), so that every
// wait of the program can be ended by them; nothing unwinds from a handler.
//
// They are blocked in every thread and read from a signalfd by a thread of
// their own rather than taken by a handler: under ThreadSanitizer a
// handler's signal passes through the runtime, which was seen to lose one
// that came just after the fork of the embedded board.  A blocked signal
// waits in the kernel until it is read.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace zentu::tools {

class StopSignals {
public:
    StopSignals()
    {
        install();
        take_pending();
        if (signal_fd_ >= 0 && pipe2(quit_pipe_, O_CLOEXEC) == 0) {
            try {
                reader_ = std::thread(read_signals, signal_fd_, quit_pipe_[0]);
                return;
            } catch (const std::system_error &) {
            }
        }
        take_by_handler();
    }
    // The reader ends with the program's main: a thread still running at
    // the exit keeps ThreadSanitizer's runtime waiting a second for it.
    ~StopSignals()
    {
        if (!reader_.joinable())
            return;
        (void)!write(quit_pipe_[1], "", 1);
        reader_.join();
        close(quit_pipe_[0]);
        close(quit_pipe_[1]);
    }
    // Block them and open what reads them, once (later calls do nothing):
    // from anywhere, even before the shared libraries' initialisers have
    // run, since it makes system calls only.  A signal sent from then on
    // waits for the reader that the constructor starts.
    static void install()
    {
        if (installed_)
            return;
        installed_ = true;
        if (pipe2(first_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
            first_pipe_[0] = first_pipe_[1] = -1;
        if (pipe2(second_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
            second_pipe_[0] = second_pipe_[1] = -1;
        const sigset_t stops = stop_set();
        // Blocked before any thread starts, so that every thread has them
        // blocked; one the parent sent before this point is still pending.
        sigprocmask(SIG_BLOCK, &stops, nullptr);
        // A handler rather than an ignoring disposition inherited from the
        // parent (a script's background job ignores SIGINT): a thread that
        // ever unblocks them still counts them.
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        signal_fd_ = signalfd(-1, &stops, SFD_CLOEXEC);
        if (signal_fd_ < 0)
            take_by_handler();
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    int fd() const { return first_pipe_[0]; }
    // Readable from the second stop signal on: "stop at once" where the
    // first only asks to end after the work in hand.
    int second_fd() const { return second_pipe_[0]; }
    // The first stop signal received, or 0.
    static int caught() { return first_signal_.load(std::memory_order_acquire); }
    // The second stop signal received, or 0.
    static int second() { return second_signal_.load(std::memory_order_acquire); }
    static int count() { return signals_received_.load(std::memory_order_acquire); }

private:
    static sigset_t stop_set()
    {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        return stops;
    }

    // Without a reader, the handler takes them as they come.
    static void take_by_handler()
    {
        const sigset_t stops = stop_set();
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    }

    // What is pending already is counted before the program goes on, as a
    // handler would have taken it on the unblock.
    static void take_pending()
    {
        const sigset_t stops = stop_set();
        const timespec now{0, 0};
        for (int sig; (sig = sigtimedwait(&stops, nullptr, &now)) > 0 || (sig < 0 && errno == EINTR);)
            if (sig > 0)
                record(sig);
    }

    static void read_signals(int signals, int quit)
    {
        for (;;) {
            pollfd w[2] = {{signals, POLLIN, 0}, {quit, POLLIN, 0}};
            if (poll(w, 2, -1) < 0 && errno != EINTR)
                return;
            if (w[1].revents)
                return;
            signalfd_siginfo si;
            if (w[0].revents && read(signals, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
                record(static_cast<int>(si.ssi_signo));
        }
    }

    static void on_signal(int sig)
    {
        const int saved = errno;
        record(sig);
        errno = saved;
    }

    // From the reader, or from a handler: lock-free atomics and write only.
    static void record(int sig)
    {
        int none = 0;
        if (!first_signal_.compare_exchange_strong(none, sig)) {
            none = 0;
            second_signal_.compare_exchange_strong(none, sig);
        }
        int received = signals_received_.load();
        while (received < 2 && !signals_received_.compare_exchange_weak(received, received + 1)) {
        }
        if (first_pipe_[1] >= 0)
            (void)!write(first_pipe_[1], "", 1);
        if (received + 1 >= 2 && second_pipe_[1] >= 0)
            (void)!write(second_pipe_[1], "", 1);
    }

    static inline bool installed_ = false;
    static inline int first_pipe_[2] = {-1, -1}, second_pipe_[2] = {-1, -1};
    static inline int signal_fd_ = -1;
    static inline std::atomic<int> first_signal_{0}, second_signal_{0}, signals_received_{0};
    int quit_pipe_[2] = {-1, -1};
    std::thread reader_;
};

}  // namespace zentu::tools
