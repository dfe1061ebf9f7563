// Register access through the device file: the raw accessors, the helpers'
// reports, the firmware variant and the sleep.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "board_fixture.h"
#include "regaccess.h"
#include "zentu.h"

namespace zentu::test {
namespace {

using Regaccess = BoardTest;

TEST_F(Regaccess, ReadAndWriteRoundTripAnyRegister)
{
    // The low half of each value carries the register number, so a reply from the wrong register
    // shows up: 0x12A holds 0xA5A5012A, and 0xFFFFFFFF holds 0xA5A5FFFF.
    for (uint32_t reg : {0x00u, 0x12Au, 0x4FDu, 0xFFFFFFFFu}) {
        ASSERT_EQ(zentuWriteReg(fd, reg, 0xA5A50000u | (reg & 0xFFFF)), 0);
        uint32_t v = 0;
        ASSERT_EQ(zentuReadReg(fd, reg, &v), 0);
        EXPECT_EQ(v, 0xA5A50000u | (reg & 0xFFFF));
    }
    auto t = trace();
    // Four registers with one write and one read each make eight entries, so t[7] is the read of
    // the last register.
    ASSERT_EQ(t.size(), 8u);
    EXPECT_EQ(t[0], W(0x00, 0xA5A50000));
    EXPECT_EQ(t[1], R(0x00, 0xA5A50000));
    EXPECT_EQ(t[7], R(0xFFFFFFFF, 0xA5A5FFFF));
}

TEST_F(Regaccess, UnwrittenRegistersReadZeroAndSettingsAppear)
{
    sim::BoardSettings s;
    s.firmware_version = 0x12342401;
    s.firmware_options = 4;
    s.firmware_id0 = 0x11;
    s.firmware_id1 = 0x22;
    remount(s);
    // Shared by all the reads below: before register 0x10 is read it still holds 0x22, so the
    // expected 0 must come from the read itself.
    uint32_t v = 1;
    for (auto [reg, want] : std::vector<std::pair<unsigned, uint32_t>>{
             {0x00, 0x12342401}, {0x05, 4}, {0x4FC, 0x11}, {0x4FD, 0x22}, {0x10, 0}}) {
        ASSERT_EQ(zentuReadReg(fd, reg, &v), 0);
        EXPECT_EQ(v, want) << "register " << reg;
    }
}

TEST_F(Regaccess, ExportedAccessorsFailSilently)
{
    // The two faults are used up in order, the first by the read and the second by the write.
    board().fail_next(2, EIO);
    uint32_t v = 0xDEADBEEF;
    Capture cap;
    errno = 0;
    EXPECT_EQ(zentuReadReg(fd, 0x10, &v), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(zentuWriteReg(fd, 0x10, 5), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(v, 0xDEADBEEFu);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{R(0x10, 0, EIO), W(0x10, 5, EIO)}));
    // The refused write of 5 left the register at 0.
    EXPECT_EQ(board().peek(0x10), 0u);
}

TEST_F(Regaccess, HelpersReportEachFailureOnceAndGoOn)
{
    // A non-zero value is stored before the fault is set, so the 0 from rrd can only mean failure.
    // Reading 77 again after clear_faults shows that neither failed write, of 1 or of 9, got
    // through.
    board().poke(0x20, 77);
    board().fail_register(0x20, EACCES);
    Capture cap;
    uint32_t v = 0x5555;
    EXPECT_EQ(rrd(fd, 0x20), 0u);  // a failed read yields 0
    rrd_p(fd, 0x20, &v);
    EXPECT_EQ(v, 0u);
    rwr(fd, 0x20, 1);
    v = 9;
    rwr_p(fd, 0x20, &v);
    EXPECT_EQ(cap.err(), read_error(EACCES) + read_error(EACCES) + write_error(EACCES) + write_error(EACCES));
    EXPECT_EQ(cap.out(), "");
    board().clear_faults();
    EXPECT_EQ(rrd(fd, 0x20), 77u);
}

TEST_F(Regaccess, HelpersWorkOnHealthyBoard)
{
    Capture cap;
    uint32_t v = 0x1234;
    rwr_p(fd, 0x30, &v);
    rwr(fd, 0x31, 0xFFFFFFFF);
    uint32_t back = 0;
    rrd_p(fd, 0x30, &back);
    EXPECT_EQ(back, 0x1234u);
    EXPECT_EQ(rrd(fd, 0x31), 0xFFFFFFFFu);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{W(0x30, 0x1234), W(0x31, 0xFFFFFFFF), R(0x30, 0x1234),
                                                R(0x31, 0xFFFFFFFF)}));
}

