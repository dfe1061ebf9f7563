/*
 * Ratios that can overflow the convergent records.  The expansion of a ratio
 * needs more than n records only when its first n partial quotients keep the
 * denominator within its bound: a few intervals ("cylinders") of the ratio's
 * fractional part.  Where the estimate of records falls short, those
 * quotients are all 1.
 */
#include <cmath>

#include "si53xx_sieve.h"

/*
 * The fractional parts x whose partial quotients a1 .. an give a denominator
 * q(n) <= m: for each such sequence the interval between p(n) / q(n) and
 * (p(n) + p(n-1)) / (q(n) + q(n-1)), ends included.  false if too many.
 */
bool Si53xxOverflowCylinders::build(uint64_t m, int n)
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

uint32_t Si53xxOverflowCylinders::next(uint32_t n1, unsigned long fin, uint64_t fout, uint32_t n1_last) const
{
    const long double scale = static_cast<long double>(fin) / fout;
    const long double x = static_cast<long double>(fout) * n1 / fin;
    const long double a0 = std::floor(x), frac = x - a0;
    long double best = static_cast<long double>(n1_last) + 1;
    for (int j = 0; j < n_cyl_; ++j) {
        if (frac >= cyl_lo_[j] && frac <= cyl_hi_[j])
            return n1;
        long double entry = (frac < cyl_lo_[j] ? a0 : a0 + 1) + cyl_lo_[j];
        // Entered a little early rather than missed: the roundings here are far smaller.
        long double at = std::floor(entry * scale * (1 - 0x1p-40L));
        if (at < best)
            best = at;
    }
    if (best <= n1)
        return n1;
    return best > n1_last ? n1_last + 1 : static_cast<uint32_t>(best);
}
