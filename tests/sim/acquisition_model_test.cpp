// The simulated acquisition through the device file: the digitizer clock,
// the sample memory and its layout, what the channels record, and the waits
// of a read for an acquisition in progress.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "adc_words.h"
#include "board_fixture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

using namespace std::chrono_literals;
using sim::AcquisitionModel;
using Clock = std::chrono::steady_clock;

// Checks the simulated acquisition by writing the layout registers, arming, and reading sample
// memory back through the device file. A test describes its inputs with use(), sets channels and
// start blocks with layout(), calls arm() and then reads; the read waits until the capture is
// finished or the wait limit has passed. Memory is addressed in blocks of 16 samples of two bytes.
// The hooks for the clock tree and the Si5326 decide the sample clock, which sets how long a
// capture lasts, and memory contents persist from one arm to the next.
constexpr uint64_t kMemBytes = AcquisitionModel::kMemoryBytes;

class AcqModel : public BoardTest {
protected:
    // The clock tree passes its source through undivided unless a test says otherwise.
    void SetUp() override
    {
        BoardTest::SetUp();
        // With a ratio of 1 and the default mux value of layout(), the digitizer runs at 250 MHz,
        // the rate the tone frequencies in the tests are based on.
        simboard().set_ad9510_ratio([] { return 1u; });
        ASSERT_TRUE(set_adc_mode(fd));  // two's complement, as the setup leaves the ADCs
        board().clear_trace();
    }
    AcquisitionModel &acq() { return simboard().acquisition(); }

    // Flat inputs: channel ch reads 100 * ch, so a sample tells its channel.
    static sim::AcquisitionSettings flat()
    {
        sim::AcquisitionSettings s;
        // The fields are frequency, amplitude, offset, noise and phase, so this is a constant
        // level with nothing added to it.
        for (unsigned ch = 1; ch <= 10; ++ch)
            s.tones[ch - 1] = {0, 0, 100.0 * ch, 0, 0};
        // Bounds a read whose acquisition does not end, so that a broken wait becomes a failure
        // instead of a hang.
        s.read_wait_limit = 5000ms;
        return s;
    }
    void use(const sim::AcquisitionSettings &s) { acq().set_settings(s); }

    // The registers setup and zentuSetCount leave, written directly.
    void layout(uint32_t ctl, uint32_t blocks, std::initializer_list<std::pair<unsigned, uint32_t>> starts,
                uint32_t mux = 0x3F)
    {
        // The low ten bits of ctl switch channels off, bit ch - 1 for channel ch, and 0x800
        // selects the external trigger. The block count is stored less one. Start registers run
        // from 0x120 for channel 1 to 0x129 for channel 10, and those not listed keep their former
        // value.
        board().poke(0x40, mux);
        board().poke(0x11, ctl);
        if (ctl & 0x800)
            board().poke(0x13, 0x100);  // the external trigger routed, as setup does
        board().poke(0x12A, blocks - 1);
        for (auto [ch, start] : starts)
            board().poke(0x11F + ch, start);
    }
    void arm() { ASSERT_EQ(zentuArm(fd, 0), 0); }

