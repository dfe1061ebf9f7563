// zentu-acq's captures as the device sees them: each one a single read of
// the whole sample block, and a read the device holds past the timeout
// waited for, with the user told, before the run ends.
#include <chrono>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "tool_process.h"

namespace zentu::test {
namespace {

using namespace std::chrono_literals;

#if defined(ZENTU_ACQ) && defined(ZENTU_PLAN) && defined(ZENTU_REG) && defined(ZENTU_SIM)

using AcqReads = BoardTest;

// Lets every held read go when it leaves scope: a program that ends with a
// read in flight waits for its answer, and so would the test.
struct ReleaseReads {
    sim::Board &board;
    ~ReleaseReads() { board.release_all_reads(); }
};

TEST_F(AcqReads, EachCaptureIsOneReadOfTheWholeBlock)
{
    TempDir d;
    // 2.5 MiB: the device takes it in parts of at most 1 MiB, all of them at
    // once for one read, one at a time for reads of 1 MiB one after another.
    board().hold_reads(3);
    Background acq({ZENTU_ACQ, "--device", simboard().path(), "-c", "1-10", "-s", "131072", "-n", "2", "-q",
                    "-o", (d / "c.npy").string()});
    ReleaseReads guard{board()};
    EXPECT_TRUE(board().await_held_reads(3, 10s));
    board().release_all_reads();
    EXPECT_EQ(acq.wait(), 0) << acq.err();
    EXPECT_TRUE(fs::exists(d / "c-0001.npy")) << acq.err();
}

TEST_F(AcqReads, AHeldReadIsWaitedForAfterTheTimeout)
{
    TempDir d;
    const std::string path = simboard().path();
    board().hold_reads(1);
    Background acq({ZENTU_ACQ, "--device", path, "-s", "1024", "-t", "0.2", "-o", (d / "c.npy").string()});
    ReleaseReads guard{board()};
    const std::string waiting = "zentu-acq: waiting for " + path + " to let go of a read still in flight\n";
    ASSERT_TRUE(acq.wait_for_err(waiting, 20s)) << acq.err();
    ASSERT_TRUE(board().release_read());
    EXPECT_EQ(acq.wait(), 1);
    const std::string err = acq.err();
    const std::string tail = waiting + "zentu-acq: capture timed out after 0 bytes\n";
    ASSERT_GE(err.size(), tail.size()) << err;
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    EXPECT_EQ(acq.out(), "");
    EXPECT_TRUE(fs::is_empty(d.path())) << "nothing saved";
}

#endif

}  // namespace
}  // namespace zentu::test
