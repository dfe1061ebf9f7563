// The planner's load: the wanted outputs it is held to, in both modes.
//   grid:   3000 outputs from 2 kHz to 1.4 GHz, a fixed ratio apart, from
//           references of 10 MHz, 100 MHz, 250 MHz and 87194830 Hz;
//   worst:  inputs found to take longest;
//   random: 10000 (reference, output) pairs, references 2 kHz .. 710 MHz and
//           outputs 2 kHz .. 1.4 GHz, spread evenly over their bit lengths.
// Worked out in integers only, so that every build (32-bit x87 included)
// plans the same inputs.  Wanted bandwidth 500 Hz narrowband, 500 kHz
// wideband.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace zentu::test {

struct PlanCase {
    unsigned long fin;
    uint64_t fout;
    int wb;
};

inline unsigned int plan_bandwidth(int wb)
{
    return wb ? 500000u : 500u;
}

namespace detail {

// lo, lo + max(1, lo m / 2^32), ... : n terms.
inline std::vector<uint64_t> geometric(uint64_t lo, uint64_t m, int n)
{
    std::vector<uint64_t> v;
    uint64_t f = lo;
    for (int i = 0; i < n; ++i) {
        v.push_back(f);
        uint64_t step = (f * m) >> 32;
        f += step ? step : 1;
    }
    return v;
}

// n terms from lo with the largest step factor that keeps the last within hi.
inline std::vector<uint64_t> spread(uint64_t lo, uint64_t hi, int n)
{
    uint64_t a = 0, b = uint64_t{1} << 32;  // geometric(lo, a) fits, geometric(lo, b) does not
    while (b - a > 1) {
        uint64_t m = a + (b - a) / 2;
        if (geometric(lo, m, n).back() <= hi)
            a = m;
        else
            b = m;
    }
    return geometric(lo, a, n);
}

inline int bit_length(uint64_t v)
{
    int n = 0;
    for (; v; v >>= 1)
        ++n;
    return n;
}

// Uniform bit length first, then uniform within it: about even on a log scale.
inline uint64_t log_spread(std::mt19937_64 &rng, uint64_t lo, uint64_t hi)
{
    const int b0 = bit_length(lo), b1 = bit_length(hi);
    const int b = b0 + static_cast<int>(rng() % static_cast<uint64_t>(b1 - b0 + 1));
    uint64_t first = uint64_t{1} << (b - 1), last = (uint64_t{1} << b) - 1;
    if (first < lo)
        first = lo;
    if (last > hi)
        last = hi;
    return first + rng() % (last - first + 1);
}

}  // namespace detail

inline std::vector<PlanCase> plan_grid()
{
    std::vector<PlanCase> v;
    const std::vector<uint64_t> fouts = detail::spread(2000, 1400000000, 3000);
    for (int wb : {0, 1})
        for (unsigned long fin : {10000000ul, 100000000ul, 250000000ul, 87194830ul})
            for (uint64_t fout : fouts)
                v.push_back({fin, fout, wb});
    return v;
}

inline std::vector<PlanCase> plan_worst()
{
    return {
        {87194830, 2000, 0},        {87194830, 491, 0},        {518343955, 86390659, 0},
        {2640000225, 220000000, 0}, {250000000, 357142857, 1}, {4000000000, 3732, 1},
        {100000000, 491, 0},        {87194830, 100003, 0},
    };
}

inline std::vector<PlanCase> plan_random()
{
    std::mt19937_64 rng(20270103);
    std::vector<PlanCase> v;
    for (int i = 0; i < 10000; ++i) {
        unsigned long fin = static_cast<unsigned long>(detail::log_spread(rng, 2000, 710000000));
        uint64_t fout = detail::log_spread(rng, 2000, 1400000000);
        for (int wb : {0, 1})
            v.push_back({fin, fout, wb});
    }
    return v;
}

// The three sets, one after the other.
inline std::vector<PlanCase> plan_load()
{
    std::vector<PlanCase> v = plan_grid();
    for (const auto &set : {plan_worst(), plan_random()})
        v.insert(v.end(), set.begin(), set.end());
    return v;
}

}  // namespace zentu::test