    // pread of count samples from sample index first; -1 with errno on failure.
    long read(uint64_t first, std::vector<int16_t> &v)
    {
        // Sizes and the result are in bytes, not samples: a full read into 16 samples returns 32.
        // The loop goes on after a short pread, and a return of 0 marks the end of memory and
        // leaves the rest of v as it was.
        size_t want = v.size() * 2, got = 0;
        while (got < want) {
            ssize_t n = pread(fd, reinterpret_cast<char *>(v.data()) + got, want - got,
                              static_cast<off_t>(first * 2 + got));
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        return static_cast<long>(got);
    }
    std::vector<int16_t> samples(uint64_t first, size_t count)
    {
        // The fill value differs from cleared memory, so samples that were not delivered cannot
        // pass for zeros.
        std::vector<int16_t> v(count, 0x5A5A);
        EXPECT_EQ(read(first, v), static_cast<long>(count * 2)) << std::strerror(errno);
        return v;
    }
};

bool all_equal(const std::vector<int16_t> &v, int16_t value)
{
    // True for an empty vector as well, so the caller has to make sure there is something to
    // compare.
    return std::all_of(v.begin(), v.end(), [&](int16_t x) { return x == value; });
}

TEST_F(AcqModel, DigitizerClockFromMultiplexerAndHooks)
{
    struct Case {
        uint32_t mux;
        double si5326;
        unsigned ratio;
        double want;
    };
    // Mux 0x3F takes the 250 MHz source and 0x53F the Si5326 output; the ratio then divides it, as
    // in 100 MHz / 4 = 25 MHz. A ratio of 0, a source of 0 or below, and the other mux values
    // listed give a clock of 0.
    for (auto c : {
             Case{0x3F, 0, 1, 250e6},
             Case{0x3F, 99e6, 2, 125e6},  // the Si5326 is not routed
             Case{0x3F, 0, 32, 250e6 / 32},
             Case{0x3F, 0, 0, 0},   // AD9510 without output
             Case{0x53F, 0, 1, 0},  // Si5326 without output
             Case{0x53F, 100e6, 4, 25e6},
             Case{0x53F, 122.88e6, 1, 122.88e6},
             Case{0x53F, -1, 1, 0},
             Case{0x000, 0, 1, 0},  // not routed at all
             Case{0x13F, 100e6, 1, 0},
             Case{0x43F, 100e6, 1, 0},
         }) {
        board().poke(0x40, c.mux);
        // The hooks copy their value out of c, because they are called after this statement and
        // stay installed when the loop variable is gone.
        simboard().set_si5326_output_hz([hz = c.si5326] { return hz; });
        simboard().set_ad9510_ratio([r = c.ratio] { return r; });
        EXPECT_DOUBLE_EQ(simboard().digitizer_clock_hz(), c.want) << std::hex << c.mux;
        arm();
        EXPECT_DOUBLE_EQ(acq().last_clock_hz(), c.want) << "taken at the arm";
    }
}

TEST_F(AcqModel, MemorySizeEndAndOffsets)
{
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kMemBytes);
    EXPECT_GE(kMemBytes, 10ull * 2 * (1u << 20));  // ten channels of 1 Mi samples

    char buf[8];
    struct Case {
        int64_t off;
        long want;  // bytes, or -1
        int err;
    };
    // A read that crosses the end is shortened, so 3 bytes before it yields 3 of the 8 wanted. At
    // the end or beyond, the result is 0 and not an error; negative offsets are refused with
    // EINVAL.
    for (auto c : {
             Case{0, 8, 0},
             Case{static_cast<int64_t>(kMemBytes) - 8, 8, 0},
             Case{static_cast<int64_t>(kMemBytes) - 3, 3, 0},
             Case{static_cast<int64_t>(kMemBytes), 0, 0},
             Case{static_cast<int64_t>(kMemBytes) + 1, 0, 0},
             Case{int64_t{1} << 62, 0, 0},
             Case{-1, -1, EINVAL},
             Case{-4096, -1, EINVAL},
         }) {
        errno = 0;
        // pread64: off_t is 32 bits in a 32-bit build, and 2^62 must get through.
        EXPECT_EQ(pread64(fd, buf, sizeof buf, static_cast<off64_t>(c.off)), c.want) << c.off;
        if (c.err) {
            EXPECT_EQ(errno, c.err) << c.off;
        }
    }
    EXPECT_EQ(board().read_samples(kMemBytes, std::as_writable_bytes(std::span(buf))), 0);
}

TEST_F(AcqModel, FreshMemoryIsCleared)
{
    EXPECT_TRUE(all_equal(samples(0, 4096), 0));
    // Nothing has been armed yet, so these reads have no acquisition to wait for.
    EXPECT_TRUE(all_equal(samples(AcquisitionModel::kMemorySamples - 4096, 4096), 0));
}

