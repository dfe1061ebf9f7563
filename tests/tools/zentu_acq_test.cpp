// zentu-acq run as a process: end to end on the simulated board (its files
// and what they say of themselves, its summary, its exit status), repeated
// captures and stop signals, usage errors, failing and locked boards.
// zentu-plan, zentu-reg, zentu-info and zentu-sim have files of their own;
// zentu-sim's usage errors still stand here beside zentu-acq's.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "tool_process.h"
#include "zentu.hpp"

namespace zentu::test {
namespace {

// The m32 build writes no HDF5 (no i386 libhdf5-dev beside the native one).
#ifdef ZENTU_HAVE_HDF5
constexpr bool kHdf5 = true;
#else
// A constant rather than more #ifdefs: tests branch on it or skip at run time, so their HDF5 parts
// are compiled in both builds.
constexpr bool kHdf5 = false;
#endif

#if defined(ZENTU_ACQ) && defined(ZENTU_PLAN) && defined(ZENTU_REG) && defined(ZENTU_SIM)

// Debian's interpreter, with python3-numpy.
constexpr const char *kPython = "/usr/bin/python3";

// Run a Python script with numpy; argv[1..] are args.
Result python(const std::string &script, const std::vector<std::string> &args)
{
    // With -c, sys.argv[0] is "-c" itself, so args start at sys.argv[1]. The imports stand on a
    // line of their own, which means a script has to begin at column 0.
    return run(cat({kPython, "-c", "import sys, numpy as np\n" + script}, args));
}

// ---- zentu-acq's summary table ----

struct Row {
    // The first six columns of a table row, in the order in which sscanf reads them; the figures
    // of merit after them are not parsed.
    unsigned channel;
    int min, max;
    double mean, rms, tone_hz;
};

// Reads the rows below the header and returns them in the order printed. A row whose tone_hz is a
// dash converts only five fields, so it is dropped and ends the table; tests that use this give
// every channel a tone and check the number of rows first.
std::vector<Row> table(const std::string &out)
{
    std::vector<Row> rows;
    std::istringstream is(out);
    std::string line;
    // False until a header is seen, so a line of six numbers elsewhere in the output would not be
    // taken for a row.
    bool in_table = false;
    while (std::getline(is, line)) {
        // The header is known by two of its column names together; the opening line about the
        // digitizer clock has neither tone_hz nor a table after it.
        if (line.find("channel") != std::string::npos && line.find("tone_hz") != std::string::npos) {
            in_table = true;
            continue;
        }
        // All six conversions must succeed. Anything else, such as a blank line or a message,
        // closes the table until another header is met.
        Row r{};
        if (in_table && std::sscanf(line.c_str(), "%u %d %d %lf %lf %lf", &r.channel, &r.min, &r.max, &r.mean,
                                    &r.rms, &r.tone_hz) == 6)
            rows.push_back(r);
        else
            in_table = false;
    }
    return rows;
}

// The folder of the simulated board that zentu-acq names on its first line
// of standard error, or "" when that line is not there.
std::string simulated_board(const std::string &err)
{
    // The text is matched in full from the start of the line, so a run that was given --device,
    // which prints another line, yields "".
    const std::string head = "zentu-acq: no --device given: using the simulated board at ";
    const std::string first = err.substr(0, err.find('\n'));
    if (first.rfind(head, 0) != 0 || !first.ends_with("/sis8300-0"))
        return "";
    // The line names the device file, such as X/sis8300-0; the folder X is what gets mounted and
    // has to be gone afterwards.
    return fs::path(first.substr(head.size())).parent_path().string();
}

// Nothing of the board's is left: no mount, no folder.
void expect_board_gone(const std::string &folder)
{
    // Both checks are needed: a folder can be unmounted and still be there. An empty name passes
    // both, so the main test first asserts that a board was named.
    EXPECT_EQ(mount_points().count(folder), 0u) << folder << " is still mounted";
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

// What a folder holds: a run leaves nothing beside the files it puts in
// place, whether it ends, fails or is killed.
long entries(const fs::path &dir)
{
    // Counts the direct entries, hidden ones included, which matters because files being written
    // can have names that start with a dot. The iterator itself leaves out "." and "..".
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

// ---- the main job on the embedded board ----

TEST(ZentuAcq, CapturesOnTheEmbeddedBoardWithAPlannedClock)
{
    // The longest path through the tool: plan a clock, set up the embedded board, capture,
    // analyse, then write the samples, the sidecar and the picture. Each output is then checked by
    // a reader other than the tool itself.
    TempDir d;
    const std::string npy = (d / "capture.npy").string(), svg = (d / "capture.svg").string();
    Result r = run({ZENTU_ACQ, "--fout", "125M", "--channels", "1-4,7", "--samples", "16384", "--out", npy,
                    "--plot", svg});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Standard output holds the summary only; every message is on standard
    // error, the board's place first.
    EXPECT_EQ(r.out.rfind("digitizer clock 125000000 Hz, 16384 samples per channel\n", 0), 0u) << r.out;
    const std::string board = simulated_board(r.err);
    EXPECT_FALSE(board.empty()) << r.err;
    EXPECT_NE(r.err.find("Si5326 clock in use:"), std::string::npos) << r.err;
    // The capture is reported before the picture, and these two lines are the last ones printed.
    EXPECT_TRUE(r.err.ends_with("\nzentu-acq: wrote " + npy + " (metadata in " + npy + ".json)\nzentu-acq: wrote " +
                                svg + "\n"))
        << r.err;
    expect_board_gone(board);
    // Three entries: the .npy file, its .json sidecar and the .svg picture.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 3)
        << "no temporary file is left beside the capture and its sidecar";

    // Channel ch of the simulated board carries ch MHz at 10000 LSB.
    auto rows = table(r.out);
    // The list 1-4,7 written out. The rows, the lines of the array and the legend of the picture
    // must all keep this order.
    const std::vector<unsigned> channels{1, 2, 3, 4, 7};
    ASSERT_EQ(rows.size(), channels.size()) << r.out;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE("channel " + std::to_string(channels[k]));
        EXPECT_EQ(rows[k].channel, channels[k]);
        EXPECT_NEAR(rows[k].tone_hz, 1e6 * channels[k], 10);
        // At 125 MS/s each tone is sampled at 125 evenly spaced phases, 2.88 degrees apart. The
        // nearest sample is at most 1.44 degrees from the crest, where the sine is still 9996.8,
        // so 9990 leaves room for rounding.
        EXPECT_GE(rows[k].max, 9990);
        EXPECT_LE(rows[k].max, 10000);
        EXPECT_LE(rows[k].min, -9990);
        EXPECT_GE(rows[k].min, -10000);
        // 16384 samples are 131.072 periods of 1 MHz, not a whole number, so the mean is near 0
        // but not exactly 0.
        EXPECT_NEAR(rows[k].mean, 0, 10);
        EXPECT_NEAR(rows[k].rms, 10000 / std::sqrt(2.0), 5);
    }

    // numpy reads the capture: int16, channels x samples, each row the
    // channel's tone in the order given, sampled at 125 MHz.
    Result py = python(R"(
a = np.load(sys.argv[1])
assert a.dtype == np.int16, a.dtype
assert a.shape == (5, 16384), a.shape
n = np.arange(16384)
for row, ch in zip(a, [1, 2, 3, 4, 7]):
    want = np.round(10000 * np.sin(2 * np.pi * ch * 1e6 * n / 125e6))
    assert np.max(np.abs(row - want)) <= 1, (ch, np.max(np.abs(row - want)))
print("ok")
)",
                       {npy});
    // A failed Python assert ends the script with a nonzero status, and its message is in py.err.
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "ok\n");

    // The sidecar: the exact clock of the plan (100 MHz * 11 * 260 / (52 *
    // 11 * 4)), the board, the time, and the analysis of each row.
    Result side = python(R"(
import json
j = json.load(open(sys.argv[1]))
m = j['meta']
assert m['sample_rate'] == {'num': 125000000, 'den': 1, 'hz': 125000000}, m['sample_rate']
assert m['channels'] == [1, 2, 3, 4, 7]
assert m['clock_source'] == 'si5326'
p = m['si5326']
assert (p['fin'], p['n3'], p['n2h'], p['n2l'], p['n1h'], p['nc']) == (100000000, 52, 11, 260, 11, 4), p
assert m['ad9510_ratio'] == 1 and m['trigger'] == 'software'
assert m['firmware_version'] == 0x1A02 and m['firmware_options'] == 0, m
assert m['adc_chip_id'] == 0x82 and m['adc_grade'] == 0, m
assert len(m['times_utc']) == 1 and m['times_utc'][0].endswith('Z')
assert m['library_version'] == m['tool_version'] == '0.1.0'
assert m['simulated'] is True and m['missing_captures'] == []
a = j['analysis']
assert a['window'] == '7-term Blackman-Harris'
assert [c['channel'] for c in a['channels']] == [1, 2, 3, 4, 7]
for c in a['channels']:
    assert abs(c['tone_hz'] - 1e6 * c['channel']) < 10, c
print("ok")
)",
                         {npy + ".json"});
    // The script also ties the sidecar to the run: one capture gives one time, and the channels of
    // the analysis stand in the order asked for.
    EXPECT_EQ(side.status, 0) << side.err;
    EXPECT_EQ(side.out, "ok\n");

    // The picture: well-formed SVG, one envelope per channel, a legend, axes.
    Result xml = run({kPython, "-c", R"(
import sys, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == ns + 'svg', root.tag
lines = root.iter(ns + 'polygon')
counts = [len(p.get('points').split()) for p in lines]
texts = [t.text for t in root.iter(ns + 'text')]
print(len(counts), min(counts) > 100)
print([t for t in texts if t.startswith('channel')])
print('time (µs)' in texts, 'ADC counts' in texts)
print([t for t in texts if t.startswith('SIS8300 capture')][0][:75])
)",
                      svg});
    EXPECT_EQ(xml.status, 0) << xml.err;
    // The title is compared over its first 75 characters, which end exactly after "simulated
    // board"; what follows there is left free. "5 True" means five polygons, each with more than
    // 100 points.
    EXPECT_EQ(xml.out, "5 True\n['channel 1', 'channel 2', 'channel 3', 'channel 4', 'channel 7']\nTrue True\n"
                       "SIS8300 capture: 5 channels, 16384 samples at 125000000 Hz, simulated board\n");
}

