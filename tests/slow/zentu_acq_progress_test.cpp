// zentu-acq's progress line: on standard error while a wait lasts longer
// than a second, and only when standard error is a terminal.
#include <gtest/gtest.h>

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

#else

TEST(ZentuAcqProgress, NotBuilt)
{
    GTEST_SKIP() << "the tools are not part of this build";
}

#endif

}  // namespace
}  // namespace zentu::test
