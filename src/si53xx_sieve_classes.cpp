/*
 * Many fractions, a small bound.  With g = gcd(fin, fout), fin' = fin / g and
 * fout' = fout / g, a fraction P / Q at n1 misses by the integer
 * j = |fin' P - fout' n1 Q| and its exact error is g j / (n1 Q).  Within the
 * bound and with P <= n2_max (so Q <= q_top) that needs
 *
 *   j <= k = bound n2_max fin / (g (fout - bound)),
 *
 * and with Q <= d_max also j <= bound n1 d_max / g.
 *
 * Every candidate of a walk is a convergent c1 within the bounds or an
 * intermediate fraction u c1 + c2 (u < a) of a pair of them, and the
 * intermediate misses by (a - u) j(c1) + j(next convergent) >= j(c1).  Only
 * the last pair can give a Q above d_max; as j(c1) q(next) + j(next) q1 =
 * fin', such a candidate misses by exactly (fin' - j(c1) Q) / q1, so by at
 * least fin' / (d_max + q_top).  Below that, candidates have Q <= d_max.
 *
 * So an n1 can change the plan only when some Q <= d_max gives
 * fout' n1 Q = +-j (mod fin') with j within those bounds: for Q = s Q1, s
 * made of the primes of fin' and Q1 prime to it, d = gcd(s, fin') must
 * divide j, and then
 *   n1 = +-(j / d) (fout' Q1)^-1 ((s / d)^-1 mod fin' / d) (mod fin' / d).
 * The inverses of all Q1 come from one inversion of their product.
 */
#include <cmath>
#include <new>
#include <utility>

#include "si53xx_error.h"
#include "si53xx_sieve.h"
#include "u128.h"

using zentu::u128;

namespace {

/* x y mod m for x, y < m < 2^32, without a division (Barrett, m >= 2). */
class ModMul {
public:
    explicit ModMul(uint64_t m) : m_(m), r_(~uint64_t{0} / m) {}
    uint64_t operator()(uint64_t x, uint64_t y) const
    {
        uint64_t p = x * y;
        uint64_t q = static_cast<uint64_t>((u128{p} * r_) >> 64);
        uint64_t rest = p - q * m_;
        while (rest >= m_)
            rest -= m_;
        return rest;
    }

private:
    uint64_t m_, r_;
};

/* The inverse of a modulo m (gcd 1, m >= 2). */
uint64_t inverse(uint64_t a, uint64_t m)
{
    int64_t t0 = 0, t1 = 1;
    uint64_t r0 = m, r1 = a % m;
    while (r1 != 0) {
        uint64_t q = r0 / r1;
        uint64_t r2 = r0 - q * r1;
        int64_t t2 = t0 - static_cast<int64_t>(q) * t1;
        r0 = r1;
        r1 = r2;
        t0 = t1;
        t1 = t2;
    }
    return t0 < 0 ? static_cast<uint64_t>(t0 + static_cast<int64_t>(m)) : static_cast<uint64_t>(t0);
}

}  // namespace

Si53xxResidueClasses::Si53xxResidueClasses(unsigned long fin, uint64_t fout, uint64_t d_max, uint64_t n2_max,
                                           uint32_t n1_last)
    : fin_(fin), fout_(fout), d_max_(d_max), n2_max_(n2_max), g_(0), n1_last_(n1_last)
{
}

