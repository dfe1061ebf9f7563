// The windowed record's spectrum between bins, worked out from the bins
// around a peak rather than from the record: X(f) = 1/n sum_k X_k D(f - k)
// with D the kernel of n points, over the bins within kReach of the peak
// (all of them for a short record).  Beyond the reach the tone's window has
// no energy left (side lobes below -180 dB); what lies there is noise and
// far spurs, whose pull on the peak falls off as the distance squared.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace zentu::kit::fft {

inline constexpr std::size_t kReach = 256;

class TonePeak {
public:
    // X: bins 0..n/2 of an n-point real transform (re, im interleaved);
    // k: the peak bin.  The bins it needs are copied here.
    TonePeak(const double *X, std::size_t n, std::size_t k);
    // |X(k + delta)|, delta in bins.
    double magnitude(double delta) const;
    // The maximum of |X| within a bin of k, in bins: Newton's method on the
    // slope from start (a fraction of a bin from k), golden-section search
    // should it leave the bracket or meet no maximum.
    double peak(double start) const;

private:
    double squared(double delta) const;
    std::size_t n_, k_;
    std::vector<std::complex<double>> z_;  // X_k e^(j pi d / n), d = peak - k
    std::vector<double> d_, sin_, cos_;    // d, sin and cos of pi d / n
};

}  // namespace zentu::kit::fft
