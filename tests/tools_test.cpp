// The command-line tools, each run as a process: zentu-acq end to end on the
// simulated board (its files, its table, its exit status), usage errors,
// failing and locked boards, zentu-plan against the planner, zentu-reg
// against the board's request trace.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "tool_process.h"
#include "zentu.hpp"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ) && defined(ZENTU_PLAN) && defined(ZENTU_REG) && defined(ZENTU_SIM)

// Debian's interpreter, with python3-numpy.
constexpr const char *kPython = "/usr/bin/python3";

// Run a Python script with numpy; argv[1..] are args.
Result python(const std::string &script, const std::vector<std::string> &args)
{
    // With -c, Python sets sys.argv[0] to "-c", so args begins at sys.argv[1]. The import line
    // ends in a newline, so the script can start at column 0 straight after it. A failed assert
    // ends Python with a non-zero status and a traceback on standard error, which the callers
    // print.
    return run(cat({kPython, "-c", "import sys, numpy as np\n" + script}, args));
}

// ---- zentu-acq's summary table ----

struct Row {
    // The fields stand in the column order that table() scans.
    unsigned channel;
    int min, max;
    double mean, rms, tone_hz;
};

// Picks the summary rows out of the tool's standard output. A line naming both "channel" and
// "tone_hz" is the header; rows follow until the first line that does not scan as six numbers. The
// clock line "... samples per channel" lacks tone_hz and so does not open a table. Without a
// header the result is empty, which the callers catch by comparing the row count.
std::vector<Row> table(const std::string &out)
{
    std::vector<Row> rows;
    std::istringstream is(out);
    std::string line;
    bool in_table = false;
    while (std::getline(is, line)) {
        if (line.find("channel") != std::string::npos && line.find("tone_hz") != std::string::npos) {
            in_table = true;
            continue;
        }
        // A line outside the table is never scanned: the && stops first and the else branch leaves
        // in_table false. Inside it, a partial match counts as the end of the table, so a
        // half-filled Row is never stored.
        Row r{};
        if (in_table && std::sscanf(line.c_str(), "%u %d %d %lf %lf %lf", &r.channel, &r.min, &r.max, &r.mean,
                                    &r.rms, &r.tone_hz) == 6)
            rows.push_back(r);
        else
            in_table = false;
    }
    return rows;
}

// ---- the main job on the embedded board ----

TEST(ZentuAcq, CapturesOnTheEmbeddedBoardWithAPlannedClock)
{
    TempDir d;
    const std::string npy = (d / "capture.npy").string(), svg = (d / "capture.svg").string();
    // No --device is given, so the tool brings up its own simulated board. The range 1-4 and the
    // single 7 also exercise the channel list, which must expand to five channels.
    Result r = run({ZENTU_ACQ, "--fout", "125M", "--channels", "1-4,7", "--samples", "16384", "--out", npy,
                    "--plot", svg});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // rfind with position 0 can match only at the start of the line, so 0 means "begins with this
    // text" and npos means it does not. The board's path after the prefix changes from run to run
    // and is left unchecked.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n'))
                  .rfind("zentu-acq: no --device given: using the simulated board at ", 0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("digitizer clock 125000000 Hz, 16384 samples per channel\n"), std::string::npos)
        << r.out;
    // Both messages are matched as one string, so the capture must be reported before the plot,
    // with nothing in between.
    EXPECT_NE(r.out.find("wrote " + npy + "\nwrote " + svg + "\n"), std::string::npos) << r.out;
    // The library's own setup report, on standard error.
    EXPECT_NE(r.err.find("Si5326 clock in use:"), std::string::npos) << r.err;

    // Channel ch of the simulated board carries ch MHz at 10000 LSB.
    auto rows = table(r.out);
    const std::vector<unsigned> channels{1, 2, 3, 4, 7};
    // Fatal on a mismatch, because the loop below uses the row index to index channels as well.
    ASSERT_EQ(rows.size(), channels.size()) << r.out;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE("channel " + std::to_string(channels[k]));
        EXPECT_EQ(rows[k].channel, channels[k]);
        // The bins of a 16384-point transform at 125 MHz are about 7629 Hz apart, so a tolerance
        // of 10 Hz is met only by an estimate much finer than the nearest bin.
        EXPECT_NEAR(rows[k].tone_hz, 1e6 * channels[k], 10);
        // At 125 MHz these whole-megahertz tones repeat every 125 samples. The phase nearest the
        // crest is 31/125 of a cycle, where 10000 * sin(2 pi * 0.248) is about 9999.2, so the peak
        // falls just short of 10000 but well above 9990.
        EXPECT_GE(rows[k].max, 9990);
        EXPECT_LE(rows[k].max, 10000);
        EXPECT_LE(rows[k].min, -9990);
        EXPECT_GE(rows[k].min, -10000);
        // 16384 samples are 131 full repeats of 125 samples plus 9 more. The full repeats sum to
        // about zero, and the 9 left over can shift the mean by at most 9 * 10000 / 16384, about
        // 5.5 counts.
        EXPECT_NEAR(rows[k].mean, 0, 10);
        // A sine's rms is its amplitude over the square root of 2, here about 7071.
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
    // The scripts print ok after their last assert, so the output check also shows that the script
    // ran to its end.
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "ok\n");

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
)",
                      svg});
    EXPECT_EQ(xml.status, 0) << xml.err;
    // The first line counts the polygons and says whether the smallest has more than 100 points;
    // the second lists the legend in channel order; the third confirms both axis titles.
    EXPECT_EQ(xml.out,
              "5 True\n['channel 1', 'channel 2', 'channel 3', 'channel 4', 'channel 7']\nTrue True\n");
}

