// A progress line on standard error while the program waits longer than a
// second; nothing when standard error is not a terminal.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zentu::tools {

class Progress {
public:
    // status() is asked for the text after the elapsed time, e.g. "42 %".
    explicit Progress(std::string what, std::function<std::string()> status = {})
        : what_(std::move(what)), status_(std::move(status))
    {
        if (isatty(STDERR_FILENO))
            thread_ = std::thread([this] { run(); });
    }
    ~Progress() { stop(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void stop()
    {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run()
    {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        bool shown = false;
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, milliseconds(shown ? 250 : 1000), [this] { return done_; })) {
            double s = duration<double>(steady_clock::now() - start).count();
            std::string extra = status_ ? status_() : "";
            std::fprintf(stderr, "\r\033[K%s ... %.1f s%s%s", what_.c_str(), s, extra.empty() ? "" : ", ",
                         extra.c_str());
            std::fflush(stderr);
            shown = true;
        }
        if (shown) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
    }

    std::string what_;
    std::function<std::string()> status_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace zentu::tools
