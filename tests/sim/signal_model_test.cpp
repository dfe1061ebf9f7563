// The simulated input signal, read through the device file, judged by its
// statistics: Gaussian noise of the set rms, rounding and saturation at the
// 16-bit full scale, harmonic distortion at its level, and aperture jitter
// raising the error of a fast tone as theory says.
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "adc_words.h"
#include "board_fixture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

constexpr double kFclk = 250e6;
constexpr double kPi = std::numbers::pi;

class Signal : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        simboard().set_ad9510_ratio([] { return 1u; });
        ASSERT_TRUE(set_adc_mode(fd));  // two's complement
    }

    // Channel 1's first n samples with input t and the board-wide settings.
    std::vector<int16_t> record(const sim::Tone &t, size_t n, sim::AcquisitionSettings s = {})
    {
        s.tones[0] = t;
        simboard().acquisition().set_settings(s);
        EXPECT_EQ(zentuWriteReg(fd, 0x40, 0x3F), 0);
        EXPECT_EQ(zentuSetCount(fd, 0x1, static_cast<unsigned>(n)), 0);
        EXPECT_EQ(zentuArm(fd, 0), 0);
        std::vector<int16_t> v(n);
        size_t got = 0;
        while (got < 2 * n) {
            ssize_t r =
                pread(fd, reinterpret_cast<char *>(v.data()) + got, 2 * n - got, static_cast<off_t>(got));
            if (r <= 0) {
                ADD_FAILURE() << "pread: " << std::strerror(errno);
                break;
            }
            got += static_cast<size_t>(r);
        }
        return v;
    }
};

struct Moments {
    double mean = 0, rms = 0, skew = 0, kurtosis = 0;
};

Moments moments(const std::vector<double> &x)
{
    const double n = static_cast<double>(x.size());
    Moments m;
    for (double v : x)
        m.mean += v / n;
    double m2 = 0, m3 = 0, m4 = 0;
    for (double v : x) {
        const double d = v - m.mean;
        m2 += d * d / n;
        m3 += d * d * d / n;
        m4 += d * d * d * d / n;
    }
    m.rms = std::sqrt(m2);
    m.skew = m3 / (m2 * m.rms);
    m.kurtosis = m4 / (m2 * m2);
    return m;
}

std::vector<double> as_double(const std::vector<int16_t> &x)
{
    return {x.begin(), x.end()};
}

TEST_F(Signal, NoiseIsGaussianWithItsRms)
{
    const size_t n = 1u << 20;
    for (double rms : {3.0, 100.0, 1000.0}) {
        SCOPED_TRACE(rms);
        const auto x = record({0, 0, 0, rms, 0}, n);
        const Moments m = moments(as_double(x));
        // Rounding adds 1/12 LSB^2.
        EXPECT_NEAR(m.rms, std::sqrt(rms * rms + 1.0 / 12), 0.01 * rms);
        EXPECT_NEAR(m.mean, 0, 0.01 * rms);
        EXPECT_NEAR(m.skew, 0, 0.02);
        EXPECT_NEAR(m.kurtosis, 3.0, 0.05);  // a sum of few uniforms gives 2.4 to 2.9
        // The tails: beyond 3 sigma 0.27 %, beyond 4.5 sigma 6.8 per million.
        size_t beyond3 = 0, beyond45 = 0;
        for (int16_t v : x) {
            beyond3 += std::fabs(v) > 3 * rms;
            beyond45 += std::fabs(v) > 4.5 * rms;
        }
        if (rms >= 100) {
            EXPECT_NEAR(static_cast<double>(beyond3) / n, 0.0027, 0.0004);
            EXPECT_GE(beyond45, 1u);
            EXPECT_LE(beyond45, 25u);
        }
    }
}

TEST_F(Signal, NoiseFollowsTheSeedAndTheChannel)
{
    const sim::Tone t{0, 0, 0, 50, 0};
    sim::AcquisitionSettings s;
    const auto a = record(t, 4096, s);
    EXPECT_EQ(record(t, 4096, s), a);
    s.noise_seed = 2;
    const auto b = record(t, 4096, s);
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += double{1} * a[i] * b[i];
    EXPECT_LT(std::fabs(sum / 4096), 0.1 * 50 * 50) << "another seed gives independent noise";
}

