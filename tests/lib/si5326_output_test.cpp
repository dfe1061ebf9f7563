// The output frequency of a Si5326 plan, exact to the hertz, across the
// ADCs' 250 MHz maximum: every plan the planner makes between 250.000 and
// 250.050 MHz from the 100 MHz reference.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "capture.h"
#include "si5326.h"
#include "u128.h"
#include "zentu.h"

namespace zentu::test {
namespace {

constexpr uint64_t kMax = 250000000;

Si5326Output output_of(uint64_t fout, bool *planned)
{
    Si5326Parms_ p{};
    p.fin = 100000000;
    Capture quiet;
    *planned = si53xx_calcParms(fout, &p, 0) == 0;
    return si5326_output(p);
}

TEST(Si5326Output, SweepAcrossTheMaximumIsExact)
{
    unsigned plans = 0, above = 0, within_a_hertz = 0;
    for (uint64_t fout = kMax; fout <= kMax + 50000; fout += 100) {
        SCOPED_TRACE(fout);
        bool planned = false;
        const Si5326Output o = output_of(fout, &planned);
        if (!planned)
            continue;
        ++plans;
        ASSERT_GT(o.den, 0u);
        // The quotient rounded down, checked by multiplication alone.
        const u128 q = o.num / o.den;
        EXPECT_LE(q * o.den, o.num);
        EXPECT_GT((q + 1) * o.den, o.num);
        const long double exact = static_cast<long double>(o.num) / static_cast<long double>(o.den);
        EXPECT_NEAR(static_cast<double>(static_cast<uint64_t>(q)), static_cast<double>(floorl(exact)), 1.0);
        // The planner's error bound keeps every plan within a few ppm.
        EXPECT_NEAR(static_cast<double>(exact), static_cast<double>(fout), 1e-5 * static_cast<double>(fout));
        if (o.num > u128(kMax) * o.den) {
            ++above;
            if (static_cast<uint64_t>(q) <= kMax)
                ++within_a_hertz;  // refused by the exact comparison alone
        }
    }
    // The sweep crosses the maximum: most plans lie above it.
    EXPECT_GT(plans, 200u);
    EXPECT_GT(above, plans / 2);
    RecordProperty("plans", static_cast<int>(plans));
    RecordProperty("above_the_maximum", static_cast<int>(above));
    RecordProperty("within_a_hertz_above", static_cast<int>(within_a_hertz));
}

// The two example plans: F3 1 MHz narrowband, F3 100 MHz wideband.
TEST(Si5326Output, ExamplePlansGiveTheirWholeFrequency)
{
    const Si5326Parms_ narrow{100000000, 100, 10, 500, 10, 2, 0, 3, 0};
    const Si5326Parms_ wide{100000000, 1, 1, 50, 10, 2, 0, 1, 1};
    for (const auto &p : {narrow, wide}) {
        const Si5326Output o = si5326_output(p);
        EXPECT_EQ(o.num, u128(o.den) * 250000000u);
    }
}

}  // namespace
}  // namespace zentu::test
