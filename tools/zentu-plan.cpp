// zentu-plan: plan the Si5326 dividers for a wanted output frequency, without
// a board.
#include <unistd.h>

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

// The result of a plan set against the wanted frequency. num and den are both 0 when the exact
// fraction is not available, so a reader of them must not divide by den unchecked. The errors are
// signed: positive when the output is above the wanted frequency.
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
    // Each builtin returns true on overflow, so exact holds only when all four products fit in 64
    // bits. The chain stops at the first overflow.
    bool exact = !__builtin_mul_overflow(static_cast<uint64_t>(p.fin), static_cast<uint64_t>(p.n2h), &num) &&
                 !__builtin_mul_overflow(num, static_cast<uint64_t>(p.n2l), &num) &&
                 !__builtin_mul_overflow(static_cast<uint64_t>(p.n3), static_cast<uint64_t>(p.n1h), &den) &&
                 !__builtin_mul_overflow(den, static_cast<uint64_t>(p.nc), &den);
    Outcome o;
    if (exact && den) {
        // For fin 100000000, N2H 10, N2L 500, N3 100, N1H 10 and NC 2, num is 500000000000 and den
        // is 2000. Their divisor is 2000, which leaves 250000000/1.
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
    // An output of 250000001 Hz for a wanted 250000000 Hz is off by 1 Hz, or 4 ppb. A wanted
    // frequency of 0 gives 0 rather than a division by zero.
    o.error_ppb = fout ? o.error_hz / static_cast<long double>(fout) * 1e9L : 0;
    return o;
}

void print_text(const Si5326Parms_ &p, uint64_t fout)
{
    Outcome o = outcome(p, fout);
    // Integer division drops the fraction: 100000000 / 3 gives 33333333. F3 and the Fo built on it
    // are therefore rounded figures for display, while the output line comes from the undivided
    // products. N3 must not be 0 here.
    uint32_t f3 = static_cast<uint32_t>(p.fin / p.n3);
    // Widened before multiplying, since Fo can pass 32 bits: 1000000 * 10 * 500 is 5000000000.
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
    // Cut to whole hertz in the same way as in print_text, so both reports show the same F3 and
    // Fo.
    uint32_t f3 = static_cast<uint32_t>(p.fin / p.n3);
    std::printf("{\"fin\": %lu, \"fout_wanted\": %" PRIu64 ", \"mode\": \"%s\", \"n3\": %u, \"n2h\": %u, "
                "\"n2l\": %u, \"n1h\": %u, \"nc\": %u, \"f3\": %u, \"fo\": %" PRIu64
                ", \"bwsel\": %d, \"bw\": %u, \"fout_num\": %" PRIu64 ", \"fout_den\": %" PRIu64
                ", \"fout_hz\": %.6Lf, \"error_hz\": %.6Lf, \"error_ppb\": %.6Lf}\n",
                p.fin, fout, p.wb ? "wideband" : "narrowband", p.n3, p.n2h, p.n2l, p.n1h, p.nc, f3,
                static_cast<uint64_t>(f3) * p.n2h * p.n2l, p.bwsel, p.bw, o.num, o.den, o.hz, o.error_hz,
                o.error_ppb);
}

// FROM:TO:STEP; "" or what is wrong with it.
std::string parse_sweep(const std::string &s, uint64_t &from, uint64_t &to, uint64_t &step)
{
    auto f = zentu::tools::split_colons(s);
    if (f.size() != 3)
        return "not FROM:TO:STEP: " + s;
    // The minimum of 1 also covers STEP, and the sweep loop in main relies on it: a step of 0
    // would never advance.
    const zentu::tools::WholeRange any{1, UINT64_MAX, "Hz"};
    const char *names[] = {"FROM", "TO", "STEP"};
    // In the same order as names and the fields of the text, since one index walks all three.
    uint64_t *out[] = {&from, &to, &step};
    for (int k = 0; k < 3; ++k) {
        auto p = zentu::tools::parse_hz(f[k]);
        if (auto err = zentu::tools::whole_error(f[k], p, any, zentu::tools::WholeKind::Frequency);
            !err.empty())
            return std::string(names[k]) + " " + err;
        *out[k] = p.value;
    }
    // Equal ends are accepted and give a sweep of one row.
    if (from > to)
        return "FROM must not be above TO: " + s;
    return "";
}

