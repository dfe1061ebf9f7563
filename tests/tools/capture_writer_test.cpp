// zentu-acq's writer thread, in-process: the captures of a repeated run
// reach their files in the order handed over, each with its own samples
// although only two buffers go round, and the first failed write ends the
// writing with its message and how far the run had got.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "tool_process.h"

#ifdef ZENTU_ACQ_PARTS
#include "capture_writer.h"
#include "files/hdf5_writer.h"
#endif

namespace zentu::test {
namespace {

#ifdef ZENTU_ACQ_PARTS

constexpr const char *kPython = "/usr/bin/python3";
constexpr std::size_t kSamples = 4096;

tools::AcqOptions options(const std::string &out, tools::OutputFormat f, std::size_t repeat)
{
    tools::AcqOptions o;
    o.out = out;
    o.format = f;
    o.repeat = repeat;
    o.channel_list = {1, 2};
    o.samples = kSamples;
    o.quiet = true;
    return o;
}

kit::CaptureMeta meta()
{
    kit::CaptureMeta m;
    m.channels = {1, 2};
    kit::set_rate(m, 250000000, 1);
    return m;
}

kit::Capture shape()
{
    kit::Capture c;
    c.channels = {1, 2};
    c.samples = kSamples;
    c.clock_hz = 250e6;
    return c;
}

// Capture `attempt`'s samples: each of its own, so that a buffer written
// over before its file shows.
void fill(kit::Capture &c, std::size_t attempt)
{
    for (std::size_t i = 0; i < c.data.size(); ++i)
        c.data[i] = static_cast<int16_t>(attempt * 1000 + i % 997);
    c.time_utc = "2024-01-01T00:00:0" + std::to_string(attempt) + ".000Z";
}

// Hands captures 0..n-1 over as the capture loop does.
void hand_over(tools::CaptureWriter &w, std::size_t n)
{
    for (std::size_t attempt = 0; attempt < n; ++attempt) {
        const auto k = w.take();
        ASSERT_TRUE(k.has_value()) << "capture " << attempt;
        fill(w.buffer(*k), attempt);
        w.write(*k, attempt, attempt + 1, {});
    }
}

TEST(CaptureWriter, CapturesReachTheirFilesInOrderEachWithItsOwnSamples)
{
    constexpr std::size_t kCaptures = 7;
    for (auto f : {tools::OutputFormat::Bin, tools::OutputFormat::Hdf5}) {
        if (f == tools::OutputFormat::Hdf5 && !kit::have_hdf5())
            continue;
        const bool h5 = f == tools::OutputFormat::Hdf5;
        SCOPED_TRACE(h5 ? "h5" : "bin");
        TempDir d;
        const auto o = options((d / (h5 ? "c.h5" : "c.bin")).string(), f, kCaptures);
        tools::CaptureOutput out(o);
        ASSERT_EQ(out.error(), "");
        const kit::CaptureMeta m = meta();
        {
            tools::CaptureWriter w(out, m, shape(), 2);
            hand_over(w, kCaptures);
            w.drain();
            EXPECT_FALSE(w.failure().has_value()) << w.failure()->message;
        }
        ASSERT_EQ(out.finish(m, nullptr, {}), "");
        if (h5) {
            Result py = run({kPython, "-c", R"(
import h5py, numpy as np, sys
f = h5py.File(sys.argv[1], 'r')
s = f['samples']
assert s.shape == (7, 2, 4096) and f['complete_captures'][()] == 7, s.shape
i = np.arange(2 * 4096) % 997
for k in range(7):
    assert (s[k].reshape(-1) == k * 1000 + i).all(), k
    t = f['time_utc'][k]
    t = t.decode() if isinstance(t, bytes) else t
    assert t.startswith('2024-01-01T00:00:0%d' % k), t
print('ok')
)",
                             o.out});
            EXPECT_EQ(py.out, "ok\n") << py.err;
            continue;
        }
        for (std::size_t attempt = 0; attempt < kCaptures; ++attempt) {
            const std::string bytes = slurp(tools::numbered_path(o.out, attempt + 1));
            kit::Capture want = shape();
            want.data.resize(2 * kSamples);
            fill(want, attempt);
            ASSERT_EQ(bytes.size(), want.data.size() * 2) << attempt;
            EXPECT_EQ(std::memcmp(bytes.data(), want.data.data(), bytes.size()), 0) << "capture " << attempt;
        }
    }
}

TEST(CaptureWriter, AFailedWriteEndsTheWriting)
{
    TempDir d;
    fs::create_directory(d / "run");
    const auto o = options((d / "run" / "c.bin").string(), tools::OutputFormat::Bin, 5);
    tools::CaptureOutput out(o);
    ASSERT_EQ(out.error(), "");
    tools::CaptureWriter w(out, meta(), shape(), 2);
    hand_over(w, 1);
    w.drain();
    ASSERT_FALSE(w.failure().has_value());
    // Capture 2 went missing; capture 3's file has nowhere to go.
    fs::remove_all(d / "run");
    const auto k = w.take();
    ASSERT_TRUE(k.has_value());
    fill(w.buffer(*k), 2);
    w.write(*k, 2, 2, {1});
    w.drain();
    const auto f = w.failure();
    ASSERT_TRUE(f.has_value());
    EXPECT_NE(f->message.find((d / "run").string()), std::string::npos) << f->message;
    EXPECT_EQ(f->complete, 2u);
    EXPECT_EQ(f->missing, 1u);
    EXPECT_EQ(f->buffer, k);
    // Nothing more is taken or written, though both buffers are free.
    EXPECT_FALSE(w.take().has_value());
    fs::create_directory(d / "run");
    w.record_missing(2, {1, 3});
    w.drain();
    EXPECT_EQ(w.failure()->message, f->message);
    EXPECT_TRUE(fs::is_empty(d / "run"));
}

#else

TEST(CaptureWriter, NotBuilt)
{
    GTEST_SKIP() << "zentu-acq is not part of this build";
}

#endif

}  // namespace
}  // namespace zentu::test