// Each file type is written by a run of its own. The runs can be compared sample by sample because
// every embedded board is a new one whose tones start at phase 0.
TEST(ZentuAcq, EveryFileTypeHoldsTheSamplesOfTheNpyFile)
{
    TempDir d;
    // Channel 3 before channel 1 shows up any writer that sorts its channels, and the ratio of 4
    // turns 250 MHz into 62.5 MHz.
    const std::vector<std::string> common{ZENTU_ACQ, "--channels", "3,1", "--samples", "4096", "--ratio", "4"};
    // By the ending (in any case), or by --format whatever the ending.
    std::vector<std::vector<std::string>> outs{{"--out", (d / "c.npy").string()},
                                               {"--out", (d / "c.csv").string()},
                                               {"-o", (d / "c.BIN").string()},
                                               {"--out", (d / "c.dat").string(), "--format", "csv"}};
    // Added only where the build can write it; the comparison below is then told "-" in place of a
    // path.
    if (kHdf5)
        outs.push_back({"--out", (d / "c.hdf5").string()});
    for (const auto &args : outs) {
        Result r = run(cat(common, args));
        ASSERT_EQ(r.status, 0) << join(args) << r.err;
        EXPECT_EQ(r.out.rfind("digitizer clock 62500000 Hz, 4096 samples per channel\n", 0), 0u) << r.out;
    }
    // The CSV opens with its metadata as "# " lines.
    const std::string csv = slurp(d / "c.csv");
    // The metadata line begins with the exact sample rate as a fraction, here 62500000 / 1.
    EXPECT_EQ(csv.rfind("# {\"sample_rate\": {\"num\": 62500000, \"den\": 1, ", 0), 0u) << csv.substr(0, 80);
    EXPECT_NE(csv.find("\nsample,ch3,ch1\n0,"), std::string::npos);
    // Compares from the column heading on. The metadata above it holds the time of the capture,
    // which differs between two runs.
    const auto data = [](const std::string &text) { return text.substr(text.find("\nsample,")); };
    EXPECT_EQ(data(slurp(d / "c.dat")), data(csv));
    // The sidecar's name is the whole file name with .json added, so c.npy, c.csv and c.BIN in one
    // folder do not share a sidecar.
    EXPECT_TRUE(fs::exists(d / "c.dat.json") && fs::exists(d / "c.BIN.json") && fs::exists(d / "c.csv.json"));
    EXPECT_FALSE(fs::exists(d / "c.hdf5.json")) << "HDF5 carries its metadata inside";

    // Standard output: raw int16 unless --format says otherwise; the summary
    // then goes to standard error.
    Result raw = run(cat(common, {"--out", "-"}));
    ASSERT_EQ(raw.status, 0) << raw.err;
    // The raw stream must be byte for byte what the .BIN file holds, which also shows that no
    // message gets in among the samples.
    EXPECT_EQ(raw.out, slurp(d / "c.BIN"));
    EXPECT_NE(raw.err.find("digitizer clock 62500000 Hz, 4096 samples per channel\n"), std::string::npos);
    // With --summary none and the samples on standard output, neither stream may carry the table.
    Result npy = run(cat(common, {"--out", "-", "--format", "npy", "--summary", "none"}));
    ASSERT_EQ(npy.status, 0) << npy.err;
    EXPECT_EQ(npy.out, slurp(d / "c.npy"));
    EXPECT_EQ(npy.err.find("channel "), std::string::npos) << npy.err;
    // A dash means standard output and must not become a file of that name in the working
    // directory.
    EXPECT_FALSE(fs::exists("-"));

    // The .npy file is the reference. The raw file takes its shape from it, the CSV is transposed
    // after its index column is dropped, and the HDF5 samples have one more dimension for the
    // captures, of length 1 here.
    Result py = python(R"(
import h5py
a = np.load(sys.argv[1])
b = np.fromfile(sys.argv[2], dtype='<i2').reshape(a.shape)
rows = [l for l in open(sys.argv[3]) if not l.startswith('#')]
assert rows[0] == 'sample,ch3,ch1\n'
c = np.array([[int(v) for v in l.split(',')] for l in rows[1:]])
assert a.shape == (2, 4096), a.shape
assert (c[:, 0] == np.arange(4096)).all()
assert (a == b).all() and (a == c[:, 1:].T).all()
if sys.argv[4] != '-':
    h = h5py.File(sys.argv[4], 'r')['samples'][()]
    assert (h[0] == a).all() and h.shape == (1, 2, 4096)
# On-board 250 MHz divided by 4: channel 3 first.
n = np.arange(4096)
assert np.max(np.abs(a[0] - np.round(10000 * np.sin(2 * np.pi * 3e6 * n / 62.5e6)))) <= 1
print("ok")
)",
                       {(d / "c.npy").string(), (d / "c.BIN").string(), (d / "c.csv").string(),
                        kHdf5 ? (d / "c.hdf5").string() : "-"});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "ok\n");
}

