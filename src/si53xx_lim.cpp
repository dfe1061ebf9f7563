/*
 * Supplies the divider and bandwidth limits of a wideband and a narrowband loop, the models that
 * turn a bandwidth selection into Hz, and their inverses. Each limit table carries its own model
 * and inverse as function pointers, so callers work through the table without asking which loop it
 * is. An inverse solves its model for a first estimate, and scan then corrects that estimate by
 * running the model itself. si5326_checkParms goes over a finished set of dividers with the same
 * table and model. The tables are constant, and no other state is kept.
 */
#include <climits>
#include <cmath>

#include "message.h"
#include "si53xx.h"

namespace {

/* Double constants of the loop models, taken to extended precision. */
constexpr long double kNbPole = 0.29850746268656714; /* 20/67 */
constexpr long double kNbScale = 16.84;
constexpr long double kNbN2 = 4276;
constexpr long double kWbVco = 6.5e9;
constexpr long double kWbGain = 1.235;
constexpr long double kWbDiv = 101.235;
constexpr long double kWbPole = 0.095;
constexpr long double kWbPoleSq = 0.009025; /* 0.095 squared */

/* A bandwidth truncated to Hz; anything that is not a number in range gives 0. */
unsigned int to_hz(long double x)
{
    // Both tests are negated so that a NaN, which fails every comparison, also gives 0; converting
    // it or a value of 2^32 or more would be undefined.
    if (!(x >= 0.0L) || !(x < 4294967296.0L))
        return 0;
    return static_cast<unsigned int>(x);
}

/* lround into an int; a value that is not a number in range gives 0. */
int round_to_int(double x)
{
    // INT_MIN is left out of the range, so bws_nb can negate the result without overflow.
    if (!(x >= -static_cast<double>(INT_MAX) && x <= static_cast<double>(INT_MAX)))
        return 0;
    return static_cast<int>(std::lround(x));
}

unsigned int clamp_bw(const Si53xxLim *l, unsigned int bw)
{
    // A request of 0 becomes bwmin, so the inverses never divide by a zero bandwidth.
    if (bw < l->bwmin)
        bw = l->bwmin;
    if (bw > l->bwmax)
        bw = l->bwmax;
    return bw;
}

/*
 * From the estimate, widen the loop until its bandwidth reaches bwmin, then
 * narrow it while the bandwidth exceeds bwmax.
 */
int scan(Si53xxLim *l, uint32_t f3, unsigned int n2, int sel)
{
    if (sel < l->bwselmin)
        sel = l->bwselmin;
    if (sel > l->bwselmax)
        sel = l->bwselmax;
    // A lower selection means a wider loop. A model result of 0 counts as too narrow, and -1 means
    // that even bwselmin stays below bwmin.
    while (l->fbw(l, f3, n2, sel) < l->bwmin) {
        if (sel <= l->bwselmin)
            return -1;
        --sel;
    }
    for (;;) {
        if (l->fbw(l, f3, n2, sel) <= l->bwmax)
            return sel;
        if (sel >= l->bwselmax)
            return -1;
        ++sel;
    }
}

const Si53xxLim si5325_lim = {
    10000000,   157500000,  /* F3 */
    4850000000, 5670000000, /* Fo */
    4,          11,         /* N1H */
    1,          1048576,    /* NC */
    1,          1,          /* N2H */
    32,         512,        /* N2L */
    1,          524288,     /* N3 */
    150000,     1300000,    /* bandwidth */
    0,          2,          /* BWSEL */
    fbw_wb,     bws_wb,
};

// N2H spans 4 to 11 like N1H, so brutefac takes its constant-divisor path for both.
const Si53xxLim si5326_lim = {
    2000,       2000000,    /* F3 */
    4850000000, 5670000000, /* Fo */
    4,          11,         /* N1H */
    1,          1048576,    /* NC */
    4,          11,         /* N2H */
    2,          1048576,    /* N2L */
    1,          524288,     /* N3 */
    60,         8400,       /* bandwidth */
    1,          10,         /* BWSEL */
    fbw_nb,     bws_nb,
};

}  // namespace

Si53xxLim *si53xx_getLims(int wb)
{
    /* Callers only read through the pointer; the models take it non-const. */
    return const_cast<Si53xxLim *>(wb ? &si5325_lim : &si5326_lim);
}

uint32_t si53xx_f3(unsigned long fin, unsigned int n3)
{
    if (n3 == 0)
        return 0;
    unsigned long f3 = fin / n3;
    // The quotient is truncated, and saturating keeps a huge one above f3max instead of letting it
    // wrap into range.
    return f3 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(f3);
}

unsigned int fbw(Si53xxLim *l, Si5326Parms p)
{
    return l->fbw(l, si53xx_f3(p->fin, p->n3), p->n2l * p->n2h, p->bwsel);
}

unsigned int fbw_nb(Si53xxLim *l, uint32_t f3, unsigned int n2, int bwsel)
{
    if (bwsel < l->bwselmin || bwsel > l->bwselmax)
        return 0;
    long double sel = std::ldexp(1.0L, bwsel);
    long double a = 1 - kNbPole / sel;
    long double b = 1 - kNbN2 / n2 / sel;
    long double rad = a * b;
    // With n2 = 1069, kNbN2 / n2 is 4, so selections 1 and 2 make the product negative or zero and
    // give 0 before the root and division.
    if (!(rad > 0))
        return 0;
    long double v = std::sqrt(rad);
    // For f3 = 2000000, n2 = 4276 and bwsel = 4, sel is 16, v about 0.9592 and the result 7738 Hz.
    return to_hz(f3 / kNbScale / sel / v);
}

