// The message sink: the same lines and streams as the default output, whole
// lines per message, nothing on the descriptors meanwhile, errno kept, a
// sink that changes the sink, and a sink changed while threads print.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "saio.h"
#include "zentu.h"
#include "zentu_ext.h"

namespace zentu::test {
namespace {

constexpr uint32_t kFrontEndId0 = 0x69727453, kFrontEndId1 = 0x4D504270;

struct Message {
    int stream;
    std::string text;
    bool operator==(const Message &) const = default;
};

void PrintTo(const Message &m, std::ostream *os)
{
    *os << m.stream << ":" << ::testing::PrintToString(m.text);
}

struct Collected {
    std::vector<Message> messages;
    bool nul_after_text = true;

    std::string on(int stream) const
    {
        std::string s;
        for (const Message &m : messages)
            if (m.stream == stream)
                s += m.text;
        return s;
    }
};

void collect(int stream, const char *text, size_t len, void *ctx)
{
    auto *c = static_cast<Collected *>(ctx);
    c->messages.push_back({stream, std::string(text, len)});
    c->nul_after_text = c->nul_after_text && text[len] == '\0';
}

// Puts the default back however the test ends.
struct DefaultSinkAfter {
    ~DefaultSinkAfter() { zentuSetMessageSink(nullptr, nullptr); }
};

// A board with the front end's firmware, so that the setup also prints on
// standard output.
class MessageSink : public BoardTest {
protected:
    sim::BoardSettings settings() override
    {
        sim::BoardSettings s;
        s.firmware_id0 = kFrontEndId0;
        s.firmware_id1 = kFrontEndId1;
        return s;
    }
    DefaultSinkAfter restore_;
};

TEST_F(MessageSink, SetupMessagesReachTheSinkWithTheirStreamsAndNothingElse)
{
    Collected c;
    zentuSetMessageSink(collect, &c);
    Capture cap;
    EXPECT_EQ(zentuSetup(fd, nullptr, 0x00, 0), 0);
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(c.messages, (std::vector<Message>{
                              {ZENTU_STDERR, "On-board clock in use: 250000000Hz\n"},
                              {ZENTU_STDERR, "AD9510 divider ratio:          2\n"},
                              {ZENTU_STDERR, "Digitizer clock:       125000000Hz\n"},
                              {ZENTU_STDERR, "Max. digitizer clock:  250000000Hz\n"},
                              {ZENTU_STDOUT, "VORN AFE Firmware found; enabling RTM Trigger\n"},
                          }));
    EXPECT_TRUE(c.nul_after_text);
}

// Each printing path of the library, once with the default output and once
// with a sink: the same bytes per stream, and every message one whole line.
TEST_F(MessageSink, SinkGetsTheDefaultOutputByteForByteInWholeLines)
{
    struct Case {
        const char *name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"setup with a failing request",
         [&] {
             board().fail_register(0x12B, EIO);
             zentuSetup(fd, nullptr, 0xFFFFFFFF, 1);
             board().clear_faults();
         }},
        {"simulation amplitudes", [&] { zentuSetSim(fd, 1, -2, 300, -4000, 0); }},
        {"invalid selectors",
         [&] {
             zentuValidateSel(fd, 0xB1);
             zentuValidateSel(fd, 0x121);
             zentuValidateSel(-1, 0x1);
         }},
        {"stuck Si5326 interface",
         [&] {
             board().locked([&] { simboard().si5326().set_stuck(true); });
             si5326_status(fd);
             board().locked([&] { simboard().si5326().set_stuck(false); });
         }},
        {"plan check",
         [&] {
             Si5326Parms_ p{100000000, 100, 10, 500, 10, 3, 0, 3, 0};  // NC odd
             si5326_setup(fd, &p);
         }},
        {"verbose planner",
         [&] {
             Si5326Parms_ p{};
             p.fin = 100000000;
             p.bw = 1000;
             si53xx_calcParms(123456789, &p, 1);
         }},
        {"refused submission",
         [&] {
             aio_context_t ctx = 0;
             ASSERT_EQ(saio_ctx_create(1, &ctx), 0);
             char buf[16];
             saio_pread(ctx, -1, buf, sizeof buf, 0, nullptr);
             saio_ctx_destroy(ctx);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string out, err;
        {
            Capture cap;
            k.run();
            out = cap.out();
            err = cap.err();
        }
        ASSERT_FALSE(out.empty() && err.empty());

        Collected c;
        zentuSetMessageSink(collect, &c);
        Capture cap;
        k.run();
        zentuSetMessageSink(nullptr, nullptr);
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(c.on(ZENTU_STDOUT), out);
        EXPECT_EQ(c.on(ZENTU_STDERR), err);
        for (const Message &m : c.messages) {
            EXPECT_TRUE(m.stream == ZENTU_STDOUT || m.stream == ZENTU_STDERR) << m.stream;
            EXPECT_EQ(m.text.find('\n'), m.text.size() - 1) << m.text;
        }
        EXPECT_TRUE(c.nul_after_text);
    }
}

// The default writes through the program's own stdout FILE, so the order
// with the caller's buffered output is kept (a partial line stays buffered
// whether stdout is line or fully buffered).
TEST_F(MessageSink, DefaultKeepsItsPlaceAmongTheCallersStdio)
{
    Capture cap;
    std::fputs("before: ", stdout);
    zentuSetSim(fd, 1, 2, 3, 4, 0);
    std::fputs("after", stdout);
    EXPECT_EQ(cap.out(), "before: Setting SIM:     1     2     3     4\nafter");
    EXPECT_EQ(cap.err(), "");
}

void clobber_errno(int, const char *, size_t, void *)
{
    errno = EDOM;
}

TEST_F(MessageSink, ErrnoIsKeptAcrossTheSink)
{
    zentuSetMessageSink(clobber_errno, nullptr);
    // Fails with a message and leaves errno alone.
    Si5326Parms_ p{};
    p.fin = 100000000;
    errno = 0;
    EXPECT_EQ(si53xx_calcParms(0, &p, 0), -1);
    EXPECT_EQ(errno, 0);
    // Fails with a message, and errno is the failure's.
    aio_context_t ctx = 0;
    ASSERT_EQ(saio_ctx_create(1, &ctx), 0);
    char buf[16];
    EXPECT_LT(saio_pread(ctx, -1, buf, sizeof buf, 0, nullptr), 0);
    EXPECT_EQ(errno, EBADF);
    saio_ctx_destroy(ctx);
    // A board call that sets errno at its end.
    board().fail_register(0x00, EIO);
    EXPECT_EQ(zentuValidateSel(fd, 0x1), -1);
    EXPECT_EQ(errno, EIO);
}

TEST(MessageSinkSetting, GetGivesWhatWasSetAndNullForTheDefault)
{
    DefaultSinkAfter restore;
    ZentuMessageSink sink = clobber_errno;
    int x = 0;
    void *ctx = &x;
    zentuGetMessageSink(&sink, &ctx);
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(ctx, nullptr);

    Collected c;
    zentuSetMessageSink(collect, &c);
    zentuGetMessageSink(&sink, &ctx);
    EXPECT_EQ(sink, collect);
    EXPECT_EQ(ctx, &c);
    zentuGetMessageSink(nullptr, nullptr);  // either may be null

    zentuSetMessageSink(nullptr, &c);  // no sink: no context either
    zentuGetMessageSink(&sink, &ctx);
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(ctx, nullptr);
}

// Takes one message, then puts back the sink it replaced (here the default)
// from inside the call.
struct OneShot {
    std::string got;
};

void one_shot(int, const char *text, size_t len, void *ctx)
{
    static_cast<OneShot *>(ctx)->got.assign(text, len);
    zentuSetMessageSink(nullptr, nullptr);
}

TEST_F(MessageSink, SinkMayChangeTheSinkForTheNextMessage)
{
    OneShot once;
    zentuSetMessageSink(one_shot, &once);
    Capture cap;
    EXPECT_EQ(zentuSetup(fd, nullptr, 0x00, 0), 0);
    EXPECT_EQ(once.got, "On-board clock in use: 250000000Hz\n");
    EXPECT_EQ(cap.err(), "AD9510 divider ratio:          2\nDigitizer clock:       125000000Hz\n"
                         "Max. digitizer clock:  250000000Hz\n");
    EXPECT_EQ(cap.out(), "VORN AFE Firmware found; enabling RTM Trigger\n");
}

// Two sinks, each with a context of its own, swapped while threads print.
// A sink must only ever see its own context, every message must arrive once,
// and each thread's messages come on that thread.
struct Tally {
    std::atomic<unsigned> got{0};
    std::atomic<unsigned> foreign{0};  // called with the other sink's context
    std::atomic<unsigned> wrong_text{0};
};
Tally tally_a, tally_b;
thread_local unsigned seen_here = 0;

const std::string kZeroHz = "si53xx_calcParms -- output frequency of 0 Hz\n";

void count(Tally &mine, int stream, const char *text, size_t len, void *ctx)
{
    if (ctx != &mine)
        mine.foreign.fetch_add(1);
    if (stream != ZENTU_STDERR || std::string(text, len) != kZeroHz)
        mine.wrong_text.fetch_add(1);
    mine.got.fetch_add(1);
    ++seen_here;
}
void sink_a(int stream, const char *text, size_t len, void *ctx)
{
    count(tally_a, stream, text, len, ctx);
}
void sink_b(int stream, const char *text, size_t len, void *ctx)
{
    count(tally_b, stream, text, len, ctx);
}

TEST(MessageSinkThreads, SwappedWhileThreadsPrintNeverTears)
{
    DefaultSinkAfter restore;
    constexpr unsigned kThreads = 4, kSwaps = 400;
    for (Tally *t : {&tally_a, &tally_b}) {
        t->got = 0;
        t->foreign = 0;
        t->wrong_text = 0;
    }
    zentuSetMessageSink(sink_a, &tally_a);
    std::atomic<bool> stop{false};
    std::vector<unsigned> printed(kThreads), seen(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Si5326Parms_ p{};
            p.fin = 100000000;
            while (!stop.load()) {
                si53xx_calcParms(0, &p, 0);
                ++printed[t];
            }
            seen[t] = seen_here;
        });
    // Each swap waits until the sink just set has taken a message, so the
    // swaps fall among the prints.
    for (unsigned i = 0; i < kSwaps; ++i) {
        Tally &next = i % 2 ? tally_a : tally_b;
        const unsigned before = next.got.load();
        if (i % 2)
            zentuSetMessageSink(sink_a, &tally_a);
        else
            zentuSetMessageSink(sink_b, &tally_b);
        // A sleep, not a yield: under valgrind's one-thread-at-a-time
        // scheduling a yielding loop can keep the printers from running.
        while (next.got.load() == before)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    stop.store(true);
    for (auto &th : threads)
        th.join();
    zentuSetMessageSink(nullptr, nullptr);

    unsigned total = 0;
    for (unsigned t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], printed[t]) << "thread " << t;
        total += printed[t];
    }
    EXPECT_EQ(tally_a.got.load() + tally_b.got.load(), total);
    EXPECT_GE(tally_a.got.load(), kSwaps / 2);
    EXPECT_GE(tally_b.got.load(), kSwaps / 2);
    EXPECT_EQ(tally_a.foreign.load() + tally_b.foreign.load(), 0u);
    EXPECT_EQ(tally_a.wrong_text.load() + tally_b.wrong_text.load(), 0u);
}

}  // namespace
}  // namespace zentu::test