TEST(ZentuAcq, CsvAndRawFilesHoldTheSamplesOfTheNpyFile)
{
    TempDir d;
    // Channel 3 comes before channel 1 to show that the files keep the order given on the command
    // line and do not sort it.
    const std::vector<std::string> common{ZENTU_ACQ, "--channels", "3,1", "--samples",
                                          "4096",    "--ratio",    "4"};
    // The file name's extension selects the format, and the upper-case BIN shows that its case
    // does not matter. Each format comes from a separate run and so a separate capture; the later
    // comparison for equality therefore needs the simulated board to give the same samples every
    // time.
    for (const char *name : {"c.npy", "c.csv", "c.BIN"}) {
        Result r = run(cat(common, {"--out", (d / name).string()}));
        ASSERT_EQ(r.status, 0) << name << r.err;
    }
    // The header is exactly 15 characters long with its newline, and it names the columns in
    // capture order.
    EXPECT_EQ(slurp(d / "c.csv").substr(0, 15), "sample,ch3,ch1\n");
    // The raw file has no header or shape of its own: it is read as little-endian 16-bit values
    // and takes the npy file's shape, so it must hold one whole channel after the other. The CSV
    // runs the other way, one line per sample, hence the transpose after its index column is
    // dropped.
    Result py = python(R"(
a = np.load(sys.argv[1])
b = np.fromfile(sys.argv[2], dtype='<i2').reshape(a.shape)
c = np.loadtxt(sys.argv[3], delimiter=',', skiprows=1, dtype=np.int64)
assert a.shape == (2, 4096), a.shape
assert (c[:, 0] == np.arange(4096)).all()
assert (a == b).all() and (a == c[:, 1:].T).all()
# On-board 250 MHz divided by 4: channel 3 first.
n = np.arange(4096)
assert np.max(np.abs(a[0] - np.round(10000 * np.sin(2 * np.pi * 3e6 * n / 62.5e6)))) <= 1
print("ok")
)",
                       {(d / "c.npy").string(), (d / "c.BIN").string(), (d / "c.csv").string()});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "ok\n");
}

// ---- the summary table against the simulated inputs ----

