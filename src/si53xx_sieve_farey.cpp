/*
 * Few fractions: walk them in increasing order, as their reciprocals through
 * the Farey sequence of order n2_max, and keep the n1 inside their intervals.
 */
#include <cmath>

#include "si53xx_error.h"
#include "si53xx_sieve.h"
#include "u128.h"

using zentu::u128;

/*
 * Start the walk at the reciprocals Q / P <= w0 = num / den: a / b <= w0 < c / d,
 * neighbours in the Farey sequence of order n2_max (batched Stern-Brocot descent).
 */
void Si53xxFareyWalk::start(uint64_t num, uint64_t den)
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
    on_ = true;
}

/* The Farey term before a / b (given its successor c / d). */
void Si53xxFareyWalk::back()
{
    if (fa_ == 0) {
        on_ = false;
        return;
    }
    uint64_t k = (n2_max_ + fd_) / fb_;
    uint64_t a = k * fa_ - fc_, b = k * fb_ - fd_;
    fc_ = fa_;
    fd_ = fb_;
    fa_ = a;
    fb_ = b;
}

uint32_t Si53xxFareyWalk::next(uint32_t n1, double eps)
{
    const long double bound = si53xx_error_bound(eps, fout_);
    if (!(bound * 1024 <= fout_))
        return n1;
    const long double lo_f = fout_ + bound, hi_f = fout_ - bound;
    if (!started_) {
        /* fractions of value at least (fout - bound) n1 / fin, reciprocal at most fin / that */
        long double low = hi_f * n1;
        uint64_t den = low < 1 ? 1 : static_cast<uint64_t>(low);
        start(fin_, den);
        started_ = true;
    }
    while (on_) {
        if (fa_ == 0) {
            on_ = false;
            break;
        }
        /* the fraction P / Q = fb_ / fa_ */
        /* its n1 interval, widened by far more than the roundings here */
        long double q = static_cast<long double>(fin_) * fb_ / fa_;
        long double hi = q / hi_f * (1 + 0x1p-40L);
        long double lo = q / lo_f * (1 - 0x1p-40L);
        if (hi < n1) {
            back();
            continue;
        }
        if (lo <= n1)
            return n1;
        if (lo > n1_last_)
            return n1_last_ + 1;
        long double first = std::ceil(lo);
        if (first > hi) {
            back();  // no whole n1 in it
            continue;
        }
        return static_cast<uint32_t>(first);
    }
    return n1_last_ + 1;
}
