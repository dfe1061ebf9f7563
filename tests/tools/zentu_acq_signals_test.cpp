// zentu-acq stopped: by its timeout, by stop signals during a capture,
// after complete captures and before its handlers are in place, and killed
// outright, with the files it was to replace left as they were and its
// embedded board gone.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tool_process.h"
#include "zentu_acq_helpers.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ) && defined(ZENTU_PLAN) && defined(ZENTU_REG) && defined(ZENTU_SIM)

TEST(ZentuAcq, TheTimeoutBoundsTheRunOnTheEmbeddedBoard)
{
    TempDir d;
    const auto start = std::chrono::steady_clock::now();
    Result r = run({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "2", "--samples",
                    "1024", "--out", (d / "c.npy").string()});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(r.err.ends_with("zentu-acq: capture timed out after 0 bytes\n")) << r.err;
    EXPECT_EQ(r.err.find("let go"), std::string::npos) << "its own board answers the read at once\n" << r.err;
    expect_board_gone(simulated_board(r.err));
    EXPECT_EQ(entries(d.path()), 0);
}

// A stop signal while the embedded board holds the read: the tool ends
// within a second, saves nothing and leaves no board behind.
TEST(ZentuAcq, StopSignalsEndAnEmbeddedCapture)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir d;
        Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "30",
                        "--samples", "1024", "--out", (d / "c.npy").string()});
        ASSERT_TRUE(acq.wait_for_err("Max. digitizer clock", std::chrono::seconds(20))) << acq.err();
        const auto sims = children(acq.pid(), "zentu-sim");
        ASSERT_EQ(sims.size(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the read
        const auto start = std::chrono::steady_clock::now();
        kill(acq.pid(), sig);
        const int status = acq.wait();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(status, 128 + sig) << acq.err();
        EXPECT_LT(took, 1.0);
        EXPECT_TRUE(acq.err().ends_with(std::string("zentu-acq: stopped by ") +
                                        (sig == SIGINT ? "SIGINT" : "SIGTERM") + ": nothing saved\n"))
            << acq.err();
        EXPECT_EQ(acq.out(), "");
        EXPECT_FALSE(running(sims[0], "zentu-sim"));
        expect_board_gone(simulated_board(acq.err()));
        EXPECT_EQ(entries(d.path()), 0);
    }
}

// After a complete capture, Ctrl-C lets the capture in hand finish and
// keeps them all: status 0 where -n 0 asked for captures until Ctrl-C, 130
// where -n N was cut short.  A second signal ends at once, without the
// capture in hand, with 128 + its number.
TEST(ZentuAcq, CtrlCAfterACompleteCaptureKeepsTheCaptures)
{
    struct Case {
        const char *repeat;
        std::vector<int> signals;
        int status;
        std::size_t files;
        std::string last_line;
    } cases[] = {
        {"0", {SIGINT}, 0, 2, "zentu-acq: stopped by SIGINT after 2 complete captures: kept them\n"},
        {"1000", {SIGINT}, 130, 2, "zentu-acq: stopped by SIGINT after 2 complete captures: kept them\n"},
        {"0", {SIGINT, SIGINT}, 130, 1, "zentu-acq: stopped by SIGINT after 1 complete capture: kept it\n"},
        // The second signal is the one that ends the run at once.
        {"0", {SIGINT, SIGTERM}, 143, 1, "zentu-acq: stopped by SIGTERM after 1 complete capture: kept it\n"},
    };
    for (const auto &c : cases) {
        std::string names;
        for (int sig : c.signals)
            names += std::string(" ") + sigabbrev_np(sig);
        SCOPED_TRACE(std::string("-n ") + c.repeat + "," + names);
        TempDir d;
        // Each capture waits a second for its trigger.
        Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "1", "-n", c.repeat, "-s", "1024",
                        "-o", (d / "c.npy").string()});
        ASSERT_TRUE(wait_for_file(d / "c-0001.npy", std::chrono::seconds(20))) << acq.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into capture 2
        for (int sig : c.signals) {
            kill(acq.pid(), sig);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // two signals, not one pending
        }
        EXPECT_EQ(acq.wait(), c.status) << acq.err();
        EXPECT_TRUE(acq.err().ends_with(c.last_line)) << acq.err();
        EXPECT_EQ(acq.out().rfind("digitizer clock 250000000 Hz, 1024 samples per channel\n", 0), 0u)
            << acq.out();
        EXPECT_EQ(entries(d.path()), static_cast<long>(2 * c.files))
            << "each capture and its sidecar, nothing more";
        EXPECT_EQ(fs::exists(d / "c-0002.npy"), c.files == 2);
        expect_board_gone(simulated_board(acq.err()));
    }
}