// The main job: HDF5, a dataset of captures that grows by one per capture,
// each with its time, and the metadata as attributes.
TEST(ZentuAcq, RepeatedCapturesGrowOneHdf5File)
{
    // Without HDF5 there is no single growing file to look at; the next test covers the types that
    // get one file per capture.
    if (!kHdf5)
        GTEST_SKIP() << "this build writes no HDF5";
    TempDir d;
    const std::string h5 = (d / "capture.h5").string();
    Result r = run({ZENTU_ACQ, "-f", "125M", "-c", "1-4", "-s", "16384", "-n", "3", "-o", h5, "-p",
                    (d / "capture.svg").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The capture count appears twice: with the file written and in the line that sums up the run.
    EXPECT_NE(r.err.find("zentu-acq: wrote " + h5 + " (3 captures)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nzentu-acq: 3 captures, "), std::string::npos) << r.err;
    // The HDF5 file and the picture; HDF5 keeps its metadata inside, so there is no sidecar.
    EXPECT_EQ(entries(d.path()), 2);
    // Later captures start at an unknown phase, so they are checked by the peak of their spectrum,
    // to within one bin of 125 MHz / 16384 = 7629 Hz, and by their extremes. Only capture 0 can be
    // compared sample by sample.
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

// Types that cannot grow get numbered names made from the --out name, each file with its sidecar;
// on standard output the captures are simply joined.
TEST(ZentuAcq, RepeatedCapturesOfOtherTypesGetOneFileEach)
{
    TempDir d;
    Result r = run({ZENTU_ACQ, "-c", "2", "-s", "1024", "-n", "3", "-q", "-o", (d / "c.npy").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "-q: no summary";
    EXPECT_TRUE(r.err.ends_with("zentu-acq: wrote 3 captures, " + (d / "c-0001.npy").string() + " to " +
                                (d / "c-0003.npy").string() + " (each with its .json)\n"))
        << r.err;
    // Three captures and three sidecars. No file with the plain name c.npy is made.
    EXPECT_EQ(entries(d.path()), 6);
    // The names c-0001 to c-0003 are padded to four digits. Each sidecar holds just its own
    // capture's time, and together the times must not go backwards.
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
    // The same request with two captures, compared with the single one for its length and its
    // beginning.
    Result two = run({ZENTU_ACQ, "-c", "2", "-s", "1024", "-o", "-", "-q", "-n", "2"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(two.status, 0) << two.err;
    // 1024 samples of one channel at 2 bytes each make 2048 bytes, and two captures make 4096 with
    // nothing between them.
    EXPECT_EQ(one.out.size(), 2048u);
    ASSERT_EQ(two.out.size(), 4096u);
    // The first capture of a new board starts at phase 0, so two runs agree on it. The second half
    // is left unchecked because its phase depends on timing.
    EXPECT_EQ(two.out.substr(0, 2048), one.out);
}

// ---- the analysis: --summary json, figures of merit, no claims without support ----

// zentu-acq with the samples on standard output and the JSON summary on
// standard error.
Result summary_json(const std::vector<std::string> &args)
{
    // The caller's options come after the fixed ones, so a test only names what differs, such as
    // the channels and the samples.
    return run(cat({ZENTU_ACQ, "--summary", "json", "--out", "-"}, args));
}

// The figures of a noisy tone are held against a calculation, and a channel of noise alone must
// have none, both in the same JSON.
TEST(ZentuAcq, SummaryJsonIsTheAnalysisOfEachChannel)
{
    TempDir d;
    // A tone at 5 MHz, 10000 LSB, with 20 LSB of noise: SNR is
    // 20 log10(A / sqrt(2) / sqrt(sigma^2 + 1/12)) once rounded to whole LSB.
    Result r = run({ZENTU_ACQ, "--summary", "json", "-c", "1,2", "-s", "65536", "--sim-tone", "1:5M:10000:0:20",
                    "--sim-tone", "2:0:0:0:100", "-o", (d / "c.npy").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The table's heading and the lines of reasons both contain this word followed by a space, so
    // one search rules out both.
    EXPECT_EQ(r.err.find("channel "), std::string::npos) << "no table beside the JSON";
    // 7071.1 LSB of signal over 20.002 LSB of noise is a ratio of 353.5, or 50.97 dB. The tone is
    // free of distortion, so SINAD must agree with SNR to within 0.3 dB, and the ENOB of about 8.2
    // is well above the bound of 7.
    const double want = 20 * std::log10(10000 / std::sqrt(2.0) / std::sqrt(400 + 1.0 / 12));
    // Standard output holds the JSON alone.
    std::ofstream(d / "out.json") << r.out;
    // The expected ratio is passed as an argument rather than written into the script, so the
    // formula stands in one place.
    Result py = run({kPython, "-c", R"(
import json, sys
j = json.load(open(sys.argv[1]))
c1, c2 = j['channels']
assert (c1['channel'], c2['channel']) == (1, 2)
assert abs(c1['tone_hz'] - 5e6) < 10, c1
assert abs(c1['snr_db'] - float(sys.argv[2])) < 0.3, (c1['snr_db'], sys.argv[2])
assert abs(c1['sinad_db'] - c1['snr_db']) < 0.3 and c1['enob'] > 7
# Noise alone: no tone, no figures of merit.
assert all(c2[k] is None for k in ('tone_hz', 'dbfs', 'snr_db', 'sinad_db', 'sfdr_db', 'thd_db', 'enob')), c2
assert 90 < c2['rms'] < 110, c2
print("ok")
)",
              (d / "out.json").string(), std::to_string(want)});
    // A failure prints Python's message together with the JSON it was reading.
    EXPECT_EQ(py.status, 0) << py.err << r.out;
    EXPECT_EQ(py.out, "ok\n");
}

// Fewer than 64 samples carry no spectral claim, in the JSON as in the table,
// and both say why.
TEST(ZentuAcq, NoToneIsClaimedOfAShortCapture)
{
    // Both lengths are multiples of 16, as --samples demands, and both are below 64; 16 is the
    // shortest record the tool accepts.
    for (std::string samples : {"16", "48"}) {
        SCOPED_TRACE(samples);
        const std::string why = "a record of " + samples + " samples is too short for a spectrum: take at least 64";
        Result j = summary_json({"-c", "1", "-s", samples});
        ASSERT_EQ(j.status, 0) << j.err;
        // With --out - the summary is on standard error, after the board's lines.
        const std::string json = j.err.substr(j.err.find("{\"window\""));
        // The text must match key for key: the figures are null in this order, clipped is still
        // counted as 0, and the reasons follow in the same order as the figures.
        EXPECT_NE(json.find("\"tone_hz\": null, \"clipped\": 0, \"dbfs\": null, \"snr_db\": null, \"sinad_db\": "
                            "null, \"sfdr_db\": null, \"thd_db\": null, \"enob\": null, \"missing\": {\"tone_hz\": \"" +
                            why + "\", \"dbfs\": \"" + why + "\", "),
                  std::string::npos)
            << json;
        // The line of reasons belongs to the table; with JSON it would say the same thing twice.
        EXPECT_EQ(j.err.find("zentu-acq: no tone_hz"), std::string::npos) << "the JSON alone says it";
        // The same capture again with the default summary, which goes to standard error because
        // the samples take standard output.
        Result t = run({ZENTU_ACQ, "-c", "1", "-s", samples, "-o", "-"});
        ASSERT_EQ(t.status, 0) << t.err;
        // From the row of channel 1 to the end of the output, so the reasons printed under the
        // table are in the string too.
        const auto row = t.err.substr(t.err.find("\n      1 ") + 1);
        // The values of the row are all zero or above, since not even half a period is captured,
        // so an ASCII hyphen could only be a wrong placeholder.
        EXPECT_EQ(std::count(row.begin(), row.begin() + row.find('\n'), '-'), 0);
        // Seven en dashes, one for each figure from tone_hz to enob, in their fixed columns. The
        // blanks count, so a changed column width fails here.
        EXPECT_NE(row.find("             –       –       –        –       –       –      – no\n"), std::string::npos)
            << row;
        // One line names all seven figures because they share one reason; the reason is not
        // repeated for each.
        EXPECT_TRUE(row.ends_with(" no\nzentu-acq: no tone_hz dbfs snr_db sinad_db sfdr_db thd_db enob for channel "
                                  "1: " + why + "\n"))
            << row;
    }
}

// At 250 MS/s, 1024 samples put a 1 MHz tone at bin 4, within DC's lobe, and
// 2 MHz at bin 8, where the lobes meet: each dash says why, once, and the
// number of samples it names separates the tone.
TEST(ZentuAcq, TheSummarySaysWhyAFigureIsLeftOut)
{
    TempDir d;
    const std::string out = (d / "c.npy").string();
    // The advice moves the tone past bin 15: 4000 samples put 1 MHz at 4000 / 250 = bin 16, and
    // 2000 samples put 2 MHz there as well.
    const std::string why1 = "the tone lies within 15 bins of DC: take at least 4000 samples",
                      why2 = "the tone lies within 15 bins of DC: take at least 2000 samples";
    Result t = run({ZENTU_ACQ, "-c", "1,2,4", "-s", "1024", "-o", out});
    ASSERT_EQ(t.status, 0) << t.err;
    // Standard output belongs to the table alone; the lines that start with the tool's name go to
    // standard error.
    EXPECT_EQ(t.out.find("zentu-acq"), std::string::npos) << t.out;
    // Channel 2 keeps tone_hz and dbfs, so its list begins at snr_db. Channel 4 has no line at
    // all.
    EXPECT_TRUE(t.err.ends_with(
        "zentu-acq: wrote " + out + " (metadata in " + out +
        ".json)\nzentu-acq: no tone_hz dbfs snr_db sinad_db sfdr_db thd_db enob for channel 1: " + why1 +
        "\nzentu-acq: no snr_db sinad_db sfdr_db thd_db enob for channel 2: " + why2 + "\n"))
        << t.err;
    // The dashes of each row: every figure of channel 1, the ratios of channel 2.
    std::istringstream lines(t.out.substr(t.out.find("\n      1 ") + 1));
    // Channel 4's tone is at 4 MHz x 1024 / 250 MHz = bin 16.4, past the limit, so its row has no
    // dash.
    for (auto [channel, dashes] : {std::pair{1, 7}, {2, 5}, {4, 0}}) {
        std::string row;
        ASSERT_TRUE(std::getline(lines, row)) << t.out;
        EXPECT_EQ(row.rfind("      " + std::to_string(channel) + " ", 0), 0u) << row;
        std::size_t n = 0;
        // Moves on by the three bytes that an en dash takes in UTF-8.
        for (std::size_t at = 0; (at = row.find("–", at)) != std::string::npos; at += 3)
            ++n;
        EXPECT_EQ(n, static_cast<std::size_t>(dashes)) << row;
    }

    // Writes over the same file with the same settings; only the form of the summary differs from
    // the run above.
    Result j = run({ZENTU_ACQ, "-c", "1,2,4", "-s", "1024", "-o", out, "--summary", "json"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.err.find(" for channel"), std::string::npos) << j.err;
    std::ofstream(d / "out.json") << j.out;
    // The two reasons arrive as arguments, so the JSON must hold the very text that the table's
    // lines gave. A figure is null exactly when "missing" names it.
    Result py = run({kPython, "-c", R"(
import json, sys
c1, c2, c4 = json.load(open(sys.argv[1]))['channels']
figures = ['tone_hz', 'dbfs', 'snr_db', 'sinad_db', 'sfdr_db', 'thd_db', 'enob']
assert c1['missing'] == {k: sys.argv[2] for k in figures}, c1
assert c2['missing'] == {k: sys.argv[3] for k in figures[2:]}, c2
assert c4['missing'] == {}, c4
for c in (c1, c2, c4):
    assert all((c[k] is None) == (k in c['missing']) for k in figures), c
print("ok")
)",
                     (d / "out.json").string(), why1, why2});
    EXPECT_EQ(py.status, 0) << py.err << j.out;
    EXPECT_EQ(py.out, "ok\n");

    // Takes the tool at its word: with the 4000 samples it asked for, channel 1 has every figure.
    Result more = run({ZENTU_ACQ, "-c", "1", "-s", "4000", "-o", out});
    ASSERT_EQ(more.status, 0) << more.err;
    EXPECT_EQ(more.err.find(" for channel"), std::string::npos) << more.err;
    EXPECT_EQ(more.out.find("–"), std::string::npos) << more.out;
}

// ---- the board's own channel count ----

class AcqOnEightChannels : public BoardTest {
protected:
    // Called through the fixture, so this version number reaches the simulated board before a test
    // talks to it.
    sim::BoardSettings settings() override
    {
        sim::BoardSettings s;
        s.firmware_version = 0x2402;
        return s;
    }
};

// Channel 9 passes the check of the arguments, which allows 1 to 10, so it can only be refused
// once the board has said how many channels it has. The status is therefore 1 and not the 2 of a
// usage error.
TEST_F(AcqOnEightChannels, AChannelAboveTheBoardsCountFailsBeforeTheSetup)
{
    TempDir d;
    Result r = run({ZENTU_ACQ, "-d", simboard().path(), "-c", "1,9", "-o", (d / "c.npy").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zentu-acq: using the board at " + simboard().path() +
                         "\nzentu-acq: channel 9 is not on this board: it has 8 channels (firmware version "
                         "0x00002402)\n");
    // The board's record of requests proves how early the refusal comes: two register reads, 0 and
    // 5, and not one write.
    const auto t = trace();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].kind, sim::Req::Read);
    EXPECT_EQ(t[0].reg, 0u);
    EXPECT_EQ(t[1].kind, sim::Req::Read);
    EXPECT_EQ(t[1].reg, 5u);
    // Neither the capture nor a file on its way to becoming one may be left.
    EXPECT_EQ(entries(d.path()), 0);
}

// ---- pictures ----

TEST(ZentuAcq, PngPicturesGoThroughRsvgConvert)
{
    // The first half needs no converter, as it checks the refusal when there is none. The second
    // half is skipped where rsvg-convert is not installed.
    TempDir d;
    const std::string png = (d / "c.png").string();
    const std::vector<std::string> argv{
        ZENTU_ACQ, "-c", "1", "-s", "1024", "-q", "-o", (d / "c.npy").string(), "-p", png};
    // Copied into a string because the pointer getenv returns need not stay valid once setenv has
    // changed the variable.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Without rsvg-convert on PATH: refused before anything is done.
    setenv("PATH", d.path().c_str(), 1);
    Result none = run(argv);
    // Put back before the first check, so that neither a failing check nor a later test runs with
    // the wrong PATH.
    setenv("PATH", path.c_str(), 1);
    // Status 2, as for any request that cannot be met as written; the empty folder below shows
    // that no capture was made first.
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "zentu-acq: --plot: a .png picture needs rsvg-convert (Debian's librsvg2-bin), which is "
                        "not on PATH: " + png + " (or draw .svg)\n");
    EXPECT_EQ(entries(d.path()), 0);
    if (run({"/bin/sh", "-c", "command -v rsvg-convert"}).status != 0)
        GTEST_SKIP() << "rsvg-convert is not installed";
    Result r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    // The first eight bytes are the PNG signature. The length is given explicitly so that the
    // literal is compared in full.
    EXPECT_EQ(slurp(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The .npy file, its sidecar and the .png picture.
    EXPECT_EQ(entries(d.path()), 3) << "the SVG drawn for it is gone";
}

// ---- the summary table against the simulated inputs ----

TEST(ZentuAcq, EmbeddedBoardTakesTheSimulatedInputsGiven)
{
    TempDir d;
    // Given as CH:HZ:AMPLITUDE:OFFSET. Channel 2 leaves out the offset, and channel 1's is -50.
    Result r = run({ZENTU_ACQ, "--channels", "2,1", "--samples", "8192", "--sim-tone", "1:7.5M:3000:-50",
                    "--sim-tone", "2:0.3M:20000", "--out", (d / "c.npy").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = table(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows[0].channel, 2u);
    EXPECT_NEAR(rows[0].tone_hz, 0.3e6, 1);
    // 8192 samples hold 9.8 periods of 0.3 MHz with more than 800 samples in each, so one falls
    // very close to the crest of 20000.
    EXPECT_NEAR(rows[0].max, 20000, 10);
    EXPECT_EQ(rows[1].channel, 1u);
    EXPECT_NEAR(rows[1].tone_hz, 7.5e6, 8);
    EXPECT_NEAR(rows[1].mean, -50, 5);
    // The offset moves the crest: -50 + 3000 = 2950.
    EXPECT_NEAR(rows[1].max, 2950, 10);
}

// The simulator and the tool are set up by separate lists, since they are two processes that share
// nothing but the device path.
struct ToneCase {
    std::string name;
    std::vector<std::string> sim, acq;
    double clock_hz;
    // One expected row. The amplitude and the offset are in LSB, and min, max, mean and RMS are
    // all worked out from them.
    struct Expect {
        unsigned channel;
        double hz, amplitude, offset;
    };
    std::vector<Expect> expect;
};

// Gives GoogleTest a readable name for the parameter in its messages.
void PrintTo(const ToneCase &c, std::ostream *os)
{
    *os << c.name;
}

class ZentuAcqTones : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ZentuAcqTones, TableShowsTheSimulatedInputs)
{
    const ToneCase &c = GetParam();
    // Lives until the end of the test, so the board is there for as long as the tool uses it. An
    // empty path means that it did not come up.
    SimProcess sim(ZENTU_SIM, c.sim);
    ASSERT_FALSE(sim.path().empty()) << sim.err();
    TempDir d;
    Result r = run(cat({ZENTU_ACQ, "--device", sim.path(), "--out", (d / "c.npy").string()}, c.acq));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // With --device the opening line names the given board instead of announcing a simulated one.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "zentu-acq: using the board at " + sim.path());
    double clock = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("digitizer clock"), "digitizer clock %lf", &clock), 1);
    EXPECT_NEAR(clock, c.clock_hz, 0.5);
    auto rows = table(r.out);
    ASSERT_EQ(rows.size(), c.expect.size()) << r.out;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto &e = c.expect[k];
        SCOPED_TRACE("channel " + std::to_string(e.channel));
        EXPECT_EQ(rows[k].channel, e.channel);
        // A millionth of the frequency plus 1 Hz, so 21.7 MHz may be off by 22.7 Hz.
        EXPECT_NEAR(rows[k].tone_hz, e.hz, 1e-6 * e.hz + 1);
        // One percent of the amplitude plus 1 LSB, which covers the part period at the end of the
        // record and the little noise of one case.
        EXPECT_NEAR(rows[k].mean, e.offset, 0.01 * e.amplitude + 1);
        EXPECT_NEAR(rows[k].max, e.offset + e.amplitude, 0.01 * e.amplitude + 1);
        EXPECT_NEAR(rows[k].min, e.offset - e.amplitude, 0.01 * e.amplitude + 1);
        EXPECT_NEAR(rows[k].rms, std::sqrt(e.offset * e.offset + e.amplitude * e.amplitude / 2),
                    0.01 * e.amplitude + 1);
    }
}

// The rows expected follow the --channels option: 2,1 and 10,3 run against the numbering, and 8-6
// is a range that counts down. The last case has 8 channels and no ratio, so the full 250 MHz is
// expected.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ZentuAcqTones,
    ::testing::Values(ToneCase{"OnboardClockDividedInTheOrderGiven",
                               {"--tone", "1:12.34M:3000:100", "--tone", "2:3.3M:500:-200"},
                               {"--channels", "2,1", "--ratio", "2", "--samples", "4096"},
                               125e6,
                               {{2, 3.3e6, 500, -200}, {1, 12.34e6, 3000, 100}}},
                      ToneCase{"PlannedClockFromATenMegahertzReference",
                               {"--fin", "10M", "--tone", "3:21.7M:8000", "--tone", "10:1.234567M:20000:0:2"},
                               {"--fin", "10M", "--fout", "100M", "--channels", "10,3", "--samples", "8192"},
                               100e6,
                               {{10, 1.234567e6, 20000, 0}, {3, 21.7e6, 8000, 0}}},
                      ToneCase{"EightChannelFirmware",
                               {"--firmware-version", "0x2402", "--amplitude", "4000"},
                               {"--channels", "8-6"},
                               250e6,
                               {{8, 8e6, 4000, 0}, {7, 7e6, 4000, 0}, {6, 6e6, 4000, 0}}}),
    [](const auto &info) { return info.param.name; });

// ---- usage errors: status 2, a message, nothing done ----

struct UsageCase {
    // The program comes first, so one list serves zentu-acq and zentu-sim alike.
    std::vector<std::string> argv;
    std::string message;  // part of what standard error says
};

// The whole command line is the label, as these cases have no names of their own.
void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << join(c.argv);
}

class Usage : public ::testing::TestWithParam<UsageCase> {};

// Standard output must stay empty, so a script that reads the samples from there is not handed a
// message instead.
TEST_P(Usage, ExitsWithStatusTwoAndSaysWhy)
{
    const auto &c = GetParam();
    Result r = run(c.argv);
    EXPECT_EQ(r.status, 2) << join(c.argv) << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << join(c.argv) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << join(c.argv);
}

// Numbers worked out: 96 and 112 are 6 and 7 times 16, the neighbours of 100. One channel of
// 268435456 samples at 2 bytes fills 512 MiB, the whole memory. Ten channels of 33554432 samples
// would need 640 MiB, so they are refused although the count alone is in range. For 1-16 the
// message names 11, the first channel outside.
INSTANTIATE_TEST_SUITE_P(
    Tools, Usage,
    ::testing::Values(
        UsageCase{{ZENTU_ACQ, "--samples", "100"}, "zentu-acq: --samples: not a multiple of 16: 100 (try 96 or 112)\n"},
        UsageCase{{ZENTU_ACQ, "-s", "0"}, "zentu-acq: --samples: out of range: 0 (must be from 16 to 268435456)\n"},
        UsageCase{{ZENTU_ACQ, "--samples", "-16"}, "--samples: out of range: -16"},
        UsageCase{{ZENTU_ACQ, "--samples", "1G"},
                  "zentu-acq: --samples: too large: 1G (must be from 16 to 268435456)\n"},
        UsageCase{{ZENTU_ACQ, "--samples", "16.5"}, "--samples: not a whole number: 16.5"},
        UsageCase{{ZENTU_ACQ, "--samples", "nan"}, "--samples: not a number: nan"},
        UsageCase{{ZENTU_ACQ, "--samples", "33554432", "--channels", "1-10"},
                  "the sample memory holds 512 MiB"},
        UsageCase{{ZENTU_ACQ, "--ratio", "3"}, "zentu-acq: --ratio: must be 1 or even 2..32: 3\n"},
        UsageCase{{ZENTU_ACQ, "--ratio", "34"}, "zentu-acq: --ratio: too large: 34 (must be from 1 to 32)\n"},
        UsageCase{{ZENTU_ACQ, "--channels", "1-"}, "zentu-acq: --channels: not a channel list: 1- (try 1-4,7)\n"},
        UsageCase{{ZENTU_ACQ, "--channels", "0,1"}, "zentu-acq: --channels: channel 0 is outside 1 to 10: 0,1\n"},
        UsageCase{{ZENTU_ACQ, "-c", "1-16"}, "zentu-acq: --channels: channel 11 is outside 1 to 10: 1-16\n"},
        UsageCase{{ZENTU_ACQ, "--channels", "1-10,1-7"}, "zentu-acq: --channels: channel 1 is named twice: 1-10,1-7\n"},
        UsageCase{{ZENTU_ACQ, "--channels", "1,,2"}, "not a channel list"},
        UsageCase{{ZENTU_ACQ, "--fout", "12x"}, "--fout: not a frequency: 12x"},
        UsageCase{{ZENTU_ACQ, "--fout", "125.5"}, "not a frequency"},
        UsageCase{{ZENTU_ACQ, "-f", "0"}, "zentu-acq: --fout: out of range: 0 (must be at least 1 Hz)\n"},
        UsageCase{{ZENTU_ACQ, "--fin", "10M"}, "--fin requires --fout"},
        UsageCase{{ZENTU_ACQ, "--wideband"}, "--wideband requires --fout"},
        UsageCase{{ZENTU_ACQ, "--onboard", "--fout", "125M"}, "excludes"},
        UsageCase{{ZENTU_ACQ, "--fout", "125M", "--fin", "5G"},
                  "zentu-acq: --fin: too large: 5G (must be from 1 Hz to 4294967295 Hz)\n"},
        UsageCase{{ZENTU_ACQ, "--timeout", "-1"},
                  "zentu-acq: --timeout: out of range: -1 (must be above 0 s and at most 86400 s)\n"},
        UsageCase{{ZENTU_ACQ, "-t", "nan"}, "--timeout: not a number: nan"},
        UsageCase{{ZENTU_ACQ, "-t", "inf"}, "--timeout: not a finite number: inf"},
        UsageCase{{ZENTU_ACQ, "-n", "-1"}, "--repeat: out of range: -1"},
        UsageCase{{ZENTU_ACQ, "-n", "2.5"}, "--repeat: not a whole number: 2.5"},
        UsageCase{{ZENTU_ACQ, "--bogus"}, "--bogus"},
        UsageCase{{ZENTU_ACQ, "extra"}, "extra"},
        UsageCase{{ZENTU_ACQ, "-o", "c.txt"},
                  "zentu-acq: --out: not a known file type: c.txt (known endings: .h5, .hdf5, .npy, .csv, .bin; or "
                  "give --format)\n"},
        UsageCase{{ZENTU_ACQ, "-o", "capture"}, "--out: not a known file type: capture"},
        UsageCase{{ZENTU_ACQ, "--format", "tiff"},
                  "zentu-acq: --format: not a file type: tiff (known: h5, hdf5, npy, csv, bin)\n"},
        UsageCase{{ZENTU_ACQ, "-o", "-", "--format", "h5"},
                  "zentu-acq: --out -: HDF5 cannot be written to standard output (try --format bin, npy or csv)\n"},
        UsageCase{{ZENTU_ACQ, "-p", "c.jpg"},
                  "zentu-acq: --plot: not a picture type: c.jpg (known endings: .svg, .png)\n"},
        UsageCase{{ZENTU_ACQ, "--summary", "yaml"}, "zentu-acq: --summary: not table, json or none: yaml\n"},
        UsageCase{{ZENTU_ACQ, "--sim-tone", "11:1M"}, "zentu-acq: --sim-tone: not CH:HZ"},
        UsageCase{{ZENTU_ACQ, "--sim-tone", "1:1M:loud"}, "--sim-tone: not CH:HZ"},
        UsageCase{{ZENTU_ACQ, "--device", "/dev/null", "--sim-tone", "1:1M"}, "--device excludes --sim-tone"},
        UsageCase{{ZENTU_ACQ, "--sim-noise", "-1"}, "--sim-noise"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--fin", "abc"}, "--fin: not HZ|none: abc"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--tone", "11:1M"}, "--tone"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--tone", "1:1M:x"}, "--tone"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--fail-kind", "ioctl"}, "--fail-kind"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--fail-next", "2:EWHAT"}, "--fail-next"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--adc-id", "0x100"},
                  "zentu-sim: --adc-id: too large: 0x100 (must be at most 255)\n"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--lock-at", "soon"}, "--lock-at"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--trigger-delay", "-1"}, "--trigger-delay"}));

