/*
 * Many fractions (narrowband): once bound < g fout / (n2_max fin + g), with
 * g = gcd(fin, fout), no inexact fraction is close enough: an inexact one
 * misses fin r.n = fout n1 r.d by at least g, and its denominator is at most
 * fin n2_max / (n1 (fout - bound)).  Only n1 whose exact ratio
 * fout' n1 / fin' (fin' = fin / g, fout' = fout / g) reduces to a fraction
 * within the search bounds remain: gcd(n1, fin') >= fin' / d_max and
 * >= fout' n1 / n2_max.  These are the multiples of the divisors of fin'
 * that are large enough.
 */
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "si53xx_error.h"
#include "si53xx_sieve.h"

Si53xxExactMultiples::Si53xxExactMultiples(unsigned long fin, uint64_t fout, uint64_t d_max, uint64_t n2_max,
                                           uint32_t n1_last)
    : fin_(fin), fout_(fout), d_max_(d_max), n2_max_(n2_max), n1_last_(n1_last)
{
    if (fin == 0 || fout == 0)
        return;
    uint64_t g = si53xx_gcd(fin, fout);
    exact_only_ =
        static_cast<long double>(g) * fout / (static_cast<long double>(n2_max) * fin + g) * (1 - 0x1p-30L);
}

/* The divisors of fin' of at least g_min that no smaller such divisor divides. */
bool Si53xxExactMultiples::start(uint32_t n1)
{
    if (d_max_ == 0)
        return false;
    uint64_t g = si53xx_gcd(fin_, fout_);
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
    for (int i = n_mult_ / 2 - 1; i >= 0; --i)
        sift(i);
    return true;
}

void Si53xxExactMultiples::sift(int i)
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

uint32_t Si53xxExactMultiples::next(uint32_t n1, double eps)
{
    if (!on_) {
        if (failed_ || !(si53xx_error_bound(eps, fout_) < exact_only_))
            return n1;
        if (!start(n1)) {
            failed_ = true;
            return n1;
        }
        on_ = true;
    }
    if (n_mult_ == 0)
        return n1_last_ + 1;
    while (mult_next_[0] < n1) {
        mult_next_[0] = (static_cast<uint64_t>(n1) + mult_h_[0] - 1) / mult_h_[0] * mult_h_[0];
        sift(0);
    }
    return mult_next_[0] > n1_last_ ? n1_last_ + 1 : static_cast<uint32_t>(mult_next_[0]);
}
