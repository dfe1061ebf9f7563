/*
 * Many fractions, a bound of a few dozen units.  With g = gcd(fin, fout),
 * fin' = fin / g and fout' = fout / g, a candidate P / Q of n1 that can be
 * accepted misses by j = |fin' P - fout' n1 Q| <= k units (the bounds are
 * those of Si53xxResidueClasses), and is a convergent with Q <= d_max or an
 * intermediate fraction whose convergent misses by no more.  So n1 can change
 * the plan only when some Q <= d_max has fout' n1 Q = +-j (mod fin'), j <= k.
 *
 * With h = gcd(n1, fin') and m = fin' / h, fout' n1 Q mod fin' is a multiple
 * of h, so j = h u, and as fout' n1 / h is prime to m,
 *   Q = +-u (fout' n1 / h)^-1 (mod m).
 * The least such Q, for u = 0 .. k / h, is m (an exact ratio) or the residue
 * r or m - r.  Marking by Q for one bound costs the whole N3 range at once;
 * this test costs k / h steps per n1 and follows the bound as it falls.  The
 * inverses come a block of n1 at a time, from one inversion per h.
 */
#include "si53xx_error.h"
#include "si53xx_modular.h"
#include "si53xx_sieve.h"

Si53xxNearMisses::Si53xxNearMisses(unsigned long fin, uint64_t fout, uint64_t d_max, uint64_t n2_max,
                                   uint32_t n1_last, unsigned int n1h_min, unsigned int n1h_max)
    : fin_(fin), fout_(fout), d_max_(d_max), n2_max_(n2_max), n1_last_(n1_last), n1h_min_(n1h_min),
      n1h_max_(n1h_max)
{
}

bool Si53xxNearMisses::covers(uint32_t n1, double eps)
{
    if (n1 > n1_last_)
        return false;
    if (eps == eps_)
        return on_;
    eps_ = eps;
    on_ = false;
    if (fin_ == 0 || fout_ == 0 || d_max_ == 0)
        return false;
    if (!factored_ && n1_last_ - n1 + 1 < kMinSpan)
        return false;
    if (g_ == 0) {
        g_ = si53xx_gcd(fin_, fout_);
        f_ = fin_ / g_;
        o_ = fout_ / g_;
    }
    const long double bound = si53xx_error_bound(eps, fout_);
    if (f_ < 2 || !(bound * 2 < fout_))
        return false;
    /* all widened: a k too large costs time only */
    const long double f = static_cast<long double>(f_), o = static_cast<long double>(o_);
    const long double k_any = bound * static_cast<long double>(n2_max_) * fin_ /
                              (static_cast<long double>(g_) * (fout_ - bound)) * (1 + 0x1p-20L);
    const long double q_top = (static_cast<long double>(n2_max_) * f + k_any) / (o * n1) * (1 + 0x1p-20L) + 1;
    const long double k_within = bound * n1_last_ * d_max_ / g_ * (1 + 0x1p-20L);
    const bool convergents = k_any * (static_cast<long double>(d_max_) + q_top) < f;
    const long double k = convergents && k_within < k_any ? k_within : k_any;
    if (!(k <= kMaxUnits))
        return false;
    if (!factored_) {
        factor();
        h_exact_ = f_ / (d_max_ + 1) + 1;
        k_ = UINT64_MAX;
        for (uint32_t h = 1; h <= kMaxUnits; ++h)
            m_[h] = f_ / h;
    }
    /* an earlier bound holds for a smaller eps too: k never grows */
    if (k < k_) {
        k_ = static_cast<uint64_t>(k);
        for (uint32_t h = 1; h <= kMaxUnits; ++h)
            units_[h] = k_ / h;
    }
    on_ = true;
    return true;
}

void Si53xxNearMisses::factor()
{
    factored_ = true;
    n_primes_ = si53xx_factor(static_cast<uint32_t>(f_), primes_, powers_);
}

bool Si53xxNearMisses::may_change(uint32_t n1)
{
    if (n1 < block_ || n1 >= block_end_)
        prepare(n1);
    return least_[n1 - block_] <= k_;
}

uint32_t Si53xxNearMisses::next(uint32_t n1, uint32_t limit)
{
    while (n1 <= limit) {
        if (n1 < block_ || n1 >= block_end_)
            prepare(n1);
        const uint32_t end = block_end_ - 1 < limit ? block_end_ - 1 : limit;
        for (; n1 <= end; ++n1)
            if (least_[n1 - block_] <= k_)
                return n1;
    }
    return n1;
}