// Help that was asked for is a result: it goes to standard output with status 0, unlike the usage
// errors above.
TEST(Help, ZentuAcqAndZentuSimShowAnExample)
{
    for (const char *tool : {ZENTU_ACQ, ZENTU_SIM}) {
        Result r = run({tool, "--help"});
        EXPECT_EQ(r.status, 0) << tool << r.err;
        EXPECT_NE(r.out.find("Example: "), std::string::npos) << tool << "\n" << r.out;
        EXPECT_EQ(r.err, "") << tool;
    }
    Result h = run({ZENTU_ACQ, "-h"});
    EXPECT_NE(h.out.find("Example: zentu-acq -f 125M -c 1-4 -s 16384 -o capture.h5 -p capture.svg\n"),
              std::string::npos)
        << h.out;
    // The short and the long flag must print the same two lines, the tool's version and the
    // library's.
    for (const char *flag : {"-V", "--version"}) {
        Result r = run({ZENTU_ACQ, flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, "zentu-acq 0.1.0\nzentu library 0.1.0\n") << flag;
        EXPECT_EQ(r.err, "");
    }
}

// ---- failing boards: status 1, the library's messages and one line of the tool's ----

struct FailureCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    std::string name;
    std::vector<std::string> sim;       // zentu-sim options; the tool gets --device
    std::vector<std::string> tool;      // program and arguments
    std::vector<std::string> messages;  // on standard error, in this order
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class BoardFailure : public ::testing::TestWithParam<FailureCase> {};

// Runs one tool against a board told to fail in one way, and checks the order of the messages, the
// status and the folder.
TEST_P(BoardFailure, ExitsWithStatusOneAndSaysWhatFailed)
{
    const auto &c = GetParam();
    SimProcess sim(ZENTU_SIM, c.sim);
    ASSERT_FALSE(sim.path().empty()) << sim.err();
    TempDir d;
    // The capture file is prepared and checked only for zentu-acq, the tool that takes --out.
    const bool acq = c.tool[0] == ZENTU_ACQ;
    // The device is put right after the program name, before the arguments of the case.
    std::vector<std::string> argv{c.tool[0], "--device", sim.path()};
    argv.insert(argv.end(), c.tool.begin() + 1, c.tool.end());
    // A capture that fails leaves an earlier one as it was.
    const std::string before = "an earlier capture";
    if (acq) {
        std::ofstream(d / "c.npy") << before;
        argv = cat(argv, {"--out", (d / "c.npy").string()});
    }
    Result r = run(argv);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // Each search starts where the one before it matched, so messages in the wrong order are not
    // found.
    std::size_t at = 0;
    for (const auto &m : c.messages) {
        at = r.err.find(m, at);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << m << "\n" << r.err;
        // The position is no longer usable after a miss, so the remaining messages are not looked
        // for.
        if (at == std::string::npos)
            break;
    }
    // The tool's own line naming the step comes last.
    if (at != std::string::npos) {
        // The last message must reach to the very end of the output; anything printed after it
        // fails the test.
        EXPECT_EQ(at + c.messages.back().size(), r.err.size()) << r.err;
    }
    if (acq) {
        // A failed run must not have touched the earlier file, not even emptied it.
        EXPECT_EQ(slurp(d / "c.npy"), before);
        EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1)
            << "a temporary file is left";
    }
}

