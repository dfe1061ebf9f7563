// zentu-acq's progress line: on standard error while a wait lasts longer
// than a second, and only when standard error is a terminal.
#include <gtest/gtest.h>

#include <cstdio>

#include "tool_process.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ) && defined(ZENTU_SIM)

TEST(ZentuAcqProgress, OnATerminalWhileTheCaptureWaits)
{
    // The trigger comes two seconds after the arm.
    SimProcess sim(ZENTU_SIM, {"--trigger-delay", "2"});
    ASSERT_FALSE(sim.path().empty()) << sim.err();
    TempDir d;
    const std::vector<std::string> argv{
        ZENTU_ACQ, "--device", sim.path(), "--samples", "1024", "--out", (d / "c.npy").string()};

    Result tty = run_on_terminal(argv);
    EXPECT_EQ(tty.status, 0) << tty.err;
    const auto at = tty.err.find("\r\033[Kzentu-acq: capturing ... 1.");
    ASSERT_NE(at, std::string::npos) << tty.err;
    EXPECT_EQ(tty.err.substr(at + 32, 8), " s, 0 %\r") << tty.err;
    // The line is wiped before the program goes on.
    EXPECT_NE(tty.err.find("\r\033[K", at + 1), std::string::npos) << tty.err;
    EXPECT_NE(tty.out.find("channel"), std::string::npos) << tty.out;

    Result file = run(argv);
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.err.find("capturing"), std::string::npos) << file.err;
    EXPECT_EQ(file.err.find('\r'), std::string::npos) << file.err;
    EXPECT_EQ(file.err.find('\033'), std::string::npos) << file.err;
}

// Repeated captures: captures done, captures per second and MB/s, on the
// terminal while they run and in one line at the end wherever standard error goes.
TEST(ZentuAcqProgress, RepeatedCapturesShowTheirRate)
{
    // Each capture waits 0.7 s for its trigger.
    const std::vector<std::string> argv{ZENTU_ACQ,   "--exttrig", "--sim-external-trigger",
                                        "0.7",       "-n",        "3",
                                        "-c",        "1,2",       "-s",
                                        "1024",      "-o",        "-",
                                        "--summary", "none"};
    Result tty = run_on_terminal(argv);
    ASSERT_EQ(tty.status, 0) << tty.err;
    const auto at = tty.err.find("\r\033[Kzentu-acq: capturing ... 1.");
    ASSERT_NE(at, std::string::npos) << tty.err;
    const std::string line = tty.err.substr(at + 3, tty.err.find('\r', at + 1) - at - 3);
    EXPECT_NE(line.find(" s, 1 capture, "), std::string::npos) << line;
    EXPECT_NE(line.find(" captures/s, "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" MB/s")) << line;
    EXPECT_EQ(tty.out.size(), 3u * 2 * 1024 * 2);

    Result file = run(argv);
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.err.find('\r'), std::string::npos) << file.err;
    const std::string last = file.err.substr(file.err.rfind("zentu-acq: "));
    double rate = 0, mbps = 0, seconds = 0;
    ASSERT_EQ(std::sscanf(last.c_str(), "zentu-acq: 3 captures, %lf captures/s, %lf MB/s in %lf s\n", &rate,
                          &mbps, &seconds),
              3)
        << last;
    // 3 x 4096 bytes in about 2.1 s.
    EXPECT_NEAR(rate, 3 / seconds, 0.01);
    EXPECT_NEAR(mbps, 3 * 4096 / seconds / 1e6, 0.0006);
    EXPECT_GT(seconds, 2.0);
}

TEST(ZentuAcqProgress, NoneForAShortWait)
{
    SimProcess sim(ZENTU_SIM, {});
    ASSERT_FALSE(sim.path().empty()) << sim.err();
    TempDir d;
    Result tty = run_on_terminal(
        {ZENTU_ACQ, "--device", sim.path(), "--samples", "1024", "--out", (d / "c.npy").string()});
    EXPECT_EQ(tty.status, 0) << tty.err;
    EXPECT_EQ(tty.err.find("capturing"), std::string::npos) << tty.err;
}

#endif

}  // namespace
}  // namespace zentu::test