/* Inverts x[0 .. n) modulo m in place, through one inversion; false if some x is not a unit. */
bool Si53xxNearMisses::invert(uint32_t *x, uint32_t n, uint64_t m)
{
    const Si53xxModMul mul(m);
    uint32_t pre[kBlock];
    /* four interleaved chains: each step waits on the one before */
    uint64_t acc[4] = {1, 1, 1, 1};
    for (uint32_t t = 0; t < n; ++t) {
        pre[t] = static_cast<uint32_t>(acc[t & 3]);
        acc[t & 3] = mul(acc[t & 3], x[t]);
    }
    const uint64_t a01 = mul(acc[0], acc[1]), a23 = mul(acc[2], acc[3]);
    const uint64_t all = mul(a01, a23), inv = si53xx_inverse(all, m);
    if (mul(all, inv) != 1)
        return false;
    const uint64_t i01 = mul(inv, a23), i23 = mul(inv, a01);
    uint64_t back[4] = {mul(i01, acc[1]), mul(i01, acc[0]), mul(i23, acc[3]), mul(i23, acc[2])};
    for (uint32_t t = n; t-- > 0;) {
        const uint64_t v = x[t];
        x[t] = static_cast<uint32_t>(mul(pre[t], back[t & 3]));
        back[t & 3] = mul(back[t & 3], v);
    }
    return true;
}

void Si53xxNearMisses::prepare(uint32_t n1)
{
    const uint64_t end =
        n1 + uint64_t{kBlock} <= uint64_t{n1_last_} + 1 ? n1 + uint64_t{kBlock} : uint64_t{n1_last_} + 1;
    block_ = n1;
    block_end_ = static_cast<uint32_t>(end);
    const uint32_t n = block_end_ - block_;
    /* the n1 with no N1H are passed over by the search */
    uint8_t has_n1h[kBlock] = {};
    for (unsigned int d = n1h_min_; d <= n1h_max_ && d != 0; ++d)
        for (uint64_t x = (n1 + uint64_t{d} - 1) / d * d; x < end; x += d)
            has_n1h[x - n1] = 1;
    uint32_t h[kBlock]; /* gcd(n1, fin') */
    for (uint32_t i = 0; i < n; ++i)
        h[i] = 1;
    for (int i = 0; i < n_primes_; ++i) {
        uint64_t pk = 1;
        for (uint32_t e = 0; e < powers_[i]; ++e) {
            pk *= primes_[i];
            if (pk >= end)
                break;
            for (uint64_t x = (n1 + pk - 1) / pk * pk; x < end; x += pk)
                h[x - n1] *= primes_[i];
        }
    }
    /*
     * By h, for one inversion each: the n1 with m > d_max and h <= k, the
     * units allowed now (never more later).  m <= d_max, h >= h_exact_, gives
     * an exact ratio within the N3 range: least j 0.
     */
    const uint32_t h_max = static_cast<uint32_t>(k_);
    uint32_t one[kBlock], rest[kBlock];
    uint32_t n_one = 0, n_rest = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t hi = h[i];
        const bool exact = hi >= h_exact_, cand = has_n1h[i] != 0;
        least_[i] = cand && exact ? 0 : kNone;
        one[n_one] = i;
        n_one += cand & !exact & (hi == 1) & (hi <= h_max);
        rest[n_rest] = i;
        n_rest += cand & !exact & (hi != 1) & (hi <= h_max);
    }
    settle(n1, 1, one, n_one);
    /* the other h are few, and divide fin' */
    uint32_t group[kBlock];
    for (uint32_t d = 2; d <= h_max && n_rest != 0; ++d) {
        if (m_[d] * d != f_)
            continue;
        uint32_t c = 0;
        for (uint32_t t = 0; t < n_rest; ++t)
            if (h[rest[t]] == d)
                group[c++] = rest[t];
        settle(n1, d, group, c);
    }
}

/* least_ for the n1 of the block at index[0 .. n), each with gcd(n1, fin') = h */
void Si53xxNearMisses::settle(uint32_t n1, uint32_t h, uint32_t *index, uint32_t n)
{
    if (n == 0)
        return;
    const uint64_t m = m_[h];
    const Si53xxModMul mul(m);
    const uint64_t o = o_ % m;
    uint32_t step[kBlock];
    for (uint32_t t = 0; t < n; ++t) {
        const uint32_t x = h == 1 ? n1 + index[t] : (n1 + index[t]) / h;
        step[t] = static_cast<uint32_t>(mul(o, x < m ? x : x % m));
    }
    if (!invert(step, n, m)) {
        for (uint32_t t = 0; t < n; ++t)
            least_[index[t]] = 0; /* not expected: walked, which is always safe */
        return;
    }
    /* the least j = h u, u <= k / h, with a Q <= d_max: Q = +-u step (mod m) */
    const uint64_t units = k_ / h;
    for (uint32_t t = 0; t < n; ++t) {
        uint64_t r = 0;
        for (uint64_t u = 1; u <= units; ++u) {
            r += step[t];
            if (r >= m)
                r -= m;
            if (r - 1 < d_max_ || m - r <= d_max_) {
                least_[index[t]] = static_cast<uint8_t>(h * u);
                break;
            }
        }
    }
}
