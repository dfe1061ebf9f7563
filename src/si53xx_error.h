/*
 * The planner's frequency error and how far it can be from the exact one.
 *
 * A candidate r.n / r.d at output division n1 gives fin r.n / (r.d n1); its
 * error is computed from the exact integers in extended precision, each step
 * rounding monotonely and off by at most half an ulp.  So two candidates keep
 * the order of their exact errors, and a computed error e <= eps means an
 * exact error of at most si53xx_error_bound(eps, fout).  This is the one
 * place that bound is stated; the search's shortcuts rely on it.
 */
#ifndef ZENTU_SI53XX_ERROR_H
#define ZENTU_SI53XX_ERROR_H

#include <cmath>
#include <cstdint>
#include <limits>

#include "ratapp.h"

/* |fin * r.n / r.d / n1 - fout| in extended precision, as a double. */
inline double si53xx_error(unsigned long fin, uint64_t fout, const Rational &r, unsigned int n1)
{
    long double v = static_cast<long double>(fin) * static_cast<double>(r.n);
    v = v / static_cast<double>(r.d);
    v = v / static_cast<double>(n1);
    v = v - static_cast<double>(fout);
    return static_cast<double>(std::fabs(v));
}

/*
 * The roundings alone give eps (1 + 2^-51) + 2 ulp(1) fout; the bound is
 * taken wider, eps (1 + 2^-40) + 8 ulp(1) fout, for margin.
 */
inline long double si53xx_error_bound(double eps, uint64_t fout)
{
    return static_cast<long double>(eps) * (1 + 0x1p-40L) +
           static_cast<long double>(fout) * 8 * std::numeric_limits<long double>::epsilon();
}

#endif /* ZENTU_SI53XX_ERROR_H */
