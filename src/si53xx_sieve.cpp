/*
 * The sieve of output divisions: which strategy applies, and the n1 that
 * remain once the best error or N1H rules the others out.
 */
#include "si53xx_sieve.h"

namespace {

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

}  // namespace

uint64_t si53xx_gcd(uint64_t a, uint64_t b)
{
    while (b != 0) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

Si53xxN1Sieve::Si53xxN1Sieve(const Si53xxLim *l, unsigned long fin, uint64_t fout, const Rational &r_max,
                             int n_c, uint32_t n1_first, uint32_t n1_last)
    : l_(l), fin_(fin), fout_(fout), n1_last_(n1_last),
      walk_(fin, fout, static_cast<uint64_t>(l->n2lmax) * l->n2hmax / 2, n1_last),
      exact_(fin, fout, r_max.d, static_cast<uint64_t>(l->n2lmax) * l->n2hmax / 2, n1_last),
      classes_(fin, fout, r_max.d, static_cast<uint64_t>(l->n2lmax) * l->n2hmax / 2, n1_last),
      misses_(fin, fout, r_max.d, static_cast<uint64_t>(l->n2lmax) * l->n2hmax / 2, n1_last, l->n1hmin,
              l->n1hmax)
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
    if ((by_d < by_n ? by_d : by_n) >= n_c && !overflow_.build(r_max.d, n_c - 1))
        return;
    on_ = true;
    /* Fractions in the range of the ratio fout n1 / fin: about n2_max^2 / 2 per unit of 1 / ratio. */
    const long double n2_max = static_cast<long double>(static_cast<uint64_t>(l->n2lmax) * l->n2hmax / 2);
    long double per_inverse = n2_max * n2_max / 2;
    long double inverse_span =
        static_cast<long double>(fin) / fout * (1.0L / n1_first - 1.0L / n1_last) * 1.01L;
    if (per_inverse * inverse_span + n2_max <= kMaxFractions)
        farey_ = true;
    else
        multiples_ = true;
}

uint32_t Si53xxN1Sieve::next(uint32_t n1, double eps, unsigned int n1h_best)
{
    if (!on_)
        return n1;
    uint32_t overflow = overflow_.empty() ? n1_last_ + 1 : overflow_.next(n1, fin_, fout_, n1_last_);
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
            n1 = walk_.next(n1, eps);
        else if (multiples_) {
            n1 = exact_.next(n1, eps);
            if (!exact_.active()) {
                const bool near = misses_.covers(n1, eps);
                n1 = classes_.next(n1, eps, near ? Si53xxNearMisses::kCost : 1);
                if (near && !classes_.active())
                    n1 = misses_.next(n1, limit);
            }
        }
        if (n1 > limit)
            return none;
        if (eps != 0 || brutefac(n1, l_->n1hmin, l_->n1hmax) > n1h_best)
            return n1;
    }
    return none;
}