TEST(ZentuAcq, EmbeddedBoardTakesTheSimulatedInputsGiven)
{
    TempDir d;
    // The tone fields are channel, frequency, amplitude and offset, and the offset may be left
    // out. The tones are given for channel 1 first while --channels asks for 2 first, so the rows
    // must follow --channels.
    Result r = run({ZENTU_ACQ, "--channels", "2,1", "--samples", "8192", "--sim-tone", "1:7.5M:3000:-50",
                    "--sim-tone", "2:0.3M:20000", "--out", (d / "c.npy").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = table(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows[0].channel, 2u);
    EXPECT_NEAR(rows[0].tone_hz, 0.3e6, 1);
    EXPECT_NEAR(rows[0].max, 20000, 10);
    EXPECT_EQ(rows[1].channel, 1u);
    EXPECT_NEAR(rows[1].tone_hz, 7.5e6, 8);
    EXPECT_NEAR(rows[1].mean, -50, 5);
    // Amplitude 3000 around an offset of -50 peaks at 2950.
    EXPECT_NEAR(rows[1].max, 2950, 10);
}

// One run of zentu-sim and zentu-acq together: sim holds the board's options, acq the tool's, and
// expect the table rows in the order of --channels.
struct ToneCase {
    // Becomes the test's name suffix, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    std::string name;
    std::vector<std::string> sim, acq;
    double clock_hz;
    struct Expect {
        unsigned channel;
        double hz, amplitude, offset;
    };
    std::vector<Expect> expect;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ToneCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const ToneCase &c, std::ostream *os)
{
    *os << c.name;
}

class ZentuAcqTones : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ZentuAcqTones, TableShowsTheSimulatedInputs)
{
    const ToneCase &c = GetParam();
    // The board must be up before the tool starts and stay up until it has ended, so sim lives for
    // the whole test. An empty path means that the simulator did not start, and its error text
    // says why.
    SimProcess sim(ZENTU_SIM, c.sim);
    ASSERT_FALSE(sim.path().empty()) << sim.err();
    TempDir d;
    Result r = run(cat({ZENTU_ACQ, "--device", sim.path(), "--out", (d / "c.npy").string()}, c.acq));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "zentu-acq: using the board at " + sim.path());
    double clock = 0;
    // %lf stops at the space before "Hz", so the rest of the line does not matter.
    ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("digitizer clock"), "digitizer clock %lf", &clock), 1);
    EXPECT_NEAR(clock, c.clock_hz, 0.5);
    auto rows = table(r.out);
    ASSERT_EQ(rows.size(), c.expect.size()) << r.out;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto &e = c.expect[k];
        SCOPED_TRACE("channel " + std::to_string(e.channel));
        EXPECT_EQ(rows[k].channel, e.channel);
        // One part per million plus 1 Hz: 13.34 Hz for the 12.34 MHz tone. The constant keeps the
        // limit usable for low tones.
        EXPECT_NEAR(rows[k].tone_hz, e.hz, 1e-6 * e.hz + 1);
        // The level limits are 1 % of the amplitude plus one count, so 6 counts for amplitude 500
        // and 201 for 20000. Samples need not land exactly on a crest, nor a capture hold whole
        // periods.
        EXPECT_NEAR(rows[k].mean, e.offset, 0.01 * e.amplitude + 1);
        EXPECT_NEAR(rows[k].max, e.offset + e.amplitude, 0.01 * e.amplitude + 1);
        EXPECT_NEAR(rows[k].min, e.offset - e.amplitude, 0.01 * e.amplitude + 1);
        // The table's rms includes the offset, so the squares add. For amplitude 500 and offset
        // -200 it is sqrt(40000 + 125000), about 406.
        EXPECT_NEAR(rows[k].rms, std::sqrt(e.offset * e.offset + e.amplitude * e.amplitude / 2),
                    0.01 * e.amplitude + 1);
    }
}

// The first case divides the on-board 250 MHz by 2. In the second, the simulator's --fin and the
// tool's --fin must agree, since the tool plans from the reference that the board is given. The
// third names no clock and expects the undivided 250 MHz; its channel list runs downwards, and its
// tones are the simulator's own, channel number in MHz, with only the amplitude changed.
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
    // The whole command line, program first.
    std::vector<std::string> argv;
    std::string message;  // part of what standard error says
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << join(c.argv);
}

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, ExitsWithStatusTwoAndSaysWhy)
{
    const auto &c = GetParam();
    Result r = run(c.argv);
    // Status 2 is kept for usage errors; a board or file that fails gives 1. Scripts can tell the
    // two apart, so a case that slips past argument checking and fails later does not pass here.
    EXPECT_EQ(r.status, 2) << join(c.argv) << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << join(c.argv) << "\n" << r.err;
    // Messages go to standard error alone, so a caller that reads the output gets nothing to
    // mistake for a result.
    EXPECT_EQ(r.out, "") << join(c.argv);
}