// Two cases differ only in which limit runs out first. In NoTrigger the tool gives up after 0.2 s
// while the board holds the read for 0.5 s, so the tool reports waiting for it. In SampleReadFails
// the board ends the read after 0.2 s, long before the tool's 5 s, so the read itself fails.
INSTANTIATE_TEST_SUITE_P(
    Boards, BoardFailure,
    ::testing::Values(
        FailureCase{"NoSi5326Reference",
                    {"--fin", "none"},
                    {ZENTU_ACQ, "--fout", "125M"},
                    {"si5326_setup(): ERROR -- missing reference\n", "zentu-acq: board setup failed\n"}},
        FailureCase{"UnsuitableFirmware",
                    {"--firmware-options", "4"},
                    {ZENTU_ACQ},
                    {"zentu-acq: board setup failed\n"}},
        FailureCase{"ChannelNotOnTheBoard",
                    {"--firmware-version", "0x2402"},
                    {ZENTU_ACQ, "--channels", "1-9"},
                    {"zentu-acq: channel 9 is not on this board: it has 8 channels (firmware version 0x00002402)\n"}},
        FailureCase{"ArmRefused",
                    {"--fail-kind", "arm"},
                    {ZENTU_ACQ},
                    {"zentu-acq: arming the acquisition failed: Input/output error\n"}},
        FailureCase{"NoTrigger",
                    {"--external-trigger", "never", "--read-wait-limit", "0.5"},
                    {ZENTU_ACQ, "--exttrig", "--timeout", "0.2", "--samples", "1024"},
                    {"zentu-acq: waiting for ", " to let go of a read still in flight\n",
                     "zentu-acq: capture timed out after 0 bytes\n"}},
        FailureCase{"SampleReadFails",
                    {"--external-trigger", "never", "--read-wait-limit", "0.2"},
                    {ZENTU_ACQ, "--exttrig", "--timeout", "5", "--samples", "1024"},
                    {"zentu-acq: reading the samples failed: read failed: Input/output error\n"}},
        // Faults that once gave status 0 and a capture of wrong data.
        FailureCase{"Ad9510WritesFail",
                    {"--fail-register", "0x41"},
                    {ZENTU_ACQ, "--samples", "1024"},
                    {"ERROR: ioctl(SIS8300_REG_WRITE) failed: Input/output error\n",
                     "zentu-acq: board setup failed\n"}},
        FailureCase{"SampleLengthWriteFails",
                    {"--fail-register", "0x12A"},
                    {ZENTU_ACQ, "--samples", "1024"},
                    {"zentu-acq: setting the sample count failed\n"}},
        // The setup already clears the sample control register.
        FailureCase{"SampleControlFails",
                    {"--fail-register", "0x11"},
                    {ZENTU_ACQ, "--samples", "1024"},
                    {"ERROR: ioctl(SIS8300_REG_WRITE) failed: Input/output error\n",
                     "zentu-acq: board setup failed\n"}},
        FailureCase{"StartAddressWriteFails",
                    {"--fail-register", "0x121"},
                    {ZENTU_ACQ, "--samples", "1024"},
                    {"zentu-acq: setting the sample count failed\n"}},
        FailureCase{"Si5326Stuck",
                    {"--si5326-stuck"},
                    {ZENTU_ACQ, "--fout", "125M", "--samples", "1024"},
                    {"zentu-acq: board setup failed\n"}},
        FailureCase{"Si5326InterfaceFails",
                    {"--fail-register", "0x42"},
                    {ZENTU_ACQ, "--fout", "125M", "--samples", "1024"},
                    {"zentu-acq: board setup failed\n"}}),
    [](const auto &info) { return info.param.name; });

TEST(BoardFailure, MissingDeviceFile)
{
    for (const char *tool : {ZENTU_ACQ, ZENTU_REG}) {
        std::vector<std::string> argv{tool, "--device", "/nonexistent/sis8300-0"};
        // zentu-reg needs an operation to get as far as opening the device; zentu-acq needs
        // nothing more.
        if (argv[0] == ZENTU_REG)
            argv.push_back("read"), argv.push_back("0");
        Result r = run(argv);
        EXPECT_EQ(r.status, 1) << tool;
        EXPECT_NE(r.err.find("cannot open /nonexistent/sis8300-0: No such file or directory\n"),
                  std::string::npos)
            << r.err;
    }
}

