/*
 * Unsigned 128-bit arithmetic for the exact comparisons of fractions with
 * 64-bit terms.  The compiler's own type where it has one (64-bit targets);
 * on 32-bit x86 there is none, and U128 stands in for it with the few
 * operations the library needs: +, -, * and / modulo 2^128, shifts and
 * comparisons.
 */
#ifndef ZENTU_U128_H
#define ZENTU_U128_H

#include <compare>
#include <cstdint>

namespace zentu {

class U128 {
public:
    constexpr U128() = default;
    constexpr U128(uint64_t v) : hi_(0), lo_(v) {}
    constexpr U128(uint64_t hi, uint64_t lo) : hi_(hi), lo_(lo) {}

    constexpr uint64_t hi() const { return hi_; }
    constexpr uint64_t lo() const { return lo_; }
    constexpr explicit operator uint64_t() const { return lo_; }
    constexpr explicit operator bool() const { return (hi_ | lo_) != 0; }
    constexpr explicit operator long double() const
    {
        return static_cast<long double>(hi_) * 0x1p64L + static_cast<long double>(lo_);
    }

    friend constexpr bool operator==(const U128 &, const U128 &) = default;
    friend constexpr std::strong_ordering operator<=>(const U128 &a, const U128 &b)
    {
        if (a.hi_ != b.hi_)
            return a.hi_ <=> b.hi_;
        return a.lo_ <=> b.lo_;
    }

    friend constexpr U128 operator+(const U128 &a, const U128 &b)
    {
        const uint64_t lo = a.lo_ + b.lo_;
        return {a.hi_ + b.hi_ + (lo < a.lo_ ? 1 : 0), lo};
    }
    friend constexpr U128 operator-(const U128 &a, const U128 &b)
    {
        return {a.hi_ - b.hi_ - (a.lo_ < b.lo_ ? 1 : 0), a.lo_ - b.lo_};
    }
    friend constexpr U128 operator*(const U128 &a, const U128 &b)
    {
        U128 p = mul64(a.lo_, b.lo_);
        p.hi_ += a.hi_ * b.lo_ + a.lo_ * b.hi_;
        return p;
    }
    friend constexpr U128 operator<<(const U128 &a, unsigned s)
    {
        if (s == 0)
            return a;
        if (s >= 128)
            return {};
        if (s >= 64)
            return {a.lo_ << (s - 64), 0};
        return {(a.hi_ << s) | (a.lo_ >> (64 - s)), a.lo_ << s};
    }
    friend constexpr U128 operator>>(const U128 &a, unsigned s)
    {
        if (s == 0)
            return a;
        if (s >= 128)
            return {};
        if (s >= 64)
            return {0, a.hi_ >> (s - 64)};
        return {a.hi_ >> s, (a.lo_ >> s) | (a.hi_ << (64 - s))};
    }
    /* Quotient, rounded down; the divisor must not be 0. */
    friend constexpr U128 operator/(const U128 &n, const U128 &d)
    {
        if (d.hi_ == 0 && n.hi_ == 0)
            return n.lo_ / d.lo_;
        U128 q, r;
        for (int bit = 127; bit >= 0; --bit) {
            /* r < d, so a bit shifted out of r makes it larger than d. */
            const bool out = (r.hi_ >> 63) != 0;
            r = (r << 1) | ((n >> static_cast<unsigned>(bit)).lo_ & 1);
            if (out || r >= d) {
                r = r - d;
                q = q | (U128(1) << static_cast<unsigned>(bit));
            }
        }
        return q;
    }
    friend constexpr U128 operator|(const U128 &a, const U128 &b) { return {a.hi_ | b.hi_, a.lo_ | b.lo_}; }

    constexpr U128 &operator+=(const U128 &b) { return *this = *this + b; }
    constexpr U128 &operator-=(const U128 &b) { return *this = *this - b; }
    constexpr U128 &operator*=(const U128 &b) { return *this = *this * b; }
    constexpr U128 &operator/=(const U128 &b) { return *this = *this / b; }

    /* The full product of two 64-bit numbers. */
    static constexpr U128 mul64(uint64_t a, uint64_t b)
    {
        const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
        const uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
        return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
    }

private:
    uint64_t hi_ = 0;
    uint64_t lo_ = 0;
};

#ifdef __SIZEOF_INT128__
using u128 = unsigned __int128;
#else
using u128 = U128;
#endif

}  // namespace zentu

#endif /* ZENTU_U128_H */
