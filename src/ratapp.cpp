// Continued-fraction expansion of N / D under bounds on numerator and
// denominator: convergents, intermediate fractions, best approximation.
//
// All arithmetic is exact on unsigned 64-bit integers.  The convergents of
// N / D have numerators at most N and denominators at most D, so the
// recurrences below never overflow for a valid input; for garbage records
// passed to ratapp_intermediate they wrap, which is defined behaviour.
#include "ratapp.h"

#include <cmath>
#include <cstdint>

#include "u128.h"

namespace {

constexpr RatNum all_ones = ~RatNum{0};

// A bound of 0 means no bound, the same as all ones.
constexpr RatNum bound(RatNum b)
{
    return b == 0 ? all_ones : b;
}

constexpr bool no_bound(RatNum b)
{
    return b == 0 || b == all_ones;
}

using zentu::u128;

// |n * q - d * p|: the distance of p / q from n / d, times d * q.
u128 residual(RatNum n, RatNum d, RatNum p, RatNum q)
{
    u128 a = u128{n} * q;
    u128 b = u128{d} * p;
    return a > b ? a - b : b - a;
}

// A 128 x 64 bit product as 192 bits, high 128 and low 64.
struct Wide {
    u128 hi;
    RatNum lo;
    auto operator<=>(const Wide &) const = default;
};

Wide mul(u128 a, RatNum b)
{
    u128 lo = u128{static_cast<RatNum>(a)} * b;
    u128 hi = u128{static_cast<RatNum>(a >> 64)} * b + (lo >> 64);
    return {hi, static_cast<RatNum>(lo)};
}

// True when p1 / q1 lies strictly farther from n / d than p2 / q2, decided
// exactly: |n q1 - d p1| / q1 > |n q2 - d p2| / q2, cross-multiplied.
bool farther(RatNum n, RatNum d, const Rational &f1, const Rational &f2)
{
    return mul(residual(n, d, f1.n, f1.d), f2.d) > mul(residual(n, d, f2.n, f2.d), f1.d);
}

// Index of the Fibonacci number reached by M, from Binet's formula inverted:
// k for F(k - 1) < M < F(k); at M = F(k) itself k or k + 1, as the rounding
// of the double falls.  Takes the full 64-bit value; up to 2^31 - 1 this is
// the same double computation as on a 32-bit int.
inline int fib_idx(RatNum M)
{
    double y = static_cast<double>(M) * 2.23606797749979;
    double pl = (y + std::sqrt(y * y + 4.0)) / 2.0;
    return static_cast<int>(std::ceil(std::log(pl) / std::log(1.618033988749895)));
}

// The two calls that ratapp_find_rational strings together, inlined there:
// the exported symbols may be interposed and are not inlined themselves.
inline RatNum intermediate(Rational *r, RatNum l, const Convergent *c1, const Convergent *c2,
                           const Rational *r_in)
{
    const RatNum a = c1->a;
    const RatNum u = l < a ? l : a;
    // Below a / 2 the convergent is always closer; a - a / 2 is (a + 1) div 2.
    if (a == 0 || u < a - a / 2) {
        *r = c1->conv;
        return 0;
    }
    *r = {u * c1->conv.n + c2->conv.n, u * c1->conv.d + c2->conv.d};
    // At exactly a / 2 either may be closer.  Decided on exact integers, not
    // in double, which picks the wrong fraction near ties; equal distances
    // keep the intermediate fraction.
    if (a % 2 == 0 && u == a / 2 && farther(r_in->n, r_in->d, *r, c1->conv)) {
        *r = c1->conv;
        return 0;
    }
    return u;
}

inline int last_convergents(Convergent c[2], const Rational *r_in, const Rational *r_max)
{
    if ((no_bound(r_max->n) && no_bound(r_max->d)) || r_in->d == 0)
        return -1;
    const RatNum n_max = bound(r_max->n);
    const RatNum d_max = bound(r_max->d);

    RatNum a = r_in->n / r_in->d;
    RatNum rem = r_in->n % r_in->d;
    if (a > n_max) {
        c[0] = {0, {0, 1}};
        c[1] = {a, {1, 0}};
        return -1;
    }

    // Two terms per round with the roles of the two remainders and of the
    // two convergents swapped in the second, so that nothing has to be
    // shifted along from one term to the next.
    Rational f0{1, 0};  // the older convergent of the pair
    Rational f1{a, 1};  // the newer one
    RatNum x = r_in->d, y = rem;
    int k = 0;
    for (;;) {
        if (y == 0) {
            c[1] = {0, f1};
            c[0] = {0, f0};
            return k;
        }
        RatNum q = x / y;
        x %= y;
        Rational f2{q * f1.n + f0.n, q * f1.d + f0.d};
        if (f2.d > d_max || f2.n > n_max) {
            c[1] = {q, f1};
            c[0] = {0, f0};
            return k;
        }
        f0 = f2;  // now the newer one
        ++k;
        if (x == 0) {
            c[1] = {0, f0};
            c[0] = {0, f1};
            return k;
        }
        q = y / x;
        y %= x;
        Rational f3{q * f0.n + f1.n, q * f0.d + f1.d};
        if (f3.d > d_max || f3.n > n_max) {
            c[1] = {q, f0};
            c[0] = {0, f1};
            return k;
        }
        f1 = f3;
        ++k;
    }
}

}  // namespace

