/*
 * Which output divisions n1 of the planner's search can still change its
 * plan, or end it by overflowing the convergent records.
 *
 * A candidate r.n / r.d of n1 is accepted only when its numerator splits
 * (r.n <= n2_max) and its error is at most the best error eps; with bound =
 * si53xx_error_bound(eps, fout) that needs
 *
 *   n1 in [fin r.n / (r.d (fout + bound)), fin r.n / (r.d (fout - bound))].
 *
 * An n1 outside these intervals for every fraction with a numerator of at
 * most n2_max weighs only candidates that are rejected or end its walk: it
 * cannot change the plan and need not be expanded.  Two strategies find the
 * n1 that remain, by how many such fractions there are:
 *
 * - few (wideband, n2_max 256): Si53xxFareyWalk walks the fractions in order;
 * - many (narrowband): once the bound is small, only convergents that miss
 *   the exact ratio by a few dozen units of gcd(fin, fout) can lead to a
 *   win: Si53xxNearMisses tests each n1 for one, and Si53xxResidueClasses,
 *   where it costs less, lists the n1 that have one; once the bound is
 *   smaller still, only exact ratios can win, and Si53xxExactMultiples lists
 *   the n1 that give one.
 *
 * Once the best error is 0, only an n1 with a larger N1H can still win.  An
 * n1 whose expansion needs more than the n_c records ends the search; where
 * the bounds do not rule that out, Si53xxOverflowCylinders finds those n1.
 */
#ifndef ZENTU_SI53XX_SIEVE_H
#define ZENTU_SI53XX_SIEVE_H

#include <cstdint>
#include <vector>

#include "ratapp.h"
#include "si53xx.h"

/* The n1 whose ratio fout n1 / fin can fill more than n records. */
class Si53xxOverflowCylinders {
public:
    /*
     * The fractional parts whose first n partial quotients keep the
     * denominator at most m; false when they are too many to list.
     */
    bool build(uint64_t m, int n);
    bool empty() const { return n_cyl_ == 0; }
    /* The first n1 from n1 on whose ratio falls into one; n1_last + 1 if none. */
    uint32_t next(uint32_t n1, unsigned long fin, uint64_t fout, uint32_t n1_last) const;

private:
    static constexpr int kMaxCylinders = 64;
    int n_cyl_ = 0;
    long double cyl_lo_[kMaxCylinders], cyl_hi_[kMaxCylinders];
};

/* Few fractions: walk them in order, as reciprocals in the Farey sequence of order n2_max. */
class Si53xxFareyWalk {
public:
    Si53xxFareyWalk(unsigned long fin, uint64_t fout, uint64_t n2_max, uint32_t n1_last)
        : fin_(fin), fout_(fout), n2_max_(n2_max), n1_last_(n1_last)
    {
    }
    /* The first n1 from n1 on inside a fraction's interval; n1_last + 1 if none. */
    uint32_t next(uint32_t n1, double eps);

private:
    void start(uint64_t num, uint64_t den);
    void back();

    unsigned long fin_;
    uint64_t fout_, n2_max_;
    uint32_t n1_last_;
    bool started_ = false, on_ = false;
    uint64_t fa_ = 0, fb_ = 1, fc_ = 1, fd_ = 0; /* a / b < c / d, neighbours */
};

/* Many fractions: the n1 whose exact ratio reduces to a fraction within the bounds. */
class Si53xxExactMultiples {
public:
    Si53xxExactMultiples(unsigned long fin, uint64_t fout, uint64_t d_max, uint64_t n2_max, uint32_t n1_last);
    /* The next such n1 from n1 on, once eps is small enough; else n1 itself. */
    uint32_t next(uint32_t n1, double eps);
    bool active() const { return on_; }

private:
    static constexpr int kMaxDivisors = 1344; /* most divisors below 2^32 */
    static constexpr int kMaxMultiples = 256;

    bool start(uint32_t n1);
    void sift(int i);

    unsigned long fin_;
    uint64_t fout_, d_max_, n2_max_;
    uint32_t n1_last_;
    long double exact_only_ = 0; /* below this bound no inexact fraction is close enough */
    bool on_ = false, failed_ = false;
    int n_mult_ = 0;
    uint32_t mult_h_[kMaxMultiples];
    uint64_t mult_next_[kMaxMultiples]; /* a heap on the next multiple */
};

/*
 * Many fractions, a small bound: the n1 with a convergent that misses the
 * exact ratio by at most k units of g = gcd(fin, fout).
 */
