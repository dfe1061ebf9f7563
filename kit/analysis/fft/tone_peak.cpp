#include "analysis/fft/tone_peak.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zentu::kit::fft {

TonePeak::TonePeak(const double *X, std::size_t n, std::size_t k) : n_(n), k_(k)
{
    const auto N = static_cast<long long>(n), K = static_cast<long long>(k), half = N / 2;
    // n consecutive bins make the sum exact; fewer reach kReach each side.
    long long first = K - static_cast<long long>(kReach), last = K + static_cast<long long>(kReach);
    if (last - first + 1 >= N)
        first = K - half, last = first + N - 1;
    const auto bins = static_cast<std::size_t>(last - first + 1);
    z_.reserve(bins), d_.reserve(bins), sin_.reserve(bins), cos_.reserve(bins);
    for (long long b = first; b <= last; ++b) {
        const long long j = ((b % N) + N) % N;
        // Bins above n/2 are those below, conjugated (a real record).
        const std::complex<double> x = j <= half ? std::complex<double>(X[2 * j], X[2 * j + 1])
                                                 : std::complex<double>(X[2 * (N - j)], -X[2 * (N - j) + 1]);
        const double d = static_cast<double>(K - b);
        const double u = std::numbers::pi * d / static_cast<double>(n);
        z_.push_back(x * std::polar(1.0, u));
        d_.push_back(d);
        sin_.push_back(std::sin(u));
        cos_.push_back(std::cos(u));
    }
}

// D(d + delta) = c e^(j pi d / n) sin(pi delta) / sin(pi (d + delta) / n),
// |c| = 1 the same for every bin: real weights on the bins' z, the sine of
// the sum from the sines and cosines of d made once.
double TonePeak::squared(double delta) const
{
    const double n = static_cast<double>(n_), s = std::sin(std::numbers::pi * delta);
    const double sv = std::sin(std::numbers::pi * delta / n), cv = std::cos(std::numbers::pi * delta / n);
    double re = 0, im = 0;
    for (std::size_t i = 0; i < z_.size(); ++i) {
        const double q = sin_[i] * cv + cos_[i] * sv;
        // On the bin itself the kernel is n (the sign of d's parity).
        const double w = d_[i] + delta == 0 ? (std::fmod(d_[i], 2) == 0 ? n : -n) : s / q;
        re += z_[i].real() * w, im += z_[i].imag() * w;
    }
    return (re * re + im * im) / (n * n);
}

double TonePeak::magnitude(double delta) const
{
    return std::sqrt(squared(delta));
}

double TonePeak::peak(double delta) const
{
    // Central differences of |X|^2 a ten-thousandth of a bin apart: their
    // error moves the maximum by about 1e-8 bin.
    constexpr double h = 1e-4;
    for (int i = 0; i < 12; ++i) {
        const double l = squared(delta - h), c = squared(delta), r = squared(delta + h);
        const double slope = (r - l) / (2 * h), curve = (r - 2 * c + l) / (h * h);
        if (!(curve < 0))
            break;
        const double step = -slope / curve;
        delta += step;
        if (!(delta > -1 && delta < 1))
            break;
        if (std::abs(step) < 1e-9)
            return static_cast<double>(k_) + delta;
    }
    const double g = (std::sqrt(5.0) - 1) / 2;
    double a = -1, b = 1, c = b - g * (b - a), d = a + g * (b - a);
    double fc = squared(c), fd = squared(d);
    for (int i = 0; i < 48; ++i) {
        if (fc > fd) {
            b = d, d = c, fd = fc;
            c = b - g * (b - a);
            fc = squared(c);
        } else {
            a = c, c = d, fc = fd;
            d = a + g * (b - a);
            fd = squared(d);
        }
    }
    return static_cast<double>(k_) + (a + b) / 2;
}

}  // namespace zentu::kit::fft
