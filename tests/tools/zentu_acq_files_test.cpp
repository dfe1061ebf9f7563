// zentu-acq run as a process on its embedded board: a capture in every file
// type and what each file says of itself, pictures, and the hidden files of
// killed runs that the next run removes.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tool_process.h"
#include "zentu_acq_helpers.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ) && defined(ZENTU_PLAN) && defined(ZENTU_REG) && defined(ZENTU_SIM)

// ---- the main job on the embedded board ----

TEST(ZentuAcq, CapturesOnTheEmbeddedBoardWithAPlannedClock)
{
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
    EXPECT_TRUE(r.err.ends_with("\nzentu-acq: wrote " + npy + " (metadata in " + npy +
                                ".json)\nzentu-acq: wrote " + svg + "\n"))
        << r.err;
    expect_board_gone(board);
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 3)
        << "no temporary file is left beside the capture and its sidecar";

    // Channel ch of the simulated board carries ch MHz at 10000 LSB.
    auto rows = table(r.out);
    const std::vector<unsigned> channels{1, 2, 3, 4, 7};
    ASSERT_EQ(rows.size(), channels.size()) << r.out;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE("channel " + std::to_string(channels[k]));
        EXPECT_EQ(rows[k].channel, channels[k]);
        EXPECT_NEAR(rows[k].tone_hz, 1e6 * channels[k], 10);
        EXPECT_GE(rows[k].max, 9990);
        EXPECT_LE(rows[k].max, 10000);
        EXPECT_LE(rows[k].min, -9990);
        EXPECT_GE(rows[k].min, -10000);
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
    EXPECT_EQ(xml.out,
              "5 True\n['channel 1', 'channel 2', 'channel 3', 'channel 4', 'channel 7']\nTrue True\n"
              "SIS8300 capture: 5 channels, 16384 samples at 125000000 Hz, simulated board\n");
}

TEST(ZentuAcq, EveryFileTypeHoldsTheSamplesOfTheNpyFile)
{
    TempDir d;
    const std::vector<std::string> common{ZENTU_ACQ, "--channels", "3,1", "--samples",
                                          "4096",    "--ratio",    "4"};
    // By the ending (in any case), or by --format whatever the ending.
    std::vector<std::vector<std::string>> outs{{"--out", (d / "c.npy").string()},
                                               {"--out", (d / "c.csv").string()},
                                               {"-o", (d / "c.BIN").string()},
                                               {"--out", (d / "c.dat").string(), "--format", "csv"}};
    if (kHdf5)
        outs.push_back({"--out", (d / "c.hdf5").string()});
    for (const auto &args : outs) {
        Result r = run(cat(common, args));
        ASSERT_EQ(r.status, 0) << join(args) << r.err;
        EXPECT_EQ(r.out.rfind("digitizer clock 62500000 Hz, 4096 samples per channel\n", 0), 0u) << r.out;
    }
    // The CSV opens with its metadata as "# " lines.
    const std::string csv = slurp(d / "c.csv");
    EXPECT_EQ(csv.rfind("# {\"sample_rate\": {\"num\": 62500000, \"den\": 1, ", 0), 0u) << csv.substr(0, 80);
    EXPECT_NE(csv.find("\nsample,ch3,ch1\n0,"), std::string::npos);
    const auto data = [](const std::string &text) { return text.substr(text.find("\nsample,")); };
    EXPECT_EQ(data(slurp(d / "c.dat")), data(csv));
    EXPECT_TRUE(fs::exists(d / "c.dat.json") && fs::exists(d / "c.BIN.json") && fs::exists(d / "c.csv.json"));
    EXPECT_FALSE(fs::exists(d / "c.hdf5.json")) << "HDF5 carries its metadata inside";

    // Standard output: raw int16 unless --format says otherwise; the summary
    // then goes to standard error.
    Result raw = run(cat(common, {"--out", "-"}));
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, slurp(d / "c.BIN"));
    EXPECT_NE(raw.err.find("digitizer clock 62500000 Hz, 4096 samples per channel\n"), std::string::npos);
    Result npy = run(cat(common, {"--out", "-", "--format", "npy", "--summary", "none"}));
    ASSERT_EQ(npy.status, 0) << npy.err;
    EXPECT_EQ(npy.out, slurp(d / "c.npy"));
    EXPECT_EQ(npy.err.find("channel "), std::string::npos) << npy.err;
    EXPECT_FALSE(fs::exists("-"));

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

