/*
 * Si5326 divider planner.  For every even total output division
 * N1 = N1_HS * NC1_LS = 2 n1 with Fo = fout * N1 in the oscillator range, the
 * ratio fout * n1 / fin is approximated by fractions r.n / r.d from its
 * continued-fraction expansion, with N2 = N2_HS * N2_LS = 2 r.n and N31 = r.d.
 * The candidate with the smallest frequency error whose numerator splits into
 * N2_HS and N2_LS wins; N31 and N2_LS are then scaled by a common even factor
 * into range, and BWSEL_REG is picked for the wanted loop bandwidth.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>

#include "message.h"
#include "ratapp.h"
#include "si53xx.h"
#include "si53xx_error.h"
#include "si53xx_sieve.h"
#include "u128.h"

namespace {

using zentu::u128;

const char kName[] = "si53xx_calcParms";

/* a - b of two 128-bit products, with its sign, as a long double. */
long double signed_difference(u128 a, u128 b)
{
    return a >= b ? static_cast<long double>(a - b) : -static_cast<long double>(b - a);
}

struct Search {
    Si5326Parms p;
    Si53xxLim *l;
    int verbose;
    bool literal;
    uint64_t fout;
    Rational r_arg;
    Rational ro;   /* best accepted candidate */
    double eps;    /* its error, Hz */
    RatNum n2_max; /* largest numerator that can split into N2H x N2L / 2 */
};

double error(const Search &s, const Rational &r, unsigned int n1)
{
    return si53xx_error(s.p->fin, s.fout, r, n1);
}

/*
 * Split N2 = 2 n into N2H x N2L within the limits, N2H as large as possible.
 * N2L is formed and compared in 64 bits: taken as 32 bits first, a wideband
 * numerator of 2^31 or more would wrap into range.
 */
bool split(const Si53xxLim *l, RatNum n, unsigned int *n2h, unsigned int *n2l)
{
    if (n > UINT32_MAX)
        return false;
    unsigned int h = brutefac(static_cast<unsigned int>(n), l->n2hmin, l->n2hmax);
    if (h == 0)
        return false;
    uint64_t lo = 2 * (n / h);
    if (lo > l->n2lmax)
        return false;
    *n2h = h;
    *n2l = static_cast<unsigned int>(lo);
    return true;
}

/* Weigh one candidate; true when it ends the walk of this n1. */
bool weigh(Search &s, const Rational &r, unsigned int n1h, unsigned int nc, unsigned int n1)
{
    double e = error(s, r, n1);
    bool stop = false, accepted = false;
    if (s.eps < e) {
        stop = true;
    } else if (e < s.eps || (e == s.eps && n1h > s.p->n1h)) {
        unsigned int n2h, n2l;
        if (split(s.l, r.n, &n2h, &n2l)) {
            accepted = true;
            s.ro = r;
            s.eps = e;
            s.p->n1h = n1h;
            s.p->nc = 2 * nc;
            s.p->n2h = n2h;
            stop = true;
        }
    }
    // The candidate's line goes out whole once its outcome is known.
    if (s.verbose)
        emit(ZENTU_STDOUT, "Checking n1h %u, nc %u, n1 %u, r.n %llu, r.d %llu, eps %g%s\n", n1h, nc, n1,
             static_cast<unsigned long long>(r.n), static_cast<unsigned long long>(r.d), e,
             accepted ? "  ==> Accepted" : "");
    return stop;
}

/*
 * The intermediate fractions (u c1 + c2) with u above a / 2 come, as u falls,
 * ever farther from the ratio, on one side of it, and their numerators fall
 * with u.  While a numerator exceeds n2_max no split exists, so each of them
 * either ends the walk (worse than the best) or lets it go on without any
 * effect.  Given the multiplier im of the last candidate (the next one is
 * im - 1), return the multiplier to go on from: past the run that goes on,
 * up to the first candidate that ends the walk.  The error, computed from
 * exact integers with monotone roundings, keeps the order of the exact one.
 */