// Killed outright, the tool cannot clean up; its board still goes away.
TEST(ZentuAcq, TheEmbeddedBoardDoesNotOutliveAKilledTool)
{
    TempDir d;
    Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "2", "--samples",
                    "1024", "--out", (d / "c.npy").string()});
    ASSERT_TRUE(acq.wait_for_err("Max. digitizer clock", std::chrono::seconds(20))) << acq.err();
    const auto sims = children(acq.pid(), "zentu-sim");
    ASSERT_EQ(sims.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(acq.pid(), SIGKILL);
    EXPECT_EQ(acq.wait(), 128 + SIGKILL);
    const std::string board = simulated_board(acq.err());
    // A bound on a hang, not a speed: the board stops once its parent is gone.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((running(sims[0], "zentu-sim") || fs::exists(board)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(sims[0], "zentu-sim"));
    expect_board_gone(board);
    EXPECT_EQ(entries(d.path()), 0) << "neither the capture nor any file of its own";
}

// A single capture killed while it waits leaves the files it was to replace
// as they were, and nothing beside them.  (Its exit waits for the read in
// flight, which the board fails after the timeout.)
TEST(ZentuAcq, AKilledCaptureLeavesEarlierFilesAndNothingElse)
{
    for (const auto &out : capture_names()) {
        SCOPED_TRACE(out);
        TempDir d;
        std::ofstream(d / out) << "an earlier capture";
        std::ofstream(d / "c.svg") << "an earlier picture";
        Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "3", "-s",
                        "1024", "-o", (d / out).string(), "-p", (d / "c.svg").string()});
        ASSERT_TRUE(acq.wait_for_err("Max. digitizer clock", std::chrono::seconds(20))) << acq.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the read
        kill(acq.pid(), SIGKILL);
        EXPECT_EQ(acq.wait(), 128 + SIGKILL);
        wait_board_gone(acq.err());
        EXPECT_EQ(entries(d.path()), 2);
        EXPECT_EQ(slurp(d / out), "an earlier capture");
        EXPECT_EQ(slurp(d / "c.svg"), "an earlier picture");
    }
}

// Run argv with sig already pending at exec, held back by the signal mask
// until the program's handlers take it; its streams in files of d.
Result run_with_pending(const std::vector<std::string> &argv, int sig, const TempDir &d)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const std::string out_path = (d / "out").string(), err_path = (d / "err").string();
    const pid_t pid = fork();
    if (pid == 0) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, sig);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        kill(getpid(), sig);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    Result r;
    if (pid < 0)
        return r;
    r.status = wait_status(pid);
    r.out = slurp(d / "out");
    r.err = slurp(d / "err");
    return r;
}

// A stop signal sent before the handlers are in place (held back until
// then by the signal mask) ends the run as any stop signal before a
// complete capture does.
TEST(ZentuAcq, AStopSignalAtTheStartEndsTheRunAsDocumented)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        TempDir d, streams;
        Result r = run_with_pending({ZENTU_ACQ, "-s", "1024", "-o", (d / "c.npy").string()}, sig, streams);
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(r.err, std::string("zentu-acq: stopped by SIG") + sigabbrev_np(sig) + ": nothing saved\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(d.path()), 0);
    }
}

// TMPDIR for the programs this test starts, for as long as it lives.
class TmpdirFor {
public:
    explicit TmpdirFor(const fs::path &dir)
    {
        if (const char *t = std::getenv("TMPDIR"))
            old_ = t;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirFor()
    {
        if (old_)
            setenv("TMPDIR", old_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

// The mount points under dir, and the boards' folders in it.
std::vector<std::string> mounts_under(const fs::path &dir)
{
    std::vector<std::string> v;
    for (const auto &m : mount_points())
        if (m.rfind(dir.string() + "/", 0) == 0)
            v.push_back(m);
    return v;
}

std::vector<std::string> board_folders(const fs::path &dir)
{
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("zentu-sim-"))
            v.push_back(e.path().string());
    return v;
}

// A stop signal at any moment of the start, also while zentu-sim is being
// started or is mounting, leaves neither a mount nor a folder of the
// board's: stops sent after a growing wait sweep the start-up.
TEST(ZentuAcq, StopsDuringTheStartLeaveNoMountBehind)
{
    TempDir tmp, d;
    for (int sig : {SIGINT, SIGTERM}) {
        for (int wait_us = 0; wait_us <= 60000; wait_us += 2500) {
            SCOPED_TRACE(std::string(sigabbrev_np(sig)) + " after " + std::to_string(wait_us) + " us");
            TmpdirFor scoped(tmp.path());
            // Held back until the handlers are in place, whatever the
            // disposition this process passes on (a script's background
            // job ignores SIGINT).
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, sig);
            Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "30",
                            "-s", "1024", "-o", (d / "c.npy").string()},
                           &blocked);
            std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
            kill(acq.pid(), sig);
            EXPECT_EQ(acq.wait(), 128 + sig) << acq.err();
            EXPECT_TRUE(acq.err().ends_with(std::string("zentu-acq: stopped by SIG") + sigabbrev_np(sig) +
                                            ": nothing saved\n"))
                << acq.err();
            EXPECT_EQ(mounts_under(tmp.path()), std::vector<std::string>{});
            EXPECT_EQ(board_folders(tmp.path()), std::vector<std::string>{});
            EXPECT_EQ(entries(d.path()), 0);
        }
    }
}

#endif

}  // namespace
}  // namespace zentu::test
