// Independent answers for the rational approximation checks, shared by the
// unit tests and the fuzz target: exact distance comparison, an exhaustive
// search over small bounds and a Stern-Brocot descent for large ones.
#ifndef ZENTU_TESTS_RATAPP_ORACLE_H
#define ZENTU_TESTS_RATAPP_ORACLE_H

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>

#include "ratapp.h"
#include "u128.h"

namespace zentu::test::ratapp {

using zentu::u128;
constexpr RatNum kOnes = ~RatNum{0};

inline RatNum effective(RatNum b)
{
    return b == 0 ? kOnes : b;
}

// |N q - D p| times m, as 192 bits (hi, lo) compared lexicographically.
struct U192 {
    u128 hi = 0;
    u128 lo = 0;  // low 64 bits only
    friend bool operator<(const U192 &a, const U192 &b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }
    friend bool operator==(const U192 &a, const U192 &b) { return a.hi == b.hi && a.lo == b.lo; }
};

inline U192 scaled_residual(const Rational &x, const Rational &f, RatNum m)
{
    u128 lhs = static_cast<u128>(x.n) * f.d;
    u128 rhs = static_cast<u128>(x.d) * f.n;
    u128 res = lhs > rhs ? lhs - rhs : rhs - lhs;
    u128 lo = static_cast<u128>(static_cast<uint64_t>(res)) * m;
    u128 hi = static_cast<u128>(static_cast<uint64_t>(res >> 64)) * m + (lo >> 64);
    return {hi, static_cast<uint64_t>(lo)};
}

// Sign of |x - f| - |x - g| for f and g with nonzero denominators.
inline int compare_distance(const Rational &x, const Rational &f, const Rational &g)
{
    U192 df = scaled_residual(x, f, g.d);
    U192 dg = scaled_residual(x, g, f.d);
    return df < dg ? -1 : dg < df ? 1 : 0;
}

// The closest fraction to x with numerator <= n_max and denominator in
// 1..d_max, by trying every denominator (or every numerator, whichever bound
// is small).  One of the bounds must be small.
inline Rational brute_force_best(const Rational &x, RatNum n_max, RatNum d_max)
{
    Rational best{0, 1};
    auto consider = [&](u128 n, u128 d) {
        Rational f{static_cast<RatNum>(std::min<u128>(n, n_max)),
                   static_cast<RatNum>(std::clamp<u128>(d, 1, d_max))};
        if (compare_distance(x, f, best) < 0)
            best = f;
    };
    if (d_max <= n_max) {
        for (RatNum d = 1; d <= d_max; ++d) {
            u128 t = static_cast<u128>(x.n) * d / x.d;
            consider(t, d);
            consider(t + 1, d);
        }
    } else if (x.n != 0) {
        for (RatNum n = 1; n <= n_max; ++n) {
            u128 t = static_cast<u128>(n) * x.d / x.n;
            consider(n, t);
            consider(n, t + 1);
        }
    }
    return best;
}

// The closest fraction by Stern-Brocot descent between the best lower and
// upper approximations, each side advanced by as many steps at once as x
// and the bounds allow.
inline Rational stern_brocot_best(const Rational &x, RatNum n_max, RatNum d_max)
{
    const u128 N = x.n, D = x.d;
    u128 p0 = 0, q0 = 1;  // lower, <= x
    u128 p1 = 1, q1 = 0;  // upper, > x
    for (;;) {
        u128 below = N * q0 - D * p0;  // >= 0
        if (below == 0)
            return {static_cast<RatNum>(p0), static_cast<RatNum>(q0)};
        u128 above = D * p1 - N * q1;  // > 0
        // lower += k upper while it stays <= x and within bounds
        u128 k = below / above;
        u128 lim = std::min(p1 ? (n_max - p0) / p1 : k, q1 ? (d_max - q0) / q1 : k);
        k = std::min(k, lim);
        p0 += k * p1;
        q0 += k * q1;
        bool moved = k != 0;
        below = N * q0 - D * p0;
        if (below == 0)
            return {static_cast<RatNum>(p0), static_cast<RatNum>(q0)};
        // upper += k lower while it stays > x and within bounds
        k = (above - 1) / below;
        lim = std::min(p0 ? (n_max - p1) / p0 : k, q0 ? (d_max - q1) / q0 : k);
        k = std::min(k, lim);
        p1 += k * p0;
        q1 += k * q0;
        moved = moved || k != 0;
        if (!moved)
            break;
    }
    Rational lower{static_cast<RatNum>(p0), static_cast<RatNum>(q0)};
    if (q1 == 0)
        return lower;
    Rational upper{static_cast<RatNum>(p1), static_cast<RatNum>(q1)};
    return compare_distance(x, upper, lower) < 0 ? upper : lower;
}

// Empty when r is a closest fraction to x within the bounds (given as in
// r_max, 0 meaning none), in lowest terms; otherwise what is wrong.  The
// reference is the exhaustive search when a bound is at most brute_limit,
// the Stern-Brocot descent otherwise.
inline std::string check_best(const Rational &x, const Rational &r_max, const Rational &r,
                              RatNum brute_limit = 1000)
{
    const RatNum n_max = effective(r_max.n), d_max = effective(r_max.d);
    if (r.d == 0 || r.d > d_max || r.n > n_max)
        return "outside the bounds";
    if (std::gcd(r.n, r.d) != 1)
        return "not in lowest terms";
    Rational ref = std::min(n_max, d_max) <= brute_limit ? brute_force_best(x, n_max, d_max)
                                                         : stern_brocot_best(x, n_max, d_max);
    if (compare_distance(x, ref, r) < 0)
        return "a closer fraction exists: " + std::to_string(ref.n) + "/" + std::to_string(ref.d);
    return {};
}

}  // namespace zentu::test::ratapp

#endif
