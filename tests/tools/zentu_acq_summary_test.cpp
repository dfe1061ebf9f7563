// zentu-acq's analysis of what it captured: the JSON summary, figures of
// merit and the reasons a figure is left out, and the summary table against
// the simulated inputs.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "tool_process.h"
#include "zentu_acq_helpers.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ) && defined(ZENTU_PLAN) && defined(ZENTU_REG) && defined(ZENTU_SIM)

// ---- the analysis: --summary json, figures of merit, no claims without support ----

// zentu-acq with the samples on standard output and the JSON summary on
// standard error.
Result summary_json(const std::vector<std::string> &args)
{
    // The samples fill Result.out, and Result.err also holds the messages printed before the
    // analysis, so a caller has to cut the JSON out of err.
    return run(cat({ZENTU_ACQ, "--summary", "json", "--out", "-"}, args));
}

// One run holds both outcomes. Channel 1 carries a tone whose ratio can be worked out beforehand;
// channel 2 has amplitude 0 and 100 LSB of noise, so no spectral figure may be given for it.
// Python's JSON parser reads the output from a file, which also proves it well formed.
TEST(ZentuAcq, SummaryJsonIsTheAnalysisOfEachChannel)
{
    TempDir d;
    // A tone at 5 MHz, 10000 LSB, with 20 LSB of noise: SNR is
    // 20 log10(A / sqrt(2) / sqrt(sigma^2 + 1/12)) once rounded to whole LSB.
    Result r = run({ZENTU_ACQ, "--summary", "json", "-c", "1,2", "-s", "65536", "--sim-tone",
                    "1:5M:10000:0:20", "--sim-tone", "2:0:0:0:100", "-o", (d / "c.npy").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("channel "), std::string::npos) << "no table beside the JSON";
    // The signal's RMS is 10000 / sqrt(2) = 7071.1 LSB and the noise's is sqrt(400.083) = 20.002
    // LSB, where 1/12 is the variance that rounding adds. The ratio of 353.5 gives 50.97 dB.
    const double want = 20 * std::log10(10000 / std::sqrt(2.0) / std::sqrt(400 + 1.0 / 12));
    // Standard output holds the JSON alone.
    std::ofstream(d / "out.json") << r.out;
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
    EXPECT_EQ(py.status, 0) << py.err << r.out;
    // The status alone would also pass a script that ended early without an error, so the last
    // line it prints is checked too.
    EXPECT_EQ(py.out, "ok\n");
}

// Fewer than 64 samples carry no spectral claim, in the JSON as in the table,
// and both say why.
TEST(ZentuAcq, NoToneIsClaimedOfAShortCapture)
{
    // 16 and 48 are the least and the greatest multiple of 16 below the limit of 64, so both ends
    // of the short range are tried.
    for (std::string samples : {"16", "48"}) {
        SCOPED_TRACE(samples);
        const std::string why =
            "a record of " + samples + " samples is too short for a spectrum: take at least 64";
        Result j = summary_json({"-c", "1", "-s", samples});
        ASSERT_EQ(j.status, 0) << j.err;
        // With --out - the summary is on standard error, after the board's lines.
        const std::string json = j.err.substr(j.err.find("{\"window\""));
        // The match is on text, so it fixes the order of the keys as well as the nulls. The
        // clipped field stays 0 rather than null, and the trailing comma shows that "missing" goes
        // on to further figures.
        EXPECT_NE(
            json.find(
                "\"tone_hz\": null, \"clipped\": 0, \"dbfs\": null, \"snr_db\": null, \"sinad_db\": "
                "null, \"sfdr_db\": null, \"thd_db\": null, \"enob\": null, \"missing\": {\"tone_hz\": \"" +
                why + "\", \"dbfs\": \"" + why + "\", "),
            std::string::npos)
            << json;
        EXPECT_EQ(j.err.find("zentu-acq: no tone_hz"), std::string::npos) << "the JSON alone says it";
        Result t = run({ZENTU_ACQ, "-c", "1", "-s", samples, "-o", "-"});
        ASSERT_EQ(t.status, 0) << t.err;
        // Adding 1 skips the newline that ties the search to the start of a line. The string runs
        // on to the end of standard error, so it also holds the line of reasons checked last.
        const auto row = t.err.substr(t.err.find("\n      1 ") + 1);
        // The longer record covers 48/250 = 0.19 of a period of the 1 MHz tone from phase 0, so no
        // value in the row is negative. A hyphen here would be a placeholder used instead of the
        // en dash.
        EXPECT_EQ(std::count(row.begin(), row.begin() + row.find('\n'), '-'), 0);
        EXPECT_NE(row.find("             –       –       –        –       –       –      – no\n"),
                  std::string::npos)
            << row;
        EXPECT_TRUE(
            row.ends_with(" no\nzentu-acq: no tone_hz dbfs snr_db sinad_db sfdr_db thd_db enob for channel "
                          "1: " +
                          why + "\n"))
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
    // A bin is 250 MHz / samples wide: 1 MHz falls in bin 16 with 4000 samples and 2 MHz does with
    // 2000, both past the limit of 15. Channel 4 is at bin 16.4 with 1024 samples already, so no
    // reason is expected for it.
    const std::string why1 = "the tone lies within 15 bins of DC: take at least 4000 samples",
                      why2 = "the tone lies within 15 bins of DC: take at least 2000 samples";
    Result t = run({ZENTU_ACQ, "-c", "1,2,4", "-s", "1024", "-o", out});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out.find("zentu-acq"), std::string::npos) << t.out;
    EXPECT_TRUE(t.err.ends_with(
        "zentu-acq: wrote " + out + " (metadata in " + out +
        ".json)\nzentu-acq: no tone_hz dbfs snr_db sinad_db sfdr_db thd_db enob for channel 1: " + why1 +
        "\nzentu-acq: no snr_db sinad_db sfdr_db thd_db enob for channel 2: " + why2 + "\n"))
        << t.err;
    // The dashes of each row: every figure of channel 1, the ratios of channel 2.
    std::istringstream lines(t.out.substr(t.out.find("\n      1 ") + 1));
    // Rows are read in the order the channels were asked for. Only the first element spells out
    // std::pair; the braces after it take their type from it.
    for (auto [channel, dashes] : {std::pair{1, 7}, {2, 5}, {4, 0}}) {
        std::string row;
        ASSERT_TRUE(std::getline(lines, row)) << t.out;
        EXPECT_EQ(row.rfind("      " + std::to_string(channel) + " ", 0), 0u) << row;
        std::size_t n = 0;
        // The en dash is three bytes in UTF-8, so the search steps 3 bytes on after each match.
        for (std::size_t at = 0; (at = row.find("–", at)) != std::string::npos; at += 3)
            ++n;
        EXPECT_EQ(n, static_cast<std::size_t>(dashes)) << row;
    }

    Result j = run({ZENTU_ACQ, "-c", "1,2,4", "-s", "1024", "-o", out, "--summary", "json"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.err.find(" for channel"), std::string::npos) << j.err;
    std::ofstream(d / "out.json") << j.out;
    // The slice figures[2:] leaves out tone_hz and dbfs, which channel 2 still has. The loop
    // checks both directions: a null figure has a reason, and a figure with a value has none.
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

    // This follows the advice given for channel 1: at 4000 samples its tone is at bin 16 and no
    // dash or reason may remain.
    Result more = run({ZENTU_ACQ, "-c", "1", "-s", "4000", "-o", out});
    ASSERT_EQ(more.status, 0) << more.err;
    EXPECT_EQ(more.err.find(" for channel"), std::string::npos) << more.err;
    EXPECT_EQ(more.out.find("–"), std::string::npos) << more.out;
}

// ---- the summary table against the simulated inputs ----

TEST(ZentuAcq, EmbeddedBoardTakesTheSimulatedInputsGiven)
{
    TempDir d;
    // The channels are named in descending order, so the rows must follow the request and not the
    // channel numbers.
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
    // 8192 samples hold 245.76 periods of 7.5 MHz. The part period shifts the mean by about 2 LSB,
    // hence the tolerance of 5.
    EXPECT_NEAR(rows[1].mean, -50, 5);
    EXPECT_NEAR(rows[1].max, 2950, 10);
}

// One end-to-end case: sim goes to the zentu-sim process, acq to zentu-acq, and expect lists the
// table's rows in the order they must appear.
struct ToneCase {
    std::string name;
    std::vector<std::string> sim, acq;
    double clock_hz;
    struct Expect {
        unsigned channel;
        double hz, amplitude, offset;
    };
    std::vector<Expect> expect;
};

// GoogleTest finds this overload by argument type and prints the name; without it a failure would
// show the parameter as raw bytes.
void PrintTo(const ToneCase &c, std::ostream *os)
{
    *os << c.name;
}

class ZentuAcqTones : public ::testing::TestWithParam<ToneCase> {};

// A separate simulator process provides the board, the tool captures from it through --device, and
// the printed table is compared with the tones the simulator was given.
TEST_P(ZentuAcqTones, TableShowsTheSimulatedInputs)
{
    const ToneCase &c = GetParam();
    SimProcess sim(ZENTU_SIM, c.sim);
    ASSERT_FALSE(sim.path().empty()) << sim.err();
    TempDir d;
    Result r = run(cat({ZENTU_ACQ, "--device", sim.path(), "--out", (d / "c.npy").string()}, c.acq));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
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
        // The tolerance grows with the frequency: 12.34 MHz may be off by 13.34 Hz, 3.3 MHz by 4.3
        // Hz.
        EXPECT_NEAR(rows[k].tone_hz, e.hz, 1e-6 * e.hz + 1);
        EXPECT_NEAR(rows[k].mean, e.offset, 0.01 * e.amplitude + 1);
        EXPECT_NEAR(rows[k].max, e.offset + e.amplitude, 0.01 * e.amplitude + 1);
        EXPECT_NEAR(rows[k].min, e.offset - e.amplitude, 0.01 * e.amplitude + 1);
        // The RMS of a sine on an offset is sqrt(offset^2 + amplitude^2 / 2). For offset -200 and
        // amplitude 500 that is sqrt(40000 + 125000) = 406.2 LSB.
        EXPECT_NEAR(rows[k].rms, std::sqrt(e.offset * e.offset + e.amplitude * e.amplitude / 2),
                    0.01 * e.amplitude + 1);
    }
}

// The first case divides 250 MHz by 2. The second plans 100 MHz from a 10 MHz reference that both
// programs are told of. The third gives no tones, so channel N carries N MHz at the amplitude set,
// and its range 8-6 counts down.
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

#endif

}  // namespace
}  // namespace zentu::test
