// zentu-acq's repeated captures (-n): one HDF5 file that grows, one file
// each of the other types, captures that time out recorded as missing, and
// a killed repeated run that keeps every complete capture, and a run whose
// folder goes from under it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include "tool_process.h"
#include "zentu_acq_helpers.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ) && defined(ZENTU_PLAN) && defined(ZENTU_REG) && defined(ZENTU_SIM)

// The main job: HDF5, a dataset of captures that grows by one per capture,
// each with its time, and the metadata as attributes.
TEST(ZentuAcq, RepeatedCapturesGrowOneHdf5File)
{
    if (!kHdf5)
        GTEST_SKIP() << "this build writes no HDF5";
    TempDir d;
    const std::string h5 = (d / "capture.h5").string();
    Result r = run({ZENTU_ACQ, "-f", "125M", "-c", "1-4", "-s", "16384", "-n", "3", "-o", h5, "-p",
                    (d / "capture.svg").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("zentu-acq: wrote " + h5 + " (3 captures)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nzentu-acq: 3 captures, "), std::string::npos) << r.err;
    EXPECT_EQ(entries(d.path()), 2);
    Result py = python(R"(
import h5py, json
f = h5py.File(sys.argv[1], 'r')
s = f['samples']
assert s.shape == (3, 4, 16384) and s.dtype == np.dtype('<i2'), (s.shape, s.dtype)
assert s.maxshape[0] is None, s.maxshape
t = [x.decode() for x in f['time_utc'][()]]
assert len(t) == 3 and t == sorted(t) and all(x.endswith('Z') for x in t), t
n = np.arange(16384)
for k in range(3):
    for row, ch in zip(s[k], [1, 2, 3, 4]):
        # The tone of channel ch at 10000 LSB, in whatever phase the capture caught it.
        mag = np.abs(np.fft.rfft(row * np.hanning(16384)))
        assert abs(np.argmax(mag) * 125e6 / 16384 - ch * 1e6) < 125e6 / 16384, (k, ch)
        assert 9990 <= row.max() <= 10000 and -10000 <= row.min() <= -9990, (k, ch)
# Capture 0 starts the simulated tones at phase 0.
for row, ch in zip(s[0], [1, 2, 3, 4]):
    assert np.max(np.abs(row - np.round(10000 * np.sin(2 * np.pi * ch * 1e6 * n / 125e6)))) <= 1
a = f.attrs
assert (a['sample_rate_num'], a['sample_rate_den'], a['sample_rate_hz']) == (125000000, 1, 125e6)
assert list(a['channels']) == [1, 2, 3, 4]
assert a['clock_source'] in ('si5326', b'si5326')
assert (a['si5326_n3'], a['si5326_n2h'], a['si5326_n2l'], a['si5326_n1h'], a['si5326_nc']) == (52, 11, 260, 11, 4)
assert a['simulated'] == 1 and a['firmware_version'] == 0x1A02 and a['adc_chip_id'] == 0x82
# What grows during the run is a dataset: the captures' times, the missing
# ones and the count of complete captures.
assert f['missing_captures'].shape == (0,) and f['complete_captures'][()] == 3
m = json.loads(a['meta_json'])
assert 'times_utc' not in m and 'missing_captures' not in m and m['channels'] == [1, 2, 3, 4], m
print("ok")
)",
                       {h5});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "ok\n");
}

