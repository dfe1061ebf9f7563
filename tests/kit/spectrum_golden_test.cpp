// The analysis of a fixed set of synthetic captures held against a table of
// its results: every figure within 0.01 dB, every tone within 0.001 bin,
// statistics and the reasons of the figures left out exactly.  The captures
// cover the edges of the analysis: tones on and between bins, near DC and
// near Nyquist, clipped, none at all, records too short, longer than the
// transform, of odd lengths, one to ten channels on one or more threads.
// The noise is made of integers, so that every platform draws the same
// samples.  To write the table anew:
//   ZENTU_WRITE_SPECTRA=tests/kit/data/spectrum_golden.txt spectrum_golden_test
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/spectrum.h"

namespace zentu::test {
namespace {

using kit::ChannelAnalysis;

// Each case's rows are synthesised, laid end to end, analysed and written out as text, one line
// per channel followed by one per reason. Those lines are paired with the table's by position
// alone, so the order of cases and rows is part of the table, and so are the seeds, which follow
// the row's place in its case. With the environment variable set, the same lines are written out
// instead and the comparison is skipped. A second test feeds the comparison hand-edited lines, so
// that its tolerances are checked without the analysis.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// One row: a tone at `bin` cycles per record (NaN: none), harmonics in dBc,
// a second weaker tone, an offset, and noise as the sum of `terms` integers
// uniform in -half..half.
struct Row {
    // NaN rather than 0 marks a missing tone, so it has to be tested with std::isnan; the
    // amplitude is then ignored.
    double bin = kNone, amplitude = 10000, phase = 0.3;
    // Four terms of -3..3 have a variance of 4 each, so the default noise has a standard deviation
    // of 4 and stays within -12..12. No terms means no noise.
    int terms = 4, half = 3;
    // A level of 0 dBc means that the harmonic is absent, not that it is as strong as the tone.
    double offset = 0, h2_dbc = 0, h3_dbc = 0, bin2 = kNone, amplitude2 = 0;
};

// The name becomes the first field of a record, so renaming a case changes the table, and a "|" in
// it would break the split into six fields.
struct Case {
    std::string name;
    std::size_t n;
    double rate_hz;
    unsigned threads;
    std::vector<Row> rows;
};

// The standard fixes the output of mt19937_64 for a given seed but not that of its distributions,
// which is why the noise is drawn with a plain remainder.
std::vector<int16_t> synth(const Row &r, std::size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::vector<int16_t> x(n);
    // With amplitude 16000, -75 dBc gives 16000 * 10^(-3.75), about 2.8 codes.
    const double h2 = r.h2_dbc ? r.amplitude * std::pow(10, r.h2_dbc / 20) : 0;
    const double h3 = r.h3_dbc ? r.amplitude * std::pow(10, r.h3_dbc / 20) : 0;
    // For half = 3 the span is 7: remainders 0..6, less 3, give -3..3.
    const auto span = static_cast<uint64_t>(2 * r.half + 1);
    for (std::size_t i = 0; i < n; ++i) {
        double v = r.offset;
        if (!std::isnan(r.bin)) {
            // The rate does not enter the samples: bin 2047.5 of 16384 is half way between two
            // bins at whatever rate the case names.
            const double ph = 2 * std::numbers::pi * r.bin * static_cast<double>(i) / static_cast<double>(n);
            v += r.amplitude * std::sin(ph + r.phase) + h2 * std::sin(2 * ph + 1.1) +
                 h3 * std::sin(3 * ph + 0.7);
        }
        if (!std::isnan(r.bin2))
            v += r.amplitude2 *
                 std::sin(2 * std::numbers::pi * r.bin2 * static_cast<double>(i) / static_cast<double>(n));
        int64_t noise = 0;
        for (int t = 0; t < r.terms; ++t)
            noise += static_cast<int64_t>(rng() % span) - r.half;
        // The tone is rounded before the integer noise is added, so small differences between
        // platforms' sines vanish unless a value lies right at a half.
        const double s = std::round(v) + static_cast<double>(noise);
        // The clamp must come before the cast, as converting a double outside the range of int16_t
        // is undefined. It also makes the flat tops of the clipped case.
        x[i] = static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
    }
    return x;
}

std::vector<Case> cases()
{
    constexpr double fs = 125e6;
    const std::size_t mi = std::size_t{1} << 20;
    auto tone = [](double bin, double amplitude = 10000) {
        Row r;
        r.bin = bin, r.amplitude = amplitude;
        return r;
    };
    Row noise;
    Row flat;
    flat.offset = -321, flat.terms = 0;
    Row zero;
    zero.terms = 0;
    // An amplitude of 40000 exceeds the 16-bit range, so the peaks are cut at -32768 and 32767.
    Row clipped = tone(1234.4, 40000);
    Row offset = tone(2000.6, 8000);
    offset.offset = -1500;
    Row harmonics = tone(777.3, 16000);
    harmonics.h2_dbc = -75, harmonics.h3_dbc = -68;
    Row two = tone(3000.2, 12000);
    two.bin2 = 5100.7, two.amplitude2 = 300;
    // Six terms of -20..20 have a variance of 840 against the tone's 72, so this tone is weaker
    // than the noise in the samples and shows only in the spectrum.
    Row weak = tone(1500.45, 12);
    weak.terms = 6, weak.half = 20;
    // Bin 8192 of 16384 is half the rate, where the phase advances by pi a sample. A quarter turn
    // makes the samples alternate between 5000 and -5000; at phase 0 they would all be zero.
    Row nyquist = tone(8192, 5000);
    nyquist.phase = std::numbers::pi / 2;
    Row quiet = tone(4321.123, 3000);
    quiet.terms = 0;
    // A new case or row shifts the lines after it, so the table has to be written anew. In the
    // case longer than the transform the bin is scaled by (mi + 4097) / mi, which puts the tone at
    // bin 1234.56 of the first 2^20 samples.
    return {
        {"between bins", 16384, fs, 1, {tone(1234.37), tone(2047.5), tone(3001.25, 500)}},
        {"on a bin", 16384, fs, 1, {tone(200), tone(4096, 20000), tone(1000, 30)}},
        {"near DC",
         16384,
         fs,
         3,
         {tone(3.3), tone(6.55), tone(7.4), tone(7.6), tone(8.5), tone(9.4), tone(12), tone(14.4), tone(15.5),
          tone(16.2), tone(0.3)}},
        {"near Nyquist", 16384, fs, 2, {tone(8191.6), tone(8190.2), tone(8185.5), tone(8180.3), nyquist}},
        {"clipped", 16384, fs, 1, {clipped}},
        {"no tone", 4096, fs, 1, {noise, flat, zero, tone(3.3, 5)}},
        {"short records 16", 16, fs, 1, {tone(3)}},
        {"short records 48", 48, fs, 1, {tone(5)}},
        {"short records 63", 63, fs, 1, {tone(9.7)}},
        {"edge record 64", 64, fs, 1, {tone(15.4), tone(24.5)}},
        {"record 65", 65, fs, 1, {tone(20.2)}},
        {"record 100", 100, fs, 1, {tone(30.3)}},
        {"no rate", 4096, 0, 1, {tone(300.3)}},
        {"odd length 1001", 1001, fs, 1, {tone(123.4), tone(500.2)}},
        {"odd length 4095", 4095, fs, 1, {tone(1000.77), harmonics}},
        {"odd length 12345", 12345, fs, 1, {tone(5000.5), tone(6172.4)}},
        {"a third of the rate", 16384, fs, 1, {tone(16384.0 / 3)}},
        {"offset, harmonics, two tones, weak, no noise", 65536, fs, 1, {offset, harmonics, two, weak, quiet}},
        {"longer than the transform", mi + 4097, fs, 1, {tone(1234.56 * (mi + 4097.0) / mi)}},
        {"odd, just under the transform", mi - 1, fs, 1, {tone(100000.31)}},
        {"ten channels",
         mi,
         fs,
         0,
         {tone(8808.2), tone(44908.4), tone(81009.6), tone(117110.8), tone(153211.1), tone(189312.3),
          tone(225413.5), tone(261514.7), tone(297615.9), tone(333717.0)}},
        {"three channels", 32768, 250e6, 3, {tone(100.1), noise, tone(16000.25, 32000)}},
        {"one channel", 8192, 1e6, 0, {tone(2000.9, 2000)}},
    };
}

// Seventeen significant digits bring a double back exactly when read, which the exact comparison
// of bin_hz needs.
std::string number(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string figure(const std::optional<double> &v)
{
    return v ? number(*v) : "-";
}

// One line per channel: stats, figures, harmonics; then one line per reason.
std::vector<std::string> record(const Case &c, const std::vector<ChannelAnalysis> &all)
{
    std::vector<std::string> lines;
    for (const ChannelAnalysis &a : all) {
        // The comparison finds numbers by their place: six fields between bars, and the number
        // after each word. A word added here must be added to its sizes and indices too.
        std::ostringstream s;
        s << "case " << c.name << " | channel " << a.channel << " | min " << a.min << " max " << a.max
          << " clipped " << a.clipped << " fft " << a.fft_samples << " spectrum " << a.spectrum_dbfs.size()
          << " | mean " << number(a.mean) << " rms " << number(a.rms) << " bin " << number(a.bin_hz)
          << " | figures";
        for (std::size_t i = 0; i < kit::kFigures; ++i)
            s << ' ' << figure(a.figure(static_cast<kit::Figure>(i)));
        s << " | harmonics";
        for (double h : a.harmonic_hz)
            s << ' ' << number(h);
        lines.push_back(s.str());
        // Reasons go on lines that do not begin with "case ", which tells the comparison to hold
        // them exactly.
        for (std::size_t i = 0; i < kit::kFigures; ++i)
            if (!a.missing[i].empty())
                lines.push_back("  missing " + std::string(kit::kFigureNames[i]) + ": " + a.missing[i]);
    }
    return lines;
}

std::vector<std::string> run_all()
{
    std::vector<std::string> lines;
    for (const Case &c : cases()) {
        std::vector<int16_t> data;
        std::vector<unsigned> channels;
        for (std::size_t k = 0; k < c.rows.size(); ++k) {
            // The seed is the row's place plus one, so rows of one case differ in noise, and
            // moving a row changes its samples.
            const std::vector<int16_t> x = synth(c.rows[k], c.n, static_cast<unsigned>(k + 1));
            data.insert(data.end(), x.begin(), x.end());
            channels.push_back(static_cast<unsigned>(k + 1));
        }
        const auto all = kit::analyse_rows(data.data(), c.n, channels, c.rate_hz, c.threads);
        for (std::string &l : record(c, all))
            lines.push_back(std::move(l));
    }
    return lines;
}

// A line's fields between "|" as words.
std::vector<std::vector<std::string>> fields(const std::string &line)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '|');) {
        std::istringstream words(part);
        out.emplace_back();
        for (std::string w; words >> w;)
            out.back().push_back(w);
    }
    return out;
}

