// The spectrum between bins worked out from the bins around a peak, against
// the windowed record's transform summed directly at the same frequency.
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/fft/tone_peak.h"

namespace zentu::test {
namespace {

// sum_i x[i] e^(-j 2 pi f i / n), in long double.
std::complex<long double> dtft(const std::vector<double> &x, long double f)
{
    const long double n = static_cast<long double>(x.size());
    std::complex<long double> s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const long double ph = -2 * std::numbers::pi_v<long double> * f * static_cast<long double>(i) / n;
        s += static_cast<long double>(x[i]) * std::complex<long double>(std::cos(ph), std::sin(ph));
    }
    return s;
}

// Bins 0..n/2 as a real transform leaves them: (re, im) pairs.
std::vector<double> bins(const std::vector<double> &x)
{
    std::vector<double> X;
    for (std::size_t k = 0; k <= x.size() / 2; ++k) {
        const std::complex<long double> v = dtft(x, static_cast<long double>(k));
        X.push_back(static_cast<double>(v.real()));
        X.push_back(static_cast<double>(v.imag()));
    }
    return X;
}

TEST(TonePeak, MatchesTheTransformBetweenBins)
{
    struct Case {
        const char *what;
        std::size_t n;
        double tone;  // cycles in the record
        double noise;
        bool windowed = true;  // a record that does not start at 0 tells the phases apart
    };
    // Up to 2 * 64 + 1 bins every bin takes part and the sum is exact; beyond,
    // the bins out of reach hold only noise.
    const Case cases[] = {
        {"even, all bins", 100, 20.3, 50},
        {"odd, all bins", 101, 30.7, 50},
        {"near DC", 128, 2.4, 10},
        {"near Nyquist, odd", 127, 62.8, 10},
        {"at Nyquist", 96, 47.7, 10},
        {"long, a clean tone", 1000, 300.37, 0},
        {"long, noisy", 2048, 1000.5, 100},
        {"long, odd, near the end", 999, 497.9, 1},
        {"no window, all bins", 90, 10.6, 100, false},
        {"no window, long", 600, 100.2, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937_64 rng(7);
        std::normal_distribution<double> noise(0, c.noise);
        std::vector<double> x(c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            const double w = !c.windowed
                                 ? 1
                                 : 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                                        static_cast<double>(c.n));
            x[i] = w * (10000 * std::sin(2 * std::numbers::pi * c.tone * static_cast<double>(i) /
                                             static_cast<double>(c.n) +
                                         0.4) +
                        noise(rng));
        }
        const std::vector<double> X = bins(x);
        const auto k = static_cast<std::size_t>(std::lround(c.tone));
        const kit::fft::TonePeak peak(X.data(), c.n, k);
        // Unwindowed, a tone's lobe reaches every bin: out of reach it is
        // dropped, a part in 1e3.
        const bool exact = c.n <= 2 * kit::fft::kReach + 1;
        const double within = exact ? 1e-12 : c.windowed ? 1e-7 : 1e-2;
        for (double delta : {-0.9, -0.5, -0.123, 0.0, 1e-9, 0.25, 0.5, 0.77}) {
            const long double want = std::abs(dtft(x, static_cast<long double>(k) + delta));
            EXPECT_NEAR(peak.magnitude(delta) / want, 1, within) << delta;
        }
        // The maximum where the direct transform's slope vanishes.
        const double f = peak.peak(0);
        const long double h = 1e-5L, at = f;
        const long double slope = (std::abs(dtft(x, at + h)) - std::abs(dtft(x, at - h))) / (2 * h);
        if (c.windowed) {
            EXPECT_LT(std::abs(static_cast<double>(slope / std::abs(dtft(x, at)))), 1e-5) << f;
        }
        // Within a lobe of Nyquist the tone's image pulls the maximum away.
        if (c.tone + 2 < static_cast<double>(c.n) / 2) {
            EXPECT_NEAR(f, c.tone, 0.05);
        }
    }
}

}  // namespace
}  // namespace zentu::test
