// Fuzz the Si5326 plan check and the loop-bandwidth models over any record
// and any model arguments: no crash and no undefined behaviour; the check's
// verdict and message agree with the limits written out here, it leaves the
// record alone, and the inverse models return a setting in range whose
// bandwidth is at most bwmax, or -1.
//
// Input: little-endian words fin (8 bytes), n3, n2h, n2l, n1h, nc, bw,
// bwsel (4 each), wb (1), then model arguments f3, n2, bw (4 each).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "si53xx.h"

namespace {

using zentu::fuzz::word;

// The first limit the record breaks, as the check words it; "" if none.
std::string first_fault(const struct Si5326Parms_ &r, const Si53xxLim *l)
{
    char buf[160];
    auto out = [&](const char *fmt, long long v) {
        std::snprintf(buf, sizeof buf, fmt, v);
        return std::string(buf);
    };
    if (r.nc < l->ncmin || r.nc > l->ncmax)
        return "x: NC divider out of range\n";
    if (r.nc > 1 && r.nc % 2 == 1)
        return out("x: NC divider (%lld) must be 1 or even\n", r.nc);
    if (r.n1h < l->n1hmin || r.n1h > l->n1hmax)
        return out("x: N1H divider (%lld) out of range\n", r.n1h);
    if (r.n2l < l->n2lmin || r.n2l > l->n2lmax)
        return out("x: N2L divider (%lld) out of range\n", r.n2l);
    if (r.n2l % 2 == 1)
        return "x: N2L divider must be even\n";
    if (r.n2h < l->n2hmin || r.n2h > l->n2hmax)
        return out("x: N2H divider (%lld) out of range\n", r.n2h);
    if (r.n3 < l->n3min || r.n3 > l->n3max)
        return out("x: N3 divider (%lld) out of range\n", r.n3);
    uint64_t f3 = r.fin / r.n3;
    if (f3 > UINT32_MAX)
        f3 = UINT32_MAX;
    if (f3 < l->f3min || f3 > l->f3max)
        return out("x: F3 (%lld) out of range\n", static_cast<int32_t>(f3));
    uint64_t fo = uint64_t{r.n2l} * r.n2h * f3;
    if (fo < l->fomin || fo > l->fomax)
        return out("x: Fo (%lld) out of range\n", static_cast<long long>(fo));
    if (r.bwsel < l->bwselmin || r.bwsel > l->bwselmax)
        return out("x: BWSEL (%lld) out of range\n", r.bwsel);
    Si53xxLim *m = const_cast<Si53xxLim *>(l);
    unsigned int bw = m->fbw(m, static_cast<uint32_t>(f3), r.n2h * r.n2l, r.bwsel);
    if (bw < l->bwmin || bw > l->bwmax)
        return out("x: PLL bandwidth (%lld) out of range\n", static_cast<int32_t>(bw));
    return "";
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *p = data, *end = data + size;
    struct Si5326Parms_ r;
    r.fin = static_cast<unsigned long>(word(p, end, 8));
    r.n3 = static_cast<unsigned int>(word(p, end, 4));
    r.n2h = static_cast<unsigned int>(word(p, end, 4));
    r.n2l = static_cast<unsigned int>(word(p, end, 4));
    r.n1h = static_cast<unsigned int>(word(p, end, 4));
    r.nc = static_cast<unsigned int>(word(p, end, 4));
    r.bw = static_cast<unsigned int>(word(p, end, 4));
    r.bwsel = static_cast<int>(word(p, end, 4));
    r.wb = static_cast<int>(static_cast<int8_t>(word(p, end, 1)));
    uint32_t f3 = static_cast<uint32_t>(word(p, end, 4));
    unsigned int n2 = static_cast<unsigned int>(word(p, end, 4));
    unsigned int bw = static_cast<unsigned int>(word(p, end, 4));

    Si53xxLim *l = si53xx_getLims(r.wb);
    const struct Si5326Parms_ before = r;

    // The check's one line goes through a pipe of its own.
    static int pipe_fd[2] = {-1, -1};
    if (pipe_fd[0] < 0 && pipe2(pipe_fd, O_NONBLOCK) != 0)
        return 0;
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(pipe_fd[1], STDERR_FILENO);
    int rc = si5326_checkParms("x", &r, l);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));

    std::string want = first_fault(before, l);
    if (got != want) {
        std::fprintf(stderr, "check said \"%s\", expected \"%s\"\n", got.c_str(), want.c_str());
        fail("check message");
    }
    if (rc != (want.empty() ? 0 : -1))
        fail("check result");
    if (std::memcmp(&r, &before, sizeof r) != 0)
        fail("check wrote the record");

    for (int w : {0, 1}) {
        Si53xxLim *m = si53xx_getLims(w);
        for (int sel = m->bwselmin - 1; sel <= m->bwselmax + 1; ++sel)
            (void)m->fbw(m, f3, n2, sel);
        (void)m->fbw(m, f3, n2, r.bwsel);
        int s = m->bws(m, f3, n2, bw);
        if (s != -1 && (s < m->bwselmin || s > m->bwselmax || m->fbw(m, f3, n2, s) > m->bwmax))
            fail("inverse model out of range");
    }
    (void)fbw(l, &r);
    return 0;
}