TEST(ZentuAcq, RepeatedCapturesOfOtherTypesGetOneFileEach)
{
    TempDir d;
    Result r = run(
        {ZENTU_ACQ, "-c", "2", "-s", "1024", "-n", "3", "--summary", "none", "-o", (d / "c.npy").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\nzentu-acq: wrote 3 captures, " + (d / "c-0001.npy").string() + " to " +
                         (d / "c-0003.npy").string() + " (each with its .json)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(entries(d.path()), 6);
    Result py = python(R"(
import json
times = []
for k in (1, 2, 3):
    a = np.load(sys.argv[1] + '/c-%04d.npy' % k)
    assert a.shape == (1, 1024) and a.dtype == np.int16
    m = json.load(open(sys.argv[1] + '/c-%04d.npy.json' % k))['meta']
    assert len(m['times_utc']) == 1 and m['channels'] == [2]
    times += m['times_utc']
assert times == sorted(times) and len(times) == 3, times  # to the millisecond: may repeat
print("ok")
)",
                       {d.path().string()});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "ok\n");

    // On standard output the captures follow each other.
    Result one = run({ZENTU_ACQ, "-c", "2", "-s", "1024", "-o", "-", "-q"});
    Result two = run({ZENTU_ACQ, "-c", "2", "-s", "1024", "-o", "-", "-q", "-n", "2"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(one.out.size(), 2048u);
    ASSERT_EQ(two.out.size(), 4096u);
    EXPECT_EQ(two.out.substr(0, 2048), one.out);
}

// A capture that times out is missing: without --keep-going the run ends
// there (status 1); with it the run goes on and records it, and still ends
// with status 1.  Nothing complete, nothing saved: an earlier file stays.
TEST(ZentuAcq, CapturesThatTimeOutAreMissing)
{
    if (!kHdf5)
        GTEST_SKIP() << "this build writes no HDF5";
    TempDir d;
    // A repeated run replaces a file only with its first complete capture.
    std::ofstream(d / "c.h5") << "an earlier capture";
    const std::vector<std::string> argv{
        ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "-n", "3", "-t", "1", "-s",
        "1024",    "-o",        (d / "c.h5").string()};
    Result stop = run(argv);
    EXPECT_EQ(stop.status, 1);
    EXPECT_TRUE(stop.err.ends_with(
        "Max. digitizer clock:  250000000Hz\nzentu-acq: capture 1 timed out after 0 bytes\n"))
        << stop.err;
    Result go = run(cat(argv, {"--keep-going"}));
    EXPECT_EQ(go.status, 1);
    EXPECT_TRUE(go.err.ends_with("zentu-acq: capture 1 timed out after 0 bytes: recorded as missing\n"
                                 "zentu-acq: capture 2 timed out after 0 bytes: recorded as missing\n"
                                 "zentu-acq: capture 3 timed out after 0 bytes\n"))
        << go.err;
    EXPECT_EQ(go.out, "");
    EXPECT_EQ(entries(d.path()), 1);
    EXPECT_EQ(slurp(d / "c.h5"), "an earlier capture");
    expect_board_gone(simulated_board(go.err));
}

// A repeated run writes its file as it goes: after each complete capture
// the file holds them all, a second process reads an HDF5 file while it
// grows, and a kill loses at most the capture in hand.
TEST(ZentuAcq, AKilledRepeatedRunKeepsEveryCompleteCapture)
{
    for (const auto &out : capture_names()) {
        SCOPED_TRACE(out);
        const bool h5 = out == "c.h5";
        TempDir d;
        std::ofstream(d / out) << "an earlier capture";
        // Each capture waits a second for its trigger.
        Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "1", "-n", "0", "-c", "1,2", "-s",
                        "1024", "-q", "-o", (d / out).string()});
        if (h5) {
            // Followed from another process (SWMR reading) until two are complete.
            Result follow = python(R"(
import h5py, time
end = time.monotonic() + 30
while time.monotonic() < end:
    try:
        with h5py.File(sys.argv[1], 'r', swmr=True) as f:
            n = int(f['complete_captures'][()])
            if n >= 2:
                s = f['samples'][:n]
                assert s.shape == (n, 2, 1024) and len(f['time_utc'][:n]) == n
                assert all(abs(s[k]).max() > 9000 for k in range(n)), 'a capture counted is not complete'
                print('followed')
                break
    except OSError:
        pass  # not yet an HDF5 file: the earlier one is still in place
    time.sleep(0.05)
)",
                                   {(d / out).string()});
            ASSERT_EQ(follow.status, 0) << follow.err << acq.err();
            ASSERT_EQ(follow.out, "followed\n");
        } else {
            ASSERT_TRUE(wait_for_file(d / "c-0002.npy", std::chrono::seconds(30))) << acq.err();
        }
        kill(acq.pid(), SIGKILL);
        EXPECT_EQ(acq.wait(), 128 + SIGKILL);
        wait_board_gone(acq.err());
        if (h5) {
            // The file is still marked as written in SWMR mode: read with
            // SWMR, or as any file once h5clear has cleared the mark.
            const std::string check = R"(
import h5py
with h5py.File(sys.argv[1], 'r', swmr=sys.argv[2] == 'swmr') as f:
    n = int(f['complete_captures'][()])
    s = f['samples']
    # A capture in hand may have grown the datasets; it is not counted.
    assert n >= 2 and s.shape[0] in (n, n + 1) and f['time_utc'].shape[0] in (n, n + 1), (n, s.shape)
    assert all(abs(s[k]).max() > 9000 for k in range(n))
    print('ok')
)";
            Result swmr = python(check, {(d / out).string(), "swmr"});
            EXPECT_EQ(swmr.out, "ok\n") << swmr.err;
            if (run({"/bin/sh", "-c", "command -v h5clear"}).status == 0) {
                EXPECT_EQ(run({"/bin/sh", "-c", "h5clear -s \"$0\"", (d / out).string()}).status, 0);
                Result plain = python(check, {(d / out).string(), "plain"});
                EXPECT_EQ(plain.out, "ok\n") << plain.err;
            }
            EXPECT_EQ(entries(d.path()), 1) << "nothing beside the file";
        } else {
            // Every capture's pair is complete, the earlier file untouched.
            long pairs = 0;
            for (const auto &e : fs::directory_iterator(d.path())) {
                const std::string name = e.path().filename().string();
                ASSERT_EQ(name[0], 'c') << name << " is left behind";
                if (name.ends_with("npy") && name != out) {
                    ++pairs;
                    EXPECT_TRUE(fs::exists(e.path().string() + ".json")) << name;
                    EXPECT_EQ(fs::file_size(e.path()), 128u + 2 * 2 * 1024) << name;
                }
            }
            EXPECT_GE(pairs, 2);
            EXPECT_EQ(entries(d.path()), 2 * pairs + 1);
            EXPECT_EQ(slurp(d / out), "an earlier capture");
        }
    }
}

