// What crosses to the kernel and to the callers as bytes: the driver's
// register request record, the public divider plan and ADC facts records,
// and on 32-bit x86 the library's file offsets.  The record's size and field offsets are
// checked at compile time in sis8300_defs.h.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include "sis8300_defs.h"
#include "zentu.h"
#include "zentu_ext.h"

namespace {

TEST(Abi, RegisterRequestIsOffsetThenDataLittleEndian)
{
    sis8300_reg r;
    r.offset = 0x11223344u;
    r.data = 0xAABBCCDDu;
    unsigned char bytes[8];
    std::memcpy(bytes, &r, sizeof bytes);
    const unsigned char want[8] = {0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA};
    EXPECT_EQ(std::memcmp(bytes, want, sizeof want), 0);
}

TEST(Abi, DividerPlanKeepsItsFieldOrder)
{
    // fin as wide as unsigned long, then eight 32-bit fields in order.
    constexpr size_t f = sizeof(unsigned long);
    EXPECT_EQ(offsetof(Si5326Parms_, fin), 0u);
    const size_t fields[] = {offsetof(Si5326Parms_, n3),    offsetof(Si5326Parms_, n2h),
                             offsetof(Si5326Parms_, n2l),   offsetof(Si5326Parms_, n1h),
                             offsetof(Si5326Parms_, nc),    offsetof(Si5326Parms_, bw),
                             offsetof(Si5326Parms_, bwsel), offsetof(Si5326Parms_, wb)};
    for (size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ(fields[i], f + 4 * i) << "field " << i + 1;
    EXPECT_EQ(sizeof(Si5326Parms_), f == 4 ? 36u : 40u);
}

TEST(Abi, AdcFactsKeepTheirFieldOrder)
{
    // Four 32-bit fields, then the clock as wide as unsigned long.
    const size_t fields[] = {offsetof(ZentuAdcFacts, instance), offsetof(ZentuAdcFacts, chip_id),
                             offsetof(ZentuAdcFacts, grade_reg), offsetof(ZentuAdcFacts, speed_grade),
                             offsetof(ZentuAdcFacts, fclk_max)};
    for (size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ(fields[i], 4 * i) << "field " << i;
    EXPECT_EQ(sizeof(ZentuAdcFacts), sizeof(unsigned long) == 4 ? 20u : 24u);
}

#if defined(__i386__)
TEST(Abi, ThirtyTwoBitX86TakesThePlatformsOffsets)
{
    // The callers' builds pass a 32-bit off_t to the timed read; a build of
    // the suite with large-file offsets would not test what they run.
    EXPECT_EQ(sizeof(off_t), 4u);
}
#endif

}  // namespace