TEST_F(AcqModel, OnlyChannelsWithTheirBitClearAreRecordedWhereTheirStartSays)
{
    use(flat());
    // Channels 2, 5 and 10 at blocks 100, 0 and 7; 3 and 4 have starts but
    // their bits are set.
    layout(0x3FF & ~(0x002u | 0x010u | 0x200u), 4, {{2, 100}, {5, 0}, {10, 7}, {3, 200}, {4, 300}});
    arm();
    // 400 blocks reach beyond the start blocks 200 and 300 of the channels that are switched off,
    // so data recorded for them by mistake would be seen.
    auto m = samples(0, 400 * 16);
    auto region = [&](uint64_t block, size_t blocks) {
        return std::vector<int16_t>(m.begin() + static_cast<long>(block * 16),
                                    m.begin() + static_cast<long>((block + blocks) * 16));
    };
    EXPECT_TRUE(all_equal(region(0, 4), 500));
    EXPECT_TRUE(all_equal(region(4, 3), 0));
    EXPECT_TRUE(all_equal(region(7, 4), 1000));
    EXPECT_TRUE(all_equal(region(11, 89), 0));
    EXPECT_TRUE(all_equal(region(100, 4), 200));
    EXPECT_TRUE(all_equal(region(104, 296), 0));  // channels 3 and 4 not recorded
    EXPECT_EQ(acq().completed(), 1u);
}

TEST_F(AcqModel, EightChannelFirmwareHasNoChannelsNineAndTen)
{
    use(flat());
    board().poke(0x00, 0x2401);
    // Channels 1, 8, 9 and 10 all have their bit clear and a block of their own. With this value
    // in register 0x00 the last two are still not recorded, and their blocks at samples 32 and 48
    // stay 0.
    layout(0x3FF & ~(0x001u | 0x080u | 0x100u | 0x200u), 1, {{1, 0}, {8, 1}, {9, 2}, {10, 3}});
    arm();
    auto m = samples(0, 64);
    EXPECT_EQ(m[0], 100);
    EXPECT_EQ(m[16], 800);
    EXPECT_EQ(m[32], 0);
    EXPECT_EQ(m[48], 0);
}

TEST_F(AcqModel, OverlapsAndTheEndOfMemory)
{
    use(flat());
    // Channel 6 starts in the last block but asks for four; the three blocks beyond the end are
    // lost and do not wrap round to block 0.
    const uint32_t last_block = static_cast<uint32_t>(AcquisitionModel::kMemorySamples / 16 - 1);
    // Channels 1 and 3 overlap (3 wins); channel 6 runs past the end.
    layout(0x3FF & ~(0x01u | 0x04u | 0x20u), 4, {{1, 0}, {3, 2}, {6, last_block}});
    arm();
    auto m = samples(0, 6 * 16);
    // Channel 1 covers blocks 0 to 3 and channel 3 blocks 2 to 5. The shared blocks 2 and 3 hold
    // channel 3, so 100 ends after 32 samples.
    EXPECT_TRUE(all_equal({m.begin(), m.begin() + 32}, 100));
    EXPECT_TRUE(all_equal({m.begin() + 32, m.end()}, 300));
    EXPECT_TRUE(all_equal(samples(AcquisitionModel::kMemorySamples - 16, 16), 600));
    std::vector<int16_t> past(32);
    // 32 samples are wanted but 16 are left before the end, which makes 32 bytes.
    EXPECT_EQ(read(AcquisitionModel::kMemorySamples - 16, past), 32);
}

