// The passes over a transform's bins on two lanes of doubles (SSE2, the
// baseline of x86-64, and any target with 16-byte vectors): the compilers
// do not vectorise a maximum or a count of doubles on their own.  The bins
// are (re, im) pairs; a load of two bins is turned into their two powers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// These are inline helpers of one file: a 32-bit build without SSE, whose
// calling convention for vectors differs, has no caller to disagree with.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace zentu::kit::fft {

using V2d = double __attribute__((vector_size(16)));
using V2u = uint64_t __attribute__((vector_size(16)));
using V2i = int64_t __attribute__((vector_size(16)));

inline V2d load2(const double *p)
{
    V2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double *p, V2d v)
{
    std::memcpy(p, &v, sizeof v);
}

// |X_k|^2 and |X_k+1|^2 from X + 2k.
inline V2d powers2(const double *X)
{
    const V2d a = load2(X), b = load2(X + 2);
    const V2d a2 = a * a, b2 = b * b;
    return __builtin_shufflevector(a2, b2, 0, 2) + __builtin_shufflevector(a2, b2, 1, 3);
}

// mask ? a : b, mask from a comparison (all ones or zero per lane).
inline V2d select(V2i mask, V2d a, V2d b)
{
    return reinterpret_cast<V2d>((reinterpret_cast<V2i>(a) & mask) | (reinterpret_cast<V2i>(b) & ~mask));
}

inline V2d max2(V2d a, V2d b)
{
    return select(a > b, a, b);
}

inline V2d min2(V2d a, V2d b)
{
    return select(a < b, a, b);
}

// 10 log10(v) for v >= 1e-30 (lanes below read -300): the exponent, and a
// series in the mantissa m in [sqrt(1/2), sqrt(2)) in t = (m - 1) / (m + 1),
// |t| <= 0.1716, within 1e-12 dB of std::log10's.
inline V2d ten_log10(V2d v)
{
    const V2u bits = reinterpret_cast<V2u>(v);
    // The exponent as a double without an integer conversion: 2^52 + e.
    const V2u eb = (bits >> 52) | 0x4330000000000000;
    V2d e = reinterpret_cast<V2d>(eb) - 4503599627370496.0 - 1023.0;
    V2d m = reinterpret_cast<V2d>((bits & 0x000FFFFFFFFFFFFF) | 0x3FF0000000000000);  // 1 <= m < 2
    const V2i high = m > 1.4142135623730951;
    m = select(high, m * 0.5, m);
    e = select(high, e + 1.0, e);
    const V2d t = (m - 1.0) / (m + 1.0), t2 = t * t;
    const V2d series =
        1.0 +
        t2 * (1.0 / 3 +
              t2 * (1.0 / 5 + t2 * (1.0 / 7 + t2 * (1.0 / 9 + t2 * (1.0 / 11 + t2 * (1.0 / 13 + t2 / 15))))));
    const V2d ln = 2.0 * t * series + e * 0.69314718055994531;
    const V2d low = {-300.0, -300.0};
    return select(v >= 1e-30, ln * 4.3429448190325183, low);
}

}  // namespace zentu::kit::fft

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