// On standard output a capture is the bytes its file holds; only CSV's
// comment lines differ, since they carry the time of the capture.
TEST(ZentuAcq, StandardOutputHoldsTheBytesOfTheFile)
{
    const auto data_lines = [](const std::string &text) {
        std::string kept;
        std::istringstream is(text);
        for (std::string line; std::getline(is, line);)
            if (!line.starts_with("#"))
                kept += line + "\n";
        return kept;
    };
    for (const std::string format : {"bin", "npy", "csv"}) {
        SCOPED_TRACE(format);
        TempDir d;
        const std::vector<std::string> argv{ZENTU_ACQ, "-c", "3,1", "-s", "1024", "-q", "--summary", "none"};
        Result saved = run(cat(argv, {"-o", (d / ("c." + format)).string()}));
        Result out = run(cat(argv, {"-o", "-", "--format", format}));
        ASSERT_EQ(saved.status, 0) << saved.err;
        ASSERT_EQ(out.status, 0) << out.err;
        const std::string file = slurp(d / ("c." + format));
        if (format == "csv") {
            EXPECT_EQ(data_lines(out.out), data_lines(file));
            EXPECT_EQ(data_lines(file).size(), file.size() - file.find("\nsample,") - 1);
        } else {
            EXPECT_EQ(out.out.size(), format == "bin" ? 2 * 2 * 1024u : file.size());
            EXPECT_EQ(out.out, file);
        }
    }
}

// A single capture's sidecar carries its analysis (above); a repeated
// run's carry the metadata and "analysis": null, whatever the summary asks:
// the summary is the analysis of the last capture.
TEST(ZentuAcq, RepeatedRunsSidecarsCarryNoAnalysis)
{
    for (const std::string format : {"npy", "bin", "csv"}) {
        SCOPED_TRACE(format);
        TempDir d;
        Result r = run({ZENTU_ACQ, "-c", "2", "-s", "4096", "-n", "2", "-q", "--summary", "json", "-o",
                        (d / ("c." + format)).string()});
        ASSERT_EQ(r.status, 0) << r.err;
        Result py = python(R"(
import json
for k in (1, 2):
    s = json.load(open(sys.argv[1] + '/c-%04d.%s.json' % (k, sys.argv[2])))
    assert s['analysis'] is None and s['meta']['channels'] == [2] and len(s['meta']['times_utc']) == 1, s
summary = json.loads(sys.argv[3])
assert [c['channel'] for c in summary['channels']] == [2], summary
print("ok")
)",
                           {d.path().string(), format, r.out});
        EXPECT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(py.out, "ok\n");
    }
}

// ---- pictures ----

TEST(ZentuAcq, PngPicturesGoThroughRsvgConvert)
{
    TempDir d;
    const std::string png = (d / "c.png").string();
    const std::vector<std::string> argv{
        ZENTU_ACQ, "-c", "1", "-s", "1024", "-q", "-o", (d / "c.npy").string(), "-p", png};
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Without rsvg-convert on PATH: refused before anything is done.
    setenv("PATH", d.path().c_str(), 1);
    Result none = run(argv);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err,
              "zentu-acq: --plot: a .png picture needs rsvg-convert (Debian's librsvg2-bin), which is "
              "not on PATH: " +
                  png + " (or draw .svg)\n");
    EXPECT_EQ(entries(d.path()), 0);
    if (run({"/bin/sh", "-c", "command -v rsvg-convert"}).status != 0)
        GTEST_SKIP() << "rsvg-convert is not installed";
    Result r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(entries(d.path()), 3) << "the SVG drawn for it is gone";
}