TEST_F(AcqModel, MemoryKeepsWhatALaterAcquisitionDoesNotCover)
{
    auto s = flat();
    use(s);
    layout(0x3FF & ~0x3u, 2, {{1, 0}, {2, 2}});
    arm();
    EXPECT_EQ(samples(0, 64), samples(0, 64));  // settled
    s.tones[0].offset = -1;
    s.tones[1].offset = -2;
    use(s);
    layout(0x3FF & ~0x2u, 1, {{2, 3}});  // channel 2 only, one block, one block later
    arm();
    auto m = samples(0, 64);
    // Channel 1 is switched off in the second capture, so its blocks 0 and 1 keep the first
    // values. Channel 2 now writes block 3 alone, and block 2 still holds its 200.
    EXPECT_TRUE(all_equal({m.begin(), m.begin() + 32}, 100));       // channel 1, first capture
    EXPECT_TRUE(all_equal({m.begin() + 32, m.begin() + 48}, 200));  // channel 2, first capture
    EXPECT_TRUE(all_equal({m.begin() + 48, m.begin() + 64}, -2));   // channel 2, second capture
    EXPECT_EQ(acq().completed(), 2u);
}

TEST_F(AcqModel, SimAmplitudesReplaceToneAmplitudesByGroupsOfFour)
{
    auto s = flat();
    for (auto &t : s.tones) {
        t.frequency_hz = 250e6 / 64;  // 64 samples a period
        t.amplitude = 50;
        t.phase_rad = std::numbers::pi / 2;  // starts at the crest
    }
    use(s);
    // A ctl of 0 enables all ten channels. Each gets four blocks, 64 samples, which is exactly one
    // period of the tone.
    layout(0, 4, {{1, 0}, {2, 4}, {3, 8}, {4, 12}, {5, 16}, {6, 20}, {7, 24}, {8, 28}, {9, 32}, {10, 36}});
    arm();
    EXPECT_EQ(samples(0, 1)[0], 150) << "before any simulation request: the tone's own amplitude";
    zentuSetSim(fd, 1000, -2000, 3000, 0, 1);
    arm();
    // The four amplitudes repeat along the channels, so channels 5 and 9 use the first one again.
    // A negative amplitude turns the wave over: channel 2 starts at 200 - 2000 = -1800 and reaches
    // 2200 half a period later.
    const int want[] = {1000, -2000, 3000, 0, 1000, -2000, 3000, 0, 1000, -2000};
    auto m = samples(0, 40 * 16);
    for (unsigned ch = 1; ch <= 10; ++ch) {
        const int16_t *x = m.data() + (ch - 1) * 64;
        const int offset = static_cast<int>(100 * ch);
        EXPECT_EQ(x[0], offset + want[ch - 1]) << ch;   // crest
        EXPECT_EQ(x[32], offset - want[ch - 1]) << ch;  // trough
        EXPECT_EQ(x[16], offset) << ch;                 // crossing
    }
}

TEST_F(AcqModel, SamplesClipAtTheSixteenBitRange)
{
    auto s = flat();
    // One period is 16 samples and starts at the crest, so sample 0 would be 40000 and sample 8
    // would be -40000. Both lie outside int16_t and must stop at its limits instead of wrapping.
    s.tones[0] = {250e6 / 16, 40000, 0, 0, std::numbers::pi / 2};
    use(s);
    layout(0x3FE, 1, {{1, 0}});
    arm();
    auto x = samples(0, 16);
    EXPECT_EQ(x[0], 32767);
    EXPECT_EQ(x[8], -32768);
}