// The memory case asks for 33554432 samples of 2 bytes on 10 channels, 640 MiB against the 512 MiB
// limit. "1-10,1-7" has only valid channels but 17 entries, so it reaches the count check.
// 0x100000000 is 2^32, the first value that a 32-bit register cannot hold. The suite has no name
// generator, so tests are numbered by position and a case inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Tools, Usage,
    ::testing::Values(
        UsageCase{{ZENTU_ACQ, "--samples", "100"},
                  "zentu-acq: --samples: must be a positive multiple of 16: 100"},
        UsageCase{{ZENTU_ACQ, "--samples", "0"}, "must be a positive multiple of 16"},
        UsageCase{{ZENTU_ACQ, "--samples", "-16"}, "--samples: not a number: -16"},
        UsageCase{{ZENTU_ACQ, "--samples", "33554432", "--channels", "1-10"},
                  "the sample memory holds 512 MiB"},
        UsageCase{{ZENTU_ACQ, "--ratio", "3"}, "--ratio: must be 1 or even 2..32: 3"},
        UsageCase{{ZENTU_ACQ, "--ratio", "34"}, "--ratio: must be 1 or even 2..32"},
        UsageCase{{ZENTU_ACQ, "--channels", "1-"}, "--channels: not a channel list: 1-"},
        UsageCase{{ZENTU_ACQ, "--channels", "0,1"}, "not a channel list"},
        UsageCase{{ZENTU_ACQ, "--channels", "1-16"}, "not a channel list"},
        UsageCase{{ZENTU_ACQ, "--channels", "1-10,1-7"}, "at most 16 channels"},
        UsageCase{{ZENTU_ACQ, "--channels", "1,,2"}, "not a channel list"},
        UsageCase{{ZENTU_ACQ, "--fout", "12x"}, "--fout: not a frequency: 12x"},
        UsageCase{{ZENTU_ACQ, "--fout", "125.5"}, "not a frequency"},
        UsageCase{{ZENTU_ACQ, "--fout", "0"}, "zentu-acq: --fout must be above 0 Hz"},
        UsageCase{{ZENTU_ACQ, "--fin", "10M"}, "--fin requires --fout"},
        UsageCase{{ZENTU_ACQ, "--wideband"}, "--wideband requires --fout"},
        UsageCase{{ZENTU_ACQ, "--onboard", "--fout", "125M"}, "excludes"},
        UsageCase{{ZENTU_ACQ, "--fout", "125M", "--fin", "5G"}, "below 2^32"},
        UsageCase{{ZENTU_ACQ, "--timeout", "-1"}, "--timeout"}, UsageCase{{ZENTU_ACQ, "--bogus"}, "--bogus"},
        UsageCase{{ZENTU_ACQ, "extra"}, "extra"},
        UsageCase{{ZENTU_ACQ, "--sim-tone", "11:1M"}, "zentu-acq: --sim-tone: not CH:HZ"},
        UsageCase{{ZENTU_ACQ, "--sim-tone", "1:1M:loud"}, "--sim-tone: not CH:HZ"},
        UsageCase{{ZENTU_ACQ, "--device", "/dev/null", "--sim-tone", "1:1M"}, "--device excludes --sim-tone"},
        UsageCase{{ZENTU_ACQ, "--sim-noise", "-1"}, "--sim-noise"},
        UsageCase{{ZENTU_PLAN, "--fout", "125M"}, "zentu-plan: --fin is required"},
        UsageCase{{ZENTU_PLAN, "--fin", "100M"}, "zentu-plan: give --fout or --sweep"},
        UsageCase{{ZENTU_PLAN, "--fin", "100M", "--fout", "1x"}, "not a frequency: 1x"},
        UsageCase{{ZENTU_PLAN, "--fin", "5G", "--fout", "125M"}, "below 2^32"},
        UsageCase{{ZENTU_PLAN, "--fin", "100M", "--sweep", "1M:2M"}, "FROM:TO:STEP"},
        UsageCase{{ZENTU_PLAN, "--fin", "100M", "--sweep", "2M:1M:1k"}, "FROM <= TO"},
        UsageCase{{ZENTU_PLAN, "--fin", "100M", "--sweep", "1M:2M:0"}, "STEP > 0"},
        UsageCase{{ZENTU_PLAN, "--fin", "100M", "--fout", "125M", "--sweep", "1M:2M:1M"}, "excludes"},
        UsageCase{{ZENTU_PLAN, "--fin", "100M", "--fout", "125M", "--csv"}, "--csv requires --sweep"},
        UsageCase{{ZENTU_REG, "read", "0"}, "--device is required"},
        UsageCase{{ZENTU_REG, "--device", "/dev/null"}, "subcommand"},
        UsageCase{{ZENTU_REG, "--device", "/dev/null", "read"}, "REG is required"},
        UsageCase{{ZENTU_REG, "--device", "/dev/null", "read", "zz"}, "zentu-reg: REG must be a number"},
        UsageCase{{ZENTU_REG, "--device", "/dev/null", "read", "0x"}, "REG must be a number"},
        UsageCase{{ZENTU_REG, "--device", "/dev/null", "write", "1"}, "VALUE is required"},
        UsageCase{{ZENTU_REG, "--device", "/dev/null", "write", "1", "0x100000000"},
                  "VALUE must be a number"},
        UsageCase{{ZENTU_REG, "--device", "/dev/null", "dump", "5", "1"}, "FIRST must not be above LAST"},
        UsageCase{{ZENTU_SIM}, "mountdir is required"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--fin", "abc"}, "--fin: not HZ|none: abc"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--tone", "11:1M"}, "--tone"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--tone", "1:1M:x"}, "--tone"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--fail-kind", "ioctl"}, "--fail-kind"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--fail-next", "2:EWHAT"}, "--fail-next"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--adc-id", "0x100"}, "are bytes"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--lock-at", "soon"}, "--lock-at"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--trigger-delay", "-1"}, "--trigger-delay"}));

