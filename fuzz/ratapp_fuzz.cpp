// Fuzz the rational approximation over the fraction and the bounds: every
// call must survive any input, the convergent records must follow their
// recurrence, the ring and the last pair must agree with the full array, and
// the best approximation must be closest among all fractions in the bounds
// (exhaustive search for small bounds, Stern-Brocot descent for large ones).
//
// Input: four little-endian 64-bit words (numerator, denominator, numerator
// bound, denominator bound), then a mode byte that narrows the bounds to a
// few hundred and shifts the fraction's words, then a multiplier word.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "ratapp.h"
#include "ratapp_oracle.h"

namespace {

using namespace zentu::test::ratapp;

[[noreturn]] void fail(const char *what, const Rational &x, const Rational &b)
{
    std::fprintf(stderr, "%s: x = %llu/%llu, bounds {%llu, %llu}\n", what, (unsigned long long)x.n,
                 (unsigned long long)x.d, (unsigned long long)b.n, (unsigned long long)b.d);
    std::abort();
}

bool same(const Rational &a, const Rational &b)
{
    return a.n == b.n && a.d == b.d;
}

bool same(const Convergent &a, const Convergent &b)
{
    return a.a == b.a && same(a.conv, b.conv);
}

struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    uint64_t word()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i, ++pos)
            v |= uint64_t{pos < size ? data[pos] : uint8_t{0}} << (8 * i);
        return v;
    }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
};

constexpr Convergent kUntouched{0xA5A5A5A5A5A5A5A5, {0x5A5A5A5A5A5A5A5A, 0x3C3C3C3C3C3C3C3C}};

void check_convergents(const Rational &x, const Rational &b, RatNum l)
{
    const RatNum n_max = effective(b.n), d_max = effective(b.d);
    std::array<Convergent, 100> full;
    full.fill(kUntouched);
    const int k = ratapp_find_convergents(full.data(), full.size(), &x, &b);
    const int est = ratapp_estimate_terms(&x, &b);
    ratapp_estimate_terms(nullptr, &b);
    Convergent pair[2] = {kUntouched, kUntouched};
    const int last = ratapp_find_last_convergents(pair, &x, &b);

    if (x.d == 0) {
        if (k != -1 || !same(full[0], kUntouched) || last != -1 || !same(pair[0], kUntouched) ||
            !same(pair[1], kUntouched))
            fail("zero denominator accepted", x, b);
        return;
    }
    if (k < 0 || k >= static_cast<int>(full.size()) || !same(full[k + 1], kUntouched))
        fail("convergent count", x, b);
    if (k > est)
        fail("estimate short by more than one record", x, b);
    const RatNum a0 = x.n / x.d;
    if ((k == 0) != (a0 > n_max) || !same(full[0], Convergent{a0, {1, 0}}))
        fail("seed record", x, b);

    // The recurrence, the bounds, and why the expansion stopped.
    for (int i = 1; i <= k; ++i) {
        const Rational &prev = i == 1 ? Rational{0, 1} : full[i - 2].conv;
        const u128 n = static_cast<u128>(full[i - 1].a) * full[i - 1].conv.n + prev.n;
        const u128 d = static_cast<u128>(full[i - 1].a) * full[i - 1].conv.d + prev.d;
        if (n != full[i].conv.n || d != full[i].conv.d || full[i].conv.n > n_max || full[i].conv.d > d_max)
            fail("recurrence or bounds", x, b);
        if (i < k && full[i].a == 0)
            fail("early end", x, b);
    }
    if (k >= 1) {
        const Convergent &end = full[k];
        if (end.a == 0) {
            if (static_cast<u128>(end.conv.n) * x.d != static_cast<u128>(end.conv.d) * x.n ||
                std::gcd(end.conv.n, end.conv.d) != 1)
                fail("exact end is not x", x, b);
        } else {
            const u128 n = static_cast<u128>(end.a) * end.conv.n + full[k - 1].conv.n;
            const u128 d = static_cast<u128>(end.a) * end.conv.d + full[k - 1].conv.d;
            if (n <= n_max && d <= d_max)
                fail("stopped within the bounds", x, b);
        }
    }

    for (int n : {2, 3}) {
        std::array<Convergent, 3> ring;
        ring.fill(kUntouched);
        if (ratapp_find_convergents(ring.data(), n, &x, &b) != k)
            fail("ring count", x, b);
        for (int j = 0; j < std::min(n, k + 1); ++j)
            if (!same(ring[(k - j) % n], full[k - j]))
                fail("ring records", x, b);
    }

    if (n_max == kOnes && d_max == kOnes) {
        if (last != -1 || !same(pair[1], kUntouched))
            fail("last pair without a bound", x, b);
    } else {
        const Convergent before = k == 0 ? Convergent{0, {0, 1}} : Convergent{0, full[k - 1].conv};
        if (last != k - 1 || !same(pair[1], full[k]) || !same(pair[0], before))
            fail("last pair", x, b);
    }

    // The candidates of the last pair for the multiplier l.
    if (k >= 1 && full[k].a != 0) {
        const Convergent &c1 = full[k], &c2 = full[k - 1];
        const RatNum a = c1.a, want = std::min(l, a);
        Rational r{0, 0};
        const RatNum u = ratapp_intermediate(&r, l, &c1, &c2, &x);
        if (u == 0) {
            if (!same(r, c1.conv))
                fail("intermediate 0 without the convergent", x, b);
            if (want >= a - a / 2) {
                // Only a tie may fall back, and only to a strictly closer convergent.
                const Rational s{(a / 2) * c1.conv.n + c2.conv.n, (a / 2) * c1.conv.d + c2.conv.d};
                if (a % 2 != 0 || want != a / 2 || compare_distance(x, s, c1.conv) <= 0)
                    fail("intermediate dropped", x, b);
            }
        } else {
            if (u != want || want < a - a / 2 ||
                !same(r, Rational{u * c1.conv.n + c2.conv.n, u * c1.conv.d + c2.conv.d}))
                fail("intermediate fraction", x, b);
            if (a % 2 == 0 && u == a / 2 && compare_distance(x, r, c1.conv) > 0)
                fail("tie kept a farther fraction", x, b);
        }
    }
}

void check_best_rational(const Rational &x, const Rational &b)
{
    const RatNum n_max = effective(b.n), d_max = effective(b.d);
    Rational r{0, 0};
    ratapp_find_rational(&r, &x, &b);
    if (x.d == 0 || (n_max == kOnes && d_max == kOnes) || x.n / x.d > n_max) {
        if (!same(r, Rational{0, 0}))
            fail("result written for refused input", x, b);
        return;
    }
    if (!check_best(x, b, r, 2000).empty())
        fail(check_best(x, b, r, 2000).c_str(), x, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    Rational x{in.word(), in.word()};
    Rational b{in.word(), in.word()};
    const uint8_t mode = in.byte();
    if (mode & 1)
        b.d %= 301;
    if (mode & 2)
        b.n %= 301;
    if (mode & 4) {
        x.n >>= in.byte() % 64;
        x.d >>= in.byte() % 64;
    }
    const RatNum l = in.word();

    check_convergents(x, b, l);
    check_best_rational(x, b);

    // Arbitrary records as a pair: the arithmetic wraps, and must not trap.
    const Convergent c1{in.word(), {in.word(), in.word()}}, c2{in.word(), {in.word(), in.word()}};
    Rational r{};
    ratapp_intermediate(&r, l, &c1, &c2, &x);
    return 0;
}
