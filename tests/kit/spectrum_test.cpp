// Per-channel analysis on tones synthesized here: figures of merit against
// their closed forms and against an independent NumPy computation, nothing
// claimed on noise or short records, clipping counted.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/spectrum.h"
#include "tool_process.h"

namespace zentu::test {
namespace {

using kit::ChannelAnalysis;

// Tones are synthesised at this one rate, analysed, and held against what their amplitude,
// frequency and noise predict, against the text of the expected reason, or against a second
// computation in Python. A tone's bin follows from its frequency, the record length and this rate:
// at 16384 samples a bin is about 7629 Hz, and the limits near DC are counted in such bins. Later
// tests put several rows into a capture and require the same results whatever the threads and
// options, then check the choice of thread count and the conversion to dBFS.
constexpr double kFs = 125e6;

// The tests fill this by position, as in {1e6, 0, 100} for noise alone with sigma 100, so a field
// moved or inserted would silently change their tones.
struct Tone {
    double hz = 1.2345e6, amplitude = 10000, sigma = 1, h3_dbc = 0;  // h3_dbc 0: no harmonic
    std::size_t n = 16384;
    double offset = 0;
};

// One seed gives the same samples on each call, but the standard leaves the algorithm of
// normal_distribution open, so another library may draw others. Expectations on noisy tones
// therefore need a tolerance.
std::vector<int16_t> synth(const Tone &t, unsigned seed = 1)
{
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0, t.sigma);
    std::vector<int16_t> x(t.n);
    // -80 dBc on an amplitude of 16000 gives a third harmonic of 1.6 codes.
    const double h3 = t.h3_dbc ? t.amplitude * std::pow(10, t.h3_dbc / 20) : 0;
    for (std::size_t i = 0; i < t.n; ++i) {
        // The phase comes from the frequency in Hz, so a longer record holds more cycles of the
        // same tone and moves it to a higher bin.
        const double ph = 2 * std::numbers::pi * t.hz * static_cast<double>(i) / kFs;
        double v = t.offset + t.amplitude * std::sin(ph) + h3 * std::sin(3 * ph + 0.3) + noise(rng);
        // Rounding adds noise of its own with a variance of 1/12, which the closed form of the SNR
        // takes into account. Clamping first keeps the cast defined.
        x[i] = static_cast<int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
    }
    return x;
}

// The rate is fixed here; tests that need another, or none, call the analysis themselves.
ChannelAnalysis analysed(const std::vector<int16_t> &x)
{
    return kit::analyse_channel(x.data(), x.size(), kFs);
}

TEST(Spectrum, FiguresOfANoisyToneMatchTheirClosedForm)
{
    // The last tone rides on an offset of -1500, which must not disturb its level or its ratios.
    for (Tone t :
         {Tone{}, Tone{3.3e6, 1000, 0.5}, Tone{20.01e6, 20000, 10}, Tone{0.7e6, 3000, 3, 0, 16384, -1500}}) {
        SCOPED_TRACE(std::to_string(t.hz) + " Hz, A " + std::to_string(t.amplitude));
        ChannelAnalysis a = analysed(synth(t));
        ASSERT_TRUE(a.tone_hz && a.snr_db && a.sinad_db && a.enob && a.dbfs && a.sfdr_db);
        const double bin = kFs / static_cast<double>(t.n);
        EXPECT_NEAR(*a.tone_hz, t.hz, 0.01 * bin);
        // A sine of amplitude 32768 is 0 dBFS, so the default amplitude of 10000 reads about
        // -10.3.
        EXPECT_NEAR(*a.dbfs, 20 * std::log10(t.amplitude / 32768), 0.05);
        // The tone's rms over the noise's, with 1/12 for rounding: for the default tone 7071 over
        // 1.041, about 76.6 dB.
        const double snr =
            20 * std::log10(t.amplitude / std::sqrt(2) / std::sqrt(t.sigma * t.sigma + 1.0 / 12));
        EXPECT_NEAR(*a.snr_db, snr, 0.3);
        EXPECT_NEAR(*a.sinad_db, *a.snr_db, 0.3);  // no distortion added
        // ENOB is worked out from SINAD, not from SNR; the two would part as soon as there is
        // distortion.
        EXPECT_DOUBLE_EQ(*a.enob, (*a.sinad_db - 1.76) / 6.02);
        EXPECT_EQ(a.fft_samples, t.n);
        EXPECT_EQ(a.clipped, 0u);
        // These are the 2nd to the 6th, so index 0 is the 2nd harmonic and index h - 2 the h-th.
        ASSERT_EQ(a.harmonic_hz.size(), 5u);
    }
}

TEST(Spectrum, ThirdHarmonicGivesThdAndSfdr)
{
    Tone t{4.1e6, 16000, 0.7, -80};
    ChannelAnalysis a = analysed(synth(t));
    ASSERT_TRUE(a.thd_db && a.sfdr_db && a.sinad_db && a.snr_db);
    EXPECT_NEAR(*a.thd_db, -80, 0.5);
    // The third harmonic is the strongest spur here, so SFDR is the same 80 dB as THD, with the
    // sign turned.
    EXPECT_NEAR(*a.sfdr_db, 80, 0.5);
    // SINAD counts the harmonic's power as well as the noise, SNR the noise alone.
    EXPECT_LT(*a.sinad_db, *a.snr_db);
    EXPECT_NEAR(a.harmonic_hz[1], 3 * 4.1e6, 1e3);
    // Harmonics beyond fs/2 fold back: the 5th of 30 MHz lies at 150 - 125 = 25 MHz.
    ChannelAnalysis b = analysed(synth({30e6, 10000, 1}));
    ASSERT_EQ(b.harmonic_hz.size(), 5u);
    EXPECT_NEAR(b.harmonic_hz[3], 25e6, 1e3);
    // 60 MHz is still below half the rate, 62.5 MHz, and does not fold.
    EXPECT_NEAR(b.harmonic_hz[0], 60e6, 1e3);
    EXPECT_NEAR(b.harmonic_hz[1], 35e6, 1e3);  // 90 MHz folds to 125 - 90
}

TEST(Spectrum, NothingIsClaimedOnNoiseOrShortRecords)
{
    struct Case {
        const char *what;
        std::vector<int16_t> x;
        std::size_t fft_samples;
    };
    // Noise and DC are transformed and only then found to hold no tone, so their fft_samples is
    // the full length. Records below 64 samples are not transformed at all and report 0.
    for (const Case &c : {Case{"pure noise", synth({1e6, 0, 100}), 16384},
                          Case{"16 samples of 1 MHz", synth({1e6, 10000, 0, 0, 16}), 0},
                          Case{"63 samples", synth({5e6, 10000, 1, 0, 63}), 0},
                          Case{"DC only", std::vector<int16_t>(4096, 1234), 4096}}) {
        SCOPED_TRACE(c.what);
        ChannelAnalysis a = analysed(c.x);
        EXPECT_EQ(a.fft_samples, c.fft_samples);
        EXPECT_FALSE(a.tone_hz || a.dbfs || a.snr_db || a.sinad_db || a.sfdr_db || a.thd_db || a.enob);
        EXPECT_TRUE(a.harmonic_hz.empty());
    }
    // 64 samples is enough to find a strong tone, if too few to know the noise.
    ChannelAnalysis a = analysed(synth({30e6, 10000, 1, 0, 64}));
    ASSERT_TRUE(a.tone_hz && a.dbfs);
    // With 64 samples a bin is about 1.95 MHz wide, so a hundredth of it allows 19.5 kHz.
    EXPECT_NEAR(*a.tone_hz, 30e6, 0.01 * kFs / 64);
    EXPECT_NEAR(*a.dbfs, 20 * std::log10(10000 / 32768.0), 0.1);
    // Within DC's lobe (below bin 8) no tone; where the lobes meet (bins 8..14)
    // the tone and its level but no ratio; from bin 15 on everything.
    struct Low {
        double hz;
        bool tone, ratios;
    };
    // In bins of 7629 Hz the three tones lie at 6.55, 10.5 and 15.7, one in each of the three
    // ranges.
    for (Low c : {Low{50e3, false, false}, Low{80e3, true, false}, Low{120e3, true, true}}) {
        SCOPED_TRACE(c.hz);
        ChannelAnalysis b = analysed(synth({c.hz, 10000, 1}));
        EXPECT_EQ(b.tone_hz.has_value(), c.tone);
        EXPECT_EQ(b.snr_db.has_value(), c.ratios);
        EXPECT_EQ(b.sfdr_db.has_value(), c.ratios);
        // The figures are optional and may be read only where a tone is expected.
        if (c.tone) {
            EXPECT_NEAR(*b.tone_hz, c.hz, 0.01 * kFs / 16384);
            EXPECT_NEAR(*b.dbfs, 20 * std::log10(10000 / 32768.0), 0.05);
        }
    }
}

// Every figure left out names why, and only those: a dash never goes without
// its reason.
void expect_reasons_match_figures(const ChannelAnalysis &a)
{
    // Both sides are booleans: an empty reason must go with a figure that is there, so a missing
    // reason and a superfluous one fail alike.
    for (std::size_t i = 0; i < kit::kFigures; ++i)
        EXPECT_EQ(a.missing[i].empty(), a.figure(static_cast<kit::Figure>(i)).has_value())
            << kit::kFigureNames[i] << ": " << a.missing[i];
}

TEST(Spectrum, EachFigureLeftOutSaysWhy)
{
    // The names stand in the order of the kit::Figure values, since the loop below uses one index
    // for both. From the third on they are the ratios, which need the noise to be known.
    const std::string all[] = {"tone_hz", "dbfs", "snr_db", "sinad_db", "sfdr_db", "thd_db", "enob"};
    const std::vector<std::string> ratios(all + 2, all + 7), none;
    struct Case {
        const char *what;
        std::vector<int16_t> x;
        double rate;
        std::vector<std::string> missing;
        std::string reason;
    };
    std::vector<int16_t> flat(4096, -321);
    flat[100] = -320;  // a mean that is no whole number
    // At a third of the rate the 2nd, 4th and 5th harmonics fold back onto the tone and the 3rd
    // and 6th onto DC, which leaves none for THD while the other figures stand.
    const Case cases[] = {
        {"a clean tone", synth({}), kFs, none, ""},
        {"48 samples",
         synth({5e6, 10000, 1, 0, 48}),
         kFs,
         {all, all + 7},
         "a record of 48 samples is too short for a spectrum: take at least 64"},
        {"no rate", synth({}), 0, {all, all + 7}, "the sample rate is not known"},
        {"noise", synth({1e6, 0, 100}), kFs, {all, all + 7}, "no tone stands 20 dB above the noise floor"},
        {"DC alone", flat, kFs, {all, all + 7}, "no tone stands 20 dB above the noise floor"},
        {"a tone in DC's lobe, lost in the noise",
         synth({50e3, 5, 100}),
         kFs,
         {all, all + 7},
         "no tone stands 20 dB above the noise floor"},
        {"64 samples", synth({30e6, 10000, 1, 0, 64}), kFs, ratios,
         "too few bins lie outside the lobes of DC, the tone and its harmonics to know the noise: take more "
         "samples"},
        // The 2nd folds onto the tone, the 3rd onto DC, and so on.
        {"a tone at a third of the rate",
         synth({kFs / 3, 10000, 1}),
         kFs,
         {"thd_db"},
         "every harmonic up to the 6th falls on DC, the tone or a lower harmonic"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ChannelAnalysis a = kit::analyse_channel(c.x.data(), c.x.size(), c.rate);
        expect_reasons_match_figures(a);
        for (std::size_t i = 0; i < kit::kFigures; ++i) {
            // The figures not listed must have an empty reason, so each case also checks that
            // nothing else was left out.
            const bool left_out = std::find(c.missing.begin(), c.missing.end(), all[i]) != c.missing.end();
            EXPECT_EQ(a.missing[i], left_out ? c.reason : "") << all[i];
        }
    }
}

// A tone whose lobe meets DC's names the record that puts it clear of DC,
// and in that record every figure is there.
TEST(Spectrum, AToneNearDcNamesTheSamplesThatSeparateIt)
{
    struct Case {
        double bin;  // the tone's frequency, in bins of n samples
        std::size_t n;
    };
    // The bins lie on both sides of 7.5, where the tone itself begins to be reported, and one
    // record has a length of 1000, no power of two.
    for (Case c : {Case{0.3, 1024}, Case{1.5, 1024}, Case{4.096, 1024}, Case{6.55, 16384}, Case{7.4, 4096},
                   Case{7.6, 4096}, Case{10.5, 16384}, Case{14.4, 1000}}) {
        SCOPED_TRACE(std::to_string(c.bin) + " bins of " + std::to_string(c.n));
        // Bin 4.096 of 1024 samples, for example, is 500 kHz. The frequency stays fixed when the
        // record is lengthened below.
        const double hz = c.bin * kFs / static_cast<double>(c.n);
        const ChannelAnalysis a = analysed(synth({hz, 10000, 1, 0, c.n}));
        expect_reasons_match_figures(a);
        // A tone at 7.4 is nearest to bin 7, still inside DC's lobe, and one at 7.6 to bin 8, just
        // outside it.
        EXPECT_EQ(a.tone_hz.has_value(), c.bin > 7.5);
        const std::string head = "the tone lies within 15 bins of DC: take at least ";
        // The last figure is ENOB, which is left out in each of these cases, whereas the tone and
        // its level are there from bin 8 on and have no reason to read.
        const std::string &why = a.missing[kit::kFigures - 1];
        ASSERT_EQ(why.rfind(head, 0), 0u) << why;
        std::size_t n = 0;
        ASSERT_EQ(std::sscanf(why.c_str() + head.size(), "%zu samples", &n), 1) << why;
        // sscanf ignores whatever follows its last match, so the sentence is put together again to
        // check its end.
        EXPECT_EQ(why, head + std::to_string(n) + " samples");
        EXPECT_EQ(n % 16, 0u);
        // The tone at bin 16 of that record, within a quarter of a bin.
        EXPECT_NEAR(c.bin * static_cast<double>(n) / static_cast<double>(c.n), 16, 0.25) << n;
        // The same frequency over the suggested number of samples: the advice is followed, not
        // just read.
        const ChannelAnalysis b = analysed(synth({hz, 10000, 1, 0, n}));
        expect_reasons_match_figures(b);
        EXPECT_TRUE(b.snr_db && b.sfdr_db && b.thd_db) << n;
    }
    // Where no record analysed would do, it says so.
    const ChannelAnalysis a = analysed(synth({0.5 * kFs / 65536, 10000, 1, 0, 65536}));
    // Half a bin of 65536 samples would need 32 times the record to reach bin 16, which is 2097152
    // samples and twice the longest transform.
    EXPECT_EQ(a.missing[0],
              "the tone lies within 15 bins of DC, even in the longest record analysed (1048576 "
              "samples)");
}

TEST(Spectrum, ClippedSamplesAreCounted)
{
    std::vector<int16_t> x = synth({1e6, 40000, 2});
    std::size_t want = 0;
    for (int16_t v : x)
        want += v == -32768 || v == 32767;
    // Without enough samples at the limits, the equal counts below would prove little.
    ASSERT_GT(want, 100u);
    ChannelAnalysis a = analysed(x);
    EXPECT_EQ(a.clipped, want);
    EXPECT_EQ(a.min, -32768);
    EXPECT_EQ(a.max, 32767);
    // One sample at the top is enough; one below is not.
    std::vector<int16_t> y(256, 0);
    // 32766 is the highest code that does not count as clipped.
    y[7] = 32766;
    EXPECT_EQ(analysed(y).clipped, 0u);
    y[9] = 32767;
    EXPECT_EQ(analysed(y).clipped, 1u);
}

TEST(Spectrum, TableAndJsonShowWhatIsClaimed)
{
    std::vector<ChannelAnalysis> v{analysed(synth({}, 3)), analysed(synth({1e6, 0, 100}))};
    v[0].channel = 3;
    v[1].channel = 4;
    // Set by hand, so that the table and the JSON have a count to show on a channel whose samples
    // play no part in it.
    v[1].clipped = 2;
    const std::string table = kit::analyses_table(v);
    // The header is compared with its spacing, so a change of column width shows up here as well.
    EXPECT_EQ(
        table.substr(0, table.find('\n')),
        "channel     min     max      mean       rms       tone_hz    dbfs  snr_db sinad_db sfdr_db  thd_db "
        "  enob clipped");
    // Searching from the end finds the start of the last row, and the + 1 steps over the newline
    // before it.
    const std::string row4 = table.substr(table.rfind("\n      4") + 1);
    EXPECT_EQ(row4.substr(row4.size() - 8), "yes (2)\n");
    // The dash takes several bytes in UTF-8 and 0xE2 is the first of them, so counting that byte
    // counts each dash once.
    EXPECT_EQ(std::count(row4.begin(), row4.end(), '\xE2'), 7);  // a dash in each spectral column
    const std::string js = kit::analyses_json(v);
    EXPECT_NE(js.find("\"window\": \"7-term Blackman-Harris\", \"main_lobe_bins\": 15"), std::string::npos);
    // A figure left out appears as null and its reason under "missing", so a reader finds the same
    // keys for each channel.
    EXPECT_NE(
        js.find(
            "\"tone_hz\": null, \"clipped\": 2, \"dbfs\": null, \"snr_db\": null, \"sinad_db\": null, "
            "\"sfdr_db\": null, \"thd_db\": null, \"enob\": null, \"missing\": {\"tone_hz\": \"no tone "
            "stands 20 dB above the noise floor\", \"dbfs\": \"no tone stands 20 dB above the noise floor\", "
            "\"snr_db\": \"no tone stands 20 dB above the noise floor\", \"sinad_db\": \"no tone stands 20 "
            "dB "
            "above the noise floor\", \"sfdr_db\": \"no tone stands 20 dB above the noise floor\", "
            "\"thd_db\": \"no tone stands 20 dB above the noise floor\", \"enob\": \"no tone stands 20 dB "
            "above the noise floor\"}}"),
        std::string::npos)
        << js;
}

// Each reason once, with the channels and the figures it stands for.
TEST(Spectrum, TheTablesDashesAreToldOnceEach)
{
    // The same samples go in as two separate channels, which must share one note.
    const std::vector<int16_t> noise = synth({1e6, 0, 100});
    std::vector<ChannelAnalysis> v{analysed(synth({4.1 * kFs / 16384, 10000, 1})), analysed(noise),
                                   analysed(synth({kFs / 3, 10000, 1})), analysed(synth({})),
                                   analysed(noise)};
    // The numbers run downwards, 9 to 5, so the expected notes show that channels are listed in
    // the order given and not sorted.
    for (unsigned k = 0; k < v.size(); ++k)
        v[k].channel = 9 - k;
    // For 4.1 bins of 16384 samples, bin 16 needs 16 * 16384 / 4.1, about 63937.6 samples; the
    // next multiple of 16 is 63952. Channel 6 has a clean tone and appears in no note.
    EXPECT_EQ(
        kit::missing_notes(v),
        (std::vector<std::string>{
            "no tone_hz dbfs snr_db sinad_db sfdr_db thd_db enob for channel 9: the tone lies within 15 bins "
            "of DC: take at least 63952 samples",
            "no tone_hz dbfs snr_db sinad_db sfdr_db thd_db enob for channels 8, 5: no tone stands 20 dB "
            "above "
            "the noise floor",
            "no thd_db for channel 7: every harmonic up to the 6th falls on DC, the tone or a lower "
            "harmonic"}));
    EXPECT_EQ(kit::missing_notes({v[3]}), std::vector<std::string>{});
}

// The channels run on several threads: each result must be its own channel's,
// exactly as analysed alone.  The dBFS spectrum is worked out on first read.
TEST(Spectrum, ChannelsSideBySideMatchThemAlone)
{
    kit::Capture c;
    c.samples = 16384;
    c.clock_hz = kFs;
    // The index starts at 0 and the channel numbers at 1, so index 3 is channel 4. Frequency and
    // amplitude differ from row to row, so that results given to the wrong channel would be
    // noticed.
    for (unsigned ch = 0; ch < 7; ++ch) {
        // Channel 1 on bin 200 exactly; channel 4 noise alone.
        const Tone t{ch == 0 ? 200 * kFs / 16384 : 0.9e6 + 3.1e6 * ch, ch == 3 ? 0.0 : 2000.0 + 3000 * ch, 2};
        const std::vector<int16_t> x = synth(t, ch + 1);
        c.channels.push_back(ch + 1);
        c.data.insert(c.data.end(), x.begin(), x.end());
    }
    // Seven rows do not divide evenly among 3 threads; 0 leaves the number to the analysis.
    for (unsigned threads : {1u, 3u, 0u}) {
        SCOPED_TRACE(threads);
        const std::vector<ChannelAnalysis> all = kit::analyse(c, threads);
        ASSERT_EQ(all.size(), c.channels.size());
        for (std::size_t k = 0; k < all.size(); ++k) {
            // The lone analysis is the reference, and the doubles must be equal to the last bit:
            // the number of threads may not change the arithmetic.
            const ChannelAnalysis one = kit::analyse_channel(c.row(k), c.samples, c.clock_hz);
            EXPECT_EQ(all[k].channel, c.channels[k]);
            EXPECT_EQ(all[k].rms, one.rms);
            EXPECT_EQ(all[k].tone_hz, one.tone_hz);
            EXPECT_EQ(all[k].dbfs, one.dbfs);
            EXPECT_EQ(all[k].snr_db, one.snr_db);
            EXPECT_EQ(all[k].sfdr_db, one.sfdr_db);
            EXPECT_EQ(all[k].thd_db, one.thd_db);
            // Copying into a vector reads each bin of both spectra, so the whole conversion to
            // dBFS is compared.
            EXPECT_EQ(std::vector<double>(all[k].spectrum_dbfs), std::vector<double>(one.spectrum_dbfs));
        }
        EXPECT_FALSE(all[3].tone_hz);
    }
    // Called without options, the analysis keeps the spectrum; called with a default
    // AnalysisOptions it does not, as a later test expects.
    const ChannelAnalysis a = kit::analyse(c)[0];
    // A real transform of 16384 samples has 16384 / 2 + 1 bins, from DC to half the rate.
    ASSERT_EQ(a.spectrum_dbfs.size(), 8193u);
    const double *peak = std::max_element(a.spectrum_dbfs.begin(), a.spectrum_dbfs.end());
    EXPECT_EQ(peak - a.spectrum_dbfs.begin(), 200);
    EXPECT_NEAR(*peak, 20 * std::log10(2000 / 32768.0), 0.01);  // on its bin a tone reads its level
    EXPECT_NEAR(*peak, *a.dbfs, 0.01);
    // Noise with sigma 2 spread over 8192 bins lies near -116 dBFS in each, so -100 leaves room
    // for its scatter.
    EXPECT_LT(a.spectrum_dbfs[4000], -100);
    EXPECT_TRUE(analysed(synth({1e6, 1000, 1, 0, 32})).spectrum_dbfs.empty());
}

// The same figures computed independently with NumPy from the same samples.
TEST(Spectrum, AgreesWithNumPy)
{
    TempDir d;
    for (Tone t : {Tone{}, Tone{7.77e6, 12000, 3, -70}, Tone{41e6, 500, 1, 0, 8192}}) {
        std::vector<int16_t> x = synth(t, 7);
        const std::string path = (d / "x.bin").string();
        std::FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        // The samples are written as they lie in memory, and the script reads them as
        // little-endian 16-bit integers.
        std::fwrite(x.data(), 2, x.size(), f);
        std::fclose(f);
        ChannelAnalysis a = analysed(x);
        // The tone's frequency is handed to the script, so it must be there before it is read.
        ASSERT_TRUE(a.snr_db && a.sfdr_db && a.tone_hz);
        // The script finds the peak by itself and uses the given frequency only to place the
        // harmonics. Bins within 7 of DC, the tone or a harmonic are marked as used, a harmonic
        // that would overlap a used bin is skipped, and the noise is the mean of the rest times
        // half the record length. A single bin is scaled by the noise bandwidth before it competes
        // with the harmonics as a spur.
        Result py = run({"/usr/bin/python3", "-c", R"(
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype='<i2').astype(float)
N = len(x); L = 7; half = N // 2
a = [0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
     0.01081174209837, 0.00077658482522, 0.00001388721735]
i = np.arange(N)
w = sum((-1) ** k * a[k] * np.cos(2 * np.pi * k * i / N) for k in range(7))
P = np.abs(np.fft.rfft(x * w)) ** 2 / (N * np.sum(w ** 2))
P[1:half] *= 2
enbw = N * np.sum(w ** 2) / np.sum(w) ** 2
used = np.zeros(half + 1, bool)
def take(k):
    s = slice(max(k - L, 0), min(k + L, half) + 1)
    p = P[s].sum(); used[s] = True; return p
take(0)
k0 = L + 1 + int(np.argmax(P[L + 1:]))
p1 = take(k0)
f0 = float(sys.argv[2]) * N / 125e6
harm = []
for h in range(2, 7):
    fh = (h * f0) % N
    fh = N - fh if fh > half else fh
    kh = int(np.floor(fh + 0.5))
    s = slice(max(kh - L, 0), min(kh + L, half) + 1)
    if not used[s].any(): harm.append(take(kh))
noise = P[~used].mean() * half
spur = max(max(harm, default=0), (P[~used] * enbw).max())
print('%.4f %.4f' % (10 * np.log10(p1 / noise), 10 * np.log10(p1 / spur)))
)",
                         path, std::to_string(*a.tone_hz)});
        // A failed script shows its error output here rather than as unreadable numbers below.
        ASSERT_EQ(py.status, 0) << py.err;
        double snr = 0, sfdr = 0;
        ASSERT_EQ(std::sscanf(py.out.c_str(), "%lf %lf", &snr, &sfdr), 2) << py.out;
        EXPECT_NEAR(*a.snr_db, snr, 0.05);
        EXPECT_NEAR(*a.sfdr_db, sfdr, 0.05);
    }
}