class Si53xxResidueClasses {
public:
    Si53xxResidueClasses(unsigned long fin, uint64_t fout, uint64_t d_max, uint64_t n2_max, uint32_t n1_last);
    /*
     * The next such n1 from n1 on, once eps allows few units; else n1 itself.
     * Marked once, for the units eps allows then; a smaller eps reads fewer.
     * Built only when that costs less than the n1 left at per_n1 walks each.
     */
    uint32_t next(uint32_t n1, double eps, long double per_n1);
    bool active() const { return on_; }

private:
    static constexpr uint64_t kMaxUnits = 4;
    static constexpr uint64_t kMaxDenominator = 1u << 20;
    static constexpr long double kMaxWork = 1 << 23;

    static constexpr int kMaxDivisors = 1344; /* most divisors below 2^32 */

    bool build(uint32_t n1, uint64_t k, long double q_low);

    unsigned long fin_;
    uint64_t fout_, d_max_, n2_max_, g_;
    uint32_t n1_last_;
    bool on_ = false, failed_ = false;
    static constexpr uint8_t kNone = 0xFF;

    double eps_ = -1;            /* the error k_ was worked out for */
    uint64_t k_ = 0;             /* the units the bound allows now */
    uint32_t base_ = 0;          /* n1 of least_[0] */
    std::vector<uint8_t> least_; /* per n1 from base_ on: its least j, or kNone */
};

/*
 * Many fractions, a bound of a few dozen units of g = gcd(fin, fout): each n1
 * tested on its own, at the bound of the moment, for some Q <= d_max with
 * fout' n1 Q = +-j (mod fin') and 0 <= j <= the units the bound allows.
 */
class Si53xxNearMisses {
public:
    Si53xxNearMisses(unsigned long fin, uint64_t fout, uint64_t d_max, uint64_t n2_max, uint32_t n1_last,
                     unsigned int n1h_min, unsigned int n1h_max);
    /* Whether the test applies at n1 under eps; worked out again when eps changes. */
    bool covers(uint32_t n1, double eps);
    /* False when no candidate of n1 can be within eps (after covers(n1, eps)). */
    bool may_change(uint32_t n1);
    /* The first n1' from n1 on with may_change(n1'); limit + 1 if none. */
    uint32_t next(uint32_t n1, uint32_t limit);
    /* About what the test costs per n1, in walks of one n1. */
    static constexpr long double kCost = 0.05L;

private:
    static constexpr uint64_t kMaxUnits = 48;
    static constexpr uint32_t kMinSpan = 4096; /* fewer n1 left: factoring fin' costs more */
    static constexpr uint32_t kBlock = 1024;
    static constexpr uint8_t kNone = 0xFF; /* in least_: no j within the units */

    void factor();
    void prepare(uint32_t n1);
    void settle(uint32_t n1, uint32_t h, uint32_t *index, uint32_t n);
    bool invert(uint32_t *x, uint32_t n, uint64_t m);

    unsigned long fin_;
    uint64_t fout_, d_max_, n2_max_, g_ = 0, f_ = 0, o_ = 0;
    uint64_t h_exact_ = 0; /* gcd(n1, fin') from which fin' / gcd <= d_max */
    uint32_t n1_last_;
    unsigned int n1h_min_, n1h_max_;
    bool factored_ = false, on_ = false;
    double eps_ = -1;
    uint64_t k_ = 0;                                   /* the units eps allows */
    uint64_t units_[kMaxUnits + 1], m_[kMaxUnits + 1]; /* k / h and fin' / h, once factored */
    int n_primes_ = 0;
    uint32_t primes_[16], powers_[16];
    uint32_t block_ = 0, block_end_ = 0; /* n1 of the prepared block: [block_, block_end_) */
    uint8_t least_[kBlock];              /* per n1 of the block: the least j it can miss by */
};

class Si53xxN1Sieve {
public:
    Si53xxN1Sieve(const Si53xxLim *l, unsigned long fin, uint64_t fout, const Rational &r_max, int n_c,
                  uint32_t n1_first, uint32_t n1_last);
    /* Smallest n1' >= n1 that may still change the plan or end the search; n1_last + 1 if none. */
    uint32_t next(uint32_t n1, double eps, unsigned int n1h_best);

private:
    static constexpr uint64_t kWorthIt = 256;           /* fewer n1: walk them all */
    static constexpr long double kMaxFractions = 65536; /* more: no Farey walk */

    uint32_t next_change(uint32_t n1, uint32_t limit, double eps, unsigned int n1h_best);

    const Si53xxLim *l_;
    unsigned long fin_;
    uint64_t fout_;
    uint32_t n1_last_;
    bool on_ = false;
    bool farey_ = false, multiples_ = false;
    Si53xxOverflowCylinders overflow_;
    Si53xxFareyWalk walk_;
    Si53xxExactMultiples exact_;
    Si53xxResidueClasses classes_;
    Si53xxNearMisses misses_;
};

/* Greatest common divisor; gcd(a, 0) = a. */
uint64_t si53xx_gcd(uint64_t a, uint64_t b);

#endif /* ZENTU_SI53XX_SIEVE_H */