// Both a regular file and /dev/null can be opened, so the mistake shows only at the first register
// read, where the system answers that the request does not fit the device.
TEST(ZentuAcq, AFileThatIsNoBoardGivesOneLine)
{
    TempDir d;
    std::ofstream(d / "regular") << "not a board";
    for (const std::string &dev : {(d / "regular").string(), std::string("/dev/null")}) {
        Result r = run({ZENTU_ACQ, "--device", dev, "--out", (d / "c.npy").string()});
        EXPECT_EQ(r.status, 1) << dev;
        EXPECT_EQ(r.out, "");
        // The whole of standard error is compared: the line naming the board and one line of
        // explanation, with nothing from the library in between.
        EXPECT_EQ(r.err, "zentu-acq: using the board at " + dev + "\nzentu-acq: " + dev +
                             " is not a board (reading register 0 failed: Inappropriate ioctl for device)\n");
        EXPECT_FALSE(fs::exists(d / "c.npy"));
    }
}

TEST(ZentuAcq, TheTimeoutBoundsTheRunOnTheEmbeddedBoard)
{
    TempDir d;
    // The steady clock does not jump when the system time is set, which matters for the limit
    // below.
    const auto start = std::chrono::steady_clock::now();
    Result r = run({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "2", "--samples",
                    "1024", "--out", (d / "c.npy").string()});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << r.err;
    // The timeout of 2 s leaves less than one second for starting the board, setting it up and
    // taking it down.
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(r.err.ends_with("zentu-acq: capture timed out after 0 bytes\n")) << r.err;
    EXPECT_EQ(r.err.find("let go"), std::string::npos) << "its own board answers the read at once\n" << r.err;
    expect_board_gone(simulated_board(r.err));
    EXPECT_EQ(entries(d.path()), 0);
}

// A stop signal while the embedded board holds the read: the tool ends
// within a second, saves nothing and leaves no board behind.
TEST(ZentuAcq, StopSignalsEndAnEmbeddedCapture)
{
    // Both signals must be handled alike, apart from the name in the message and the status.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir d;
        Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "30",
                        "--samples", "1024", "--out", (d / "c.npy").string()});
        // This is the last line of the set-up, so once it is there the tool is about to wait for
        // its trigger.
        ASSERT_TRUE(acq.wait_for_err("Max. digitizer clock", std::chrono::seconds(20))) << acq.err();
        const auto sims = children(acq.pid(), "zentu-sim");
        // Exactly one simulator belongs to the tool. Its process ID is kept now, because it can no
        // longer be found through its parent afterwards.
        ASSERT_EQ(sims.size(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the read
        const auto start = std::chrono::steady_clock::now();
        kill(acq.pid(), sig);
        const int status = acq.wait();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 130 for SIGINT and 143 for SIGTERM, as a shell reports them. The message below shows
        // that the tool ended in an orderly way and was not simply killed.
        EXPECT_EQ(status, 128 + sig) << acq.err();
        // Far below the 30 s timeout, so the signal must have cut the wait short.
        EXPECT_LT(took, 1.0);
        EXPECT_TRUE(acq.err().ends_with(std::string("zentu-acq: stopped by ") +
                                        (sig == SIGINT ? "SIGINT" : "SIGTERM") + ": nothing saved\n"))
            << acq.err();
        EXPECT_EQ(acq.out(), "");
        // The process ID is looked up together with the program's name, so a number taken over by
        // another program does not count.
        EXPECT_FALSE(running(sims[0], "zentu-sim"));
        expect_board_gone(simulated_board(acq.err()));
        EXPECT_EQ(entries(d.path()), 0);
    }
}

// Wait until path exists, at most bound (a bound on a hang, not a speed).
bool wait_for_file(const fs::path &path, std::chrono::seconds bound)
{
    // A fixed end time, so the total wait does not grow with the number of rounds.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!fs::exists(path))
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

// After a complete capture, Ctrl-C lets the capture in hand finish and
// keeps them all: status 0 where -n 0 asked for captures until Ctrl-C, 130
// where -n N was cut short.  A second signal ends at once, without the
// capture in hand, with 128 + its number.
TEST(ZentuAcq, CtrlCAfterACompleteCaptureKeepsTheCaptures)
{
    // files counts complete captures, each of which has a sidecar; last_line must be the end of
    // standard error.
    struct Case {
        const char *repeat;
        std::vector<int> signals;
        int status;
        std::size_t files;
        std::string last_line;
    } cases[] = {
        {"0", {SIGINT}, 0, 2, "zentu-acq: stopped by SIGINT after 2 complete captures: kept them\n"},
        {"1000", {SIGINT}, 130, 2, "zentu-acq: stopped by SIGINT after 2 complete captures: kept them\n"},
        {"0", {SIGINT, SIGINT}, 130, 1, "zentu-acq: stopped by SIGINT after 1 complete capture: kept it\n"},
        // The second signal is the one that ends the run at once.
        {"0", {SIGINT, SIGTERM}, 143, 1, "zentu-acq: stopped by SIGTERM after 1 complete capture: kept it\n"},
    };
    for (const auto &c : cases) {
        std::string names;
        // sigabbrev_np gives the name without SIG, such as INT; the names only label the case in
        // the output.
        for (int sig : c.signals)
            names += std::string(" ") + sigabbrev_np(sig);
        SCOPED_TRACE(std::string("-n ") + c.repeat + "," + names);
        TempDir d;
        // Each capture waits a second for its trigger.
        Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "1", "-n", c.repeat, "-s", "1024", "-o",
                        (d / "c.npy").string()});
        // The numbered file appears only when capture 1 is complete, so from here on there is
        // something to keep.
        ASSERT_TRUE(wait_for_file(d / "c-0001.npy", std::chrono::seconds(20))) << acq.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into capture 2
        // The signals go out 200 ms into capture 2 and 50 ms apart, all within the second it waits
        // for its trigger. A second signal therefore still finds it unfinished.
        for (int sig : c.signals) {
            kill(acq.pid(), sig);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // two signals, not one pending
        }
        // Where one signal was sent, capture 2 gets its trigger and is finished first; with two,
        // the run ends without it.
        EXPECT_EQ(acq.wait(), c.status) << acq.err();
        EXPECT_TRUE(acq.err().ends_with(c.last_line)) << acq.err();
        // Stopping early still prints the summary, because at least one capture was completed.
        EXPECT_EQ(acq.out().rfind("digitizer clock 250000000 Hz, 1024 samples per channel\n", 0), 0u) << acq.out();
        EXPECT_EQ(entries(d.path()), static_cast<long>(2 * c.files)) << "each capture and its sidecar, nothing more";
        // Capture 2 is there exactly when it was allowed to finish.
        EXPECT_EQ(fs::exists(d / "c-0002.npy"), c.files == 2);
        expect_board_gone(simulated_board(acq.err()));
    }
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
    // The trigger never comes, so each of the three captures uses up its own timeout of 1 s.
    const std::vector<std::string> argv{ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "-n", "3", "-t",
                                        "1", "-s", "1024", "-o", (d / "c.h5").string()};
    Result stop = run(argv);
    EXPECT_EQ(stop.status, 1);
    // The message about capture 1 follows the set-up directly and is the last, so captures 2 and 3
    // were not tried.
    EXPECT_TRUE(
        stop.err.ends_with("Max. digitizer clock:  250000000Hz\nzentu-acq: capture 1 timed out after 0 bytes\n"))
        << stop.err;
    Result go = run(cat(argv, {"--keep-going"}));
    EXPECT_EQ(go.status, 1);
    // All three are tried. The last message does not say "recorded as missing"; the run ends with
    // it.
    EXPECT_TRUE(go.err.ends_with("zentu-acq: capture 1 timed out after 0 bytes: recorded as missing\n"
                                 "zentu-acq: capture 2 timed out after 0 bytes: recorded as missing\n"
                                 "zentu-acq: capture 3 timed out after 0 bytes\n"))
        << go.err;
    EXPECT_EQ(go.out, "");
    // Only the earlier file. The run that went on left no HDF5 file of its own, as it had no
    // complete capture to put in place.
    EXPECT_EQ(entries(d.path()), 1);
    EXPECT_EQ(slurp(d / "c.h5"), "an earlier capture");
    expect_board_gone(simulated_board(go.err));
}