TEST(Help, EveryToolShowsAnExample)
{
    // Help that was asked for is a result: it goes to standard output with status 0, and standard
    // error stays empty.
    for (const char *tool : {ZENTU_ACQ, ZENTU_PLAN, ZENTU_REG, ZENTU_SIM}) {
        Result r = run({tool, "--help"});
        EXPECT_EQ(r.status, 0) << tool << r.err;
        EXPECT_NE(r.out.find("Example: "), std::string::npos) << tool << "\n" << r.out;
        EXPECT_EQ(r.err, "") << tool;
    }
}

// ---- failing boards: status 1, the library's messages and one line of the tool's ----

struct FailureCase {
    std::string name;
    std::vector<std::string> sim;       // zentu-sim options; the tool gets --device
    std::vector<std::string> tool;      // program and arguments
    std::vector<std::string> messages;  // on standard error, in this order
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

// Runs a tool against a board set up to fail. The messages may have other text between them, but
// their order must hold.
class BoardFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BoardFailure, ExitsWithStatusOneAndSaysWhatFailed)
{
    const auto &c = GetParam();
    SimProcess sim(ZENTU_SIM, c.sim);
    ASSERT_FALSE(sim.path().empty()) << sim.err();
    TempDir d;
    // --device goes right after the program name, ahead of the case's own arguments, because for
    // zentu-reg it is an option of the program and must precede the subcommand.
    std::vector<std::string> argv{c.tool[0], "--device", sim.path()};
    argv.insert(argv.end(), c.tool.begin() + 1, c.tool.end());
    // tool[0] is a std::string, so this compares text and not pointers. Only zentu-acq takes
    // --out; pointing it into the temporary directory lets the last check see whether a file was
    // left behind.
    if (c.tool[0] == ZENTU_ACQ)
        argv = cat(argv, {"--out", (d / "c.npy").string()});
    Result r = run(argv);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::size_t at = 0;
    for (const auto &m : c.messages) {
        // The search resumes where the previous message began, not after its end, so a message
        // listed twice would be satisfied by a single occurrence.
        at = r.err.find(m, at);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << m << "\n" << r.err;
        // Starting the next search from npos would find nothing and report the remaining messages
        // as missing too.
        if (at == std::string::npos)
            break;
    }
    // A failed capture must not leave an output file that could pass for a good one. The zentu-reg
    // cases meet this trivially.
    EXPECT_FALSE(fs::exists(d / "c.npy"));
}

// NoTrigger and SampleReadFails both wait for a trigger that never comes and differ in which limit
// runs out first. With a 0.2 s tool timeout against the board's 0.5 s, the tool gives up and
// reports a timeout; with 5 s against 0.2 s, the board ends the read with an I/O error before the
// tool's timeout.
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
                    {"zentu-acq: the board refuses channels 1-9\n"}},
        FailureCase{
            "DuplicatedChannel", {}, {ZENTU_ACQ, "--channels", "1-3,2"}, {"refuses channels 1-3,2\n"}},
        FailureCase{"ArmRefused",
                    {"--fail-kind", "arm"},
                    {ZENTU_ACQ},
                    {"zentu-acq: arming the acquisition failed: Input/output error\n"}},
        FailureCase{"NoTrigger",
                    {"--external-trigger", "never", "--read-wait-limit", "0.5"},
                    {ZENTU_ACQ, "--exttrig", "--timeout", "0.2", "--samples", "1024"},
                    {"saio_getevents TIMEOUT\n", "zentu-acq: capture timed out after 0 bytes\n"}},
        FailureCase{"SampleReadFails",
                    {"--external-trigger", "never", "--read-wait-limit", "0.2"},
                    {ZENTU_ACQ, "--exttrig", "--timeout", "5", "--samples", "1024"},
                    {"zentu-acq: reading the samples failed: read failed: Input/output error\n"}},
        FailureCase{"RegisterReadFails",
                    {"--fail-register", "0x10:ENODEV"},
                    {ZENTU_REG, "read", "0x10"},
                    {"zentu-reg: reading register 0x10 failed: No such device\n"}},
        FailureCase{"RegisterWriteFails",
                    {"--fail-kind", "write"},
                    {ZENTU_REG, "write", "0x12B", "1"},
                    {"zentu-reg: writing register 0x12B failed: Input/output error\n"}}),
    [](const auto &info) { return info.param.name; });

