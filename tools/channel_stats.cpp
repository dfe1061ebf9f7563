#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "capture.h"

namespace zentu::tools {
namespace {

// In-place radix-2 FFT; n is a power of two.
void fft(std::vector<std::complex<double>> &a)
{
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k, w *= wl) {
                auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

}  // namespace

ChannelStats channel_stats(const int16_t *x, std::size_t n, double clock_hz)
{
    ChannelStats s;
    if (n == 0)
        return s;
    s.min = s.max = x[0];
    double sum = 0, sq = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s.min = std::min(s.min, x[i]);
        s.max = std::max(s.max, x[i]);
        sum += x[i];
        sq += static_cast<double>(x[i]) * x[i];
    }
    s.mean = sum / static_cast<double>(n);
    s.rms = std::sqrt(sq / static_cast<double>(n));

    // Strongest tone from a Hann-windowed transform of up to 64 Ki samples.
    std::size_t m = 1;
    while (m * 2 <= n && m * 2 <= 65536)
        m *= 2;
    if (m < 16 || clock_hz <= 0)
        return s;
    std::vector<std::complex<double>> a(m);
    for (std::size_t i = 0; i < m; ++i) {
        double w =
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(m));
        a[i] = (x[i] - s.mean) * w;
    }
    fft(a);
    std::size_t best = 0;
    double best_mag = 0;
    for (std::size_t k = 1; k < m / 2; ++k)
        if (std::norm(a[k]) > best_mag) {
            best_mag = std::norm(a[k]);
            best = k;
        }
    if (best == 0 || best_mag <= 0)
        return s;
    // Refine between bins from the peak and its neighbours: for a Hann window
    // a tone delta bins off bin k gives |X[k+1]| - |X[k-1]| = delta / 2 *
    // (|X[k-1]| + 2 |X[k]| + |X[k+1]|), exactly without noise or leakage.
    double l = std::abs(a[best - 1]), c = std::abs(a[best]), r = std::abs(a[best + 1]);
    double peak = l + 2 * c + r;
    double delta = peak > 0 ? 2 * (r - l) / peak : 0;
    s.tone_hz = (static_cast<double>(best) + delta) * clock_hz / static_cast<double>(m);
    return s;
}

}  // namespace zentu::tools
