// The session's wait check: a caller that must look at something of its
// own while a capture waits (Python its signals) is called back, and ends
// the capture by saying so.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "board_fixture.h"
#include "capture/session.h"

namespace zentu::test {
namespace {

using namespace std::chrono_literals;
using kit::CaptureEnd;
using kit::CaptureRequest;
using kit::CaptureSession;
using kit::InFlight;
using kit::SessionOptions;

class SessionWaitCheck : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        Capture quiet;  // the setup's report
        // A fatal failure here makes GoogleTest skip the test body, so no capture runs on a board
        // that was not set up.
        ASSERT_EQ(zentuSetup(fd, nullptr, zentuGet9510Clkhl(1), 0), 0);
    }
    void TearDown() override
    {
        // A test that leaves early may still have a read held; it is let go before the base
        // fixture tears down.
        board().release_all_reads();
        BoardTest::TearDown();
    }
};

TEST_F(SessionWaitCheck, CalledWhileTheReadIsHeldAndEndsTheCaptureAsStopped)
{
    const struct {
        // The number of the call that answers false, not of the calls before it: with 3, calls 1
        // and 2 return true and the third ends the capture.
        unsigned checks_before_false;
        std::optional<std::chrono::nanoseconds> timeout;
        CaptureEnd end;
    } cases[] = {
        {3, std::nullopt, CaptureEnd::Stopped},
        {1, 30s, CaptureEnd::Stopped},
        {1000000, 300ms, CaptureEnd::TimedOut},  // it never says stop: the timeout ends it
    };
    for (const auto &c : cases) {
        unsigned calls = 0;
        SessionOptions o;
        o.lock = kit::BoardLock::Exclusive;
        o.in_flight = InFlight::HandOver;
        o.wait_check = 10ms;
        o.keep_waiting = [&] { return ++calls < c.checks_before_false; };
        CaptureSession session(fd, std::move(o));
        const CaptureRequest r{{1, 2}, 1024, c.timeout};
        auto out = std::make_shared<std::vector<int16_t>>(2 * 1024);
        // Held before the capture starts, or the read could finish at once and the wait would
        // never be checked.
        board().hold_reads(1);
        const auto got = session.capture(r, {std::as_writable_bytes(std::span(*out)), out});
        EXPECT_EQ(got.end, c.end) << got.message;
        // A stop is exact, since nothing may ask again after a false. How many checks fit into 300
        // ms depends on scheduling, so there only a lower bound holds.
        if (c.end == CaptureEnd::Stopped)
            EXPECT_EQ(calls, c.checks_before_false);
        else
            EXPECT_GT(calls, 1u) << "called at every check while it waited";
        board().release_all_reads();
        // The read outlives the capture, so the session is polled until reap() gives 0. The limit
        // turns a read that never ends into a failure below instead of a hang.
        for (auto end = std::chrono::steady_clock::now() + 10s;
             session.reap() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(session.reap(), 0u);
    }
}

TEST_F(SessionWaitCheck, NotCalledWithoutAnInterval)
{
    unsigned calls = 0;
    SessionOptions o;
    o.lock = kit::BoardLock::Exclusive;
    o.in_flight = InFlight::HandOver;
    // Counts, then says stop, so a single call would show both in the count and in how the capture
    // ends.
    o.keep_waiting = [&] { return ++calls, false; };
    CaptureSession session(fd, std::move(o));
    auto out = std::make_shared<std::vector<int16_t>>(1024);
    board().hold_reads(1);
    const auto got = session.capture({{1}, 1024, 200ms}, {std::as_writable_bytes(std::span(*out)), out});
    EXPECT_EQ(got.end, CaptureEnd::TimedOut) << got.message;
    EXPECT_EQ(calls, 0u);
    board().release_all_reads();
    for (auto end = std::chrono::steady_clock::now() + 10s; session.reap() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace zentu::test