unsigned int fbw_wb(Si53xxLim *l, uint32_t f3, unsigned int n2, int bwsel)
{
    if (bwsel < l->bwselmin || bwsel > l->bwselmax)
        return 0;
    // Selections count from 0 but the model divides by 1, 2 or 3; bws_wb takes the 1 off again.
    long double sel = static_cast<long double>(bwsel) + 1;
    long double f = kWbVco / f3 / n2;
    long double rad = 1 - kWbPole / sel;
    if (!(rad > 0))
        return 0;
    long double v = std::sqrt(rad);
    return to_hz(((f3 * kWbGain / kWbDiv / sel / v) * f) * f);
}

int bws_nb(struct Si53xxLim_ *l, uint32_t f3, unsigned int n2, unsigned int bw)
{
    long double b = clamp_bw(l, bw);
    long double d = f3 / b / kNbScale;
    long double c = kNbN2 / n2;
    long double a = kNbPole;
    long double q = c * a - d * d;
    long double s = c + a;
    /* 1/sel, from the larger root of sel^2 - (a + c) sel + a c - d^2 = 0 */
    long double x = q == 0 ? 1 / s : (s - std::sqrt(s * s - 4 * q)) * 0.5L / q;
    // The model uses sel = 2^bwsel, so the selection is minus the logarithm of 1/sel. For f3 =
    // 2000000, n2 = 4276 and bw = 7738, x is about 0.0625 and the estimate is 4.
    double e = std::log(static_cast<double>(x)) / std::log(2.0);
    return scan(l, f3, n2, -round_to_int(e));
}

int bws_wb(struct Si53xxLim_ *l, uint32_t f3, unsigned int n2, unsigned int bw)
{
    long double b = clamp_bw(l, bw);
    long double f = kWbVco / f3 / n2;
    long double k = f3 * kWbGain / kWbDiv;
    long double q = f * (k * f) / b;
    /* positive root of sel^2 - 0.095 sel - q^2 = 0 */
    long double sel = (std::sqrt(q * (4 * q) + kWbPoleSq) + kWbPole) * 0.5L;
    return scan(l, f3, n2, round_to_int(static_cast<double>(sel)) - 1);
}

// Stops at the first violation with one message and -1. The divider ranges come first, so F3, Fo
// and the bandwidth are worked out from nonzero, bounded dividers.
int si5326_checkParms(const char *pre, Si5326Parms p, Si53xxLim *l)
{
    if (p->nc < l->ncmin || p->nc > l->ncmax) {
        emit(ZENTU_STDERR, "%s: NC divider out of range\n", pre);
        return -1;
    }
    if (p->nc > 1 && (p->nc & 1)) {
        emit(ZENTU_STDERR, "%s: NC divider (%u) must be 1 or even\n", pre, p->nc);
        return -1;
    }
    if (p->n1h < l->n1hmin || p->n1h > l->n1hmax) {
        emit(ZENTU_STDERR, "%s: N1H divider (%u) out of range\n", pre, p->n1h);
        return -1;
    }
    if (p->n2l < l->n2lmin || p->n2l > l->n2lmax) {
        emit(ZENTU_STDERR, "%s: N2L divider (%u) out of range\n", pre, p->n2l);
        return -1;
    }
    if (p->n2l & 1) {
        emit(ZENTU_STDERR, "%s: N2L divider must be even\n", pre);
        return -1;
    }
    if (p->n2h < l->n2hmin || p->n2h > l->n2hmax) {
        emit(ZENTU_STDERR, "%s: N2H divider (%u) out of range\n", pre, p->n2h);
        return -1;
    }
    if (p->n3 < l->n3min || p->n3 > l->n3max) {
        emit(ZENTU_STDERR, "%s: N3 divider (%u) out of range\n", pre, p->n3);
        return -1;
    }
    uint32_t f3 = si53xx_f3(p->fin, p->n3);
    if (f3 < l->f3min || f3 > l->f3max) {
        emit(ZENTU_STDERR, "%s: F3 (%d) out of range\n", pre, static_cast<int>(f3));
        return -1;
    }
    // The cast makes the whole product 64-bit; the oscillator limits themselves exceed 32 bits.
    uint64_t fo = static_cast<uint64_t>(p->n2l) * p->n2h * f3;
    if (fo < l->fomin || fo > l->fomax) {
        emit(ZENTU_STDERR, "%s: Fo (%lld) out of range\n", pre, static_cast<long long>(fo));
        return -1;
    }
    // This also rejects the -1 of a failed scan, as bwselmin is 0 or 1.
    if (p->bwsel < l->bwselmin || p->bwsel > l->bwselmax) {
        emit(ZENTU_STDERR, "%s: BWSEL (%i) out of range\n", pre, p->bwsel);
        return -1;
    }
    unsigned int bw = l->fbw(l, f3, p->n2h * p->n2l, p->bwsel);
    if (bw < l->bwmin || bw > l->bwmax) {
        emit(ZENTU_STDERR, "%s: PLL bandwidth (%d) out of range\n", pre, static_cast<int>(bw));
        return -1;
    }
    return 0;
}
