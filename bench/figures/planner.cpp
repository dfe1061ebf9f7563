// si53xx_calcParms over a sweep of wanted frequencies in both modes: plans
// per second, the median and the slowest plan, and the inputs known to be
// slowest, with the candidate-by-candidate walk beside the fast search; the
// slowest plan of the planner's load (tests/support/plan_inputs.h) against
// the 1 ms a plan may take.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>

#include "counting.h"
#include "figures.h"
#include "measure.h"
#include "plan_inputs.h"
#include "si53xx.h"
#include "table.h"

namespace zentu::bench {

std::vector<PlanInput> plan_sweep()
{
    std::vector<PlanInput> v;
    for (unsigned long fin : {100000000ul, 250000000ul})
        for (int i = 0; i < 1000; ++i)
            v.push_back({fin, static_cast<uint64_t>(1e6 * std::pow(1400.0, i / 999.0))});
    return v;
}

SweepResult run_sweep(const std::vector<PlanInput> &inputs, bool wb)
{
    SweepResult s;
    Quiet q;
    for (const PlanInput &in : inputs) {
        Si5326Parms_ p{};
        p.fin = in.fin;
        p.wb = wb ? 1 : 0;
        p.bw = wb ? 500000 : 500;
        Counting counting;
        auto t0 = Clock::now();
        int rc = si53xx_calcParms(in.fout, &p, 0);
        int64_t t = ns_since(t0);
        s.allocs += counting.stop().allocs;
        ++s.calls;
        s.each_ns.push_back(t);
        s.total_ns += t;
        s.ok += rc == 0;
    }
    return s;
}

namespace {

// Inputs that took longest in searches over references and frequencies.
struct SlowInput {
    unsigned long fin;
    uint64_t fout;
    int wb;
    const char *why;
};
const SlowInput kSlow[] = {
    {518343955, 86390659, 0, "partial quotients in the millions"},
    {2640000225, 220000000, 0, "above Fo / 2: a run of 5.8 million candidates"},
    {250000000, 357142857, 1, "a run of 125 million wideband candidates"},
    {4000000000, 3732, 1, "330000 output divisions, Farey walk"},
    {100000000, 491, 0, "low frequency, exact ratios"},
    {87194830, 491, 0, "low frequency, few residue classes left"},
    {509145738, 2029, 0, "low frequency, a large N3 range"},
    {87194830, 100003, 0, "no small error reached"},
};

double plan_ns(const SlowInput &in, bool literal)
{
    Si5326Parms_ p{};
    p.fin = in.fin;
    p.wb = in.wb;
    p.bw = in.wb ? 500000u : 500u;
    Quiet q;
    return static_cast<double>(time_ns([&] { si53xx_plan(in.fout, &p, 0, literal); }));
}

// Each input of the load at its fastest of a few rounds, so that a stall of
// the machine does not pass for a slow plan.
void slowest_of_load()
{
    const std::vector<zentu::test::PlanCase> load = zentu::test::plan_load();
    std::vector<int64_t> best(load.size(), INT64_MAX);
    const int rounds = opt.scale > 1 ? 3 : 2;
    Quiet q;
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < load.size(); ++i) {
            Si5326Parms_ p{};
            p.fin = load[i].fin;
            p.wb = load[i].wb;
            p.bw = zentu::test::plan_bandwidth(load[i].wb);
            auto t0 = Clock::now();
            si53xx_calcParms(load[i].fout, &p, 0);
            best[i] = std::min(best[i], ns_since(t0));
        }
    const size_t slow = static_cast<size_t>(std::max_element(best.begin(), best.end()) - best.begin());
    const long over = std::count_if(best.begin(), best.end(), [](int64_t t) { return t > 1000000; });
    const double ns = static_cast<double>(best[slow]);
    add_ratio(fmt("si53xx_calcParms, slowest plan of the load of %zu (fin %lu, fout %" PRIu64
                  " %s) against 1 ms",
                  load.size(), load[slow].fin, load[slow].fout, load[slow].wb ? "wideband" : "narrowband"),
              ns, 1e6, ns / 1e6, 1.0);
    add_info(fmt("si53xx_calcParms, plans of the load over 1 ms (fastest of %d rounds)", rounds),
             fmt("%ld of %zu", over, load.size()));
}

}  // namespace

void figure_planner()
{
    slowest_of_load();
    const auto inputs = plan_sweep();
    for (bool wb : {false, true}) {
        std::vector<double> per_s;
        std::vector<int64_t> best_each(inputs.size(), INT64_MAX);
        SweepResult last;
        for (int round = 0; round < 2 * opt.scale + 1; ++round) {
            last = run_sweep(inputs, wb);
            per_s.push_back(1e9 * static_cast<double>(inputs.size()) / static_cast<double>(last.total_ns));
            for (size_t i = 0; i < inputs.size(); ++i)
                best_each[i] = std::min(best_each[i], last.each_ns[i]);
        }
        // The slowest plan: each input's fastest round, so that a stall of
        // the machine does not pass for a slow plan.
        size_t slow =
            static_cast<size_t>(std::max_element(best_each.begin(), best_each.end()) - best_each.begin());
        std::vector<double> sorted(best_each.begin(), best_each.end());
        const char *mode = wb ? "wideband" : "narrowband";
        add_info(fmt("si53xx_calcParms, %s sweep of %zu wanted frequencies (%d planned)", mode, inputs.size(),
                     last.ok),
                 fmt("%.0f plans/s", median(per_s)), fmt("median plan %s", dur(median(sorted)).c_str()));
        add_info(fmt("si53xx_calcParms, %s, slowest single plan (fin %lu, fout %" PRIu64 ")", mode,
                     inputs[slow].fin, inputs[slow].fout),
                 dur(static_cast<double>(best_each[slow])));
        add_memory(fmt("allocations per si53xx_calcParms call, %s sweep", mode),
                   fmt("%.3f (%ld in %ld calls)",
                       static_cast<double>(last.allocs) / static_cast<double>(last.calls), last.allocs,
                       last.calls));
    }
    for (const SlowInput &in : kSlow) {
        std::vector<double> t;
        for (int round = 0; round < opt.scale; ++round)
            t.push_back(plan_ns(in, false));
        add_info(fmt("si53xx_calcParms, slow input fin %lu fout %" PRIu64 " %s (%s)", in.fin, in.fout,
                     in.wb ? "wideband" : "narrowband", in.why),
                 dur(median(t)));
    }
    // The walk that weighs every candidate, on the input where the fast
    // search gains most (about a second).
    const double fast = plan_ns(kSlow[0], false), literal = plan_ns(kSlow[0], true);
    add_ratio(
        fmt("si53xx_calcParms fast search against the candidate-by-candidate walk (fin %lu, fout %" PRIu64
            ")",
            kSlow[0].fin, kSlow[0].fout),
        fast, literal, fast / literal, 0);
}

}  // namespace zentu::bench
