// The capture session against the simulated board: whole captures in one
// read, the sample count set only when the shape changes, timeouts and
// stops with a read the device holds, and buffers kept alive until the
// kernel has answered the reads into them.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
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

// The register whose writes count_writes() picks out of the board's trace.
constexpr uint32_t kSampleLengthRegister = 0x12A;

using Samples = std::vector<int16_t>;

// A buffer the test owns through a shared_ptr, as a caller's token.
std::shared_ptr<Samples> samples_for(const CaptureRequest &r, int16_t fill = 0x5A5A)
{
    // The default fill, 23130, lies far outside the simulated signal, which stays within 4000
    // either way, so a sample that still holds it was never written.
    return std::make_shared<Samples>(r.channels.size() * r.samples, fill);
}

// The shared_ptr itself is the token: whoever holds the buffer keeps the vector alive. The span
// points into the vector's storage, so the vector must not be resized while a read is in flight.
kit::CaptureBuffer buffer_of(const std::shared_ptr<Samples> &s)
{
    return {std::as_writable_bytes(std::span(*s)), s};
}

// Until the session (or the process-wide list) has nothing in flight.
template <class F> bool settles(F &&reap)
{
    // reap() returns how many reads are still in flight. The deadline turns a read that is never
    // answered into a failed check rather than a hang.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (reap() == 0)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class Session : public BoardTest {
protected:
    sim::BoardSettings settings() override
    {
        sim::BoardSettings s;
        // Frequency, amplitude and offset here must match expected(), which computes the same
        // signal: channel ch at ch MHz, 3000 high, around 100 * ch.
        for (unsigned ch = 1; ch <= 10; ++ch)
            s.acquisition.tones[ch - 1] = {ch * 1e6, 3000, 100.0 * ch, 0, 0};
        return s;
    }
    void SetUp() override
    {
        BoardTest::SetUp();
        Capture quiet;  // the setup's report
        ASSERT_EQ(zentuSetup(fd, nullptr, zentuGet9510Clkhl(1), 0), 0);
        // Drops what the setup itself sent, so each test's trace starts empty.
        board().clear_trace();
    }
    void TearDown() override
    {
        // A test that left early through an ASSERT may still have reads held at the board; they
        // are let go before the base class takes the board down.
        board().release_all_reads();
        BoardTest::TearDown();
    }
    std::unique_ptr<CaptureSession> open(SessionOptions o = {})
    {
        // capture() refuses a session without the exclusive lock, so tests get it unless they ask
        // for another. A session with BoardLock::None cannot be had from here and is built
        // directly.
        if (o.lock == kit::BoardLock::None)
            o.lock = kit::BoardLock::Exclusive;
        return std::make_unique<CaptureSession>(fd, std::move(o));
    }
    // Writes of the sample length register since the last call.
    unsigned count_writes()
    {
        // Reading trace() also empties it, so a call of trace() elsewhere restarts this count too.
        unsigned n = 0;
        for (const auto &e : trace())
            n += e.kind == Req::Write && e.reg == kSampleLengthRegister;
        return n;
    }
    // Channel ch's sample i as the board records it.
    static double expected(unsigned ch, std::size_t i)
    {
        // At 250 MHz channel 1 repeats every 250 samples and channel 10 every 25; sample 0 is the
        // bare offset, 100 * ch.
        return 100.0 * ch + 3000 * std::sin(2 * std::numbers::pi * ch * 1e6 * static_cast<double>(i) / 250e6);
    }
    static void expect_signal(const CaptureRequest &r, const Samples &s)
    {
        // k is the channel's place in the request, which is also its place in the buffer. The step
        // of 97 has no factor in common with 250, so the samples checked move through the phases
        // of the sine. The tolerance of 1 leaves room for rounding to whole numbers.
        for (std::size_t k = 0; k < r.channels.size(); ++k)
            for (std::size_t i = 0; i < r.samples; i += 97)
                ASSERT_NEAR(s[k * r.samples + i], expected(r.channels[k], i), 1.0)
                    << "channel " << r.channels[k] << " sample " << i;
    }
};

