// Best bounded approximation and convergent expansion on random 64-bit
// fractions, beside a plain loop of the classic algorithm: Euclid's
// expansion up to the last convergent within the bounds, then the larger
// intermediate fraction, the closer of the two chosen by exact comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "ratapp.h"
#include "ratapp_reference.h"

namespace {

using zentu::bench::RatCase;
using zentu::bench::reference_best;

const std::vector<RatCase> &cases(bool wide_bounds)
{
    static const std::vector<RatCase> wide = zentu::bench::rat_cases(true),
                                      narrow = zentu::bench::rat_cases(false);
    return wide_bounds ? wide : narrow;
}

// Both answers must agree, or the figures mean nothing.
void check_agreement(bool wide_bounds)
{
    for (const auto &c : cases(wide_bounds)) {
        Rational r{0, 0};
        ratapp_find_rational(&r, &c.x, &c.bounds);
        Rational ref = reference_best(c.x, c.bounds);
        if (r.n != ref.n || r.d != ref.d) {
            std::fprintf(stderr, "disagreement on %llu/%llu\n", (unsigned long long)c.x.n,
                         (unsigned long long)c.x.d);
            std::abort();
        }
    }
}

void BM_ratapp_find_rational(benchmark::State &state)
{
    const auto &cs = cases(state.range(0));
    check_agreement(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const RatCase &c = cs[i++ % cs.size()];
        Rational r{0, 0};
        ratapp_find_rational(&r, &c.x, &c.bounds);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_reference_best(benchmark::State &state)
{
    const auto &cs = cases(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const RatCase &c = cs[i++ % cs.size()];
        Rational r = reference_best(c.x, c.bounds);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ratapp_find_convergents(benchmark::State &state)
{
    const auto &cs = cases(state.range(0));
    Convergent c[100];
    size_t i = 0;
    for (auto _ : state) {
        const RatCase &k = cs[i++ % cs.size()];
        benchmark::DoNotOptimize(ratapp_find_convergents(c, 100, &k.x, &k.bounds));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Argument 1: uniform 64-bit bounds; 0: bounds of random width.
BENCHMARK(BM_ratapp_find_rational)->Arg(1)->Arg(0);
BENCHMARK(BM_reference_best)->Arg(1)->Arg(0);
BENCHMARK(BM_ratapp_find_convergents)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