// The planner prints its verbose trace on standard output, which carries
// the plan: the trace goes to standard error instead.
std::optional<Si5326Parms_> plan(uint64_t fout, uint64_t fin, uint64_t bw, bool wideband, bool verbose)
{
    auto call = [&] {
        return zentu::plan_clock(fout, static_cast<unsigned long>(fin), static_cast<unsigned>(bw), wideband,
                                 verbose);
    };
    if (!verbose)
        return call();
    // Text already buffered for standard output has to leave before the descriptor changes, or it
    // would come out on standard error with the trace.
    std::fflush(stdout);
    // A copy of the real standard output, needed to put it back. If dup fails, the redirection is
    // skipped and the plan is still made.
    const int saved = dup(STDOUT_FILENO);
    if (saved >= 0)
        dup2(STDERR_FILENO, STDOUT_FILENO);
    auto p = call();
    // Pushes the trace out while descriptor 1 still points at standard error; flushed later, it
    // would land among the plan's own output.
    std::fflush(stdout);
    if (saved >= 0) {
        // The copy is closed after use because a verbose sweep comes through here once per
        // frequency and would otherwise run out of descriptors.
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    return p;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t fin = 0, fout = 0, bw = 0;
    bool wideband = false, verbose = false, json = false, csv = false;
    std::string sweep;
    CLI::App app{"Plan the Si5326 dividers for a wanted output frequency.\n"
                 "Frequencies are whole hertz: 125000000, 125e6 or 125M (also k and G).\n"
                 "Example: zentu-plan --fin 100M --fout 250M --bw 200"};
    zentu::tools::standard_flags(app, "zentu-plan");
    using zentu::tools::add_frequency;
    add_frequency(app, "--fin", fin, "Reference input frequency", 1, 0xFFFFFFFFu)->required();
    auto *fout_opt = add_frequency(app, "--fout", fout, "Wanted output frequency", 1, UINT64_MAX);
    add_frequency(app, "--bw", bw, "Wanted loop bandwidth (default 0: the narrowest the mode allows)", 0,
                  0xFFFFFFFFu);
    app.add_flag("--wideband", wideband, "Wideband mode (Si5325 limits)");
    app.add_flag("--verbose", verbose, "Print every candidate the planner weighs (on standard error)");
    auto *json_opt = app.add_flag("--json", json, "Print the plan as JSON");
    auto *sweep_opt = app.add_option("--sweep", sweep, "Plan every frequency FROM:TO:STEP, one row each")
                          ->type_name("FROM:TO:STEP");
    app.add_flag("--csv", csv, "With --sweep: rows as CSV")->needs(sweep_opt);
    fout_opt->excludes(sweep_opt);
    json_opt->excludes(sweep_opt);
    if (int rc = zentu::tools::parse(app, argc, argv); rc >= 0)
        return rc;
    // The exclusion above only forbids giving both options, so giving neither is caught here.
    if (!*fout_opt && !*sweep_opt)
        return zentu::tools::usage_error(app, "give --fout or --sweep (see --help)");

    if (!*sweep_opt) {
        auto p = plan(fout, fin, bw, wideband, verbose);
        if (!p) {
            std::fprintf(stderr, "zentu-plan: no Si5326 plan for %" PRIu64 " Hz from %" PRIu64 " Hz\n", fout,
                         fin);
            return kExitFailure;
        }
        json ? print_json(*p, fout) : print_text(*p, fout);
        return 0;
    }

    // Left unset on purpose: parse_sweep fills all three before it returns an empty string, and
    // any other result ends the program before they are read.
    uint64_t from, to, step;
    if (auto err = parse_sweep(sweep, from, to, step); !err.empty())
        return zentu::tools::usage_error(app, "--sweep: " + err);
    if (csv)
        std::printf("fout,n3,n2h,n2l,n1h,nc,bwsel,bw,fout_hz,error_hz,error_ppb\n");
    else
        std::printf("%12s %7s %4s %8s %4s %8s %5s %8s %18s %12s %12s\n", "fout", "n3", "n2h", "n2l", "n1h",
                    "nc", "bwsel", "bw", "fout_hz", "error_hz", "error_ppb");
    // A frequency without a plan does not end the sweep; it is remembered here and turns the final
    // status into a failure.
    bool all = true;
    for (uint64_t f = from; f <= to; f += step) {
        auto p = plan(f, fin, bw, wideband, verbose);
        if (!p) {
            all = false;
            // The empty fields keep the row as wide as the header, so a CSV reader sees the same
            // columns throughout.
            if (csv)
                std::printf("%" PRIu64 ",,,,,,,,,,\n", f);
            else
                std::printf("%12" PRIu64 "   no plan\n", f);
        } else {
            Outcome o = outcome(*p, f);
            // Both formats take the same arguments in the same order, so a new column has to go
            // into both of them and both headers.
            std::printf(csv ? "%" PRIu64 ",%u,%u,%u,%u,%u,%d,%u,%.6Lf,%.6Lf,%.6Lf\n"
                            : "%12" PRIu64 " %7u %4u %8u %4u %8u %5d %8u %18.6Lf %12.6Lf %12.6Lf\n",
                        f, p->n3, p->n2h, p->n2l, p->n1h, p->nc, p->bwsel, p->bw, o.hz, o.error_hz,
                        o.error_ppb);
        }
        // Ends the sweep before f += step could pass to or wrap round near the 64-bit maximum. For
        // 100:250:100 the row at 100 has 150 left and goes on; the row at 200 has 50 left, less
        // than the step, and is the last.
        if (to - f < step)
            break;
    }
    return all ? 0 : kExitFailure;
}