TEST_F(Session, WholeCaptureInOneRead)
{
    auto session = open();
    // 2.5 MiB, which the device takes in parts of at most 1 MiB: one read
    // of the whole capture has them all at the board at once, where reads
    // of 1 MiB one after another would have one.
    const CaptureRequest r{{3, 1, 10, 2, 4, 5, 6, 7, 8, 9}, 131072, 10s};
    // Five samples more than the capture needs: a larger buffer is allowed, and the extra ones
    // show a write past the end.
    auto out = std::make_shared<Samples>(r.channels.size() * r.samples + 5, 0x5A5A);
    // 2.5 MiB arrive as three parts, 1 + 1 + 0.5 MiB; all of them are held so that they can be
    // counted together.
    board().hold_reads(3);
    bool all_at_once = false;
    // Releases the reads whether or not all three arrived, so capture() can end either way. The 5
    // s wait here is shorter than the capture's 10 s timeout.
    std::thread release([&] {
        all_at_once = board().await_held_reads(3, 5s);
        board().release_all_reads();
    });
    const auto got = session->capture(r, buffer_of(out));
    // Joined before the first ASSERT, as a return with the thread still joinable would end the
    // process. The join also makes all_at_once ready to read here.
    release.join();
    EXPECT_TRUE(all_at_once);
    ASSERT_EQ(got.end, CaptureEnd::Complete) << got.message;
    EXPECT_EQ(got.bytes, r.bytes());
    EXPECT_EQ(session->bytes_in_hand(), r.bytes());
    EXPECT_EQ(session->captures_completed(), 1u);
    expect_signal(r, *out);
    EXPECT_EQ((*out)[r.channels.size() * r.samples], 0x5A5A) << "past the capture the buffer is untouched";
}

TEST_F(Session, SampleCountSetOnlyWhenTheShapeChanges)
{
    auto session = open();
    // Room for 4096 samples, where the largest capture below takes 2 * 1024. The token stays empty
    // because buf is in scope for as long as the captures run.
    Samples buf(4 * 1024);
    auto capture = [&](std::vector<unsigned> channels, std::size_t samples) {
        const auto got =
            session->capture({channels, samples, 5s}, {std::as_writable_bytes(std::span(buf)), {}});
        EXPECT_TRUE(got.complete()) << got.message;
    };
    // The steps build on each other: each starts from the shape the one before left, so their
    // order matters. Channels {2, 1} after {1, 2} count as a new shape although the number of
    // samples is the same.
    const struct {
        const char *step;
        std::function<void()> act;
        unsigned writes;
    } steps[] = {
        {"first capture",
         [&] {
             capture({1, 2}, 1024);
         },
         1},
        {"same shape twice",
         [&] {
             capture({1, 2}, 1024), capture({1, 2}, 1024);
         },
         0},
        {"other samples",
         [&] {
             capture({1, 2}, 512);
         },
         1},
        {"other channels",
         [&] {
             capture({2, 1}, 512);
         },
         1},
        {"setup through the session",
         [&] {
             Capture quiet;
             EXPECT_TRUE(session->setup(nullptr, zentuGet9510Clkhl(1), false).complete());
             // Throws away the writes of the setup itself, so that only the one made by the
             // capture after it is counted.
             trace();
             capture({2, 1}, 512);
         },
         1},
        {"setup behind its back, then forget",
         [&] {
             // No setup runs in this step: forget_count() alone makes the session write the count
             // again for a shape that has not changed.
             session->forget_count();
             capture({2, 1}, 512);
         },
         1},
        {"prepare, then capture",
         [&] {
             // One write for both calls: prepare() sets the count, and the capture of the same
             // shape finds it set.
             EXPECT_TRUE(session->prepare({{4}, 1024, 1s}).complete());
             capture({4}, 1024);
         },
         1},
    };
    for (const auto &s : steps) {
        s.act();
        EXPECT_EQ(count_writes(), s.writes) << s.step;
    }
}