// Killed outright, the tool cannot clean up; its board still goes away.
TEST(ZentuAcq, TheEmbeddedBoardDoesNotOutliveAKilledTool)
{
    // SIGKILL cannot be caught, so the tool gets no chance to stop its simulator; the simulator
    // has to notice by itself that its parent is gone.
    TempDir d;
    Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "2", "--samples",
                    "1024", "--out", (d / "c.npy").string()});
    ASSERT_TRUE(acq.wait_for_err("Max. digitizer clock", std::chrono::seconds(20))) << acq.err();
    // Noted while the tool still lives, since its children cannot be found through it once it is
    // dead.
    const auto sims = children(acq.pid(), "zentu-sim");
    ASSERT_EQ(sims.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(acq.pid(), SIGKILL);
    // Background::wait reports a death by signal as 128 plus its number, here 137.
    EXPECT_EQ(acq.wait(), 128 + SIGKILL);
    const std::string board = simulated_board(acq.err());
    // A bound on a hang, not a speed: the board stops once its parent is gone.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for both the process and its folder, as one may go a little before the other.
    while ((running(sims[0], "zentu-sim") || fs::exists(board)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(sims[0], "zentu-sim"));
    expect_board_gone(board);
    EXPECT_EQ(entries(d.path()), 0) << "neither the capture nor any file of its own";
}

// Wait until the board that a killed run named is gone (a bound on a hang).
void wait_board_gone(const std::string &err)
{
    // An empty name skips the wait below, so a run that named no board does not hold the test up
    // for 20 s.
    const std::string board = simulated_board(err);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A mount that is going away fails the look with an error of its own.
    std::error_code ec;
    // An error counts as not yet gone. The form with ec is used because the one without it would
    // throw in the middle of an unmount.
    while (!board.empty() && (fs::exists(board, ec) || ec) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    expect_board_gone(board);
}

// The capture files a kill test writes: NPY, and HDF5 where the build has it.
std::vector<std::string> capture_names()
{
    // Without --repeat both names are written as they stand; a repeated run numbers the .npy files
    // but grows the .h5 file in place.
    std::vector<std::string> outs{"c.npy"};
    if (kHdf5)
        outs.push_back("c.h5");
    return outs;
}

// A single capture killed while it waits leaves the files it was to replace
// as they were, and nothing beside them.  (Its exit waits for the read in
// flight, which the board fails after the timeout.)
TEST(ZentuAcq, AKilledCaptureLeavesEarlierFilesAndNothingElse)
{
    // Tried for each file type, since each is written by code of its own.
    for (const auto &out : capture_names()) {
        SCOPED_TRACE(out);
        TempDir d;
        // Earlier files stand where the run is to write, so a tool that opened its targets
        // directly would be found out by their contents.
        std::ofstream(d / out) << "an earlier capture";
        std::ofstream(d / "c.svg") << "an earlier picture";
        Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "3", "-s", "1024",
                        "-o", (d / out).string(), "-p", (d / "c.svg").string()});
        ASSERT_TRUE(acq.wait_for_err("Max. digitizer clock", std::chrono::seconds(20))) << acq.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the read
        kill(acq.pid(), SIGKILL);
        EXPECT_EQ(acq.wait(), 128 + SIGKILL);
        wait_board_gone(acq.err());
        // The capture and the picture from before, with no sidecar and no half-written file beside
        // them.
        EXPECT_EQ(entries(d.path()), 2);
        EXPECT_EQ(slurp(d / out), "an earlier capture");
        EXPECT_EQ(slurp(d / "c.svg"), "an earlier picture");
    }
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
        // For HDF5 this file is replaced with the first complete capture. For NPY it stays, since
        // the captures go to c-0001.npy and onward.
        std::ofstream(d / out) << "an earlier capture";
        // Each capture waits a second for its trigger.
        Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "1", "-n", "0", "-c", "1,2", "-s", "1024",
                        "-q", "-o", (d / out).string()});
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
            // The script also ends with status 0 when its 30 s run out, so only this word proves
            // that two complete captures were seen.
            ASSERT_EQ(follow.out, "followed\n");
        } else {
            // Each capture waits a second for its trigger, so the second file comes after about
            // two; the 30 s only limit a hang.
            ASSERT_TRUE(wait_for_file(d / "c-0002.npy", std::chrono::seconds(30))) << acq.err();
        }
        // Sent at no particular point of the third capture, so the checks below must allow for one
        // that has been begun.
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
            // The script is run once as a SWMR reader, with the file just as the kill left it.
            Result swmr = python(check, {(d / out).string(), "swmr"});
            EXPECT_EQ(swmr.out, "ok\n") << swmr.err;
            // h5clear is an extra program, so the ordinary way of reading is tried only where it
            // is installed.
            if (run({"/bin/sh", "-c", "command -v h5clear"}).status == 0) {
                // The path is passed as $0 instead of being put into the command text, so blanks
                // or quotes in it do no harm.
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
                // The names of unfinished files start with a dot, so a first letter other than c
                // means that one was left.
                ASSERT_EQ(name[0], 'c') << name << " is left behind";
                // Counts the numbered captures only: the sidecars end in json, and the earlier
                // file has the plain name.
                if (name.ends_with("npy") && name != out) {
                    ++pairs;
                    EXPECT_TRUE(fs::exists(e.path().string() + ".json")) << name;
                    // A header of 128 bytes, then 2 channels x 2 bytes x 1024 samples, 4224 bytes
                    // in all; a shorter file would be an incomplete capture.
                    EXPECT_EQ(fs::file_size(e.path()), 128u + 2 * 2 * 1024) << name;
                }
            }
            EXPECT_GE(pairs, 2);
            // Two files for each capture and the earlier one, so no sidecar stands without its
            // capture.
            EXPECT_EQ(entries(d.path()), 2 * pairs + 1);
            EXPECT_EQ(slurp(d / out), "an earlier capture");
        }
    }
}

// A stop signal sent before the handlers are in place (here held back
// until then by the parent's signal mask) ends the run as any stop signal
// before a complete capture does.
TEST(ZentuAcq, AStopSignalAtTheStartEndsTheRunAsDocumented)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        TempDir d;
        // The signal is blocked in the new process from its first moment, so one that arrives
        // early stays pending instead of ending the process by default.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, sig);
        Background acq({ZENTU_ACQ, "-s", "1024", "-o", (d / "c.npy").string()}, &blocked);
        // Sent right after the start; it takes effect when the tool unblocks it, whatever the tool
        // has done by then.
        kill(acq.pid(), sig);
        EXPECT_EQ(acq.wait(), 128 + sig);
        // This is the only line printed: the embedded board has not been announced, so the run
        // stopped before it was started.
        EXPECT_EQ(acq.err(), std::string("zentu-acq: stopped by SIG") + sigabbrev_np(sig) + ": nothing saved\n");
        EXPECT_EQ(acq.out(), "");
        EXPECT_EQ(entries(d.path()), 0);
    }
}

#ifdef ZENTU_PLAIN_FOLDER
// A folder where a file cannot be made without a name, served through FUSE
// by zentu_plain_folder for as long as the fixture lives.
class PlainFolder {
public:
    // Starts the server and returns when the folder is mounted, when the start failed or after 10
    // s. It reports no failure itself, so a test has to ask mounted() first.
    PlainFolder()
    {
        fs::create_directory(backing());
        fs::create_directory(mount());
        // The server's output is thrown away so that it does not mix with that of the tests.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = spawn({ZENTU_PLAIN_FOLDER, backing().string(), mount().string()}, null, null);
        close(null);
        // A bound on a hang, not a speed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls the list of mounts, because the server keeps running and so gives no exit to wait
        // for.
        while (pid_ > 0 && !mounted() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The mount has to go before dir_, which is destroyed after this body has run.
    ~PlainFolder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);  // it unmounts and ends
            // Collects the exit status, so no zombie is left and the unmounting is over before the
            // check below.
            wait_status(pid_);
        }
        // The fallback if the server left its mount: -z detaches the folder even while something
        // still uses it.
        if (mounted())
            run({"/bin/sh", "-c", "fusermount3 -u -z \"$0\"", mount().string()});
    }
    // Looked up afresh on each call, since the constructor and the destructor both wait for the
    // answer to change.
    bool mounted() const { return mount_points().count(mount().string()) != 0; }
    fs::path mount() const { return dir_ / "mnt"; }
    fs::path backing() const { return dir_ / "backing"; }

private:
    // Holds both folders, the one mounted on and the one behind it.
    TempDir dir_;
    // Stays at -1 until the server is started; the destructor signals only a positive number, as
    // kill with -1 would reach every process it may.
    pid_t pid_ = -1;
};