TEST_F(Regaccess, FirmwareVariant)
{
    struct Case {
        uint32_t version;
        int eight;
    };
    // Only the low 16 bits decide, with 0x2400 as the lowest value that yields 1. 0xFFFF23FF
    // yields 0 because its low half is 0x23FF, however large the whole word is.
    for (auto c : {Case{0x2400, 1}, Case{0x2401, 1}, Case{0xFF00, 1}, Case{0x23FF, 0}, Case{0x0000, 0},
                   Case{0xFFFF23FF, 0}, Case{0x000024FF, 1}, Case{0xFFFF0000, 0}}) {
        board().poke(0x00, c.version);
        EXPECT_EQ(is_8_channel_firmware(fd), c.eight) << std::hex << c.version;
    }
    EXPECT_EQ(trace().size(), 8u);  // read afresh every time
}

TEST_F(Regaccess, RequestTraceFollowsRequestsInOrder)
{
    // Reads and writes share one count, so the third request is the write of 20. Register 2
    // therefore still reads 0 afterwards.
    board().fail_nth(3, EIO);
    Capture cap;
    rwr(fd, 1, 10);
    rrd(fd, 1);
    rwr(fd, 2, 20);
    rrd(fd, 2);
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{W(1, 10), R(1, 10), W(2, 20, EIO), R(2, 0)}));
    EXPECT_EQ(cap.err(), write_error(EIO));
}

TEST_F(Regaccess, FaultsByKind)
{
    board().fail_kind(Req::Write, EBUSY);
    Capture cap;
    EXPECT_EQ(zentuWriteReg(fd, 3, 1), -1);
    uint32_t v;
    EXPECT_EQ(zentuReadReg(fd, 3, &v), 0);
    EXPECT_EQ(v, 0u);
}

// Descriptors that reach no board: the request fails and nothing crashes.
TEST(RegaccessBadDescriptor, NegativeClosedAndNonDevice)
{
    char name[] = "/tmp/zentu-plain-XXXXXX";
    int plain = mkstemp(name);
    ASSERT_GE(plain, 0);
    // The open descriptor keeps the file usable without its name, and closing it frees the file.
    unlink(name);
    int closed = 1000;  // far above anything the test process holds open
    ASSERT_EQ(fcntl(closed, F_GETFD), -1);
    struct Case {
        int fd;
        int err;
    };
    for (auto c : {Case{-1, EBADF}, Case{closed, EBADF}, Case{plain, ENOTTY}}) {
        Capture cap;
        uint32_t v = 42;
        EXPECT_EQ(zentuReadReg(c.fd, 0, &v), -1);
        EXPECT_EQ(v, 42u);
        EXPECT_EQ(zentuWriteReg(c.fd, 0, 0), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(rrd(c.fd, 0), 0u);
        rwr(c.fd, 0, 0);
        // One line of each kind: the raw accessors called before the helpers add nothing.
        EXPECT_EQ(cap.err(), read_error(c.err) + write_error(c.err));
    }
    close(plain);
}

// Requests the driver does not know, or with the wrong size, are refused.
TEST_F(Regaccess, DeviceRefusesUnknownRequests)
{
    uint32_t rec[2] = {0, 0};
    errno = 0;
    // The argument size is encoded in the request number, so the same code with a 4-byte type
    // makes a different request.
    EXPECT_EQ(ioctl(fd, _IOWR('s', 0, uint32_t), rec), -1);  // register read code, 4 bytes
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ioctl(fd, _IOWR('s', 2, sis8300_reg), rec), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ioctl(fd, _IOR('x', 0, sis8300_reg), rec), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_TRUE(trace().empty());
}

std::atomic<int> g_signals{0};
void count_signal(int)
{
    ++g_signals;
}

TEST(UsSleep, SleepsFullTimeThroughSignals)
{
    struct sigaction sa = {};
    sa.sa_handler = count_signal;  // no SA_RESTART: nanosleep returns EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    g_signals = 0;
    // Taken outside the lambda, where pthread_self would name the pestering thread instead of the
    // sleeping one.
    pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    std::thread pester([&] {
        while (!done) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    us_sleep(200000);
    auto slept = std::chrono::steady_clock::now() - t0;
    // The thread must be stopped and joined before the old handler returns, since a late SIGUSR1
    // under the default action would end the process.
    done = true;
    pester.join();
    sigaction(SIGUSR1, &old, nullptr);
    // One signal about every 5 ms gives up to some 40 in 200 ms; asking for 5 allows for slow
    // scheduling.
    EXPECT_GE(g_signals.load(), 5);
    EXPECT_GE(slept, std::chrono::microseconds(200000));
}

TEST(UsSleep, ZeroAndLongDelays)
{
    auto t0 = std::chrono::steady_clock::now();
    us_sleep(0);
    us_sleep(1);
    // Put wholly into tv_nsec this would be 1000000000, one above the largest value nanosleep
    // accepts.
    us_sleep(1000000);  // one second and more split into seconds and nanoseconds
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(1000001));
}

}  // namespace
}  // namespace zentu::test