extern "C" {

int ratapp_find_convergents(Convergent *c, int n, const Rational *r_in, const Rational *r_max)
{
    if (n < 2 || r_in->d == 0)
        return -1;
    const RatNum n_max = bound(r_max->n);
    const RatNum d_max = bound(r_max->d);

    RatNum a = r_in->n / r_in->d;
    RatNum rem = r_in->n % r_in->d;
    c[0] = {a, {1, 0}};
    if (a > n_max)
        return 0;

    Rational prev{1, 0};
    Rational cur{a, 1};
    RatNum dividend = r_in->d;
    int count = 0;
    int idx = 0;
    for (;;) {
        idx = idx + 1 < n ? idx + 1 : 0;
        ++count;
        if (rem == 0) {
            c[idx] = {0, cur};
            return count;
        }
        // Quotient and remainder side by side: one division for both.
        RatNum q = dividend / rem;
        RatNum r = dividend % rem;
        c[idx] = {q, cur};
        Rational next{q * cur.n + prev.n, q * cur.d + prev.d};
        if (next.d > d_max || next.n > n_max)
            return count;
        dividend = rem;
        rem = r;
        prev = cur;
        cur = next;
    }
}

int ratapp_estimate_terms(const Rational *r_in, const Rational *r_max)
{
    RatNum m;
    if (!no_bound(r_max->d))
        m = r_max->d;
    else if (r_in == nullptr || r_in->d == 0)
        return -1;
    else
        m = r_in->d;

    RatNum b = m;
    int inc = 0;
    if (!no_bound(r_max->n)) {
        RatNum l = r_max->n;
        inc = 1;
        if (r_in != nullptr) {
            if (r_in->d == 0)
                return -1;
            RatNum a0 = r_in->n / r_in->d;
            if (a0 != 0) {
                l = r_max->n / a0;
                inc = 0;
            }
        }
        if (m <= l)
            inc = 0;
        else
            b = l;
    }
    return inc + fib_idx(b);
}

void ratapp_find_rational(Rational *r, const Rational *r_in, const Rational *r_max)
{
    Convergent c[2];
    if (last_convergents(c, r_in, r_max) < 0)
        return;
    if (c[1].a == 0) {
        *r = c[1].conv;
        return;
    }
    const RatNum n_max = bound(r_max->n);
    const RatNum d_max = bound(r_max->d);
    RatNum l = (d_max - c[0].conv.d) / c[1].conv.d;
    // With the convergent 0/1 every intermediate fraction has numerator 1,
    // which any numerator bound admits.
    if (c[1].conv.n != 0) {
        RatNum l_n = (n_max - c[0].conv.n) / c[1].conv.n;
        if (l_n < l)
            l = l_n;
    }
    intermediate(r, l, &c[1], &c[0], r_in);
}

RatNum ratapp_intermediate(Rational *r, RatNum l, const Convergent *c1, const Convergent *c2,
                           const Rational *r_in)
{
    return intermediate(r, l, c1, c2, r_in);
}

int ratapp_find_last_convergents(Convergent c[2], const Rational *r_in, const Rational *r_max)
{
    return last_convergents(c, r_in, r_max);
}

}  // extern "C"