TEST_F(AcqModel, NoiseHasItsRmsAndIsTheSameEveryTime)
{
    auto s = flat();
    s.tones[0] = {0, 0, 0, 100.0, 0};
    use(s);
    const uint32_t blocks = 4096;
    layout(0x3FE, blocks, {{1, 0}});
    arm();
    auto a = samples(0, blocks * 16);
    double sum = 0, sq = 0;
    for (int16_t v : a) {
        sum += v;
        sq += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(a.size());
    // For 65536 independent samples of rms 100 the mean scatters by about 100 / 256 = 0.4 and the
    // rms by about 0.3, so the tolerances of 2 and 3 leave ample room.
    EXPECT_NEAR(sum / n, 0, 2);
    EXPECT_NEAR(std::sqrt(sq / n - (sum / n) * (sum / n)), 100, 3);
    arm();
    EXPECT_EQ(samples(0, blocks * 16), a) << "a second acquisition records the same";
}

TEST_F(AcqModel, ASampleDoesNotDependOnWhereTheReadStarts)
{
    auto s = flat();
    s.tones[0] = {1.234567e6, 12000, 5, 7, 0.3};
    use(s);
    layout(0x3FE, 1024, {{1, 10}});
    arm();
    const uint64_t first = 10 * 16;
    auto whole = samples(first, 1024 * 16);
    std::vector<int16_t> pieces;
    // Reads the region in pieces of 1, 4, 13, 40, 121, 364, 72 and so on samples. The step stays
    // between 1 and 1021, so the loop advances on each pass, and the piece boundaries fall at
    // irregular places within the 16-sample blocks.
    for (size_t at = 0, step = 1; at < whole.size(); at += step, step = step * 3 % 1021 + 1) {
        auto p = samples(first + at, std::min(step, whole.size() - at));
        pieces.insert(pieces.end(), p.begin(), p.end());
    }
    EXPECT_EQ(pieces, whole);
    // Odd byte offsets give the same bytes.
    std::vector<unsigned char> bytes(9);
    // Byte 101 is the second byte of sample 50, so this read begins in the middle of a sample.
    ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(first * 2 + 101)), 9);
    EXPECT_EQ(0, std::memcmp(bytes.data(), reinterpret_cast<const char *>(whole.data()) + 101, 9));
}

// ---- waits ----

TEST_F(AcqModel, AReadWaitsForTheTriggerDelayAndTheCapture)
{
    struct Case {
        const char *what;
        std::chrono::milliseconds trigger_delay, external;
        uint32_t ctl;
        unsigned ratio;
        uint32_t blocks;
        std::chrono::milliseconds at_least;
    };
    // Ratio 250 makes the clock 1 MHz, and 6250 x 16 = 100000 samples then take 100 ms. In the
    // last case the bound is the external trigger's 50 ms plus that capture; the internal delay of
    // 500 ms is not part of it.
    for (const auto &c : {
             Case{"internal trigger delay", 150ms, 0ms, 0x3FE, 1, 1, 150ms},
             // 6250 blocks of 16 at 1 MHz: 100 ms.
             Case{"capture time", 0ms, 0ms, 0x3FE, 250, 6250, 100ms},
             Case{"external trigger", 0ms, 120ms, 0xBFE, 1, 1, 120ms},
             Case{"external trigger and capture", 500ms, 50ms, 0xBFE, 250, 6250, 150ms},
         }) {
        SCOPED_TRACE(c.what);
        auto s = flat();
        s.trigger_delay = c.trigger_delay;
        s.external_trigger = c.external;
        use(s);
        simboard().set_ad9510_ratio([r = c.ratio] { return r; });
        layout(c.ctl, c.blocks, {{1, 0}});
        // Taken before the arm, so the measured time includes the whole delay. The time is checked
        // from below, because a loaded machine may add to it.
        const auto t0 = Clock::now();
        arm();
        EXPECT_TRUE(acq().in_progress());
        auto x = samples(0, 16);
        EXPECT_GE(Clock::now() - t0, c.at_least);
        EXPECT_EQ(x[0], 100);
        EXPECT_FALSE(acq().in_progress());
        // The next read does not wait.
        EXPECT_EQ(samples(0, 16), x);
    }
}