TEST_F(Session, RefusedBeforeTheBoardIsTouched)
{
    Samples buf(2 * 1024);
    const kit::CaptureBuffer whole{std::as_writable_bytes(std::span(buf)), {}};
    // Each row breaks one rule and keeps the others, so the message can only come from that rule.
    // For example 1000 samples of one channel fit the 2048 bytes but are no multiple of 16, and
    // two channels of 1024 need 4096 bytes where 4095 are given.
    const struct {
        kit::BoardLock lock;
        CaptureRequest r;
        std::size_t buffer_bytes;
        int err;
        const char *message;
    } cases[] = {
        {kit::BoardLock::Shared,
         {{1}, 1024},
         2048,
         EPERM,
         "a capture needs the board's exclusive lock; this session holds a shared lock"},
        {kit::BoardLock::None,
         {{1}, 1024},
         2048,
         EPERM,
         "a capture needs the board's exclusive lock; this session holds no lock"},
        {kit::BoardLock::Exclusive, {{}, 1024}, 2048, EINVAL, "a capture takes 1 to 16 channels, not 0"},
        {kit::BoardLock::Exclusive,
         {{1, 0}, 16},
         2048,
         EINVAL,
         "channel 0 cannot be named (channels are 1 to 15)"},
        {kit::BoardLock::Exclusive,
         {{16}, 16},
         2048,
         EINVAL,
         "channel 16 cannot be named (channels are 1 to 15)"},
        {kit::BoardLock::Exclusive,
         {{1}, 0},
         2048,
         EINVAL,
         "samples per channel must be a positive multiple of 16, not 0"},
        {kit::BoardLock::Exclusive,
         {{1}, 1000},
         2048,
         EINVAL,
         "samples per channel must be a positive multiple of 16, not 1000"},
        {kit::BoardLock::Exclusive,
         {{1, 2}, 1024},
         4095,
         EINVAL,
         "the buffer holds 4095 bytes, fewer than the capture's 4096"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Built directly, since open() would turn BoardLock::None into an exclusive lock.
        CaptureSession session(fd, {c.lock});
        const auto got = session.capture(c.r, {whole.bytes.first(c.buffer_bytes), {}});
        EXPECT_EQ(got.end, CaptureEnd::Failed);
        EXPECT_EQ(got.error, c.err);
        EXPECT_EQ(got.message, c.message);
        EXPECT_TRUE(trace().empty());
    }
    // The lock rule holds for setup() and prepare() too, and they are refused without any request
    // to the board.
    CaptureSession shared(fd, {kit::BoardLock::Shared});
    EXPECT_EQ(shared.setup(nullptr, zentuGet9510Clkhl(1), false).error, EPERM);
    EXPECT_EQ(shared.prepare({{1}, 1024}).error, EPERM);
    EXPECT_TRUE(trace().empty());
}

TEST_F(Session, FailuresNameWhatFailed)
{
    auto session = open();
    Samples buf(1024);
    const kit::CaptureBuffer b{std::as_writable_bytes(std::span(buf)), {}};

    // The fault stays until clear_faults(), which has to come before the next capture.
    board().fail_kind(Req::Arm, ENODEV);
    auto got = session->capture({{1}, 1024, 1s}, b);
    EXPECT_EQ(got.error, ENODEV);
    EXPECT_EQ(got.message, "arming the acquisition failed: No such device");
    board().clear_faults();

    {
        Capture err;  // the library's own refusal
        // Channel 11 passes the session's own check of 1 to 15, so the refusal comes later, from
        // the library, when the sample count is set.
        got = session->capture({{11}, 64, 1s}, b);
        EXPECT_NE(err.err(), "");
    }
    EXPECT_EQ(got.end, CaptureEnd::Failed);
    EXPECT_EQ(got.message, "setting the sample count failed");

    // The device going away answers every read with EIO.
    board().stop_reads();
    got = session->capture({{1}, 1024, 1s}, b);
    EXPECT_EQ(got.error, EIO);
    EXPECT_EQ(got.message, "reading the samples failed: read failed: Input/output error");
    EXPECT_EQ(got.bytes, 0u);
}

TEST_F(Session, TimeoutWaitsForTheHeldReadThenCapturesAgain)
{
    unsigned waits = 0;
    SessionOptions o;
    // Called when the session starts to wait for a read that is still held after the timeout.
    // Releasing it here is what lets the wait end; nothing else in this test would.
    o.on_wait = [&] {
        ++waits;
        EXPECT_TRUE(board().release_read());  // the device answers it
    };
    auto session = open(std::move(o));
    const CaptureRequest r{{2, 5}, 2048, 50ms};
    auto out = samples_for(r);
    // Watches the buffer without keeping it alive, so expired() tells when the last owner let go.
    std::weak_ptr<Samples> alive = out;
    board().hold_reads(1);
    auto got = session->capture(r, buffer_of(out));
    EXPECT_EQ(got.end, CaptureEnd::TimedOut);
    EXPECT_EQ(got.error, ETIMEDOUT);
    EXPECT_EQ(got.message, "timed out after 0 bytes");
    EXPECT_EQ(waits, 1u);
    EXPECT_EQ(session->reap(), 0u) << "the Wait policy leaves nothing in flight";
    // Drops the test's own reference; had the session kept the token, the buffer would still be
    // alive.
    out.reset();
    EXPECT_TRUE(alive.expired()) << "the token goes once the read is answered";

    // The late answer is not taken for the next capture's (whose timeout
    // only bounds a hang: valgrind and a busy machine are slow).
    out = samples_for(r);
    got = session->capture({r.channels, r.samples, 10s}, buffer_of(out));
    ASSERT_TRUE(got.complete()) << got.message;
    expect_signal(r, *out);
    // Still one: the second capture completed without having to wait for a read left over.
    EXPECT_EQ(waits, 1u);
}

TEST_F(Session, StopFromAnotherThreadEndsTheCaptureUntilResumed)
{
    SessionOptions o;
    o.on_wait = [&] { EXPECT_TRUE(board().release_read()); };
    auto session = open(std::move(o));
    const CaptureRequest r{{1}, 4096, std::nullopt};  // no timeout: only the stop ends it
    auto out = samples_for(r);
    board().hold_reads(1);
    // Stops only once the board holds the read, so the stop meets a capture under way and not one
    // that has yet to begin.
    std::thread stopper([&] {
        if (board().await_held_reads(1))
            session->stop();
    });
    auto got = session->capture(r, buffer_of(out));
    stopper.join();
    EXPECT_EQ(got.end, CaptureEnd::Stopped);
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_TRUE(session->stopping());

    // Still stopped: the next one ends before the arm.
    trace();
    got = session->capture(r, buffer_of(out));
    EXPECT_EQ(got.end, CaptureEnd::Stopped);
    EXPECT_TRUE(trace().empty());

    // A stop stays in force until resume(); without this call every later capture would end as
    // Stopped.
    session->resume();
    EXPECT_FALSE(session->stopping());
    got = session->capture(r, buffer_of(out));
    ASSERT_TRUE(got.complete()) << got.message;
    expect_signal(r, *out);

    // A watched descriptor stops it too, for as long as it is readable.
    const int efd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    session->watch(efd);
    const uint64_t one = 1;
    // An eventfd takes exactly 8 bytes. Nobody reads the counter back, so the descriptor stays
    // readable until the session stops watching it.
    ASSERT_EQ(write(efd, &one, sizeof one), 8);
    EXPECT_EQ(session->capture(r, buffer_of(out)).end, CaptureEnd::Stopped);
    session->watch(-1);
    EXPECT_TRUE(session->capture(r, buffer_of(out)).complete());
    close(efd);
}

TEST_F(Session, TickEndsTheWaitWhenItSaysSo)
{
    unsigned ticks = 0;
    bool stop_at_third = true;
    SessionOptions o;
    o.on_wait = [&] { EXPECT_TRUE(board().release_read()); };
    o.tick = 2ms;
    // Returns true for ticks 1 and 2 and false for tick 3, which ends the wait. With stop_at_third
    // off it returns true each time, so the second capture can complete.
    o.on_tick = [&] { return ++ticks < 3 || !stop_at_third; };
    auto session = open(std::move(o));
    const CaptureRequest r{{1}, 1024, std::nullopt};
    auto out = samples_for(r);
    board().hold_reads(1);
    EXPECT_EQ(session->capture(r, buffer_of(out)).end, CaptureEnd::Stopped);
    // Exactly three: the session does not tick again after being told to end.
    EXPECT_EQ(ticks, 3u);
    EXPECT_FALSE(session->stopping()) << "a tick ends the capture in hand only";
    stop_at_third = false;
    EXPECT_TRUE(session->capture(r, buffer_of(out)).complete());
}

TEST_F(Session, HandedOverReadKeepsItsBufferUntilAnswered)
{
    SessionOptions o;
    o.in_flight = InFlight::HandOver;
    // With HandOver a timed-out capture returns and leaves its read in flight, so a call here is a
    // failure.
    o.on_wait = [] { ADD_FAILURE() << "HandOver never waits"; };
    auto session = open(std::move(o));
    const CaptureRequest r{{3}, 4096, 30ms};
    auto out = samples_for(r);
    // A bare pointer for looking at the memory later. It does not keep the buffer alive, so it may
    // be used only while a shared_ptr does.
    const int16_t *data = out->data();
    std::weak_ptr<Samples> alive = out;
    board().hold_reads(1);
    auto got = session->capture(r, buffer_of(out));
    EXPECT_EQ(got.end, CaptureEnd::TimedOut);
    out.reset();  // the caller lets go at once
    ASSERT_FALSE(alive.expired()) << "freed while the kernel may still write into it";
    // The count of reads still in flight; reaping does not let go of a buffer whose read has no
    // answer yet.
    EXPECT_EQ(session->reap(), 1u);
    EXPECT_FALSE(alive.expired());

    // A capture into the same memory waits for the read in flight there.
    {
        // The block ends this reference, so that it cannot keep the buffer alive up to the last
        // check.
        auto again = alive.lock();
        got = session->capture(r, {std::as_writable_bytes(std::span(*again)), again});
        EXPECT_EQ(got.end, CaptureEnd::TimedOut);
        EXPECT_EQ(got.message,
                  "timed out after 0 bytes: an earlier read into this buffer is still in flight");
    }

    ASSERT_TRUE(board().release_read());
    {
        // Needed to look at data[1]: reaping the answered read drops the session's token, and
        // without this reference the memory would be gone.
        auto held = alive.lock();
        ASSERT_TRUE(held);
        EXPECT_TRUE(settles([&] { return session->reap(); }));
        // Sample 1 of channel 3 is about 526 in the simulated signal, far from the fill of 23130.
        EXPECT_NE(data[1], 0x5A5A) << "the late read landed in the kept buffer";
    }
    EXPECT_TRUE(alive.expired());
}

TEST_F(Session, TokensReleasedOnlyByReapWhenAsked)
{
    SessionOptions o;
    o.tokens = kit::TokenRelease::OnReap;
    auto session = open(std::move(o));
    const CaptureRequest r{{1}, 1024, 5s};
    auto out = samples_for(r);
    std::weak_ptr<Samples> alive = out;
    std::thread::id released_on;
    // A shared_ptr made with a deleter runs it even for a null pointer, so this token owns no
    // memory and only records which thread dropped the last reference.
    auto token = std::shared_ptr<void>(nullptr, [&](void *) { released_on = std::this_thread::get_id(); });
    ASSERT_TRUE(session->capture(r, {std::as_writable_bytes(std::span(*out)), token}).complete());
    token.reset();
    // A default thread id stands for no thread: the deleter has not run, so the session still
    // holds the token although the capture is complete.
    EXPECT_EQ(released_on, std::thread::id()) << "not inside capture()";
    // Reaps on a thread of its own, which makes that thread's id differ from the test's in the
    // last check.
    std::thread([&] { (void)session->reap(); }).join();
    EXPECT_NE(released_on, std::thread::id());
    EXPECT_NE(released_on, std::this_thread::get_id()) << "on the thread that reaped";
}

TEST_F(Session, ReadsOfAClosedSessionAreReapedLater)
{
    SessionOptions o;
    o.in_flight = InFlight::HandOver;
    auto session = open(std::move(o));
    const CaptureRequest r{{1, 2}, 1024, 20ms};
    auto out = samples_for(r);
    std::weak_ptr<Samples> alive = out;
    board().hold_reads(1);
    EXPECT_EQ(session->capture(r, buffer_of(out)).end, CaptureEnd::TimedOut);
    out.reset();
    session.reset();
    close(fd);  // the board closed with its read in flight
    // The number can be given to another file once closed, so the fixture must not go on using it.
    fd = -1;
    // The list belongs to the whole process, so exactly 1 also means that no earlier test left a
    // read behind.
    EXPECT_EQ(kit::reap_abandoned_reads(), 1u);
    EXPECT_FALSE(alive.expired());
    ASSERT_TRUE(board().release_read());
    EXPECT_TRUE(settles(kit::reap_abandoned_reads));
    EXPECT_TRUE(alive.expired());
}

// The simulated board takes 12 requests at once (FUSE's limit), fewer than
// a session's default 16: the limit is lowered to reach it here.
TEST_F(Session, ReadsInFlightAreBounded)
{
    SessionOptions o;
    o.in_flight = InFlight::HandOver;
    o.max_in_flight = 4;
    auto session = open(std::move(o));
    const CaptureRequest r{{1}, 256, 5ms};
    std::vector<std::weak_ptr<Samples>> kept;
    board().hold_reads(4);
    for (unsigned i = 0; i < 4; ++i) {
        // A fresh buffer each round, because a capture into memory with a read in flight would
        // wait for that read. Once out leaves the scope, only the session's token keeps the
        // buffer.
        auto out = samples_for(r);
        kept.push_back(out);
        ASSERT_EQ(session->capture(r, buffer_of(out)).end, CaptureEnd::TimedOut) << i;
    }
    // The fifth read would pass the limit of 4. It is refused with EBUSY, while the four before it
    // ended as TimedOut.
    auto got = session->capture(r, buffer_of(samples_for(r)));
    EXPECT_EQ(got.error, EBUSY);
    EXPECT_EQ(got.message, "reading the samples failed: 4 earlier reads are still in flight");

    board().release_all_reads();
    EXPECT_TRUE(settles([&] { return session->reap(); }));
    for (const auto &k : kept)
        EXPECT_TRUE(k.expired());
    // With the four answered and reaped there is room again, so the session is still usable after
    // the refusal.
    auto out = samples_for(r);
    EXPECT_TRUE(session->capture({r.channels, r.samples, 10s}, buffer_of(out)).complete());
}

TEST_F(Session, PoolAndRun)
{
    std::vector<kit::CaptureProgress> progress;
    SessionOptions o;
    o.on_progress = [&](const kit::CaptureProgress &p) { progress.push_back(p); };
    o.pool = 2;
    auto session = open(std::move(o));
    CaptureRequest r{{4, 2}, 1024, 5s, 3};

    // Two buffers: a third capture waits for one to come back.
    auto a = session->capture(r), b = session->capture(r);
    ASSERT_TRUE(a.data && b.data);
    EXPECT_NE(a.data, b.data);
    expect_signal(r, *a.data);
    // a and b still own both buffers. The pool does not grow: the result carries EBUSY and no
    // data.
    auto c = session->capture(r);
    EXPECT_EQ(c.result.error, EBUSY);
    EXPECT_FALSE(c.data);
    a.data.reset();
    // The result is a temporary, so its buffer goes back to the pool at the end of this line.
    EXPECT_TRUE(session->capture(r).data);

    std::vector<std::size_t> seen;
    progress.clear();
    // b still holds one of the two buffers, so all three captures have to pass through the other,
    // which must be back in the pool before the next one starts.
    auto last = session->run(r, [&](std::size_t i, kit::PooledCapture &pc) {
        seen.push_back(i);
        expect_signal(r, *pc.data);
        return true;
    });
    b.data.reset();
    EXPECT_TRUE(last.complete());
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));
    ASSERT_EQ(progress.size(), 6u) << "the read answered, then the capture complete, each time";
    EXPECT_EQ(progress.back().bytes, r.bytes());
    EXPECT_EQ(progress.back().total, r.bytes());
    // Counted over the session's life: a, b and the one after a was given back make 3, and the run
    // adds 3. The refused capture does not count.
    EXPECT_EQ(progress.back().captures, 6u);

    // Until stopped: the callback stops the session at the third.
    r.count = 0;
    seen.clear();
    // Returns true even after stop(), so it is the stop that ends the run and not the callback's
    // answer. The captures seen are 0, 1 and 2.
    last = session->run(r, [&](std::size_t i, kit::PooledCapture &) {
        seen.push_back(i);
        if (i == 2)
            session->stop();
        return true;
    });
    EXPECT_EQ(last.end, CaptureEnd::Stopped);
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace zentu::test