TEST(BoardFailure, MissingDeviceFile)
{
    for (const char *tool : {ZENTU_ACQ, ZENTU_REG}) {
        std::vector<std::string> argv{tool, "--device", "/nonexistent/sis8300-0"};
        // zentu-reg without a subcommand is a usage error with status 2, so it needs a complete
        // command to get as far as opening the device.
        if (argv[0] == ZENTU_REG)
            argv.push_back("read"), argv.push_back("0");
        Result r = run(argv);
        EXPECT_EQ(r.status, 1) << tool;
        EXPECT_NE(r.err.find("cannot open /nonexistent/sis8300-0: No such file or directory\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST(ZentuAcq, UnwritableFilesFailWithStatusOne)
{
    TempDir d;
    // The second case gives a writable --out, so the run gets past the samples' path and fails on
    // the picture's alone.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--out", "/nonexistent/c.npy"},
         "zentu-acq: cannot create /nonexistent/c.npy: No such file or directory\n"},
        {{"--out", (d / "c.bin").string(), "--plot", "/nonexistent/c.svg"},
         "zentu-acq: cannot create /nonexistent/c.svg: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        Result r = run(cat({ZENTU_ACQ, "--samples", "1024"}, c.args));
        EXPECT_EQ(r.status, 1) << join(c.args);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(ZentuPlan, NoPlanFailsWithStatusOne)
{
    Result r = run({ZENTU_PLAN, "--fin", "100M", "--fout", "600M"});
    EXPECT_EQ(r.status, 1);
    // Standard error is compared whole: the library's note comes first, then the tool's own line
    // with both frequencies written out in hertz.
    EXPECT_EQ(r.err, "si53xx_calcParms -- NOTE: case of odd N1 not implemented\n"
                     "zentu-plan: no Si5326 plan for 600000000 Hz from 100000000 Hz\n");
    EXPECT_EQ(r.out, "");
}

// ---- one program at a time on a board ----

class ToolsOnBoard : public BoardTest {
protected:
    // The ids read back from registers 0x4FC and 0x4FD, and the dump tests below expect these
    // exact values, so the two places must change together.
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
    // An flock lock belongs to the open file description, so the lock taken through the fixture's
    // fd conflicts with the one the tool asks for after its own open. LOCK_NB makes a lock that is
    // already held fail the test at once instead of hanging it.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    TempDir d;
    const std::vector<std::string> argv{
        ZENTU_ACQ, "--device", path, "--samples", "1024", "--out", (d / "c.npy").string()};
    Result r = run(argv);
    EXPECT_EQ(r.status, 1);
    // The tool names the board before it tries the lock, so this line appears even when it is
    // refused.
    EXPECT_EQ(r.out, "zentu-acq: using the board at " + path + "\n");
    EXPECT_EQ(r.err, "zentu-acq: " + path + " is in use by another program (it holds the board's lock)\n");
    EXPECT_EQ(trace(), std::vector<TraceEntry>{}) << "no request reaches a board that is in use";

    // The same command must succeed once the lock is released, which shows that the lock alone was
    // the reason for the refusal.
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(d / "c.npy"));
}

TEST_F(ToolsOnBoard, RegReadsWritesAndDumps)
{
    const std::string path = simboard().path();
    // The cases share one board and run in order: the two reads of 0x12B return what the first
    // case wrote. Decimal and hexadecimal name the same registers, 299 being 0x12B and 16 being
    // 0x10, and the output pads to three digits for the register and eight for the value.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<TraceEntry> trace;
    } cases[] = {
        {{"write", "0x12B", "0xC0FFEE42"}, "", {W(0x12B, 0xC0FFEE42)}},
        {{"read", "0x12B"}, "0x12B: 0xC0FFEE42\n", {R(0x12B, 0xC0FFEE42)}},
        {{"read", "299"}, "0x12B: 0xC0FFEE42\n", {R(0x12B, 0xC0FFEE42)}},
        {{"write", "16", "4"}, "", {W(0x10, 4)}},
        {{"dump", "0x4FC", "0x4FD"},
         "0x4FC: 0x69727453\n0x4FD: 0x4D504270\n",
         {R(0x4FC, 0x69727453), R(0x4FD, 0x4D504270)}},
        {{"dump", "0", "0"}, "0x000: 0x00001A02\n", {R(0, 0x1A02)}},
    };
    for (const auto &c : cases) {
        Result r = run(cat({ZENTU_REG, "--device", path}, c.args));
        SCOPED_TRACE(join(c.args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // The expected list holds this case's requests alone, so the loop relies on trace() giving
        // only what arrived since its last call. An extra request, such as a read-back after a
        // write, would fail here.
        EXPECT_EQ(trace(), c.trace);
    }
}

TEST_F(ToolsOnBoard, RegDumpGoesOnPastAFailedRegister)
{
    // The failing register sits in the middle of the dumped range, so the output shows whether the
    // dump carries on after it. The status is still 1, although the other two values are printed.
    board().fail_register(0x4FC, EIO);
    Result r = run({ZENTU_REG, "--device", simboard().path(), "dump", "0x4FB", "0x4FD"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "0x4FB: 0x00000000\n0x4FD: 0x4D504270\n");
    EXPECT_EQ(r.err, "zentu-reg: reading register 0x4FC failed: Input/output error\n");
    // The failed read is traced with value 0 and its error, and the read of 0x4FD after it shows
    // that the loop went on.
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{R(0x4FB, 0), R(0x4FC, 0, EIO), R(0x4FD, 0x4D504270)}));
}

// ---- zentu-plan against the planner ----

// The number after "key": in a flat JSON object.
double json_number(const std::string &json, const std::string &key)
{
    // The quotes and the colon are part of the search, so "bw" does not match inside "bwsel".
    auto at = json.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return NAN;
    // The 4 covers the two quotes, the colon and the space around the key; strtod then stops at
    // the first character that is not part of the number.
    return std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

struct PlanCase {
    // A bw of 0 gives the same plan as leaving out --bw: the sweep test passes 0 to the planner
    // and no --bw to the tool.
    uint64_t fin, fout, bw;
    bool wideband;
};

TEST(ZentuPlan, JsonHoldsThePlannersPlan)
{
    const PlanCase cases[] = {
        {100000000, 125000000, 0, false},    {100000000, 250000000, 0, false},
        {10000000, 100000000, 0, false},     {19440000, 155520000, 0, false},
        {100000000, 125000000, 0, true},     {100000000, 122880000, 0, false},
        {100000000, 250000000, 2000, false}, {125000000, 100000000, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.fout) + " Hz from " + std::to_string(c.fin) +
                     (c.wideband ? " wideband" : ""));
        // The expected values come from the library itself, called with the same inputs, so the
        // test checks that the tool passes its options on and prints the plan faithfully, not that
        // the plan is a good one.
        auto plan = zentu::plan_clock(c.fout, static_cast<unsigned long>(c.fin), static_cast<unsigned>(c.bw),
                                      c.wideband);
        ASSERT_TRUE(plan.has_value());
        std::vector<std::string> argv{
            ZENTU_PLAN,           "--fin", std::to_string(c.fin), "--fout", std::to_string(c.fout), "--bw",
            std::to_string(c.bw), "--json"};
        if (c.wideband)
            argv.push_back("--wideband");
        Result r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string &j = r.out;
        EXPECT_EQ(json_number(j, "n3"), plan->n3);
        EXPECT_EQ(json_number(j, "n2h"), plan->n2h);
        EXPECT_EQ(json_number(j, "n2l"), plan->n2l);
        EXPECT_EQ(json_number(j, "n1h"), plan->n1h);
        EXPECT_EQ(json_number(j, "nc"), plan->nc);
        EXPECT_EQ(json_number(j, "bwsel"), plan->bwsel);
        EXPECT_EQ(json_number(j, "bw"), plan->bw);
        // F3 is an integer division: 100000000 / 52 is 1923076.92 and is reported as 1923076.
        EXPECT_EQ(json_number(j, "f3"), static_cast<double>(c.fin / plan->n3));
        EXPECT_NE(j.find(c.wideband ? "\"mode\": \"wideband\"" : "\"mode\": \"narrowband\""),
                  std::string::npos);
        // fout_num / fout_den is fin N2H N2L / (N3 N1H NC) in lowest terms.
        auto num = static_cast<uint64_t>(json_number(j, "fout_num"));
        auto den = static_cast<uint64_t>(json_number(j, "fout_den"));
        // Both products stay below 2^56 within the chip's divider ranges.
        const uint64_t pn = c.fin * plan->n2h * plan->n2l, pd = uint64_t{plan->n3} * plan->n1h * plan->nc;
        EXPECT_EQ(num, pn / std::gcd(pn, pd));
        EXPECT_EQ(den, pd / std::gcd(pn, pd));
        // The rate comes from the exact products and not from the truncated F3, which would put it
        // slightly low.
        const double hz = static_cast<double>(pn) / static_cast<double>(pd);
        EXPECT_NEAR(json_number(j, "fout_hz"), hz, 1e-6);
        EXPECT_NEAR(json_number(j, "error_hz"), hz - static_cast<double>(c.fout), 1e-6);
        EXPECT_NEAR(json_number(j, "error_ppb"), (hz - static_cast<double>(c.fout)) / c.fout * 1e9, 1e-6);
    }
}

TEST(ZentuPlan, TextShowsDividersFractionAndError)
{
    // The frequency 100e6 shows that exponent notation is accepted beside the M suffix.
    Result r = run({ZENTU_PLAN, "--fin", "100e6", "--fout", "125M"});
    EXPECT_EQ(r.status, 0);
    // Fo is worked out from the truncated F3, 1923076 * 11 * 260 = 5499997360, and so lies a
    // little under 5.5 GHz. The output line uses the exact fraction, which is why the error is
    // still 0.
    EXPECT_EQ(r.out, "Si5326 plan for 125000000 Hz from 100000000 Hz (narrowband)\n"
                     "  N3     52\n  N2H    11\n  N2L    260\n  N1H    11\n  NC     4\n"
                     "  F3     1923076 Hz\n  Fo     5499997360 Hz\n"
                     "  BWSEL  10 (loop bandwidth 111 Hz)\n"
                     "  output 125000000/1 Hz = 125000000.000 Hz\n"
                     "  error  0.000 Hz (0.000 ppb)\n");
    EXPECT_EQ(r.err, "");
}

TEST(ZentuPlan, SweepRowsHoldThePlannersPlans)
{
    // These must match the command line below. The range is 4 steps of 750 kHz, so 5 rows are due,
    // with TO included.
    const uint64_t fin = 100000000, from = 100000000, to = 103000000, step = 750000;
    Result r = run({ZENTU_PLAN, "--fin", "100M", "--sweep", "100M:103M:750k", "--csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream is(r.out);
    std::string line;
    std::getline(is, line);
    EXPECT_EQ(line, "fout,n3,n2h,n2l,n1h,nc,bwsel,bw,fout_hz,error_hz,error_ppb");
    uint64_t want = from;
    // want advances once per row read, so a skipped or repeated frequency shows at that row.
    for (; std::getline(is, line); want += step) {
        SCOPED_TRACE(line);
        uint64_t f;
        unsigned n3, n2h, n2l, n1h, nc, bw;
        int bwsel;
        double hz, err_hz, ppb;
        // All 11 columns must scan; a short or malformed row ends the test before its values are
        // used.
        ASSERT_EQ(std::sscanf(line.c_str(), "%" SCNu64 ",%u,%u,%u,%u,%u,%d,%u,%lf,%lf,%lf", &f, &n3, &n2h,
                              &n2l, &n1h, &nc, &bwsel, &bw, &hz, &err_hz, &ppb),
                  11);
        EXPECT_EQ(f, want);
        auto plan = zentu::plan_clock(f, fin, 0, false);
        ASSERT_TRUE(plan.has_value());
        // Comparing the six numbers as vectors prints both sets in full when one of them differs.
        EXPECT_EQ((std::vector<unsigned>{n3, n2h, n2l, n1h, nc, bw}),
                  (std::vector<unsigned>{plan->n3, plan->n2h, plan->n2l, plan->n1h, plan->nc, plan->bw}));
        EXPECT_EQ(bwsel, plan->bwsel);
        // The row's own columns must agree with each other; the tolerance allows for the rounding
        // of the printed decimals.
        EXPECT_NEAR(hz - static_cast<double>(f), err_hz, 1e-5);
    }
    // After the row for 103 MHz, want stands one step further, at 103.75 MHz. A missing last row
    // or an extra one gives another value, and so does an output that holds only the header.
    EXPECT_EQ(want, to + step) << "one row per frequency";
}

#else

// Stands in for the whole suite when one of the four tool paths is undefined, so that the test
// report shows a skip and not silence.
TEST(Tools, NotBuilt)
{
    GTEST_SKIP() << "the tools are not part of this build";
}

#endif

}  // namespace
}  // namespace zentu::test