TEST_F(AcqModel, AnAcquisitionThatNeverEndsFailsTheReadAfterTheLimit)
{
    struct Case {
        const char *what;
        uint32_t ctl, mux;
        std::chrono::milliseconds limit;
    };
    for (const auto &c : {
             Case{"external trigger that never comes", 0xBFE, 0x3F, 100ms},
             Case{"no clock", 0x3FE, 0x000, 100ms},
             Case{"no wait at all", 0xBFE, 0x3F, 0ms},
         }) {
        SCOPED_TRACE(c.what);
        auto s = flat();
        // An empty value means that the external trigger does not come by itself.
        s.external_trigger.reset();
        s.read_wait_limit = c.limit;
        use(s);
        layout(c.ctl, 1, {{1, 0}}, c.mux);
        arm();
        const auto t0 = Clock::now();
        std::vector<int16_t> x(16, 7);
        errno = 0;
        EXPECT_EQ(read(0, x), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_GE(Clock::now() - t0, c.limit);
        // The failed read has written nothing into the buffer, and the acquisition goes on:
        // running into the limit ends the read, not the capture.
        EXPECT_TRUE(all_equal(x, 7));
        EXPECT_TRUE(acq().in_progress());
        // Reads past the end have nothing to wait for.
        EXPECT_EQ(read(AcquisitionModel::kMemorySamples, x), 0);
    }
}

TEST_F(AcqModel, ExternalTriggerBroughtWhileAReadWaits)
{
    auto s = flat();
    s.external_trigger.reset();
    use(s);
    layout(0xBFE, 1, {{1, 0}});
    arm();
    std::vector<int16_t> x(16);
    long got = 0;
    std::thread reader([&] { got = read(0, x); });
    // Holds the trigger back until the read is really waiting; fired earlier, it could end the
    // acquisition before the read begins, and the wait would go untested.
    while (acq().waiting_reads() == 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(acq().fire_external_trigger());
    reader.join();
    // The reader thread writes got and x, so they are looked at only after the join.
    EXPECT_EQ(got, 32);
    EXPECT_TRUE(all_equal(x, 100));
    EXPECT_FALSE(acq().fire_external_trigger()) << "nothing waits for it any more";
}

TEST_F(AcqModel, ExternalTriggerMattersOnlyWhenEnabled)
{
    auto s = flat();
    s.external_trigger.reset();
    use(s);
    layout(0x3FE, 1, {{1, 0}});
    arm();
    // Bit 0x800 is clear in ctl, so the acquisition starts on its own and the external trigger is
    // refused.
    EXPECT_FALSE(acq().fire_external_trigger());
    EXPECT_EQ(samples(0, 1)[0], 100);
}

TEST_F(AcqModel, ArmingAgainAbandonsTheAcquisitionInProgress)
{
    auto s = flat();
    s.external_trigger.reset();
    use(s);
    layout(0xBFE, 1, {{1, 0}});
    arm();  // waits for a trigger that never comes
    s.tones[0].offset = 42;
    use(s);
    layout(0x3FE, 1, {{1, 0}});
    arm();
    EXPECT_EQ(samples(0, 1)[0], 42);
    // Both arm commands are recorded, but the abandoned acquisition does not count as completed.
    EXPECT_EQ(acq().completed(), 1u);
    EXPECT_EQ(acq().arm_commands(), (std::vector<uint32_t>{2, 2}));
}

TEST_F(AcqModel, DestroyingTheBoardEndsAWaitingRead)
{
    auto s = flat();
    s.external_trigger.reset();
    // Far longer than the test should run, so that the end of the read comes from the board's
    // destruction and not from the limit.
    s.read_wait_limit = 60000ms;
    use(s);
    layout(0xBFE, 1, {{1, 0}});
    arm();
    std::vector<int16_t> x(16);
    long got = 0;
    int err = 0;
    // The duplicate is made in this thread, before the reader starts, so closing fd below cannot
    // come first. The error number is saved before close(), which may change errno.
    std::thread reader([&, rfd = dup(fd)] {
        got = pread(rfd, x.data(), 32, 0);
        err = errno;
        close(rfd);
    });
    while (acq().waiting_reads() == 0)
        std::this_thread::sleep_for(1ms);
    // The read in flight keeps the file open; the board's own descriptors
    // are closed first, as an application's would be.
    close(fd);
    fd = -1;
    // Has to wake the reader with an error; otherwise the join below would block until the 60
    // second limit.
    sim_.reset();
    reader.join();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EIO);
}

}  // namespace
}  // namespace zentu::test
