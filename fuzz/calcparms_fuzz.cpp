// Fuzz the Si5326 divider planner over the reference, the wanted output
// frequency, the wanted bandwidth and the mode: no crash and no undefined
// behaviour; every plan it accepts passes the limits check again, carries the
// model bandwidth of its setting and is within the error the search found for
// it; and, on request, the fast search agrees with the candidate-by-candidate
// walk.
//
// Input: a mode byte, then little-endian words: fin (8 bytes), fout (8),
// bw (4), wb (1).  The mode's low bits narrow fin and fout to the ranges
// where plans exist; bit 4 asks for the literal walk as well.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "si53xx.h"

namespace {

using zentu::fuzz::word;

int null_fd = -1;

// Run the planner with its messages sent to /dev/null.
int quiet_plan(uint64_t fout, Si5326Parms p, bool literal, double *err)
{
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(null_fd, STDERR_FILENO);
    int rc = si53xx_plan(fout, p, 0, literal, err);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return rc;
}

[[noreturn]] void fail(const char *what, unsigned long fin, uint64_t fout, int wb, unsigned int bw)
{
    std::fprintf(stderr, "%s: fin %lu fout %llu wb %d bw %u\n", what, fin,
                 static_cast<unsigned long long>(fout), wb, bw);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    null_fd = open("/dev/null", O_WRONLY);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *p = data, *end = data + size;
    const unsigned mode = *p++;
    unsigned long fin = static_cast<unsigned long>(word(p, end, 8));
    uint64_t fout = word(p, end, 8);
    unsigned int bw = static_cast<unsigned int>(word(p, end, 4));
    int wb = static_cast<int>(static_cast<int8_t>(word(p, end, 1)));

    switch (mode & 3) {
    case 0: break;  // as given
    case 1: fin %= 4294967296ul; break;
    case 2:
        fin = 2000 + fin % 800000000;
        fout = 421 + fout % 1500000000;
        break;
    default:
        fin = 10000000 + fin % 700000000;
        fout = 1000000 + fout % 1500000000;
        break;
    }

    struct Si5326Parms_ rec = {fin, 0, 0, 0, 0, 0, bw, 0, wb};
    double err = -1;
    int rc = quiet_plan(fout, &rec, false, &err);
    if (rc != 0 && rc != -1)
        fail("result neither 0 nor -1", fin, fout, wb, bw);
    if (rc == 0) {
        Si53xxLim *l = si53xx_getLims(rec.wb);
        struct Si5326Parms_ copy = rec;
        std::fflush(stderr);
        int saved = dup(STDERR_FILENO);
        dup2(null_fd, STDERR_FILENO);
        int check = si5326_checkParms("fuzz", &copy, l);
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        if (check != 0)
            fail("accepted plan fails the check", fin, fout, wb, bw);
        if (rec.bw != fbw(l, &rec))
            fail("bandwidth is not the model's", fin, fout, wb, bw);
        using u128 = unsigned __int128;
        u128 n2 = u128{rec.n2h} * rec.n2l, n31 = u128{rec.n3} * rec.n1h * rec.nc;
        u128 a = u128{rec.fin} * n2, b = u128{fout} * n31;
        long double off = static_cast<long double>(a > b ? a - b : b - a) / static_cast<long double>(n31);
        if (!(err >= 0) || off > static_cast<long double>(err) * (1 + 1e-12L) + fout * 1e-15L)
            fail("output frequency beyond the claimed error", fin, fout, wb, bw);
    }

    // The literal walk can weigh millions of candidates: only where asked.
    if ((mode & 0x10) && fout >= 100000) {
        struct Si5326Parms_ slow = {fin, 0, 0, 0, 0, 0, bw, 0, wb};
        int rc_slow = quiet_plan(fout, &slow, true, nullptr);
        if (rc_slow != rc || std::memcmp(&slow, &rec, sizeof rec) != 0)
            fail("fast search and literal walk differ", fin, fout, wb, bw);
    }
    return 0;
}
