// The portable 128-bit arithmetic that 32-bit builds use for exact fraction
// comparisons: carries and borrows across the halves, the full 64 x 64
// product, long division, and (where the compiler has it) agreement with
// the compiler's own 128-bit type on random operands.
#include <gtest/gtest.h>

#include <random>

#include "u128.h"

namespace zentu {
namespace {

// All 64 bits set, the largest value of one half. Adding 1 to it forces a carry and multiplying it
// by itself gives the largest product.
constexpr uint64_t kOnes = ~uint64_t{0};

// One row of the table below. The operation is already carried out when the row is built, so the
// loop only compares results.
struct Op {
    const char *what;
    // Two-argument values are written high half first: U128(1, 0) is 2^64, while U128(1) is 1.
    U128 got, want;
};

TEST(U128, CarriesProductsAndQuotients)
{
    // Rows sit where a half overflows, borrows or wraps. For example, (2^64 - 1)^2 = 2^128 - 2^65
    // + 1, which is high half 2^64 - 2 and low half 1, written as U128(kOnes - 1, 1).
    const Op ops[] = {
        {"carry into the high half", U128(kOnes) + U128(1), U128(1, 0)},
        {"wrap at 2^128", U128(kOnes, kOnes) + U128(1), U128(0)},
        {"borrow from the high half", U128(1, 0) - U128(1), U128(kOnes)},
        {"wrap below 0", U128(0) - U128(1), U128(kOnes, kOnes)},
        {"full product of two maxima", U128::mul64(kOnes, kOnes), U128(kOnes - 1, 1)},
        {"product through the operator", U128(kOnes) * U128(kOnes), U128(kOnes - 1, 1)},
        {"middle carries of the product", U128::mul64(0xFFFFFFFF00000001u, 0x00000001FFFFFFFFu),
         U128(0x1FFFFFFFDu, 0x2FFFFFFFFu)},
        {"product modulo 2^128", U128(1, 0) * U128(1, 0), U128(0)},
        {"high half times low half", U128(3, 0) * U128(5), U128(15, 0)},
        {"shift across the halves", U128(1) << 64, U128(1, 0)},
        {"shift right across the halves", U128(1, 0) >> 1, U128(0, uint64_t{1} << 63)},
        {"shift by 127", U128(1) << 127, U128(uint64_t{1} << 63, 0)},
        {"quotient of 64-bit values", U128(100) / U128(7), U128(14)},
        {"quotient of 2^128 - 1 by 3", U128(kOnes, kOnes) / U128(3),
         U128(0x5555555555555555u, 0x5555555555555555u)},
        {"quotient by a 128-bit divisor", U128(kOnes, kOnes) / U128(1, 0), U128(kOnes)},
        {"quotient by a divisor above 2^127", U128(kOnes, kOnes) / U128(uint64_t{1} << 63, 1), U128(1)},
        {"remainder above 2^127 on the way", U128(kOnes, 0) / U128(0xC000000000000000u, 0), U128(1)},
        {"quotient below 1", U128(1, 0) / U128(1, 1), U128(0)},
        {"quotient exact", U128::mul64(0x123456789ABCDEFu, 0xFEDCBA987654321u) / U128(0xFEDCBA987654321u),
         U128(0x123456789ABCDEFu)},
    };
    for (const Op &op : ops) {
        // The halves are compared separately, so this test does not lean on U128's own comparison,
        // and a failure tells which half is wrong.
        EXPECT_EQ(op.got.hi(), op.want.hi()) << op.what;
        EXPECT_EQ(op.got.lo(), op.want.lo()) << op.what;
    }
}

TEST(U128, OrdersByHighHalfFirst)
{
    EXPECT_LT(U128(kOnes), U128(1, 0));
    // Here the low halves alone would give the opposite order, 0 against the maximum, so the high
    // half has to decide.
    EXPECT_GT(U128(1, 0), U128(0, kOnes));
    EXPECT_LT(U128(1, 1), U128(1, 2));
    EXPECT_EQ(U128(7), 7u);
    EXPECT_FALSE(static_cast<bool>(U128(0)));
    // The low half is zero, so a conversion that looked only at it would yield false.
    EXPECT_TRUE(static_cast<bool>(U128(1, 0)));
    EXPECT_EQ(static_cast<long double>(U128(1, 0)), 0x1p64L);
}

#ifdef __SIZEOF_INT128__
TEST(U128, AgreesWithTheCompilersType)
{
    using N = unsigned __int128;
    // Rebuilds the value from its two halves. Widening to N before the shift matters, since a
    // 64-bit operand cannot be shifted by 64.
    auto native = [](U128 v) { return N{v.hi()} << 64 | v.lo(); };
    // A fixed seed, so that a failing run can be repeated with the same sequence.
    std::mt19937_64 rng(12345);
    auto draw = [&] {
        // Mix full-width values with small ones and powers of two.
        switch (rng() % 4) {
        case 0: return U128(rng(), rng());
        case 1: return U128(rng());
        case 2: return U128(rng() % 1000);
        // A single set bit anywhere from 0 to 127, which uniform random values would hardly ever
        // produce.
        default: return U128(1) << static_cast<unsigned>(rng() % 128);
        }
    };
    for (int i = 0; i < 20000; ++i) {
        const U128 a = draw(), b = draw();
        const N na = native(a), nb = native(b);
        ASSERT_EQ(native(a + b), na + nb);
        ASSERT_EQ(native(a - b), na - nb);
        ASSERT_EQ(native(a * b), na * nb);
        // mul64 takes only 64-bit operands, so the low halves are used and the product always fits
        // in 128 bits.
        ASSERT_EQ(native(U128::mul64(a.lo(), b.lo())), N{a.lo()} * b.lo());
        ASSERT_EQ(a < b, na < nb);
        ASSERT_EQ(a == b, na == nb);
        // The small-value branch of draw() can yield zero, and dividing the native type by zero is
        // undefined.
        if (nb != 0) {
            ASSERT_EQ(native(a / b), na / nb);
        }
        // Kept to 0..127, because shifting the native 128-bit type by 128 or more is undefined.
        // Zero stays in as an edge case.
        const unsigned s = static_cast<unsigned>(rng() % 128);
        ASSERT_EQ(native(a << s), na << s);
        ASSERT_EQ(native(a >> s), na >> s);
    }
}
#endif

}  // namespace
}  // namespace zentu