RatNum skip_decided(const Search &s, const Convergent *c1, const Convergent *c2, RatNum im, unsigned int n1)
{
    const RatNum a = c1->a;
    if (a == 0)
        return im;
    const RatNum top = im - 1;
    if (top <= a / 2)
        return im;
    const Rational p1 = c1->conv, p2 = c2->conv;
    RatNum first;  // smallest multiplier whose numerator cannot split
    if (p2.n > s.n2_max)
        first = 0;
    else if (p1.n == 0)
        return im;
    else
        first = (s.n2_max - p2.n) / p1.n + 1;
    const RatNum low = first > a / 2 + 1 ? first : a / 2 + 1;
    if (top < low)
        return im;
    auto ends = [&](RatNum u) {
        Rational r{u * p1.n + p2.n, u * p1.d + p2.d};
        return s.eps < error(s, r, n1);
    };
    if (ends(top))
        return im;
    if (!ends(low))
        return low;
    RatNum lo = low, hi = top;  // ends(lo), !ends(hi)
    /*
     * In exact terms fin (r - x) = (u A + B) / (u Q1 + Q2) with the integers
     * A = fin P1 - N Q1, B = fin P2 - N Q2, so the error reaches eps at
     * u = (eps n1 Q2 - s B) / (s A - eps n1 Q1), s the sign of u A + B.
     * Try there first; the bisection settles what rounding leaves open.
     */
    {
        const u128 fin = s.p->fin, n = s.r_arg.n;
        const long double en = static_cast<long double>(s.eps) * n1;
        long double sa = signed_difference(fin * p1.n, n * p1.d);
        long double sb = signed_difference(fin * p2.n, n * p2.d);
        if (sa * static_cast<long double>(lo) + sb < 0) {
            sa = -sa;
            sb = -sb;
        }
        long double u = (en * p2.d - sb) / (sa - en * p1.d);
        if (u > lo && u < hi) {
            RatNum g = static_cast<RatNum>(u);
            for (RatNum t : {g, g + 1}) {
                if (t <= lo || t >= hi)
                    continue;
                if (ends(t))
                    lo = t;
                else
                    hi = t;
            }
        }
    }
    while (hi - lo > 1) {
        RatNum mid = lo + (hi - lo) / 2;
        if (ends(mid))
            lo = mid;
        else
            hi = mid;
    }
    return lo + 1;
}

/* Walk the candidates of one n1, from the pair of the last convergent down. */
void walk(Search &s, const Convergent *c, int k_last, unsigned int n1h, unsigned int nc, unsigned int n1)
{
    const bool skip = !s.literal && !s.verbose;
    for (int k = k_last - 1; k >= 0; --k) {
        const Convergent *c1 = &c[k + 1];
        const Convergent *c2 = &c[k];
        RatNum im = c1->a;
        do {
            if (skip)
                im = skip_decided(s, c1, c2, im, n1);
            Rational r;
            im = ratapp_intermediate(&r, im - 1, c1, c2, &s.r_arg);
            if (weigh(s, r, n1h, nc, n1))
                return;
        } while (im != 0);
    }
}

// Ceilings in 64 bits: in 32 bits they wrap for references near 2^32 (the
// readjustment then saw a minimum N3 of 0 and the plan failed on F3).
uint32_t ceil_div(uint64_t x, uint64_t y)
{
    return static_cast<uint32_t>((x + y - 1) / y);
}

}  // namespace

unsigned int brutefac(unsigned int n, unsigned int div_min, unsigned int div_max)
{
    if (div_min == 4 && div_max == 11) {
        /* the N1H and narrowband N2H range: constant divisors compile to multiplications */
        return n % 11 == 0   ? 11
               : n % 10 == 0 ? 10
               : n % 9 == 0  ? 9
               : n % 8 == 0  ? 8
               : n % 7 == 0  ? 7
               : n % 6 == 0  ? 6
               : n % 5 == 0  ? 5
               : n % 4 == 0  ? 4
                             : 0;
    }
    for (unsigned int d = div_max; d >= div_min && d != 0; --d)
        if (n % d == 0)
            return d;
    return 0;
}

