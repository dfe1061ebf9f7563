// Reads held at the simulated board, read through its device file: a hold
// that follows reads let go all at once holds and lets go the reads that
// come after it, whatever was held before.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <vector>

#include "board_fixture.h"
#include "pattern_memory.h"

namespace zentu::test {
namespace {

using namespace std::chrono_literals;

class HeldReads : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        if (!HasFatalFailure())
            board().set_acquisition(memory);
    }

    void TearDown() override
    {
        // The board going away answers every read still held.
        BoardTest::TearDown();
        for (auto &r : readers)
            r.wait();
    }

    // A read of 64 bytes at off on a descriptor of its own: true once it
    // returned them.
    std::shared_future<bool> read_at(uint64_t off)
    {
        int rfd = dup(fd);
        auto f = std::async(std::launch::async, [rfd, off] {
                     std::vector<std::byte> buf(64);
                     ssize_t n = pread(rfd, buf.data(), buf.size(), static_cast<off_t>(off));
                     close(rfd);
                     bool ok = n == static_cast<ssize_t>(buf.size());
                     for (size_t i = 0; ok && i < buf.size(); ++i)
                         ok = buf[i] == pattern_at(off + i);
                     return ok;
                 }).share();
        readers.push_back(f);
        return f;
    }

    // The read has returned its bytes (waiting for it at most 10 s).
    static ::testing::AssertionResult answered(const std::shared_future<bool> &f)
    {
        if (f.wait_for(10s) != std::future_status::ready)
            return ::testing::AssertionFailure() << "still waiting";
        if (!f.get())
            return ::testing::AssertionFailure() << "not the bytes asked for";
        return ::testing::AssertionSuccess();
    }

    std::shared_ptr<PatternMemory> memory = std::make_shared<PatternMemory>();
    std::vector<std::shared_future<bool>> readers;
};

TEST_F(HeldReads, HoldAfterReleasingAllTakesOnlyTheReadsThatFollow)
{
    // Rounds of held reads: some let go one by one, then the rest at once.
    struct Round {
        unsigned held;
        unsigned released_one_by_one;
    };
    for (Round round : {Round{2, 0}, Round{3, 1}, Round{1, 1}, Round{2, 2}, Round{1, 0}}) {
        SCOPED_TRACE(std::to_string(round.held) + " held, " + std::to_string(round.released_one_by_one) +
                     " let go one by one");
        EXPECT_FALSE(board().await_held_reads(1, 0ms));  // none held yet
        board().hold_reads(round.held);
        std::vector<std::shared_future<bool>> reads;
        for (unsigned i = 0; i < round.held; ++i) {
            reads.push_back(read_at(4096 * i + 7));
            ASSERT_TRUE(board().await_held_reads(i + 1));  // held in the order of the reads
        }
        for (unsigned i = 0; i < round.released_one_by_one; ++i) {
            ASSERT_TRUE(board().release_read());
            EXPECT_TRUE(answered(reads[i])) << "read " << i;
        }
        const unsigned left = round.held - round.released_one_by_one;
        EXPECT_TRUE(board().await_held_reads(left, 0ms));
        EXPECT_FALSE(board().await_held_reads(left + 1, 0ms));
        board().release_all_reads();
        for (unsigned i = round.released_one_by_one; i < round.held; ++i)
            EXPECT_TRUE(answered(reads[i])) << "read " << i;
    }
}

}  // namespace
}  // namespace zentu::test
