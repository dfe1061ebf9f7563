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
 * Every candidate of a walk is a convergent c1 within the bounds (Q <=
 * d_max) or an intermediate fraction u c1 + c2 (u < a) of a pair of them.
 * The intermediate misses by (a - u) j(c1) + j(next) >= j(c1), and as
 * j(c1) q(next) + j(next) q1 = fin', by exactly (fin' - j(c1) Q) / q1, so by
 * at least fin' / (q1 + Q) >= fin' / (d_max + q_top).  Below that every
 * candidate is a convergent, and one that misses by j has Q >= g j / (bound
 * n1); above it, an intermediate of the last pair may have Q > d_max but
 * still comes from a convergent that misses by no more.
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
#include "si53xx_modular.h"
#include "si53xx_sieve.h"

using ModMul = Si53xxModMul;

Si53xxResidueClasses::Si53xxResidueClasses(unsigned long fin, uint64_t fout, uint64_t d_max, uint64_t n2_max,
                                           uint32_t n1_last)
    : fin_(fin), fout_(fout), d_max_(d_max), n2_max_(n2_max), g_(0), n1_last_(n1_last)
{
}

uint32_t Si53xxResidueClasses::next(uint32_t n1, double eps, long double per_n1)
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
        const bool convergents = k_any * (static_cast<long double>(d_max_) + q_top) < f;
        const long double k = convergents && k_within < k_any ? k_within : k_any;
        /* a convergent Q misses by j <= bound n1 Q / g */
        const long double q_low = convergents ? g_ / (bound * n1_last_) * (1 - 0x1p-20L) : 0;
        /*
         * Worth it when the marking (in walks of one n1: about a tenth for
         * each Q from q_low on, a hundredth per class and Q) and the n1
         * marked cost less than the n1 left.
         */
        const long double classes = 2 * k + 1, left = n1_last_ - n1 + 1;
        const long double n_q = d_max_ > q_low ? d_max_ - q_low : 0;
        const long double cost = n_q * (0.1L + classes / 128) + classes * n_q * left * g_ / fin_;
        /* each Q and sign of j marks every (fin' / d)-th n1, d <= k */
        const long double runs = classes * d_max_ * left * (k + 1) * g_ / fin_;
        if (!on_ && bound * 2 < fout_ && k <= kMaxUnits && cost < left * per_n1 && runs <= kMaxWork) {
            bool ready;
            try {
                ready = build(n1, static_cast<uint64_t>(k), q_low);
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

bool Si53xxResidueClasses::build(uint32_t n1, uint64_t k, long double q_low)
{
    const uint64_t f = fin_ / g_, o = fout_ / g_ % (fin_ / g_);
    const uint64_t q_max = d_max_;
    if (f < 2 || q_max == 0 || q_max > kMaxDenominator || n1 > n1_last_)
        return false;
    const uint64_t lo = n1, hi = n1_last_, span = hi - lo + 1;
    const uint64_t q_lo = q_low < 2 ? 1 : static_cast<uint64_t>(q_low);
    uint64_t work = 0; /* n1 marked in runs, where fin' / d <= n1_last */
    k_ = k;
    base_ = n1;
    least_.assign(span, kNone);
    auto note = [&](uint64_t n, uint64_t j) {
        if (least_[n - lo] > j)
            least_[n - lo] = static_cast<uint8_t>(j);
    };
    /* the n1 = r (mod m) from lo to hi, m <= hi */
    auto run = [&](uint64_t r, uint64_t m, uint64_t j) {
        uint64_t first = r >= lo ? r - (r - lo) / m * m : r + (lo - r + m - 1) / m * m;
        for (uint64_t n = first; n <= hi; n += m, ++work)
            note(n, j);
    };

    /* the primes of fin' and their powers */
    uint32_t primes[16], powers[16];
    const int n_primes = si53xx_factor(static_cast<uint32_t>(f), primes, powers);

    /* j = 0: Q with gcd(Q, fin') = h needs n1 = 0 (mod fin' / h), for each divisor h <= d_max */
    {
        uint64_t div[kMaxDivisors];
        int n_div = 1;
        div[0] = 1;
        for (int i = 0; i < n_primes; ++i) {
            const int base = n_div;
            uint64_t pk = 1;
            for (uint32_t e = 0; e < powers[i]; ++e) {
                pk *= primes[i];
                for (int j = 0; j < base; ++j)
                    if (div[j] * pk <= q_max)
                        div[n_div++] = div[j] * pk;
            }
        }
        for (int i = 0; i < n_div; ++i)
            if (f / div[i] <= hi)
                run(0, f / div[i], 0);
    }
    if (k == 0 || q_lo > q_max)
        return work <= kMaxWork;

    /* smooth[i]: the part of Q = q_lo + i made of those primes */
    const uint64_t n_q = q_max - q_lo + 1;
    std::vector<uint32_t> smooth(n_q, 1), inv(n_q, 0);
    for (int i = 0; i < n_primes; ++i)
        for (uint64_t pk = primes[i]; pk <= q_max; pk *= primes[i])
            for (uint64_t q = (q_lo + pk - 1) / pk * pk; q <= q_max; q += pk)
                smooth[q - q_lo] *= primes[i];

    /*
     * inv[i] = (fout' Q1)^-1 mod fin' for Q1 = Q / smooth, the part of Q
     * prime to fin': one inversion of the product, in four interleaved
     * chains (each step waits on the last).
     */
    const ModMul mul(f);
    auto unit = [&](uint64_t i) {
        const uint64_t q1 = smooth[i] == 1 ? q_lo + i : (q_lo + i) / smooth[i];
        return q1 < f ? q1 : q1 % f;
    };
    uint64_t acc[4] = {1, 1, 1, 1};
    for (uint64_t i = 0; i < n_q; ++i) {
        inv[i] = static_cast<uint32_t>(acc[i & 3]);
        acc[i & 3] = mul(acc[i & 3], unit(i));
    }
    const uint64_t o_inv = si53xx_inverse(o, f);
    uint64_t t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = mul(si53xx_inverse(acc[i], f), o_inv);
    for (uint64_t i = n_q; i-- > 0;) {
        inv[i] = static_cast<uint32_t>(mul(inv[i], t[i & 3]));
        t[i & 3] = mul(t[i & 3], unit(i));
    }

    /* the few distinct s keep d = gcd(s, fin') and (s / d)^-1 mod fin' / d in a small table */
    constexpr uint32_t kSlots = 4096;
    std::vector<uint32_t> table(3 * kSlots, 0);
    uint64_t top = 0; /* the classes of this Q: j <= top */
    for (uint64_t i = 0; i < n_q; ++i) {
        const uint64_t q = q_lo + i;
        while (top < k && (top + 1) * q_low <= q)
            ++top;
        const uint32_t s = smooth[i];
        uint64_t d = 1, m = f, step = inv[i];
        if (s != 1) {
            uint32_t slot = (s * 2654435761u) >> 20;
            for (uint32_t tries = 0; table[3 * slot] != s && table[3 * slot] != 0; slot = (slot + 1) % kSlots)
                if (++tries == kSlots)
                    return false;
            if (table[3 * slot] == 0) {
                const uint64_t sd = si53xx_gcd(s, f), sm = f / sd;
                table[3 * slot] = s;
                table[3 * slot + 1] = static_cast<uint32_t>(sd);
                table[3 * slot + 2] = sm < 2 ? 0 : static_cast<uint32_t>(si53xx_inverse(s / sd % sm, sm));
            }
            d = table[3 * slot + 1];
            m = f / d;
            if (d > top || m < 2)
                continue; /* j = 0 only, marked above */
            step = step % m * table[3 * slot + 2] % m;
        }
        if (work > kMaxWork)
            return false;
        uint64_t r = 0;
        if (m > hi) {
            /* the common case: one n1 at most per residue */
            for (uint64_t j = d; j <= top; j += d) {
                r += step;
                if (r >= m)
                    r -= m;
                const uint64_t a = r - lo, b = m - r - lo;
                if ((a < span) | (b < span)) {
                    if (a < span)
                        note(r, j);
                    if (b < span)
                        note(m - r, j);
                }
            }
            continue;
        }
        for (uint64_t j = d; j <= top; j += d) {
            r += step;
            if (r >= m)
                r -= m;
            run(r, m, j);
            if (r != 0)
                run(m - r, m, j);
        }
    }
    return work <= kMaxWork;
}
