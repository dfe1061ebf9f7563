// zentu-plan: plan the Si5326 dividers for a wanted output frequency, without
// a board.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string>

#include "cli.h"
#include "zentu.hpp"

namespace {

using zentu::tools::kExitFailure;
using zentu::tools::kExitUsage;

struct Outcome {
    uint64_t num, den;  // output frequency fin * N2 / (N3 * N1), in lowest terms
    long double hz;
    long double error_hz;
    long double error_ppb;
};

// fin N2H N2L and N3 N1H NC stay below 2^56 and 2^43 within the chip's
// divider ranges; a record beyond them is reduced as far as 64 bits allow.
Outcome outcome(const Si5326Parms_ &p, uint64_t fout)
{
    uint64_t num = 0, den = 0;
    bool exact = !__builtin_mul_overflow(static_cast<uint64_t>(p.fin), static_cast<uint64_t>(p.n2h), &num) &&
                 !__builtin_mul_overflow(num, static_cast<uint64_t>(p.n2l), &num) &&
                 !__builtin_mul_overflow(static_cast<uint64_t>(p.n3), static_cast<uint64_t>(p.n1h), &den) &&
                 !__builtin_mul_overflow(den, static_cast<uint64_t>(p.nc), &den);
    Outcome o;
    if (exact && den) {
        uint64_t g = std::gcd(num, den);
        o.num = num / g;
        o.den = den / g;
        o.hz = static_cast<long double>(num) / static_cast<long double>(den);
    } else {
        o.num = o.den = 0;
        o.hz = den ? static_cast<long double>(p.fin) * p.n2h * p.n2l /
                         (static_cast<long double>(p.n3) * p.n1h * p.nc)
                   : 0;
    }
    o.error_hz = o.hz - static_cast<long double>(fout);
    o.error_ppb = fout ? o.error_hz / static_cast<long double>(fout) * 1e9L : 0;
    return o;
}

void print_text(const Si5326Parms_ &p, uint64_t fout)
{
    Outcome o = outcome(p, fout);
    uint32_t f3 = static_cast<uint32_t>(p.fin / p.n3);
    uint64_t fo = static_cast<uint64_t>(f3) * p.n2h * p.n2l;
    std::printf("Si5326 plan for %" PRIu64 " Hz from %lu Hz (%s)\n", fout, p.fin,
                p.wb ? "wideband" : "narrowband");
    std::printf("  N3     %u\n  N2H    %u\n  N2L    %u\n  N1H    %u\n  NC     %u\n", p.n3, p.n2h, p.n2l,
                p.n1h, p.nc);
    std::printf("  F3     %u Hz\n  Fo     %" PRIu64 " Hz\n", f3, fo);
    std::printf("  BWSEL  %d (loop bandwidth %u Hz)\n", p.bwsel, p.bw);
    std::printf("  output %" PRIu64 "/%" PRIu64 " Hz = %.3Lf Hz\n", o.num, o.den, o.hz);
    std::printf("  error  %.3Lf Hz (%.3Lf ppb)\n", o.error_hz, o.error_ppb);
}

void print_json(const Si5326Parms_ &p, uint64_t fout)
{
    Outcome o = outcome(p, fout);
    uint32_t f3 = static_cast<uint32_t>(p.fin / p.n3);
    std::printf("{\"fin\": %lu, \"fout_wanted\": %" PRIu64 ", \"mode\": \"%s\", \"n3\": %u, \"n2h\": %u, "
                "\"n2l\": %u, \"n1h\": %u, \"nc\": %u, \"f3\": %u, \"fo\": %" PRIu64
                ", \"bwsel\": %d, \"bw\": %u, \"fout_num\": %" PRIu64 ", \"fout_den\": %" PRIu64
                ", \"fout_hz\": %.6Lf, \"error_hz\": %.6Lf, \"error_ppb\": %.6Lf}\n",
                p.fin, fout, p.wb ? "wideband" : "narrowband", p.n3, p.n2h, p.n2l, p.n1h, p.nc, f3,
                static_cast<uint64_t>(f3) * p.n2h * p.n2l, p.bwsel, p.bw, o.num, o.den, o.hz, o.error_hz,
                o.error_ppb);
}

bool parse_sweep(const std::string &s, uint64_t &from, uint64_t &to, uint64_t &step)
{
    auto c1 = s.find(':');
    auto c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return false;
    auto a = zentu::tools::parse_frequency(s.substr(0, c1));
    auto b = zentu::tools::parse_frequency(s.substr(c1 + 1, c2 - c1 - 1));
    auto c = zentu::tools::parse_frequency(s.substr(c2 + 1));
    if (!a || !b || !c || *c == 0 || *a > *b)
        return false;
    from = *a;
    to = *b;
    step = *c;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t fin = 0, fout = 0, bw = 0;
    bool wideband = false, verbose = false, json = false, csv = false;
    std::string sweep;
    CLI::App app{"Plan the Si5326 dividers for a wanted output frequency.\n"
                 "Example: zentu-plan --fin 100M --fout 250M --bw 100"};
    zentu::tools::add_frequency(app, "--fin", fin, "Reference input frequency")->required();
    auto *fout_opt = zentu::tools::add_frequency(app, "--fout", fout, "Wanted output frequency");
    zentu::tools::add_frequency(app, "--bw", bw,
                                "Wanted loop bandwidth (default 0: the narrowest the mode allows)");
    app.add_flag("--wideband", wideband, "Wideband mode (Si5325 limits)");
    app.add_flag("--verbose", verbose, "Print every candidate the planner weighs");
    auto *json_opt = app.add_flag("--json", json, "Print the plan as JSON");
    auto *sweep_opt = app.add_option("--sweep", sweep, "Plan every frequency FROM:TO:STEP, one row each")
                          ->type_name("FROM:TO:STEP");
    app.add_flag("--csv", csv, "With --sweep: rows as CSV")->needs(sweep_opt);
    fout_opt->excludes(sweep_opt);
    json_opt->excludes(sweep_opt);
    if (int rc = zentu::tools::parse(app, argc, argv); rc >= 0)
        return rc;
    if (!*fout_opt && !*sweep_opt) {
        std::fprintf(stderr, "zentu-plan: give --fout or --sweep (see --help)\n");
        return kExitUsage;
    }
    if (fin > 0xFFFFFFFFu || bw > 0xFFFFFFFFu) {
        std::fprintf(stderr, "zentu-plan: --fin and --bw must be below 2^32 Hz\n");
        return kExitUsage;
    }

    if (!*sweep_opt) {
        auto plan = zentu::plan_clock(fout, static_cast<unsigned long>(fin), static_cast<unsigned>(bw),
                                      wideband, verbose);
        if (!plan) {
            std::fprintf(stderr, "zentu-plan: no Si5326 plan for %" PRIu64 " Hz from %" PRIu64 " Hz\n", fout,
                         fin);
            return kExitFailure;
        }
        json ? print_json(*plan, fout) : print_text(*plan, fout);
        return 0;
    }

    uint64_t from, to, step;
    if (!parse_sweep(sweep, from, to, step)) {
        std::fprintf(stderr,
                     "zentu-plan: --sweep wants FROM:TO:STEP frequencies with FROM <= TO, STEP > 0\n");
        return kExitUsage;
    }
    if (csv)
        std::printf("fout,n3,n2h,n2l,n1h,nc,bwsel,bw,fout_hz,error_hz,error_ppb\n");
    else
        std::printf("%12s %7s %4s %8s %4s %8s %5s %8s %18s %12s %12s\n", "fout", "n3", "n2h", "n2l", "n1h",
                    "nc", "bwsel", "bw", "fout_hz", "error_hz", "error_ppb");
    bool all = true;
    for (uint64_t f = from; f <= to; f += step) {
        auto plan = zentu::plan_clock(f, static_cast<unsigned long>(fin), static_cast<unsigned>(bw), wideband,
                                      verbose);
        if (!plan) {
            all = false;
            if (csv)
                std::printf("%" PRIu64 ",,,,,,,,,,\n", f);
            else
                std::printf("%12" PRIu64 "   no plan\n", f);
        } else {
            const Si5326Parms_ &p = *plan;
            Outcome o = outcome(p, f);
            std::printf(csv ? "%" PRIu64 ",%u,%u,%u,%u,%u,%d,%u,%.6Lf,%.6Lf,%.6Lf\n"
                            : "%12" PRIu64 " %7u %4u %8u %4u %8u %5d %8u %18.6Lf %12.6Lf %12.6Lf\n",
                        f, p.n3, p.n2h, p.n2l, p.n1h, p.nc, p.bwsel, p.bw, o.hz, o.error_hz, o.error_ppb);
        }
        if (to - f < step)
            break;
    }
    return all ? 0 : kExitFailure;
}