// Whether two records of a channel agree: text exactly, apart from the
// numbers of the mean, rms, figures and harmonics, which agree within
// their tolerances.
std::string compare(const std::string &want, const std::string &got)
{
    // A reason paired with a channel's line also ends here, and differs.
    if (want.rfind("case ", 0) != 0 || got.rfind("case ", 0) != 0)
        return want == got ? "" : "differs";
    const auto w = fields(want), g = fields(got);
    if (w.size() != 6 || g.size() != 6)
        return "malformed";
    for (std::size_t i : {0, 1, 2})
        if (w[i] != g[i])
            return "differs";
    // Three names with their numbers make 6 words, and "figures" with seven values makes 8. The
    // check also keeps the indices below within bounds.
    if (w[3].size() != 6 || g[3].size() != 6 || w[4].size() != 8 || g[4].size() != 8 ||
        w[5].size() != g[5].size())
        return "differs";
    const double bin = std::stod(w[3][5]);
    if (std::stod(g[3][5]) != bin)
        return "bin_hz";
    for (std::size_t i : {1, 3}) {  // mean, rms: sums of integers
        // The test is written as a negated <=, so that a NaN on either side fails too. Word i - 1
        // is the name of the number, "mean" or "rms".
        const double a = std::stod(w[3][i]), b = std::stod(g[3][i]);
        if (!(std::abs(a - b) <= 1e-12 * std::max(1.0, std::abs(a))))
            return w[3][i - 1];
    }
    for (std::size_t i = 0; i < kit::kFigures; ++i) {
        const std::string &a = w[4][i + 1], &b = g[4][i + 1];
        if ((a == "-") != (b == "-"))
            return kit::kFigureNames[i];
        if (a == "-")
            continue;
        const auto f = static_cast<kit::Figure>(i);
        // ENOB is SINAD less 1.76, divided by 6.02, so 0.01 dB becomes about 0.0017 bit.
        const double tolerance = f == kit::Figure::ToneHz ? 0.001 * bin
                                 : f == kit::Figure::Enob ? 0.01 / 6.02
                                                          : 0.01;
        if (!(std::abs(std::stod(a) - std::stod(b)) <= tolerance))
            return kit::kFigureNames[i];
    }
    // Word 1 is the 2nd harmonic, hence i + 1: with bins of 1000 Hz it may be off by 2 Hz, the 3rd
    // by 3 Hz.
    for (std::size_t i = 1; i < w[5].size(); ++i)  // the h-th within h times the tone's
        if (!(std::abs(std::stod(w[5][i]) - std::stod(g[5][i])) <= 0.001 * bin * static_cast<double>(i + 1)))
            return "harmonic " + std::to_string(i + 1);
    return "";
}