uint32_t Si53xxResidueClasses::next(uint32_t n1, double eps)
{
    if (failed_ || fin_ == 0 || fout_ == 0)
        return n1;
    if (eps != eps_) {
        eps_ = eps;
        if (g_ == 0)
            g_ = si53xx_gcd(fin_, fout_);
        const long double bound = si53xx_error_bound(eps, fout_);
        /* all widened: a k too large costs time only */
        const long double f = static_cast<long double>(fin_ / g_), o = static_cast<long double>(fout_ / g_);
        const long double k_any = bound * static_cast<long double>(n2_max_) * fin_ /
                                  (static_cast<long double>(g_) * (fout_ - bound)) * (1 + 0x1p-20L);
        const long double q_top =
            (static_cast<long double>(n2_max_) * f + k_any) / (o * n1) * (1 + 0x1p-20L) + 1;
        const long double k_within = bound * n1_last_ * d_max_ / g_ * (1 + 0x1p-20L);
        const long double k =
            k_any * (static_cast<long double>(d_max_) + q_top) < f && k_within < k_any ? k_within : k_any;
        /*
         * Worth it when the marking (in walks of one n1: about half for each
         * Q the first time, a sixteenth per class and Q) and the n1
         * marked cost less than walking the n1 left.
         */
        const long double classes = 2 * k + 1, left = n1_last_ - n1 + 1;
        const long double cost =
            static_cast<long double>(d_max_) * (0.2L + classes / 64) + classes * d_max_ * left * g_ / fin_;
        /* each Q and sign of j marks every (fin' / d)-th n1, d <= k */
        const long double runs = classes * d_max_ * left * (k + 1) * g_ / fin_;
        if (!on_ && bound * 2 < fout_ && k <= kMaxUnits && cost < left && runs <= kMaxWork) {
            bool ready;
            try {
                ready = prepare() && mark(n1, static_cast<uint64_t>(k));
            } catch (const std::bad_alloc &) {
                ready = false;  // walked one by one instead: the same plan
            }
            if (!ready) {
                failed_ = true;
                return n1;
            }
            on_ = true;
        }
        if (on_ && k < static_cast<long double>(k_))
            k_ = static_cast<uint64_t>(k);
    }
    if (!on_)
        return n1;
    if (n1 < base_)
        n1 = base_;
    for (uint64_t i = n1 - base_, end = static_cast<uint64_t>(n1_last_ - base_) + 1; i < end; ++i)
        if (least_[i] <= k_)
            return static_cast<uint32_t>(base_ + i);
    return n1_last_ + 1;
}

bool Si53xxResidueClasses::prepare()
{
    const uint64_t f = fin_ / g_, o = fout_ / g_ % (fin_ / g_);
    const uint64_t q_max = d_max_;
    if (f < 2 || q_max == 0 || q_max > kMaxDenominator)
        return false;

    /* the primes of fin' */
    uint32_t primes[16];
    int n_primes = 0;
    uint32_t rest = static_cast<uint32_t>(f);
    auto take = [&](uint32_t p) {
        if (rest % p != 0)
            return;
        primes[n_primes++] = p;
        while (rest % p == 0)
            rest /= p;
    };
    take(2);
    take(3);
    for (uint32_t p = 5; static_cast<uint64_t>(p) * p <= rest; p += 6) {
        take(p);
        take(p + 2);
    }
    if (rest > 1)
        primes[n_primes++] = rest;

    /* smooth[Q]: the part of Q made of those primes */
    std::vector<uint32_t> smooth(q_max + 1, 1), inv(q_max + 1, 0);
    for (int i = 0; i < n_primes; ++i)
        for (uint64_t pk = primes[i]; pk <= q_max; pk *= primes[i])
            for (uint64_t q = pk; q <= q_max; q += pk)
                smooth[q] *= static_cast<uint32_t>(primes[i]);

    /*
     * inv[Q] = (fout')^-1 / Q mod fin' for Q prime to it: one inversion of
     * the product, in four interleaved chains (each step waits on the last).
     */
    const ModMul mul(f);
    uint64_t acc[4] = {1, 1, 1, 1};
    for (uint64_t q = 1; q <= q_max; ++q)
        if (smooth[q] == 1) {
            inv[q] = static_cast<uint32_t>(acc[q & 3]);
            acc[q & 3] = mul(acc[q & 3], q < f ? q : q % f);
        }
    const uint64_t o_inv = inverse(o, f);
    uint64_t t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = mul(inverse(acc[i], f), o_inv);
    for (uint64_t q = q_max; q >= 1; --q)
        if (smooth[q] == 1) {
            inv[q] = static_cast<uint32_t>(mul(inv[q], t[q & 3]));
            t[q & 3] = mul(t[q & 3], q < f ? q : q % f);
        }

    /*
     * In place, from the top (Q / s is below Q and still as above there):
     * smooth[Q] becomes d and inv[Q] the n1 of j = d modulo fin' / d.  The
     * few distinct s keep d and (s / d)^-1 in a small table.
     */
    constexpr uint32_t kSlots = 4096;
    std::vector<uint32_t> table(3 * kSlots, 0); /* s, d, (s / d)^-1 mod fin' / d */
    for (uint64_t q = q_max; q >= 1; --q) {
        const uint32_t s = smooth[q];
        if (s == 1)
            continue;
        uint32_t slot = (s * 2654435761u) >> 20;
        for (uint32_t tries = 0; table[3 * slot] != s && table[3 * slot] != 0; slot = (slot + 1) % kSlots)
            if (++tries == kSlots)
                return false;
        if (table[3 * slot] == 0) {
            const uint64_t d = si53xx_gcd(s, f), m = f / d;
            table[3 * slot] = s;
            table[3 * slot + 1] = static_cast<uint32_t>(d);
            table[3 * slot + 2] = m < 2 ? 0 : static_cast<uint32_t>(inverse(s / d % m, m));
        }
        const uint64_t d = table[3 * slot + 1], m = f / d;
        const uint64_t w = inv[q / s]; /* fout' (q / s) w = 1 */
        smooth[q] = static_cast<uint32_t>(d);
        inv[q] = m < 2 ? 0 : static_cast<uint32_t>(w % m * table[3 * slot + 2] % m);
    }
    div_ = std::move(smooth);
    step_ = std::move(inv);
    return true;
}