// The folder goes while a repeated run writes into it: the run stops at the
// first file that cannot be put in place, says which, counts the captures
// up to it, and fails.
TEST(ZentuAcq, AFailedWriteStopsTheRepeatedRun)
{
    TempDir d;
    fs::create_directory(d / "run");
    Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "0.2", "-n", "0", "-c", "1,2", "-s",
                    "1024", "-q", "-o", (d / "run" / "c.npy").string()});
    ASSERT_TRUE(wait_for_file(d / "run" / "c-0002.npy", std::chrono::seconds(30))) << acq.err();
    fs::rename(d / "run", d / "gone");
    EXPECT_EQ(acq.wait(), 1);
    const std::string err = acq.err();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(err, m,
                          std::regex("\\nzentu-acq: (.*)/run/c-([0-9]{4})\\.npy(.*) \\(kept the ([0-9]+) "
                                     "complete captures\\)\\n$")))
        << err;
    const int failed = std::stoi(m[2]), kept = std::stoi(m[4]);
    EXPECT_GE(failed, 3);
    EXPECT_EQ(kept, failed) << "the captures complete as of the write that failed";
    // Every file before it is in place, with its sidecar (its own sidecar
    // may have gone in before the folder went); none after it.
    for (int k = 1; k <= failed + 1; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "c-%04d.npy", k);
        const fs::path npy = d / "gone" / name;
        EXPECT_EQ(fs::exists(npy), k < failed) << npy;
        if (k != failed) {
            EXPECT_EQ(fs::exists(npy.string() + ".json"), k < failed) << npy;
        }
    }
    wait_board_gone(err);
}

#endif

}  // namespace
}  // namespace zentu::test
