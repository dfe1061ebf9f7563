// The classic best bounded approximation, written out plainly: Euclid's
// expansion up to the last convergent within the bounds, then the larger
// intermediate fraction, the closer of the two chosen by exact comparison.
// The benchmarks set the library's answer and time beside it.
#pragma once

#include <random>
#include <vector>

#include "ratapp.h"

namespace zentu::bench {

using u128 = unsigned __int128;
inline constexpr RatNum kOnes = ~RatNum{0};

// |x - f| * D * f.d * g.d as 192 bits, high 128 and low 64.
struct Wide {
    u128 hi;
    RatNum lo;
};

inline Wide distance_times(const Rational &x, const Rational &f, RatNum g_d)
{
    u128 a = static_cast<u128>(x.n) * f.d, b = static_cast<u128>(x.d) * f.n;
    u128 res = a > b ? a - b : b - a;
    u128 lo = static_cast<u128>(static_cast<RatNum>(res)) * g_d;
    u128 hi = static_cast<u128>(static_cast<RatNum>(res >> 64)) * g_d + (lo >> 64);
    return {hi, static_cast<RatNum>(lo)};
}

// The reference: closest fraction to x with numerator <= n_max and
// denominator <= d_max (0 meaning no bound); {0, 0} when none fits.
[[gnu::noinline]] inline Rational reference_best(const Rational &x, const Rational &bounds)
{
    const RatNum n_max = bounds.n ? bounds.n : kOnes, d_max = bounds.d ? bounds.d : kOnes;
    RatNum p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    RatNum n = x.n, d = x.d;
    for (;;) {
        RatNum a = n / d;
        RatNum p2 = a * p1 + p0, q2 = a * q1 + q0;
        if (p2 > n_max || q2 > d_max)
            break;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        RatNum r = n - a * d;
        n = d, d = r;
        if (d == 0)
            return {p1, q1};
    }
    if (q1 == 0)
        return {0, 0};
    RatNum k = (d_max - q0) / q1;
    if (p1 != 0 && (n_max - p0) / p1 < k)
        k = (n_max - p0) / p1;
    const Rational semi{p0 + k * p1, q0 + k * q1}, conv{p1, q1};
    Wide ds = distance_times(x, semi, conv.d), dc = distance_times(x, conv, semi.d);
    bool semi_farther = ds.hi != dc.hi ? ds.hi > dc.hi : ds.lo > dc.lo;
    return semi_farther ? conv : semi;
}

// A fraction to approximate and its bounds.
struct RatCase {
    Rational x, bounds;
};

// Uniform 64-bit fractions; bounds either uniform too or of random width,
// so that they stop the expansion anywhere along it.
inline std::vector<RatCase> rat_cases(bool wide_bounds)
{
    std::mt19937_64 g(wide_bounds ? 1 : 2);
    std::vector<RatCase> cases(4096);
    for (auto &c : cases) {
        c.x = {g(), g() | 1};
        if (wide_bounds)
            c.bounds = {g() | 1, g() | 1};
        else
            c.bounds = {(g() >> (g() % 64)) | 1, (g() >> (g() % 64)) | 1};
    }
    return cases;
}

}  // namespace zentu::bench