bool Si53xxResidueClasses::mark(uint32_t n1, uint64_t k)
{
    const uint64_t f = fin_ / g_, q_max = d_max_;
    if (n1 > n1_last_)
        return false;
    const uint64_t lo = n1, hi = n1_last_, span = hi - lo + 1;
    uint64_t work = 0; /* n1 marked in runs, where fin' / d <= n1_last */

    k_ = k;
    base_ = n1;
    least_.assign(span, kNone);
    uint8_t j8 = 0;
    auto set = [&](uint64_t r, uint64_t m) {
        if (m > hi) {
            if (r >= lo && r <= hi && least_[r - lo] > j8)
                least_[r - lo] = j8;
            return;
        }
        uint64_t first = r >= lo ? r - (r - lo) / m * m : r + (lo - r + m - 1) / m * m;
        for (uint64_t n = first; n <= hi; n += m) {
            if (least_[n - lo] > j8)
                least_[n - lo] = j8;
            ++work;
        }
    };
    for (uint64_t q = 1; q <= q_max; ++q) {
        const uint64_t d = div_[q], m = d == 1 ? f : f / d, step = step_[q];
        if (d > k || m < 2) {
            j8 = 0;
            set(0, m); /* j = 0 only, or every class the same */
            continue;
        }
        if (work > kMaxWork)
            return false;
        uint64_t r = 0;
        if (m > hi) {
            /* the common case: one n1 at most per residue, none for j = 0 */
            for (uint64_t j = d; j <= k; j += d) {
                r += step;
                if (r >= m)
                    r -= m;
                const uint64_t a = r - lo, b = m - r - lo;
                if ((a < span) | (b < span)) {
                    const uint64_t i = a < span ? a : b;
                    if (least_[i] > j)
                        least_[i] = static_cast<uint8_t>(j);
                    if (a < span && b < span && least_[b] > j)
                        least_[b] = static_cast<uint8_t>(j);
                }
            }
            continue;
        }
        for (uint64_t j = 0; j <= k; j += d) {
            j8 = static_cast<uint8_t>(j);
            set(r, m);
            if (j != 0 && r != 0)
                set(m - r, m);
            r += step;
            if (r >= m)
                r -= m;
        }
    }
    return work <= kMaxWork;
}
