// Faults as results: which errno a failed call leaves, how faults of a call
// inside another reach the outer one, and that they stay with their call
// and thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "board_fixture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

using Faults = BoardTest;

TEST_F(Faults, ErrnoIsTheFirstFailedRequestsEvenAfterADroppedCommand)
{
    // The tap delay wait runs out (a dropped command) before the sample
    // parameter write fails.
    board().locked([&] { simboard().tap_delay().set_busy_reads(sim::kBusyForever); });
    board().fail_register(0x12B, EACCES);
    board().fail_register(0x13, ENXIO);
    Capture cap;
    errno = 0;
    EXPECT_EQ(zentuSetup(fd, nullptr, 0x00, 1), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(cap.err(), "On-board clock in use: 250000000Hz\n"
                         "AD9510 divider ratio:          2\n"
                         "Digitizer clock:       125000000Hz\n"
                         "Max. digitizer clock:  250000000Hz\n" +
                             write_error(EACCES) + write_error(ENXIO));
}

TEST_F(Faults, OnlyDroppedCommandsGiveETimedout)
{
    board().locked([&] { simboard().tap_delay().set_busy_reads(sim::kBusyForever); });
    Capture cap;
    errno = 0;
    EXPECT_EQ(zentuSetup(fd, nullptr, 0x00, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(board().peek(0x10), 4u);  // the sequence ran to its end
}

TEST_F(Faults, AFaultBeforeANestedCallKeepsItsErrno)
{
    // An AD9510 word fails first, then the Si5326 interface: the setup
    // stops at the failed si5326_setup with the AD9510 request's errno.
    board().fail_register(0x41, EACCES);
    board().fail_register(0x42, EIO);
    Si5326Parms_ p{100000000, 100, 10, 500, 10, 2, 0, 3, 0};
    Capture cap;
    errno = 0;
    EXPECT_EQ(zentuSetup(fd, &p, 0x00, 0), -1);
    EXPECT_EQ(errno, EACCES);
    const std::string err = cap.err();
    EXPECT_EQ(err.substr(err.size() - 20), "Si5326_setup FAILED\n");
    for (const auto &e : trace())
        EXPECT_TRUE(e.reg == 0x00 || e.reg == 0x05 || e.reg == 0x40 || e.reg == 0x41 || e.reg == 0x42)
            << to_string(e);
}

TEST_F(Faults, AFailingClockDistributorFailsTheSetup)
{
    board().fail_register(0x41, EIO);
    Capture cap;
    EXPECT_EQ(zentuSetup(fd, nullptr, 0x00, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(board().peek(0x10), 4u);
}

TEST_F(Faults, NothingRemainsForTheNextCall)
{
    board().fail_nth(2, EIO);
    Capture cap;
    EXPECT_EQ(zentuGetADC_ID(fd), -1);
    EXPECT_EQ(zentuGetADC_ID(fd), 0x82);
    // Calls without a result take part in no call's record either.
    board().fail_nth(1, EIO);
    zentuSetTapDelay(fd, 250000000);
    EXPECT_EQ(zentuGetFclkMax(fd), 250000000u);
}

// Two boards driven at once from two threads: the faults of one never fail
// the calls on the other.
TEST(FaultThreads, TwoBoardsOnTwoThreadsKeepTheirFaultsApart)
{
    sim::SimulatedBoard failing, healthy;
    failing.board().fail_register(0x48, EIO);
    const int fd_failing = open(failing.path().c_str(), O_RDWR);
    const int fd_healthy = open(healthy.path().c_str(), O_RDWR);
    ASSERT_GE(fd_failing, 0);
    ASSERT_GE(fd_healthy, 0);
    constexpr int kRounds = 200;
    int failed_ok = 0, healthy_ok = 0;
    {
        Capture cap;
        std::thread a([&] {
            for (int i = 0; i < kRounds; ++i)
                failed_ok += zentuGetADC_ID(fd_failing) == -1 && errno == EIO;
        });
        std::thread b([&] {
            for (int i = 0; i < kRounds; ++i)
                healthy_ok += zentuGetADC_ID(fd_healthy) == 0x82;
        });
        a.join();
        b.join();
    }
    EXPECT_EQ(failed_ok, kRounds);
    EXPECT_EQ(healthy_ok, kRounds);
    close(fd_failing);
    close(fd_healthy);
}

}  // namespace
}  // namespace zentu::test