int si53xx_plan(uint64_t fout, Si5326Parms p, int verbose, bool literal, double *err)
{
    Si53xxLim *l = si53xx_getLims(p->wb);
    p->nc = 0;
    // Refused up front: the search would divide by the output frequency.
    if (fout == 0) {
        emit(ZENTU_STDERR, "%s -- output frequency of 0 Hz\n", kName);
        return -1;
    }
    /* unsigned long is 32 bits on 32-bit targets: never above there */
    const uint64_t fin = p->fin;
    if (fin > UINT32_MAX) {
        emit(ZENTU_STDERR, "%s -- reference frequency above 4294967295 Hz\n", kName);
        return -1;
    }

    uint32_t n1min = static_cast<uint32_t>(l->fomin / fout);
    if (n1min * fout < l->fomin)
        ++n1min;
    if (n1min < l->ncmin * l->n1hmin)
        n1min = l->ncmin * l->n1hmin;

    Rational r_max;
    r_max.n = l->n2lmax * l->n2hmax / 2;
    r_max.d = static_cast<uint32_t>(p->fin / l->f3min);
    if (r_max.d > l->n3max)
        r_max.d = l->n3max;

    if (l->n1hmax >= n1min)
        emit(ZENTU_STDERR, "si53xx_calcParms -- NOTE: case of odd N1 not implemented\n");

    int n_c = ratapp_estimate_terms(nullptr, &r_max);
    if (n_c < 0) {
        emit(ZENTU_STDERR, "si53xx_calcParms -- ratapp_estimate_terms failed\n");
        return -1;
    }
    Convergent *c = static_cast<Convergent *>(std::malloc(static_cast<size_t>(n_c) * sizeof *c));
    if (c == nullptr) {
        emit(ZENTU_STDERR, "si53xx_calc_parms -- no memory\n");
        return -1;
    }

    uint32_t n1max = static_cast<uint32_t>(l->fomax / fout);
    if (n1max > l->n1hmax * l->ncmax)
        n1max = l->n1hmax * l->ncmax;

    Search s;
    s.p = p;
    s.l = l;
    s.verbose = verbose;
    s.literal = literal;
    s.fout = fout;
    s.r_arg.d = p->fin;
    s.ro = {0, 0};
    s.eps = std::numeric_limits<double>::infinity();
    s.n2_max = static_cast<RatNum>(l->n2lmax) * l->n2hmax / 2;
    /* Pass over the n1 that can neither change the plan nor end the search:
       the same plan, result and messages as the literal walk, much sooner. */
    const bool prune = !literal && !verbose;

    const uint32_t n1_first = (n1min + 1) / 2, n1_last = n1max / 2;
    Si53xxN1Sieve sieve(l, p->fin, fout, r_max, n_c, n1_first, n1_last);
    for (uint32_t n1 = n1_first; n1 <= n1_last; ++n1) {
        if (prune) {
            n1 = sieve.next(n1, s.eps, p->n1h);
            if (n1 > n1_last)
                break;
        }
        unsigned int n1h = brutefac(n1, l->n1hmin, l->n1hmax);
        if (n1h == 0)
            continue;
        unsigned int nc = n1 / n1h;
        s.r_arg.n = fout * n1;
        int k = ratapp_find_convergents(c, n_c, &s.r_arg, &r_max);
        if (k < 0 || k >= n_c) {
            emit(ZENTU_STDERR, "ratapp_find_convergents failed (return value %i, n_c %i)\n", k, n_c);
            std::free(c);
            return -1;
        }
        walk(s, c, k, n1h, nc, n1);
    }
    std::free(c);

    if (p->nc == 0)
        return -1;
    if (err != nullptr)
        *err = s.eps;
    p->n3 = static_cast<uint32_t>(s.ro.d);
    p->n2l = static_cast<uint32_t>(2 * (s.ro.n / p->n2h));
    if (verbose)
        emit(ZENTU_STDOUT, "Setting N3: %u, n2h %u, n2l %u\n", p->n3, p->n2h, p->n2l);
    // A numerator below N2_HS leaves N2L 0, which no readjustment can scale.
    if (p->n2l == 0) {
        emit(ZENTU_STDERR, "%s -- reference too high for the output frequency (N2L of 0)\n", kName);
        return -1;
    }

    /* Bring F3 down to f3max and N2L up to n2lmin; N2 / N3 stays. */
    uint32_t n3min = ceil_div(p->fin, l->f3max);
    if (n3min < l->n3min)
        n3min = l->n3min;
    uint32_t v3 = ceil_div(n3min, p->n3);
    uint32_t v3l = ceil_div(l->n2lmin, p->n2l);
    if (v3l > v3)
        v3 = v3l;
    if (v3 > 1) {
        v3 = (v3 + 1) & ~1u;
        if (verbose)
            emit(ZENTU_STDOUT, "Readjusting by v3 %u\n", v3);
        p->n3 *= v3;
        p->n2l *= v3;
    }

    p->bwsel = l->bws(l, si53xx_f3(p->fin, p->n3), p->n2l * p->n2h, p->bw);
    if (p->bwsel < 0) {
        emit(ZENTU_STDERR, "Unable to find valid PLL bandwidth setting\n");
        return -1;
    }
    p->bw = fbw(l, p);
    return si5326_checkParms(kName, p, l);
}

int si53xx_calcParms(uint64_t fout, Si5326Parms p, int verbose)
{
    return si53xx_plan(fout, p, verbose, false);
}