// Whatever the options, the figures are those of each channel alone; the
// spectrum is there only when asked for, the same made now or on first read.
TEST(Spectrum, OptionsChangeWhatIsKeptNotTheFigures)
{
    kit::Capture c;
    c.samples = 8192;
    c.clock_hz = kFs;
    for (unsigned ch = 0; ch < 5; ++ch) {
        // Each row has a seed of its own, and index 2 is noise alone, so the reasons are compared
        // as well as the figures.
        const std::vector<int16_t> x = synth({1.1e6 + 2.9e6 * ch, ch == 2 ? 0.0 : 9000.0, 3}, ch + 11);
        c.channels.push_back(ch + 1);
        c.data.insert(c.data.end(), x.begin(), x.end());
    }
    struct Case {
        const char *what;
        kit::AnalysisOptions o;
    };
    // Nine threads are more than the five rows can use, and a budget of one byte is less than a
    // single buffer; both must still give complete results.
    const Case cases[] = {
        {"defaults", {}},
        {"one thread", {.threads = 1}},
        {"more threads than rows", {.threads = 9}},
        {"spectra kept", {.threads = 2, .keep_spectrum = true}},
        {"dBFS made now", {.threads = 3, .keep_spectrum = true, .dbfs_now = true}},
        {"a budget of one buffer", {.threads = 4, .keep_spectrum = true, .memory_budget = 1}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::vector<ChannelAnalysis> all = kit::analyse(c, k.o);
        ASSERT_EQ(all.size(), c.channels.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const ChannelAnalysis one = kit::analyse_channel(c.row(i), c.samples, c.clock_hz);
            EXPECT_EQ(all[i].channel, c.channels[i]);
            EXPECT_EQ(all[i].rms, one.rms);
            EXPECT_EQ(all[i].tone_hz, one.tone_hz);
            EXPECT_EQ(all[i].dbfs, one.dbfs);
            EXPECT_EQ(all[i].snr_db, one.snr_db);
            EXPECT_EQ(all[i].sfdr_db, one.sfdr_db);
            EXPECT_EQ(all[i].missing, one.missing);
            // Leaving the option out must yield an empty spectrum, not merely one that was not
            // asked for.
            if (k.o.keep_spectrum)
                EXPECT_EQ(std::vector<double>(all[i].spectrum_dbfs), std::vector<double>(one.spectrum_dbfs));
            else
                EXPECT_TRUE(all[i].spectrum_dbfs.empty());
        }
    }
}

// The threads: at most one per row, bounded by the memory budget over one
// buffer of the transformed part of a row, as many as the CPUs the process
// may run on when none are named.
TEST(Spectrum, ThreadsFollowRowsAndTheMemoryBudget)
{
    const std::size_t mi = std::size_t{1} << 20, each = kit::analysis_bytes_per_thread(mi);
    // The transform in place and a little beside it.
    EXPECT_GE(each, (mi + 2) * sizeof(double));
    // The lower bound is 8 bytes for each of 2^20 + 2 doubles, just over 8 MiB; the upper one is 9
    // MiB. The thread counts expected below rest on both.
    EXPECT_LT(each, 9 * mi);
    EXPECT_EQ(kit::analysis_bytes_per_thread(16 * mi), each);  // the first 1 Mi are transformed
    // A record too short to be transformed needs no buffer, so the budget cannot limit its
    // threads.
    EXPECT_EQ(kit::analysis_bytes_per_thread(63), 0u);
    struct Case {
        std::size_t rows, n;
        unsigned threads;
        std::size_t budget;
        unsigned want;
    };
    // 40 MiB holds four buffers of a little over 8 MiB but not five. A budget of 0 sets no limit,
    // one of a single byte still leaves one thread, and so do no rows at all.
    for (Case c : {Case{10, mi, 8, 0, 8}, Case{3, mi, 8, 0, 3}, Case{10, mi, 8, 40 << 20, 4},
                   Case{10, 16 * mi, 8, 40 << 20, 4}, Case{10, mi, 8, 1, 1}, Case{10, mi, 2, 1 << 30, 2},
                   Case{10, 63, 8, 1, 8}, Case{0, mi, 8, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows of " + std::to_string(c.n) + ", budget " +
                     std::to_string(c.budget));
        EXPECT_EQ(kit::analysis_threads(c.rows, c.n, {.threads = c.threads, .memory_budget = c.budget}),
                  c.want);
    }
    // Pinned to one CPU, one thread.
    cpu_set_t was, one;
    // The mask is kept so that it can be put back; otherwise later tests in this process would
    // stay on one CPU.
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    int cpu = 0;
    // CPU 0 may not be among those the process is allowed, so the first permitted one is looked
    // for.
    while (!CPU_ISSET(cpu, &was))
        ++cpu;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The result is stored and checked only after the mask is restored.
    const unsigned pinned = kit::analysis_threads(10, mi, {});
    ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
    EXPECT_EQ(pinned, 1u);
    // A hundred rows keep the row count from being the limit on machines with up to that many
    // CPUs.
    EXPECT_EQ(kit::analysis_threads(100, mi, {}), static_cast<unsigned>(CPU_COUNT(&was)));
}

// A bin's dBFS against std::log10's over the whole range of powers, and
// -300 for none.
TEST(Spectrum, DbfsOfEveryPowerMatchLog10)
{
    // The list holds zero, subnormal numbers, powers of two, and neighbours around the square root
    // of 2 and its half, where an error in a hand-made logarithm would show first.
    std::vector<double> power = {0,
                                 5e-324,
                                 1e-310,
                                 1e-40,
                                 1,
                                 2,
                                 0.5,
                                 std::sqrt(2.0),
                                 1.4142135623730951,
                                 1.4142135623730954,
                                 0.70710678118654746,
                                 3,
                                 1e300};
    // The step of 0.37 decades keeps most of the powers away from whole powers of ten.
    for (double e = -60; e <= 60; e += 0.37)
        power.push_back(std::pow(10, e));
    const double enbw = 2.63;  // the window's, near enough: any scale will do
    const kit::DbfsSpectrum s(power, enbw);
    ASSERT_EQ(s.size(), power.size());
    for (std::size_t k = 0; k < power.size(); ++k) {
        // The power of a full-scale sine, 32768 squared over 2, is 0 dBFS; a power of 1 comes to
        // about -83.1 with this bandwidth.
        const double v = power[k] * enbw / (32768.0 * 32768.0 / 2);
        // Small powers meet the floor too: 1e-40 would be about -483 dBFS and reads -300, and
        // 5e-324 is rounded to zero by the scaling.
        const double want = v > 0 ? std::max(10 * std::log10(v), -300.0) : -300.0;
        EXPECT_NEAR(s[k], want, 1e-9) << power[k];
    }
    // Values that are already in dBFS are taken as they are, without scaling, even above 0.
    EXPECT_EQ(kit::DbfsSpectrum::of_dbfs({-1.5, 2}).end()[-1], 2.0);
}

}  // namespace
}  // namespace zentu::test
