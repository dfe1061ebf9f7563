// The digitizer clock as an exact fraction: the Si5326's output or the
// on-board oscillator, divided by the AD9510s.
#include <cerrno>
#include <cstdint>

#include "ad9510.h"
#include "board_regs.h"
#include "si5326.h"
#include "u128.h"
#include "zentu_ext.h"

namespace {

using zentu::u128;

u128 gcd(u128 a, u128 b)
{
    while (b) {
        const u128 r = a - (a / b) * b;
        a = b;
        b = r;
    }
    return a;
}

bool has_zero_term(const Si5326Parms_ &p)
{
    return p.fin == 0 || p.n3 == 0 || p.n2h == 0 || p.n2l == 0 || p.n1h == 0 || p.nc == 0;
}

}  // namespace

int zentuGetClockFraction(const struct Si5326Parms_ *p, unsigned int ratio, uint64_t *num, uint64_t *den)
{
    if (!num || !den || ratio == 0 || ratio > AD9510_MAX_RATIO || (p && has_zero_term(*p))) {
        errno = EINVAL;
        return -1;
    }
    // Any record's terms fit: the numerator stays below 2^128, the
    // denominator below 2^101.  si5326_output's 64-bit denominator holds
    // only for plans within the chip's limits, so it is formed here in full.
    u128 n = ONBOARD_CLOCK_HZ, d = 1;
    if (p) {
        n = si5326_output(*p).num;
        d = u128(p->n3) * p->n1h * p->nc;
    }
    d *= ratio;
    const u128 g = gcd(n, d);
    n /= g;
    d /= g;
    if (n > u128(UINT64_MAX) || d > u128(UINT64_MAX)) {
        errno = ERANGE;
        return -1;
    }
    *num = static_cast<uint64_t>(n);
    *den = static_cast<uint64_t>(d);
    return 0;
}