// Where no file can be made without a name, the files being written are
// hidden ones that hold a lock: a killed run leaves them, and the next run
// in that folder removes them once their lock is free.
TEST(ZentuAcq, WhereFilesNeedANameTheNextRunRemovesWhatAKilledOneLeft)
{
    PlainFolder f;
    // Machines without FUSE, or without permission to mount, skip the test instead of failing it.
    if (!f.mounted())
        GTEST_SKIP() << "no FUSE folder can be mounted here";
    // Tries what the tool would try: O_TMPFILE opens a file without a name in the given folder.
    // Where that works, the case tested here does not arise.
    if (int t = open(f.mount().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); t >= 0) {
        close(t);
        GTEST_SKIP() << "this FUSE folder makes files without a name";
    }
    // errno is still that of the failed open, as no other call was made since.
    ASSERT_EQ(errno, EOPNOTSUPP);
    const std::string out = (f.mount() / "c.npy").string();
    Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "2", "-s", "1024", "-o",
                    out});
    ASSERT_TRUE(acq.wait_for_err("Max. digitizer clock", std::chrono::seconds(20))) << acq.err();
    // The capture and its sidecar to be, each locked while the run lives.
    std::vector<fs::path> pending;
    for (const auto &e : fs::directory_iterator(f.mount()))
        pending.push_back(e.path());
    // Both files are made before the capture is waited for, so a folder that cannot be written
    // shows up early.
    ASSERT_EQ(pending.size(), 2u);
    // The order of a directory listing is not fixed; sorted lists can be compared.
    std::sort(pending.begin(), pending.end());
    for (const auto &p : pending) {
        const std::string name = p.filename().string();
        // The hidden name is a dot, the base name, the mark and then a random part. For the
        // sidecar c.npy.json the base is c.npy.
        EXPECT_TRUE(name.starts_with(".c.zentu-acq-") || name.starts_with(".c.npy.zentu-acq-")) << name;
        // A descriptor of its own is needed, because a flock belongs to the open file and not to
        // the process.
        const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        // LOCK_NB makes the attempt fail at once with EWOULDBLOCK instead of waiting for the tool
        // to end.
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1) << name << " is not locked";
        EXPECT_EQ(errno, EWOULDBLOCK);
        close(fd);
    }
    kill(acq.pid(), SIGKILL);
    EXPECT_EQ(acq.wait(), 128 + SIGKILL);
    wait_board_gone(acq.err());
    // The kill released the locks but not the names; this is the state that the next run has to
    // deal with.
    EXPECT_EQ(entries(f.mount()), 2) << "a killed run cannot remove them";

    Result r = run({ZENTU_ACQ, "-s", "1024", "-q", "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Named first, in the folder's order.
    std::vector<std::string> removed;
    std::istringstream lines(r.err);
    // Stops at the first line of another kind, so a removal reported later would be missing from
    // the list and fail the comparison.
    for (std::string line; std::getline(lines, line) && line.starts_with("zentu-acq: removed ");)
        removed.push_back(line);
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> want;
    for (const auto &p : pending)
        want.push_back("zentu-acq: removed " + p.string() + ", left behind by a run that was killed");
    EXPECT_EQ(removed, want) << r.err;
    // The new capture and its sidecar, and nothing of the killed run.
    EXPECT_EQ(entries(f.mount()), 2);
    EXPECT_TRUE(fs::exists(out) && fs::exists(out + ".json"));

    // The HDF5 path is tried in the same folder, as its file too has to be made under a hidden
    // name and renamed.
    if (kHdf5) {
        // A repeated run's HDF5 file, put in place with its first capture.
        Result h = run({ZENTU_ACQ, "-c", "1", "-s", "1024", "-q", "-n", "2", "-o", (f.mount() / "c.h5").string()});
        ASSERT_EQ(h.status, 0) << h.err;
        Result py = python("import h5py\nf = h5py.File(sys.argv[1], 'r')\n"
                           "print(f['samples'].shape, f['complete_captures'][()])\n",
                           {(f.mount() / "c.h5").string()});
        EXPECT_EQ(py.out, "(2, 1, 1024) 2\n") << py.err;
        // The .h5 file joins the two files from before and brings no sidecar.
        EXPECT_EQ(entries(f.mount()), 3);
    }
}
#endif

// The hidden files of killed runs go with the next run in their folder once
// their lock is free; a file that is locked, or only looks like one, stays.
TEST(ZentuAcq, TheNextRunRemovesWhatKilledRunsLeft)
{
    TempDir d;
    // Three forms of such a name: a capture with its ending, a sidecar, and a file without an
    // ending. The last belongs to another base name, so the cleaning is not limited to the file
    // being written.
    const std::vector<std::string> stale{".c.zentu-acq-AbC123.npy", ".c.npy.zentu-acq-x1Y2z3.json", ".p.zentu-acq-000000"};
    // One reason each for staying: a held lock, a last part of five characters instead of six, no
    // dot in front, and a folder instead of a file.
    const std::vector<std::string> kept{".c.zentu-acq-held01.npy", ".c.zentu-acq-notes", "c.zentu-acq-AbC123.npy",
                                        ".c.zentu-acq-dir000.npy"};
    for (const auto &n : stale)
        std::ofstream(d / n) << "left behind";
    for (const auto &n : kept)
        if (n.starts_with(".c.zentu-acq-dir"))
            fs::create_directory(d / n);
        else
            std::ofstream(d / n) << "kept";
    // Opened with O_CLOEXEC so that the tool does not inherit the descriptor and the lock with it.
    const int held = open((d / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Result r = run({ZENTU_ACQ, "-s", "1024", "-q", "-o", (d / "c.npy").string()});
    // Closed only after the run, since closing releases the lock that protects the first file.
    close(held);
    ASSERT_EQ(r.status, 0) << r.err;
    // A set, because the order of the removals follows the folder's listing.
    std::set<std::string> removed;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("zentu-acq: removed ", 0) == 0)
            removed.insert(line);
    std::set<std::string> want;
    for (const auto &n : stale) {
        want.insert("zentu-acq: removed " + (d / n).string() + ", left behind by a run that was killed");
        EXPECT_FALSE(fs::exists(d / n)) << n;
    }
    EXPECT_EQ(removed, want) << r.err;
    // The removal comes first in the output, ahead of the line that names the board.
    EXPECT_EQ(r.err.rfind("zentu-acq: removed ", 0), 0u) << "before anything else is done\n" << r.err;
    for (const auto &n : kept)
        EXPECT_TRUE(fs::exists(d / n)) << n;
    EXPECT_TRUE(fs::exists(d / "c.npy"));
}

TEST(ZentuAcq, NeitherTheSimulatorNorLibfuseIsLinked)
{
    Result r = run({"/usr/bin/ldd", ZENTU_ACQ});
    ASSERT_EQ(r.status, 0) << r.err;
    // Shows that ldd did list the libraries, so the absence of libfuse below means something.
    EXPECT_NE(r.out.find("libzentu"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libfuse"), std::string::npos) << r.out;
}

// A capture as a user who is not root: the embedded board mounts through
// fusermount3 and goes away again.
TEST(ZentuAcq, CapturesAsAnotherUser)
{
    const passwd *nobody = getpwnam("nobody");
    // Only root can become another user. Run by anyone else, the test captures as that user and
    // does not need nobody.
    if (geteuid() == 0 && !nobody)
        GTEST_SKIP() << "running as root and there is no user nobody to become";
    TempDir d;
    // Gives the folder to the new user, who could not create the capture or the error file in it
    // otherwise.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(d.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const std::string out = (d / "c.npy").string();
    // Taken before the fork, so that mounts made during the run can be told from those already
    // there.
    const auto before = mount_points();
    const std::string err_path = (d / "err").string();
    // A plain fork, because the child must change its user before it starts the tool. The child
    // leaves by _exit, which does not flush buffers or run exit handlers copied from the test
    // program.
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first: after setuid the process is no longer root and could not
        // change it any more.
        if (geteuid() == 0 && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
            _exit(126);
        // libfuse opens /dev/fuse itself before it would call fusermount3.
        if (int f = open("/dev/fuse", O_RDWR); f < 0)
            _exit(124);
        else
            close(f);
        // Opened after the change of user, so this also fails if the folder was not handed over.
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
            _exit(125);
        execl(ZENTU_ACQ, ZENTU_ACQ, "--samples", "1024", "--out", out.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails, as it does not return otherwise. The codes 124 to 127 tell
        // the parent which step failed.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const int status = wait_status(pid);
    const std::string err = slurp(err_path);
    // The codes are sorted out before the capture is judged: 126 is an error of the test, 124 a
    // limit of the machine, and 125 and 127 fail the comparison with 0.
    ASSERT_NE(status, 126) << "cannot become nobody";
    if (status == 124)
        GTEST_SKIP() << "a user who is not root cannot open /dev/fuse on this machine";
    EXPECT_EQ(status, 0) << err;
    EXPECT_TRUE(fs::exists(out)) << err;
    const std::string board = simulated_board(err);
    EXPECT_FALSE(board.empty()) << err;
    // Other programs may mount and unmount meanwhile; none of the new mounts is this run's.
    for (const auto &p : mount_points())
        if (!before.count(p)) {
            // Checked only for mounts that were not there before, so that other programs' mounts
            // do not fail the test.
            EXPECT_NE(p, board);
        }
    expect_board_gone(board);
}

// ---- one program at a time on a board ----

class ToolsOnBoard : public BoardTest {
protected:
    sim::BoardSettings settings() override
    {
        sim::BoardSettings s;
        s.firmware_id0 = 0x69727453;
        s.firmware_id1 = 0x4D504270;
        return s;
    }
};

TEST_F(ToolsOnBoard, AcqRefusesADeviceThatAnotherProgramHolds)
{
    const std::string path = simboard().path();
    // The fixture's own descriptor takes the lock and so plays the other program; the tool opens
    // the device separately and finds it held.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    TempDir d;
    const std::vector<std::string> argv{
        ZENTU_ACQ, "--device", path, "--samples", "1024", "--out", (d / "c.npy").string()};
    Result r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zentu-acq: using the board at " + path + "\nzentu-acq: " + path +
                         " is in use by another program (it holds the board's lock)\n");
    // The lock is tried before the first register access, so a capture in progress elsewhere is
    // not disturbed.
    EXPECT_EQ(trace(), std::vector<TraceEntry>{}) << "no request reaches a board that is in use";

    // The same command then succeeds, which shows that the lock alone was the reason for the
    // refusal.
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(d / "c.npy"));
}

// Input that cannot be meant is answered before the board is touched: one
// line, status 2.  A channel named twice once reached the selector check
// after the setup; an empty name or type was taken for none given.
TEST_F(ToolsOnBoard, AcqRefusesBadInputBeforeTouchingTheBoard)
{
    TempDir d;
    const std::string out = (d / "c.npy").string();
    // args follow --device; line is everything on standard error apart from the tool's name and
    // the newline.
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-c", "1-4,2", "-o", out}, "--channels: channel 2 is named twice: 1-4,2"},
        {{"--channels", "3,1-3", "-o", out}, "--channels: channel 3 is named twice: 3,1-3"},
        {{"-c", "4-1,1", "-o", out}, "--channels: channel 1 is named twice: 4-1,1"},
        {{"--format", "", "-o", out}, "--format: an empty file type (known: h5, hdf5, npy, csv, bin)"},
        {{"-o", "-", "--format", ""}, "--format: an empty file type (known: h5, hdf5, npy, csv, bin)"},
        {{"-p", "", "-o", out}, "--plot: an empty file name (try capture.svg)"},
        {{"-o", ""}, "--out: an empty file name (try capture.npy, or - for standard output)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.args));
        Result r = run(cat({ZENTU_ACQ, "--device", simboard().path()}, c.args));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // An exact match, so not even the line naming the board may come before the message.
        EXPECT_EQ(r.err, "zentu-acq: " + c.line + "\n");
        // The record covers all the cases so far, so one stray request would fail this case and
        // those after it.
        EXPECT_EQ(trace(), std::vector<TraceEntry>{}) << "no request reaches the board";
        EXPECT_EQ(entries(d.path()), 0);
    }
}

TEST_F(ToolsOnBoard, AcqChecksWhereItWritesBeforeTouchingTheBoard)
{
    TempDir d;
    // A regular file that one case uses as if it were a folder, which the system answers with "Not
    // a directory".
    std::ofstream(d / "file") << "";
    const std::string good = (d / "c.npy").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--out", "/nonexistent/c.npy"}, "cannot create /nonexistent/c.npy: No such file or directory"},
        {{"--out", (d / "file" / "c.npy").string()},
         "cannot create " + (d / "file" / "c.npy").string() + ": Not a directory"},
        // Not writable, not even for root.
        {{"--out", "/sys/c.npy"}, "cannot create /sys/c.npy: Permission denied"},
        {{"--out", good, "--plot", "/nonexistent/c.svg"},
         "cannot create /nonexistent/c.svg: No such file or directory"},
    };
    for (const auto &c : cases) {
        // Each destination is tried twice: on the fixture's board, whose record shows any request,
        // and without --device, where the embedded board must not be started.
        SCOPED_TRACE(join(c.args));
        // With an external trigger that never comes, any wait would show.
        for (bool embedded : {false, true}) {
            std::vector<std::string> argv{ZENTU_ACQ, "--exttrig", "--samples", "1024"};
            if (!embedded)
                argv = cat(argv, {"--device", simboard().path()});
            Result r = run(cat(argv, c.args));
            // Status 1, not 2: the command line is well formed, but the place it names cannot be
            // written.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "zentu-acq: " + c.message + "\n") << "before the board is named";
        }
        EXPECT_EQ(trace(), std::vector<TraceEntry>{}) << "no request reaches the board";
        // Only the regular file made above. In the last case the capture's place is good but the
        // picture's is not, so anything begun for the capture must be gone.
        EXPECT_EQ(entries(d.path()), 1) << "nothing is left in the folder";
    }
}

#endif

}  // namespace
}  // namespace zentu::test