#ifdef ZENTU_PLAIN_FOLDER
// A folder where a file cannot be made without a name, served through FUSE
// by zentu_plain_folder for as long as the fixture lives.
class PlainFolder {
public:
    PlainFolder()
    {
        fs::create_directory(backing());
        fs::create_directory(mount());
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = spawn({ZENTU_PLAIN_FOLDER, backing().string(), mount().string()}, null, null);
        close(null);
        // A bound on a hang, not a speed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && !mounted() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~PlainFolder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);  // it unmounts and ends
            wait_status(pid_);
        }
        if (mounted())
            run({"/bin/sh", "-c", "fusermount3 -u -z \"$0\"", mount().string()});
    }
    bool mounted() const { return mount_points().count(mount().string()) != 0; }
    fs::path mount() const { return dir_ / "mnt"; }
    fs::path backing() const { return dir_ / "backing"; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// Where no file can be made without a name, the files being written are
// hidden ones that hold a lock: a killed run leaves them, and the next run
// in that folder removes them once their lock is free.
TEST(ZentuAcq, WhereFilesNeedANameTheNextRunRemovesWhatAKilledOneLeft)
{
    PlainFolder f;
    if (!f.mounted())
        GTEST_SKIP() << "no FUSE folder can be mounted here";
    if (int t = open(f.mount().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); t >= 0) {
        close(t);
        GTEST_SKIP() << "this FUSE folder makes files without a name";
    }
    ASSERT_EQ(errno, EOPNOTSUPP);
    const std::string out = (f.mount() / "c.npy").string();
    Background acq({ZENTU_ACQ, "--exttrig", "--sim-external-trigger", "never", "--timeout", "2", "-s", "1024",
                    "-o", out});
    ASSERT_TRUE(acq.wait_for_err("Max. digitizer clock", std::chrono::seconds(20))) << acq.err();
    // The capture and its sidecar to be, each locked while the run lives.
    std::vector<fs::path> pending;
    for (const auto &e : fs::directory_iterator(f.mount()))
        pending.push_back(e.path());
    ASSERT_EQ(pending.size(), 2u);
    std::sort(pending.begin(), pending.end());
    for (const auto &p : pending) {
        const std::string name = p.filename().string();
        EXPECT_TRUE(name.starts_with(".c.zentu-acq-") || name.starts_with(".c.npy.zentu-acq-")) << name;
        const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1) << name << " is not locked";
        EXPECT_EQ(errno, EWOULDBLOCK);
        close(fd);
    }
    kill(acq.pid(), SIGKILL);
    EXPECT_EQ(acq.wait(), 128 + SIGKILL);
    wait_board_gone(acq.err());
    EXPECT_EQ(entries(f.mount()), 2) << "a killed run cannot remove them";

    Result r = run({ZENTU_ACQ, "-s", "1024", "-q", "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Named first, in the folder's order.
    std::vector<std::string> removed;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line) && line.starts_with("zentu-acq: removed ");)
        removed.push_back(line);
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> want;
    for (const auto &p : pending)
        want.push_back("zentu-acq: removed " + p.string() + ", left behind by a run that was killed");
    EXPECT_EQ(removed, want) << r.err;
    EXPECT_EQ(entries(f.mount()), 2);
    EXPECT_TRUE(fs::exists(out) && fs::exists(out + ".json"));

    if (kHdf5) {
        // A repeated run's HDF5 file, put in place with its first capture.
        Result h =
            run({ZENTU_ACQ, "-c", "1", "-s", "1024", "-q", "-n", "2", "-o", (f.mount() / "c.h5").string()});
        ASSERT_EQ(h.status, 0) << h.err;
        Result py = python("import h5py\nf = h5py.File(sys.argv[1], 'r')\n"
                           "print(f['samples'].shape, f['complete_captures'][()])\n",
                           {(f.mount() / "c.h5").string()});
        EXPECT_EQ(py.out, "(2, 1, 1024) 2\n") << py.err;
        EXPECT_EQ(entries(f.mount()), 3);
    }
}
#endif

// The hidden files of killed runs go with the next run in their folder once
// their lock is free; a file that is locked, or only looks like one, stays.
TEST(ZentuAcq, TheNextRunRemovesWhatKilledRunsLeft)
{
    TempDir d;
    const std::vector<std::string> stale{".c.zentu-acq-AbC123.npy", ".c.npy.zentu-acq-x1Y2z3.json",
                                         ".p.zentu-acq-000000"};
    const std::vector<std::string> kept{".c.zentu-acq-held01.npy", ".c.zentu-acq-notes",
                                        "c.zentu-acq-AbC123.npy", ".c.zentu-acq-dir000.npy"};
    for (const auto &n : stale)
        std::ofstream(d / n) << "left behind";
    for (const auto &n : kept)
        if (n.starts_with(".c.zentu-acq-dir"))
            fs::create_directory(d / n);
        else
            std::ofstream(d / n) << "kept";
    const int held = open((d / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Result r = run({ZENTU_ACQ, "-s", "1024", "-q", "-o", (d / "c.npy").string()});
    close(held);
    ASSERT_EQ(r.status, 0) << r.err;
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
    EXPECT_EQ(r.err.rfind("zentu-acq: removed ", 0), 0u) << "before anything else is done\n" << r.err;
    for (const auto &n : kept)
        EXPECT_TRUE(fs::exists(d / n)) << n;
    EXPECT_TRUE(fs::exists(d / "c.npy"));
}

#endif

}  // namespace
}  // namespace zentu::test
