/*
 * ratapp: best rational approximation of a 64-bit fraction under bounds on
 * numerator and denominator, by its continued-fraction expansion.
 *
 * Pure arithmetic on records the caller owns: no allocation, no state, no
 * output, safe from any thread.  Bounds are inclusive; a bound of 0 or all
 * ones means no bound.  Pointers are not checked: each must point to a valid
 * record (only r_in of ratapp_estimate_terms may be null), and c to n
 * records for ratapp_find_convergents, two for ratapp_find_last_convergents.
 */
#ifndef RATAPP_H
#define RATAPP_H

#include <stdint.h>

/* Calls exported by the shared library; everything else in it is hidden. */
#ifndef ZENTU_API
#if defined(__GNUC__)
#define ZENTU_API __attribute__((visibility("default")))
#else
#define ZENTU_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t RatNum;

/* A fraction n / d, or a pair of bounds {largest numerator, largest denominator}. */
typedef struct Rational_ {
    RatNum n;
    RatNum d;
} Rational;

/* A convergent and the partial quotient that leads from it to the next one. */
typedef struct Convergent_ {
    RatNum a;
    Rational conv;
} Convergent;

/*
 * Expand r_in into its convergents within the bounds r_max, into the caller's
 * ring of n records c.  Record 0 is the seed {a(0), 1/0}; record i >= 1 holds
 * convergent i - 1 and the next partial quotient (0 where the expansion ends
 * exactly).  Returns the number of convergents written (0 when the integer
 * part already exceeds the numerator bound); a result of n or more means the
 * ring wrapped and holds the last n records.  Returns -1 and writes nothing
 * when n < 2 or r_in->d is 0.
 */
ZENTU_API int ratapp_find_convergents(Convergent *c, int n, const Rational *r_in, const Rational *r_max);

/*
 * Number of records to give ratapp_find_convergents for r_in (or, with r_in
 * null, for any fraction) under r_max.  An estimate: compare the count that
 * ratapp_find_convergents returns with the records provided.  Returns -1 when
 * no denominator figure is available (no denominator bound and r_in null or
 * with denominator 0), or when a numerator bound needs the integer part of an
 * r_in with denominator 0.
 */
ZENTU_API int ratapp_estimate_terms(const Rational *r_in, const Rational *r_max);

/*
 * One candidate of the convergent pair c1 (later) and c2 (earlier) of the
 * expansion of r_in: the intermediate fraction with multiplier
 * u = min(l, c1->a), returning u, or c1's own convergent, returning 0.
 * Calling again with u - 1 gives the next smaller admissible multiplier.
 * r must not overlap r_in, c1 or c2.
 */
ZENTU_API RatNum ratapp_intermediate(Rational *r, RatNum l, const Convergent *c1, const Convergent *c2,
                                     const Rational *r_in);

/*
 * The last two convergents of r_in within r_max, as the pair c[1] (last, with
 * the next partial quotient, 0 at an exact end) and c[0] (the one before, a
 * of 0).  Returns the index of the last convergent, or -1: with no bound
 * given or a zero denominator (c untouched), or when even the integer part
 * exceeds the numerator bound (c holds {0, 0/1}, {a(0), 1/0}).
 */
ZENTU_API int ratapp_find_last_convergents(Convergent c[2], const Rational *r_in, const Rational *r_max);

/*
 * Store in r the fraction closest to r_in among all fractions with numerator
 * at most r_max->n and denominator 1..r_max->d, in lowest terms.  Leaves r
 * unchanged when no bound is given, when r_in->d is 0, or when even the
 * integer part exceeds the numerator bound: preset r->d to 0 to tell.
 */
ZENTU_API void ratapp_find_rational(Rational *r, const Rational *r_in, const Rational *r_max);

#ifdef __cplusplus
}
#endif

#endif /* RATAPP_H */