TEST(SpectrumGolden, ResultsHoldAgainstTheTable)
{
    const std::vector<std::string> lines = run_all();
    if (const char *out = std::getenv("ZENTU_WRITE_SPECTRA")) {
        std::ofstream f(out);
        for (const std::string &l : lines)
            f << l << '\n';
        ASSERT_TRUE(f.good()) << "cannot write " << out;
        GTEST_SKIP() << "wrote " << lines.size() << " lines to " << out;
    }
    std::ifstream f(ZENTU_SPECTRA_TABLE);
    ASSERT_TRUE(f.good()) << "cannot read " << ZENTU_SPECTRA_TABLE;
    std::vector<std::string> want;
    for (std::string line; std::getline(f, line);)
        want.push_back(line);
    // The lines are paired by index, so one reason more or less would set every later pair against
    // the wrong line.
    ASSERT_EQ(lines.size(), want.size()) << "the cases' records differ in number from the table's";
    unsigned differ = 0;
    // The count goes up for each differing line, but only the first 20 are printed in full; the
    // check after the loop gives the total.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::string what = compare(want[i], lines[i]); !what.empty() && ++differ <= 20)
            ADD_FAILURE() << what << " at line " << i + 1 << "\n  table " << want[i] << "\n  now   "
                          << lines[i];
    EXPECT_EQ(differ, 0u) << "records that differ";
}

