/*
 * Which output divisions n1 can still change the plan.
 *
 * A candidate r.n / r.d of n1 is accepted only when its numerator splits
 * (r.n <= n2_max) and its error e = |fin r.n / (r.d n1) - fout| is at most
 * the best error eps.  Since e is computed from exact integers through
 * monotone roundings, e <= eps implies an exact error of at most
 * bound(eps) = eps (1 + 2^-40) + fout 2^-60, so
 *
 *   n1 in [fin r.n / (r.d (fout + bound)), fin r.n / (r.d (fout - bound))].
 *
 * An n1 outside these intervals for every fraction with a numerator of at
 * most n2_max weighs only candidates that are rejected or end its walk: it
 * cannot change the plan and need not be expanded.  Two ways to find the n1
 * that remain, depending on how many such fractions there are:
 *
 * - Few (wideband, n2_max 256): walk the fractions in increasing order, as
 *   their reciprocals through the Farey sequence of order n2_max, and keep
 *   the n1 inside their intervals.
 * - Many (narrowband): once bound(eps) < g fout / (n2_max fin + g), with
 *   g = gcd(fin, fout), no inexact fraction is that close: an inexact one
 *   misses fin r.n = fout n1 r.d by at least g, and its denominator is at
 *   most fin n2_max / (n1 (fout - bound)).  Only n1 whose exact ratio
 *   fout' n1 / fin' (fin' = fin / g, fout' = fout / g) reduces to a fraction
 *   within the search bounds remain: gcd(n1, fin') >= fin' / d_max and
 *   >= fout' n1 / n2_max.  These are the multiples of the divisors of fin'
 *   that are large enough.
 *
 * Once the best error is 0, only an n1 with a larger N1H can still win.
 *
 * An n1 can also end the search, when the expansion of its ratio needs more
 * than the n_c records.  Unless the bounds rule that out for every ratio,
 * the ratios that can are those whose first n_c - 1 partial quotients keep
 * the denominator within its bound: a few intervals of the fractional part
 * (where the estimate of records falls short, the quotients are all 1), and
 * every n1 whose ratio falls into one is walked as well.
 */
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "si53xx.h"
#include "u128.h"

