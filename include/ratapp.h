/*
 * ratapp: best rational approximation of a 64-bit fraction under bounds on
 * numerator and denominator, by its continued-fraction expansion.
 *
 * Pure arithmetic on records the caller owns: no allocation, no state, no
 * output, safe from any thread.  Bounds are inclusive; a bound of 0 or all
 * ones means no bound.  Every pointer argument must be valid.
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

#ifdef __cplusplus
}
#endif

#endif /* RATAPP_H */