// The comparison itself: a tone off by more than its tolerance, a reason or
// a count changed, are caught; a change within the tolerances is not.
TEST(SpectrumGolden, TheComparisonCatchesWhatMatters)
{
    // A bin of 1000 Hz keeps the limits easy to follow: 1 Hz for the tone, 2 Hz and 3 Hz for the
    // first two harmonics. The dash stands in the place of thd.
    const std::string base =
        "case x | channel 1 | min -5 max 5 clipped 0 fft 64 spectrum 33 | mean 0.5 rms 2 bin "
        "1000 | figures 30000 -10 50 49 60 - 7.9 | harmonics 60000 90000 1 2 3";
    struct Edit {
        const char *what;
        std::string line;
        bool same;
    };
    // The accepted edit moves the tone by 0.9 Hz and the harmonics by 1.8 and 2.7 Hz, each just
    // inside its limit. The tone moved by 1.1 Hz and the SNR moved by 0.02 dB are just outside
    // theirs.
    const Edit edits[] = {
        {"unchanged", base, true},
        {"tone within a thousandth of a bin",
         "case x | channel 1 | min -5 max 5 clipped 0 fft 64 spectrum 33 | mean 0.5 rms 2 bin 1000 | figures "
         "30000.9 -10 50 49 60 - 7.9 | harmonics 60001.8 90002.7 1 2 3",
         true},
        {"tone off",
         "case x | channel 1 | min -5 max 5 clipped 0 fft 64 spectrum 33 | mean 0.5 rms 2 bin 1000 | figures "
         "30001.1 -10 50 49 60 - 7.9 | harmonics 60000 90000 1 2 3",
         false},
        {"snr off",
         "case x | channel 1 | min -5 max 5 clipped 0 fft 64 spectrum 33 | mean 0.5 rms 2 bin 1000 | figures "
         "30000 -10 50.02 49 60 - 7.9 | harmonics 60000 90000 1 2 3",
         false},
        {"a figure appears",
         "case x | channel 1 | min -5 max 5 clipped 0 fft 64 spectrum 33 | mean 0.5 rms 2 bin 1000 | figures "
         "30000 -10 50 49 60 -80 7.9 | harmonics 60000 90000 1 2 3",
         false},
        {"clipped count",
         "case x | channel 1 | min -5 max 5 clipped 1 fft 64 spectrum 33 | mean 0.5 rms 2 bin 1000 | figures "
         "30000 -10 50 49 60 - 7.9 | harmonics 60000 90000 1 2 3",
         false},
        {"rms",
         "case x | channel 1 | min -5 max 5 clipped 0 fft 64 spectrum 33 | mean 0.5 rms 2.0001 bin 1000 | "
         "figures 30000 -10 50 49 60 - 7.9 | harmonics 60000 90000 1 2 3",
         false},
    };
    for (const Edit &e : edits) {
        SCOPED_TRACE(e.what);
        EXPECT_EQ(compare(base, e.line).empty(), e.same) << compare(base, e.line);
    }
    EXPECT_EQ(compare("  missing enob: why", "  missing enob: why"), "");
    EXPECT_NE(compare("  missing enob: why", "  missing enob: why not"), "");
}

}  // namespace
}  // namespace zentu::test
