// Where zentu-acq's captures go, in-process: a capture found missing after
// the last one written is still recorded (the HDF5 dataset, the last
// sidecar), and files never put in place leave nothing behind.
#include <gtest/gtest.h>

#include "tool_process.h"

#ifdef ZENTU_ACQ_PARTS
#include "capture_output.h"
#include "files/hdf5_writer.h"
#endif

namespace zentu::test {
namespace {

#ifdef ZENTU_ACQ_PARTS

constexpr const char *kPython = "/usr/bin/python3";

kit::Capture capture(int16_t base, const std::string &time)
{
    kit::Capture c;
    c.channels = {2};
    c.samples = 64;
    c.clock_hz = 250e6;
    c.time_utc = time;
    for (std::size_t i = 0; i < c.samples; ++i)
        c.data.push_back(static_cast<int16_t>(base + static_cast<int>(i)));
    return c;
}

tools::AcqOptions options(const std::string &out, tools::OutputFormat f)
{
    tools::AcqOptions o;
    o.out = out;
    o.format = f;
    o.repeat = 4;
    o.channel_list = {2};
    o.samples = 64;
    return o;
}

// Attempts 0 and 2 complete, 1 and 3 missing: the last write knew only of 1.
TEST(CaptureOutput, MissingCapturesAfterTheLastWriteAreRecorded)
{
    TempDir d;
    for (auto f : {tools::OutputFormat::Hdf5, tools::OutputFormat::Npy}) {
        if (f == tools::OutputFormat::Hdf5 && !kit::have_hdf5())
            continue;
        const bool h5 = f == tools::OutputFormat::Hdf5;
        SCOPED_TRACE(h5 ? "h5" : "npy");
        const std::string out = (d / (h5 ? "c.h5" : "c.npy")).string();
        const auto o = options(out, f);
        tools::CaptureOutput w(o);
        ASSERT_EQ(w.error(), "");
        kit::CaptureMeta m;
        m.channels = {2};
        kit::set_rate(m, 250000000, 1);
        const auto c0 = capture(0, "2024-01-01T00:00:00.000Z"), c2 = capture(100, "2024-01-01T00:00:01.000Z");
        m.times_utc = {c0.time_utc};
        ASSERT_EQ(w.add(c0, m, 0), "");
        m.missing_captures = {1};
        m.times_utc.push_back(c2.time_utc);
        ASSERT_EQ(w.add(c2, m, 2), "");
        m.missing_captures = {1, 3};
        ASSERT_EQ(w.finish(m, &c2, {}), "");

        const std::string check = h5 ? R"(
import h5py, json, sys
f = h5py.File(sys.argv[1] + '/c.h5', 'r')
assert f['samples'].shape == (2, 1, 64)
assert list(f['missing_captures']) == [1, 3] and f['complete_captures'][()] == 2
assert 'missing_captures' not in json.loads(f.attrs['meta_json'])
print('ok')
)"
                                     : R"(
import json, os, sys
d = sys.argv[1]
assert sorted(n for n in os.listdir(d) if n.startswith('c-')) == \
    ['c-0001.npy', 'c-0001.npy.json', 'c-0003.npy', 'c-0003.npy.json'], os.listdir(d)
assert json.load(open(d + '/c-0001.npy.json'))['meta']['missing_captures'] == []
assert json.load(open(d + '/c-0003.npy.json'))['meta']['missing_captures'] == [1, 3]
print('ok')
)";
        Result py = run({kPython, "-c", check, d.path().string()});
        EXPECT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(py.out, "ok\n");
    }
}

TEST(CaptureOutput, NothingIsLeftOfARunThatIsNotFinished)
{
    TempDir d;
    for (auto f : {tools::OutputFormat::Hdf5, tools::OutputFormat::Csv}) {
        if (f == tools::OutputFormat::Hdf5 && !kit::have_hdf5())
            continue;
        auto o = options((d / "c.data").string(), f);
        o.plot = (d / "c.svg").string();
        {
            tools::CaptureOutput w(o);
            ASSERT_EQ(w.error(), "");
            kit::CaptureMeta m;
            EXPECT_EQ(w.add(capture(0, "2024-01-01T00:00:00.000Z"), m, 0), "");
        }
        // A repeated run's files are in place once their capture is written
        // (a separate file with its sidecar; the HDF5 file with its first
        // capture), and nothing else is left.
        const long want = f == tools::OutputFormat::Csv ? 2 : 1;
        EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), want);
        fs::remove_all(d.path());
        fs::create_directory(d.path());
    }
}

#else

TEST(CaptureOutput, NotBuilt)
{
    GTEST_SKIP() << "zentu-acq is not part of this build";
}

#endif

}  // namespace
}  // namespace zentu::test
