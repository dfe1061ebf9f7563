// The Si5326 divider planner: a sweep of wanted frequencies from the usual
// references in both modes (plans per second and the slowest single plan),
// the slowest inputs found, and the candidate-by-candidate walk beside the
// fast search on the input that made the difference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "si53xx.h"

namespace {

// The planner's notes and refusals go to standard error: keep them out of the report.
class QuietStderr {
  public:
    QuietStderr()
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietStderr()
    {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

struct Input {
    unsigned long fin;
    uint64_t fout;
    int wb;
};

std::vector<Input> sweep()
{
    std::vector<Input> v;
    for (unsigned long fin : {100000000ul, 250000000ul})
        for (int wb : {0, 1})
            for (int i = 0; i < 1000; ++i)
                v.push_back({fin, static_cast<uint64_t>(1e6 * std::pow(1400.0, i / 999.0)), wb});
    return v;
}

int plan(const Input &in, bool literal = false)
{
    struct Si5326Parms_ p = {in.fin, 0, 0, 0, 0, 0, in.wb ? 500000u : 500u, 0, in.wb};
    int rc = si53xx_plan(in.fout, &p, 0, literal);
    benchmark::DoNotOptimize(p);
    return rc;
}

void BM_Sweep(benchmark::State &state)
{
    QuietStderr quiet;
    const std::vector<Input> inputs = sweep();
    double slowest = 0;
    size_t plans = 0, found = 0;
    for (auto _ : state)
        for (const Input &in : inputs) {
            auto t0 = std::chrono::steady_clock::now();
            found += plan(in) == 0;
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            slowest = std::max(slowest, s);
            ++plans;
        }
    state.counters["plans"] = benchmark::Counter(static_cast<double>(plans), benchmark::Counter::kIsRate);
    state.counters["slowest_us"] = slowest * 1e6;
    state.counters["found_pct"] = 100.0 * found / plans;
}
BENCHMARK(BM_Sweep)->Unit(benchmark::kMillisecond);

// Inputs that took longest in searches over references and frequencies.
const Input kSlow[] = {
    {518343955, 86390659, 0},   // partial quotients in the millions
    {2640000225, 220000000, 0}, // above Fo / 2: a run of 5.8 million candidates
    {250000000, 357142857, 1},  // a run of 125 million wideband candidates
    {4000000000, 3732, 1},      // low frequency: 330000 output divisions, Farey walk
    {100000000, 491, 0},        // low frequency, exact ratios
    {125000000, 997, 0},
    {87194830, 491, 0}, // low frequency, no small error reached: every division
                        // expanded
    {3048399287, 507, 0},
    {87194830, 20011, 0},
    {87194830, 100003, 0},
};

void BM_SlowInput(benchmark::State &state)
{
    QuietStderr quiet;
    const Input &in = kSlow[state.range(0)];
    for (auto _ : state)
        plan(in);
    state.SetLabel("fin " + std::to_string(in.fin) + " fout " + std::to_string(in.fout) +
                   (in.wb ? " wideband" : " narrowband"));
}
BENCHMARK(BM_SlowInput)->DenseRange(0, sizeof kSlow / sizeof kSlow[0] - 1)->Unit(benchmark::kMicrosecond);

void BM_LiteralWalk(benchmark::State &state)
{
    QuietStderr quiet;
    for (auto _ : state)
        plan(kSlow[0], true);
    state.SetLabel("fin 518343955 fout 86390659 narrowband, candidate by candidate");
}
BENCHMARK(BM_LiteralWalk)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