namespace {

using zentu::u128;

/*
 * Each of the error's roundings is monotone and off by at most half an ulp:
 * e <= eps means an exact error of at most eps (1 + 2^-51) + fout 2 ulp(1).
 */
long double error_bound(double eps, uint64_t fout)
{
    return static_cast<long double>(eps) * (1 + 0x1p-40L) +
           static_cast<long double>(fout) * 8 * std::numeric_limits<long double>::epsilon();
}

uint64_t gcd(uint64_t a, uint64_t b)
{
    while (b != 0) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/* Largest k with the Fibonacci number F(k) <= m (F(1) = F(2) = 1). */
int fib_below(uint64_t m)
{
    uint64_t f0 = 0, f1 = 1;
    int k = 0;
    while (k < 92 && f1 <= m) {
        uint64_t f2 = f0 + f1;
        f0 = f1;
        f1 = f2;
        ++k;
    }
    return k;
}

} // namespace

Si53xxN1Sieve::Si53xxN1Sieve(const Si53xxLim *l, unsigned long fin, uint64_t fout, const Rational &r_max,
                             int n_c, uint32_t n1_first, uint32_t n1_last)
    : l_(l), fin_(fin), fout_(fout), d_max_(r_max.d),
      n2_max_(static_cast<uint64_t>(l->n2lmax) * l->n2hmax / 2), n1_last_(n1_last)
{
    uint64_t span = n1_last >= n1_first ? n1_last - n1_first + 1 : 0;
    if (span < kWorthIt || fin == 0 || fout == 0 || n_c < 2)
        return;
    /*
     * Convergent i has a denominator of at least F(i + 1) and a numerator of
     * at least F(i): below those bounds no ratio fills the records.  Else
     * only ratios whose first n_c - 1 partial quotients keep the denominator
     * within its bound can, and they form a few intervals.
     */
    int by_d = fib_below(r_max.d), by_n = fib_below(r_max.n) + 1;
    if ((by_d < by_n ? by_d : by_n) >= n_c && !cylinders(r_max.d, n_c - 1))
        return;
    on_ = true;
    /* Fractions in the range of the ratio fout n1 / fin: about n2_max^2 / 2 per unit of 1 / ratio. */
    long double per_inverse = static_cast<long double>(n2_max_) * n2_max_ / 2;
    long double inverse_span =
        static_cast<long double>(fin) / fout * (1.0L / n1_first - 1.0L / n1_last) * 1.01L;
    if (per_inverse * inverse_span + n2_max_ <= kMaxFractions)
        farey_ = true;
    else
        multiples_ = true;
    uint64_t g = gcd(fin, fout);
    exact_only_ =
        static_cast<long double>(g) * fout / (static_cast<long double>(n2_max_) * fin + g) * (1 - 0x1p-30L);
}

uint32_t Si53xxN1Sieve::next(uint32_t n1, double eps, unsigned int n1h_best)
{
    if (!on_)
        return n1;
    uint32_t overflow = n_cyl_ > 0 ? next_overflow(n1) : n1_last_ + 1;
    uint32_t change = next_change(n1, overflow < n1_last_ ? overflow : n1_last_, eps, n1h_best);
    return change < overflow ? change : overflow;
}

uint32_t Si53xxN1Sieve::next_change(uint32_t n1, uint32_t limit, double eps, unsigned int n1h_best)
{
    const uint32_t none = n1_last_ + 1;
    if (eps == 0 && n1h_best >= l_->n1hmax)
        return none;
    for (; n1 <= limit; ++n1) {
        if (farey_)
            n1 = next_farey(n1, eps);
        else if (multiples_)
            n1 = next_multiple(n1, eps);
        if (n1 > limit)
            return none;
        if (eps != 0 || brutefac(n1, l_->n1hmin, l_->n1hmax) > n1h_best)
            return n1;
    }
    return none;
}

/* ---- ratios that can overflow the records -------------------------------- */

/*
 * The fractional parts x whose partial quotients a1 .. an give a denominator
 * q(n) <= m: for each such sequence the interval between p(n) / q(n) and
 * (p(n) + p(n-1)) / (q(n) + q(n-1)), ends included.  false if too many.
 */
bool Si53xxN1Sieve::cylinders(uint64_t m, int n)
{
    uint64_t fib[96] = {0, 1};
    for (int i = 2; i < 96 && i <= n + 2; ++i)
        fib[i] = fib[i - 1] + fib[i - 2];
    if (n + 2 >= 92)
        return false;
    bool ok = true;
    // q1, p1: convergent i - 1; q0, p0: convergent i - 2
    auto dfs = [&](auto &self, int i, uint64_t q1, uint64_t q0, uint64_t p1, uint64_t p0) -> void {
        if (!ok)
            return;
        if (i > n) {
            if (n_cyl_ == kMaxCylinders) {
                ok = false;
                return;
            }
            long double a = static_cast<long double>(p1) / q1,
                        b = static_cast<long double>(p1 + p0) / (q1 + q0);
            cyl_lo_[n_cyl_] = (a < b ? a : b) - 1e-12L;
            cyl_hi_[n_cyl_] = (a < b ? b : a) + 1e-12L;
            ++n_cyl_;
            return;
        }
        const int rest = n - i;
        for (uint64_t a = 1;; ++a) {
            uint64_t q = a * q1 + q0, p = a * p1 + p0;
            /* the smallest q(n) from here, with all later quotients 1 */
            if (q * fib[rest + 1] + q1 * fib[rest] > m)
                return;
            self(self, i + 1, q, q1, p, p1);
            if (!ok)
                return;
        }
    };
    dfs(dfs, 1, 1, 0, 0, 1);
    return ok;
}

/* The first n1 from here whose ratio fout n1 / fin has its fractional part in a cylinder. */
uint32_t Si53xxN1Sieve::next_overflow(uint32_t n1)
{
    const long double scale = static_cast<long double>(fin_) / fout_;
    const long double x = static_cast<long double>(fout_) * n1 / fin_;
    const long double a0 = std::floor(x), frac = x - a0;
    long double best = static_cast<long double>(n1_last_) + 1;
    for (int j = 0; j < n_cyl_; ++j) {
        if (frac >= cyl_lo_[j] && frac <= cyl_hi_[j])
            return n1;
        long double entry = (frac < cyl_lo_[j] ? a0 : a0 + 1) + cyl_lo_[j];
        long double at = std::floor(entry * scale * (1 - 0x1p-40L));
        if (at < best)
            best = at;
    }
    if (best <= n1)
        return n1;
    return best > n1_last_ ? n1_last_ + 1 : static_cast<uint32_t>(best);
}

/* ---- few fractions: walk them in order --------------------------------- */

/*
 * Start the walk at the reciprocals Q / P <= w0 = num / den: a / b <= w0 < c / d,
 * neighbours in the Farey sequence of order n2_max (batched Stern-Brocot descent).
 */
void Si53xxN1Sieve::farey_start(uint64_t num, uint64_t den)
{
    const uint64_t t = n2_max_;
    uint64_t a = num / den, b = 1, c = a + 1, d = 1;
    for (;;) {
        if (b + d > t)
            break;
        u128 left = u128{num} * b - u128{a} * den;  /* (w0 - a / b) b den >= 0 */
        u128 right = u128{c} * den - u128{num} * d; /* (c / d - w0) d den > 0 */
        if (u128{a + c} * den <= u128{num} * (b + d)) {
            /* the mediant is at most w0: move a / b toward c / d */
            u128 k = left / right;
            uint64_t kd = (t - b) / d;
            if (k > kd)
                k = kd;
            a += static_cast<uint64_t>(k) * c;
            b += static_cast<uint64_t>(k) * d;
        } else {
            /* move c / d toward a / b while it stays above w0 */
            uint64_t kd = (t - d) / b;
            u128 k = left == 0 ? kd : (right - 1) / left;
            if (k > kd)
                k = kd;
            c += static_cast<uint64_t>(k) * a;
            d += static_cast<uint64_t>(k) * b;
        }
    }
    fa_ = a;
    fb_ = b;
    fc_ = c;
    fd_ = d;
    farey_on_ = true;
}

/* The Farey term before a / b (given its successor c / d). */
void Si53xxN1Sieve::farey_back()
{
    if (fa_ == 0) {
        farey_on_ = false;
        return;
    }
    uint64_t k = (n2_max_ + fd_) / fb_;
    uint64_t a = k * fa_ - fc_, b = k * fb_ - fd_;
    fc_ = fa_;
    fd_ = fb_;
    fa_ = a;
    fb_ = b;
}

uint32_t Si53xxN1Sieve::next_farey(uint32_t n1, double eps)
{
    const long double bound = error_bound(eps, fout_);
    if (!(bound * 1024 <= fout_))
        return n1;
    const long double lo_f = fout_ + bound, hi_f = fout_ - bound;
    if (!farey_started_) {
        /* fractions of value at least (fout - bound) n1 / fin, reciprocal at most fin / that */
        long double low = hi_f * n1;
        uint64_t den = low < 1 ? 1 : static_cast<uint64_t>(low);
        farey_start(fin_, den);
        farey_started_ = true;
    }
    while (farey_on_) {
        if (fa_ == 0) {
            farey_on_ = false;
            break;
        }
        /* the fraction P / Q = fb_ / fa_ */
        /* its n1 interval, widened by far more than the roundings here */
        long double q = static_cast<long double>(fin_) * fb_ / fa_;
        long double hi = q / hi_f * (1 + 0x1p-40L);
        long double lo = q / lo_f * (1 - 0x1p-40L);
        if (hi < n1) {
            farey_back();
            continue;
        }
        if (lo <= n1)
            return n1;
        if (lo > n1_last_)
            return n1_last_ + 1;
        long double first = std::ceil(lo);
        if (first > hi) {
            farey_back(); // no whole n1 in it
            continue;
        }
        return static_cast<uint32_t>(first);
    }
    return n1_last_ + 1;
}

/* ---- many fractions: only exact ratios remain --------------------------- */

/* The divisors of fin' of at least g_min that no smaller such divisor divides. */
bool Si53xxN1Sieve::multiples_start(uint32_t n1)
{
    if (d_max_ == 0)
        return false;
    uint64_t g = gcd(fin_, fout_);
    uint64_t fin1 = fin_ / g, fout1 = fout_ / g;
    if (fin1 > UINT32_MAX || fout1 > UINT32_MAX)
        return false;
    uint64_t g_min = (fin1 + d_max_ - 1) / d_max_;
    uint64_t g_num = (fout1 * n1 + n2_max_ - 1) / n2_max_;
    if (g_num > g_min)
        g_min = g_num;

    /* divisors of fin' (below 2^32: at most 1344 of them) */
    uint32_t div[kMaxDivisors];
    int n_div = 1;
    div[0] = 1;
    uint32_t rest = static_cast<uint32_t>(fin1);
    auto add_prime = [&](uint32_t p) {
        int base = n_div;
        uint32_t pk = 1;
        while (rest % p == 0) {
            rest /= p;
            pk *= p;
            for (int j = 0; j < base; ++j)
                div[n_div++] = div[j] * pk;
        }
    };
    for (uint32_t p : {2u, 3u})
        if (rest % p == 0)
            add_prime(p);
    for (uint32_t p = 5; static_cast<uint64_t>(p) * p <= rest; p += 6) {
        if (rest % p == 0)
            add_prime(p);
        if (rest % (p + 2) == 0)
            add_prime(p + 2);
    }
    if (rest > 1)
        add_prime(rest);

    std::sort(div, div + n_div);
    n_mult_ = 0;
    for (int i = 0; i < n_div; ++i) {
        if (div[i] < g_min)
            continue;
        bool minimal = true;
        for (int j = 0; j < n_mult_ && minimal; ++j)
            minimal = div[i] % mult_h_[j] != 0;
        if (!minimal)
            continue;
        if (n_mult_ == kMaxMultiples)
            return false;
        mult_h_[n_mult_++] = div[i];
    }
    for (int i = 0; i < n_mult_; ++i)
        mult_next_[i] = (static_cast<uint64_t>(n1) + mult_h_[i] - 1) / mult_h_[i] * mult_h_[i];
    /* a heap on the next multiple */
    for (int i = n_mult_ / 2 - 1; i >= 0; --i)
        sift(i);
    return true;
}

void Si53xxN1Sieve::sift(int i)
{
    for (;;) {
        int m = i, lc = 2 * i + 1, rc = 2 * i + 2;
        if (lc < n_mult_ && mult_next_[lc] < mult_next_[m])
            m = lc;
        if (rc < n_mult_ && mult_next_[rc] < mult_next_[m])
            m = rc;
        if (m == i)
            return;
        std::swap(mult_next_[i], mult_next_[m]);
        std::swap(mult_h_[i], mult_h_[m]);
        i = m;
    }
}

uint32_t Si53xxN1Sieve::next_multiple(uint32_t n1, double eps)
{
    if (!mult_on_) {
        if (mult_failed_ || !(error_bound(eps, fout_) < exact_only_))
            return n1;
        if (!multiples_start(n1)) {
            mult_failed_ = true;
            return n1;
        }
        mult_on_ = true;
    }
    if (n_mult_ == 0)
        return n1_last_ + 1;
    while (mult_next_[0] < n1) {
        mult_next_[0] = (static_cast<uint64_t>(n1) + mult_h_[0] - 1) / mult_h_[0] * mult_h_[0];
        sift(0);
    }
    return mult_next_[0] > n1_last_ ? n1_last_ + 1 : static_cast<uint32_t>(mult_next_[0]);
}