TEST_F(Signal, RoundsToTheNearestAndSaturatesAtFullScale)
{
    struct Case {
        sim::Tone tone;
        int16_t lo, hi;       // every sample within
        double at_lo, at_hi;  // share of samples at lo and at hi, at least
    };
    for (const Case &c : {
             Case{{0, 0, 32760, 100, 0}, 32000, 32767, 0, 0.45},  // no wrap to negative values
             Case{{0, 0, -32760, 100, 0}, -32768, -32000, 0.45, 0},
             Case{{kFclk / 64, 40000, 0, 0, 0}, -32768, 32767, 0.15, 0.15},  // a tone past full scale
             Case{{0, 0, 2.5, 0, 0}, 3, 3, 1, 1},                            // halves up
             Case{{0, 0, -2.5, 0, 0}, -2, -2, 1, 1},
             Case{{0, 0, 1e9, 0, 0}, 32767, 32767, 1, 1},
         }) {
        SCOPED_TRACE(testing::Message() << c.tone.offset << " " << c.tone.amplitude);
        const auto x = record(c.tone, 1u << 16);
        size_t lo = 0, hi = 0;
        for (int16_t v : x) {
            ASSERT_GE(v, c.lo);
            ASSERT_LE(v, c.hi);
            lo += v == c.lo;
            hi += v == c.hi;
        }
        EXPECT_GE(static_cast<double>(lo) / x.size(), c.at_lo);
        EXPECT_GE(static_cast<double>(hi) / x.size(), c.at_hi);
    }
}

// Amplitude of the component at bin k of n samples (a whole number of its
// periods in the record), by a single-bin DFT.
double bin_amplitude(const std::vector<int16_t> &x, size_t k)
{
    std::complex<double> acc = 0;
    const double w = 2 * kPi * static_cast<double>(k) / static_cast<double>(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        acc += static_cast<double>(x[i]) * std::polar(1.0, -w * static_cast<double>(i));
    return 2 * std::abs(acc) / static_cast<double>(x.size());
}

TEST_F(Signal, HarmonicsAtTheirLevelsInDbc)
{
    const size_t n = 1u << 16;
    const size_t k = 997;  // cycles in the record: the tone falls on one bin
    const double f = kFclk * k / n;
    struct Case {
        std::optional<double> hd2, hd3;
    };
    for (const Case &c : {Case{std::nullopt, -40.0}, Case{-50.0, std::nullopt}, Case{-65.0, -72.0}}) {
        SCOPED_TRACE(testing::Message() << c.hd2.value_or(0) << " " << c.hd3.value_or(0));
        sim::AcquisitionSettings s;
        s.hd2_dbc = c.hd2;
        s.hd3_dbc = c.hd3;
        const auto x = record({f, 20000, 0, 2, 0.4}, n, s);
        const double a1 = bin_amplitude(x, k);
        EXPECT_NEAR(a1, 20000, 2);
        const double hd2 = 20 * std::log10(bin_amplitude(x, 2 * k) / a1);
        const double hd3 = 20 * std::log10(bin_amplitude(x, 3 * k) / a1);
        // Left out, a harmonic is lost in the rounding and the 2 LSB of noise.
        for (auto [got, want] : {std::pair{hd2, c.hd2}, std::pair{hd3, c.hd3}}) {
            if (want) {
                EXPECT_NEAR(got, *want, 0.5);
            } else {
                EXPECT_LT(got, -100);
            }
        }
        EXPECT_LT(bin_amplitude(x, 4 * k), 0.1) << "no fourth harmonic";
    }
}

TEST_F(Signal, JitterRaisesTheErrorOfAFastTone)
{
    const size_t n = 1u << 18;
    struct Case {
        double f, jitter_s;
    };
    for (const Case &c : {Case{1.0123e6, 0}, Case{99.7123e6, 0}, Case{1.0123e6, 5e-12},
                          Case{99.7123e6, 5e-12}, Case{99.7123e6, 20e-12}, Case{45.123e6, 1e-12}}) {
        SCOPED_TRACE(testing::Message() << c.f << " Hz, " << c.jitter_s << " s");
        sim::AcquisitionSettings s;
        s.jitter_s = c.jitter_s;
        const double a = 10000;
        const auto x = record({c.f, a, 0, 0, 0}, n, s);
        std::vector<double> err(n);
        for (size_t i = 0; i < n; ++i)
            err[i] = x[i] - a * std::sin(2 * kPi * c.f * static_cast<double>(i) / kFclk);
        // A sampling instant off by dt moves the sample by a w dt cos(w t):
        // mean square (a w sigma)^2 / 2, plus 1/12 LSB^2 of rounding.
        const double w = 2 * kPi * c.f;
        const double want = std::sqrt(std::pow(a * w * c.jitter_s, 2) / 2 + 1.0 / 12);
        const Moments m = moments(err);
        EXPECT_NEAR(m.rms, want, 0.05 * want);
        EXPECT_NEAR(m.mean, 0, 0.05 * want);
    }
}

}  // namespace
}  // namespace zentu::test
