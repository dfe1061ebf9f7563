// Rational approximation: convergents in a ring, the record estimate,
// intermediate fractions and the best approximation under bounds, against
// exact references.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "ratapp.h"
#include "ratapp_oracle.h"

// Defined in the global namespace, beside the C types, so that argument-dependent lookup finds it
// from inside gtest's templates. It compares members, not values: 2/4 is not equal to 1/2, so the
// tables must list the exact form returned.
bool operator==(const Rational &a, const Rational &b)
{
    return a.n == b.n && a.d == b.d;
}
// Compares the partial quotient as well as the fraction, so a record with the right convergent but
// a wrong a still fails.
bool operator==(const Convergent &a, const Convergent &b)
{
    return a.a == b.a && a.conv == b.conv;
}
// gtest finds this overload by argument-dependent lookup and prints 355/113 instead of the raw
// bytes.
void PrintTo(const Rational &r, std::ostream *os)
{
    *os << r.n << "/" << r.d;
}
void PrintTo(const Convergent &c, std::ostream *os)
{
    *os << "{" << c.a << ", " << c.conv.n << "/" << c.conv.d << "}";
}

namespace zentu::test {
namespace {

using ratapp::check_best;
using ratapp::kOnes;

// A fill pattern that none of the expected records equals. A slot that still holds it after a call
// was not written.
constexpr Convergent kUntouched{0xA5A5A5A5A5A5A5A5, {0x5A5A5A5A5A5A5A5A, 0x3C3C3C3C3C3C3C3C}};

// Ones for every 0 bound: "no bound" spelled the other way.
Rational with_ones(Rational b)
{
    // Each bound is converted on its own: {0, 100} becomes {kOnes, 100}. A row without a 0 bound
    // simply runs twice with the same bounds.
    return {b.n == 0 ? kOnes : b.n, b.d == 0 ? kOnes : b.d};
}

// ---- ratapp_find_convergents ----

struct ConvCase {
    Rational x;
    // The first member limits the numerators and the second the denominators. 0 and kOnes both
    // mean no limit.
    Rational bounds;
    // Size of the ring: record i goes to slot i % n, so a long expansion overwrites its oldest
    // records.
    int n;
    // Index of the last record, not the number of records. It can exceed n once the ring has
    // wrapped.
    int result;
    std::vector<Convergent> records;  // records 0.. as written, the rest untouched
};

// A record holds a convergent and the partial quotient that follows it; the quotient is 0 where
// the expansion ends. 355/113 = 3 + 1/(7 + 1/16) gives {3, 1/0}, {7, 3/1}, {16, 22/7}, {0,
// 355/113}, so the result is 3. A denominator bound of 100 shuts out 355/113 and the result is 2.
// In a ring of 2, records 2 and 3 land in slots 0 and 1.
const std::vector<ConvCase> conv_cases = {
    {{355, 113}, {0, 0}, 5, 3, {{3, {1, 0}}, {7, {3, 1}}, {16, {22, 7}}, {0, {355, 113}}}},
    {{355, 113}, {0, 100}, 5, 2, {{3, {1, 0}}, {7, {3, 1}}, {16, {22, 7}}}},
    {{355, 113}, {100, 0}, 5, 2, {{3, {1, 0}}, {7, {3, 1}}, {16, {22, 7}}}},
    {{355, 113}, {0, 0}, 2, 3, {{16, {22, 7}}, {0, {355, 113}}}},
    {{314159, 100000}, {0, 0}, 3, 8, {{7, {9563, 3044}}, {4, {76149, 24239}}, {0, {314159, 100000}}}},
    {{7, 3}, {1, 0}, 4, 0, {{2, {1, 0}}}},
    {{2, 1}, {2, 0}, 4, 1, {{2, {1, 0}}, {0, {2, 1}}}},
    {{2, 1}, {1, 0}, 4, 0, {{2, {1, 0}}}},
    {{1, 1000}, {0, 100}, 4, 1, {{0, {1, 0}}, {1000, {0, 1}}}},
    {{0, 5}, {0, 0}, 4, 1, {{0, {1, 0}}, {0, {0, 1}}}},
    {{7, 1}, {0, 0}, 4, 1, {{7, {1, 0}}, {0, {7, 1}}}},
    // The largest 64-bit values: exact to the end, no overflow.
    {{kOnes, 1}, {0, 0}, 4, 1, {{kOnes, {1, 0}}, {0, {kOnes, 1}}}},
    {{1, kOnes}, {0, 0}, 4, 2, {{0, {1, 0}}, {kOnes, {0, 1}}, {0, {1, kOnes}}}},
    {{kOnes, kOnes - 1}, {0, 0}, 4, 2, {{1, {1, 0}}, {kOnes - 1, {1, 1}}, {0, {kOnes, kOnes - 1}}}},
};

TEST(RatappConvergents, EdgeCasesWithBothSpellingsOfNoBound)
{
    for (const auto &tc : conv_cases) {
        for (Rational bounds : {tc.bounds, with_ones(tc.bounds)}) {
            SCOPED_TRACE(testing::Message() << tc.x.n << "/" << tc.x.d << " bounds {" << bounds.n << ", "
                                            << bounds.d << "} n = " << tc.n);
            std::vector<Convergent> c(tc.n, kUntouched);
            ASSERT_EQ(ratapp_find_convergents(c.data(), tc.n, &tc.x, &bounds), tc.result);
            // Slots beyond the listed records must still hold the pattern: 355/113 with n = 5
            // fills slots 0 to 3 and leaves slot 4 alone.
            for (size_t i = 0; i < c.size(); ++i)
                EXPECT_EQ(c[i], i < tc.records.size() ? tc.records[i] : kUntouched) << "record " << i;
        }
    }
}

// A ring of fewer than two records is refused, and so is a zero denominator, whatever the bounds
// are.
TEST(RatappConvergents, RefusedInputWritesNothing)
{
    struct Case {
        int n;
        Rational x;
        Rational bounds;
    };
    for (auto [n, x, bounds] : std::vector<Case>{{1, {355, 113}, {0, 0}},
                                                 {0, {355, 113}, {0, 0}},
                                                 {-1, {355, 113}, {0, 0}},
                                                 {5, {355, 0}, {0, 0}},
                                                 {5, {0, 0}, {0, 0}},
                                                 {5, {kOnes, 0}, {10, 10}},
                                                 {5, {1, 0}, {kOnes, kOnes}}}) {
        SCOPED_TRACE(testing::Message() << "n = " << n << " x = " << x.n << "/" << x.d);
        // The array has five slots whatever n is, so a stray write shows even for n = 0 or -1.
        std::array<Convergent, 5> c;
        c.fill(kUntouched);
        EXPECT_EQ(ratapp_find_convergents(c.data(), n, &x, &bounds), -1);
        for (const auto &rec : c)
            EXPECT_EQ(rec, kUntouched);
    }
}

// ---- ratapp_estimate_terms ----

TEST(RatappEstimate, ListedValues)
{
    struct Case {
        // Empty stands for a null pointer: the estimate then has to hold for any fraction within
        // the bounds.
        std::optional<Rational> x;
        Rational bounds;
        int result;
    };
    // The tighter bound decides, and a numerator bound allows one term more than an equal
    // denominator bound: {100, 1000} gives min(12 + 1, 17) = 13, while {1000, 100} gives 12.
    // Without a fraction, a missing denominator bound gives -1. With 355/113 the fraction itself
    // limits the expansion, hence 12 even without bounds. 7/3 with numerator bound 1 gives 0, as
    // its integer part 2 is already too large.
    const std::vector<Case> cases = {
        {{}, {0, 100}, 12},
        {{}, {1000, 100}, 12},
        {{}, {100, 1000}, 13},
        {Rational{355, 113}, {1000, 100}, 12},
        {Rational{355, 113}, {0, 0}, 12},
        {Rational{355, 113}, {kOnes, kOnes}, 12},
        {Rational{1, 3}, {100, 1000}, 13},
        {{}, {0, 0}, -1},
        {{}, {kOnes, 0}, -1},
        {{}, {5, kOnes}, -1},
        {Rational{5, 0}, {0, 0}, -1},
        {{}, {5767168, 2000000}, 32},
        {{}, {256, 2000000}, 15},
        {Rational{7, 3}, {1, 0}, 0},
        // A zero denominator where the integer part is needed for the
        // numerator bound; with no numerator bound it is not divided by.
        {Rational{5, 0}, {10, 100}, -1},
        {Rational{5, 0}, {10, 0}, -1},
        {Rational{5, 0}, {0, 100}, 12},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message()
                     << (tc.x ? std::to_string(tc.x->n) + "/" + std::to_string(tc.x->d) : "null")
                     << " bounds {" << tc.bounds.n << ", " << tc.bounds.d << "}");
        EXPECT_EQ(ratapp_estimate_terms(tc.x ? &*tc.x : nullptr, &tc.bounds), tc.result);
    }
}

// The estimate for a denominator bound alone is the Fibonacci index of it.
TEST(RatappEstimate, FibonacciIndexOfTheDenominatorBound)
{
    // The index is that of the Fibonacci number that reaches the bound: F(11) = 89 < 100 <= F(12)
    // = 144 gives 12. The bounds 2 = F(3) and 5 = F(5) expect one more than their own index, 4 and
    // 6.
    const std::vector<std::pair<RatNum, int>> cases = {
        {2, 4},
        {4, 5},
        {5, 6},
        {7, 6},
        {10, 7},
        {100, 12},
        {1000, 17},
        {1000000, 31},
        {2000000, 32},
        {5767168, 35},
        {1000000000, 45},
        {2147483647, 47},
        // Fibonacci numbers of even index, and F(37), where the quotient is an
        // integer in double precision.
        {1, 2},
        {3, 4},
        {8, 6},
        {21, 8},
        {55, 10},
        {144, 12},
        {24157817, 37},
    };
    for (auto [b, want] : cases) {
        Rational bounds{0, b};
        EXPECT_EQ(ratapp_estimate_terms(nullptr, &bounds), want) << "B = " << b;
    }
}

// Fibonacci ratios expand into partial quotients of 1: the most convergents
// any bound admits.  Bounds beyond 31 bits still get enough records.
TEST(RatappEstimate, SufficesForLargeBounds)
{
    // F(93) is the largest Fibonacci number that fits in 64 bits, so this is the longest expansion
    // that the type can hold.
    const Rational worst{12200160415121876738u, 7540113804746346429u};  // F(93) / F(92)
    const std::vector<Rational> bounds = {
        {0, 2147483648u},
        {0, 4294967295u},
        {0, 4294967296u},
        {0, 4294967297u},
        {0, 1000000000000u},
        {0, 9007199254740993u},
        {0, 1u << 31 | 1u << 20},
        {0, 9223372036854775808u},
        {0, kOnes - 1},
        {0, 0},
        {4294967296u, 0},
        {1000000000000000000u, 0},
        {4294967296u, 1000000000000u},
    };
    for (const Rational &b : bounds) {
        SCOPED_TRACE(testing::Message() << "bounds {" << b.n << ", " << b.d << "}");
        for (const Rational *x : {&worst, static_cast<const Rational *>(nullptr)}) {
            int est = ratapp_estimate_terms(x, &b);
            // With neither a fraction nor a denominator bound the call has to refuse, even when
            // there is a numerator bound.
            if (x == nullptr && (b.d == 0 || b.d == kOnes)) {
                EXPECT_EQ(est, -1);
                continue;
            }
            ASSERT_GE(est, 2);
            // The ring gets exactly the estimated size, as a caller would allocate it.
            std::vector<Convergent> c(est);
            int count = ratapp_find_convergents(c.data(), est, &worst, &b);
            // Guards the next check: an expansion cut off early would pass it without proving
            // anything.
            EXPECT_GT(count, 30);
            // count is the index of the last record, so count < est means that all count + 1
            // records fit and the ring never wrapped.
            EXPECT_LT(count, est) << (x ? "for the fraction" : "for any fraction");
        }
    }
}

// ---- ratapp_intermediate ----

struct InterCase {
    // c1 is the last convergent with its next partial quotient, c2 the convergent before it.
    Convergent c1, c2;
    Rational x;
    // Largest multiplier the caller admits. Values above c1.a count as c1.a.
    RatNum l;
    Rational r;
    // The multiplier used, or 0 when r is c1's own convergent.
    RatNum result;
};

TEST(RatappIntermediate, CandidatesOfAConvergentPair)
{
    // The candidate for multiplier u is (22u + 3)/(7u + 1): u = 15 gives 333/106, and u = 16 gives
    // 355/113 itself. Below half of a = 16 the candidate is farther from x than 22/7, so the
    // answer falls back to 22/7 with result 0. At exactly half the distances decide: 179/57 is off
    // by 8/6441, 22/7 by 1/791, which is slightly more, so u = 8 is kept.
    const Convergent c1{16, {22, 7}}, c2{0, {3, 1}};
    const Rational pi{355, 113};
    const std::vector<InterCase> cases = {
        {c1, c2, pi, 100, {355, 113}, 16},
        {c1, c2, pi, 16, {355, 113}, 16},
        {c1, c2, pi, kOnes, {355, 113}, 16},
        {c1, c2, pi, 15, {333, 106}, 15},
        {c1, c2, pi, 14, {311, 99}, 14},
        {c1, c2, pi, 9, {201, 64}, 9},
        {c1, c2, pi, 8, {179, 57}, 8},  // the tie multiplier, 179/57 closer than 22/7
        {c1, c2, pi, 7, {22, 7}, 0},
        {c1, c2, pi, 0, {22, 7}, 0},
        // Tie with equal distances keeps the intermediate fraction.
        {{2, {1, 1}}, {0, {1, 0}}, {3, 2}, 1, {2, 1}, 1},
        {{2, {1, 1}}, {0, {1, 0}}, {7, 5}, 1, {1, 1}, 0},
        // The expansion ends at c1: its own convergent whatever l is.
        {{0, {355, 113}}, c1, pi, 0, {355, 113}, 0},
        {{0, {355, 113}}, c1, pi, 1, {355, 113}, 0},
        {{0, {355, 113}}, c1, pi, kOnes, {355, 113}, 0},
        // An odd partial quotient has no tie: (a + 1) / 2 is the least kept.
        {{7, {3, 1}}, {0, {1, 0}}, pi, 4, {13, 4}, 4},
        {{7, {3, 1}}, {0, {1, 0}}, pi, 3, {3, 1}, 0},
        // The largest partial quotient: no overflow in the halving.
        {{kOnes, {0, 1}}, {0, {1, 0}}, {1, kOnes}, kOnes, {1, kOnes}, kOnes},
        {{kOnes, {0, 1}}, {0, {1, 0}}, {1, kOnes}, kOnes / 2 + 1, {1, kOnes / 2 + 1}, kOnes / 2 + 1},
        {{kOnes, {0, 1}}, {0, {1, 0}}, {1, kOnes}, kOnes / 2, {0, 1}, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "c1 {" << tc.c1.a << ", " << tc.c1.conv.n << "/" << tc.c1.conv.d
                                        << "} x " << tc.x.n << "/" << tc.x.d << " l " << tc.l);
        // No row expects 0/0, so a call that leaves r unwritten fails.
        Rational r{0, 0};
        EXPECT_EQ(ratapp_intermediate(&r, tc.l, &tc.c1, &tc.c2, &tc.x), tc.result);
        EXPECT_EQ(r, tc.r);
    }
}

// The planner's walk: each answer u, called again with u - 1, down to 0.
TEST(RatappIntermediate, FallingMultiplierWalksTheAdmissibleRange)
{
    const Convergent c1{16, {22, 7}}, c2{0, {3, 1}};
    const Rational pi{355, 113};
    std::vector<RatNum> walk;
    Rational r{};
    // The first call passes kOnes, which is cut to c1.a = 16. Stepping down from the returned u,
    // not from the passed limit, visits each candidate once.
    for (RatNum u = ratapp_intermediate(&r, kOnes, &c1, &c2, &pi); u != 0;
         u = ratapp_intermediate(&r, u - 1, &c1, &c2, &pi)) {
        walk.push_back(u);
        // The intermediate fraction for c1 = 22/7 and c2 = 3/1: u = 16 gives 355/113 and u = 8
        // gives 179/57.
        EXPECT_EQ(r, (Rational{u * 22 + 3, u * 7 + 1}));
    }
    // The walk stops at 8, half of 16. The call with 7 returns 0 and leaves c1's own fraction in
    // r.
    EXPECT_EQ(walk, (std::vector<RatNum>{16, 15, 14, 13, 12, 11, 10, 9, 8}));
    EXPECT_EQ(r, (Rational{22, 7}));
}

// ---- ratapp_find_last_convergents ----

TEST(RatappLastConvergents, EdgeCasesWithBothSpellingsOfNoBound)
{
    struct Case {
        Rational x, bounds;
        // One less than the index of the last record. -1 therefore also occurs with a valid pair,
        // when only record 0 fits the bounds.
        int result;
        // c0 carries 0 as its partial quotient, not the real one: for 355/113 with denominators up
        // to 100 it is {0, 3/1}, although 7 follows 3/1. When c1 is the starting record 1/0, c0 is
        // 0/1.
        Convergent c0, c1;
    };
    const std::vector<Case> cases = {
        {{355, 113}, {0, 100}, 1, {0, {3, 1}}, {16, {22, 7}}},
        {{314159, 100000}, {0, 1000}, 3, {0, {333, 106}}, {25, {355, 113}}},
        {{22, 7}, {0, 7}, 1, {0, {3, 1}}, {0, {22, 7}}},
        {{5, 1}, {0, 3}, 0, {0, {1, 0}}, {0, {5, 1}}},
        {{7, 3}, {1, 0}, -1, {0, {0, 1}}, {2, {1, 0}}},
        {{1, 3}, {0, 2}, 0, {0, {1, 0}}, {3, {0, 1}}},
        {{kOnes, 1}, {kOnes - 1, 0}, -1, {0, {0, 1}}, {kOnes, {1, 0}}},
        {{kOnes, 1}, {kOnes - 1, 5}, -1, {0, {0, 1}}, {kOnes, {1, 0}}},
        {{1, kOnes}, {0, kOnes - 1}, 0, {0, {1, 0}}, {kOnes, {0, 1}}},
    };
    for (const auto &tc : cases) {
        for (Rational bounds : {tc.bounds, with_ones(tc.bounds)}) {
            SCOPED_TRACE(testing::Message()
                         << tc.x.n << "/" << tc.x.d << " bounds {" << bounds.n << ", " << bounds.d << "}");
            Convergent c[2] = {kUntouched, kUntouched};
            EXPECT_EQ(ratapp_find_last_convergents(c, &tc.x, &bounds), tc.result);
            EXPECT_EQ(c[0], tc.c0);
            EXPECT_EQ(c[1], tc.c1);
        }
    }
}

// Here -1 means refusal and the pair is not written, unlike the -1 for a lone record 0 above. The
// return value alone does not tell the two apart.
TEST(RatappLastConvergents, NoBoundOrZeroDenominatorLeavesThePairAlone)
{
    struct Case {
        Rational x, bounds;
    };
    for (auto [x, bounds] : std::vector<Case>{{{3, 2}, {0, 0}},
                                              {{3, 2}, {kOnes, kOnes}},
                                              {{3, 2}, {0, kOnes}},
                                              {{3, 2}, {kOnes, 0}},
                                              {{3, 0}, {0, 10}},
                                              {{0, 0}, {10, 10}},
                                              {{kOnes, 0}, {1, 0}}}) {
        SCOPED_TRACE(testing::Message()
                     << x.n << "/" << x.d << " bounds {" << bounds.n << ", " << bounds.d << "}");
        Convergent c[2] = {kUntouched, kUntouched};
        EXPECT_EQ(ratapp_find_last_convergents(c, &x, &bounds), -1);
        EXPECT_EQ(c[0], kUntouched);
        EXPECT_EQ(c[1], kUntouched);
    }
}

// ---- ratapp_find_rational ----

struct BestCase {
    Rational x, bounds;
    Rational r;  // {0, 0}: left as it was
};

// In the first row the last convergents within 100 are 3/1 and 22/7. The largest u with 7u + 1 <=
// 100 is 14, at least half of 16, so the answer is (14 * 22 + 3)/(14 * 7 + 1) = 311/99. In the
// second row 22u + 3 <= 100 allows only u = 4, below half, so 22/7 stays.
const std::vector<BestCase> best_cases = {
    {{355, 113}, {0, 100}, {311, 99}},
    {{355, 113}, {100, 0}, {22, 7}},
    {{314159, 100000}, {0, 1000}, {355, 113}},
    {{314159, 100000}, {0, 30000}, {76149, 24239}},
    {{3, 2}, {0, 1}, {2, 1}},
    {{7, 5}, {0, 1}, {1, 1}},
    {{0, 5}, {0, 3}, {0, 1}},
    {{2, 3}, {0, 2}, {1, 2}},
    {{403715, 913007}, {0, 5}, {2, 5}},
    // The last convergent 0/1: the denominator alone limits 1/u.
    {{1, 3}, {0, 2}, {1, 2}},
    {{1, 3}, {1, 2}, {1, 2}},
    {{3, 1000}, {0, 200}, {1, 200}},
    {{2, 1000}, {0, 100}, {0, 1}},
    {{1, kOnes}, {0, kOnes - 1}, {1, kOnes - 1}},
    {{1, kOnes}, {1, 2}, {0, 1}},
    // Beyond the numerator bound: nothing to return.
    {{7, 3}, {1, 0}, {0, 0}},
    {{kOnes, 1}, {kOnes - 1, 1}, {0, 0}},
    // Ties at half the partial quotient where the two distances differ by
    // less than double precision resolves: the exact answer.
    {{13790833685792291659u, 2754439531571637074u},
     {0, 15321422175173762u},
     {27795835058331228u, 5551654718060203u}},
    {{6730682062675188990u, 14089583241851970809u}, {0, 328011654u}, {55855815u, 116925023u}},
    {{194735908870u, 17479310u}, {0, 1042737u}, {10775660059u, 967213u}},
    {{195512242666u, 54507188u}, {0, 1709821u}, {4913783527u, 1369922u}},
    {{159238553895u, 91112436u}, {0, 1917645u}, {2214912187u, 1267319u}},
};

TEST(RatappFindRational, EdgeCasesWithBothSpellingsOfNoBound)
{
    for (const auto &tc : best_cases) {
        for (Rational bounds : {tc.bounds, with_ones(tc.bounds)}) {
            SCOPED_TRACE(testing::Message()
                         << tc.x.n << "/" << tc.x.d << " bounds {" << bounds.n << ", " << bounds.d << "}");
            Rational r{0, 0};
            ratapp_find_rational(&r, &tc.x, &bounds);
            EXPECT_EQ(r, tc.r);
            // Rows with an answer are also put to the reference check, so a wrong entry in the
            // table does not pass unnoticed. An empty string means no objection.
            if (tc.r.d != 0) {
                EXPECT_EQ(check_best(tc.x, bounds, r), "");
            }
        }
    }
}

TEST(RatappFindRational, RefusedInputLeavesTheResultAlone)
{
    struct Case {
        Rational x, bounds;
    };
    // The last row is refused for its size, not its form: the integer part of 7/3 is 2, above the
    // numerator bound of 1.
    for (auto [x, bounds] : std::vector<Case>{{{3, 2}, {0, 0}},
                                              {{3, 2}, {kOnes, kOnes}},
                                              {{3, 2}, {kOnes, 0}},
                                              {{3, 0}, {0, 10}},
                                              {{0, 0}, {10, 10}},
                                              {{kOnes, 0}, {kOnes - 1, kOnes - 1}},
                                              {{7, 3}, {1, 100}}}) {
        SCOPED_TRACE(testing::Message()
                     << x.n << "/" << x.d << " bounds {" << bounds.n << ", " << bounds.d << "}");
        // The function returns nothing, so an unchanged r is the only sign of refusal. The odd
        // numerator shows that r was not reset to 0/0 either.
        Rational r{12345, 0};
        ratapp_find_rational(&r, &x, &bounds);
        EXPECT_EQ(r, (Rational{12345, 0}));
    }
}

// ---- properties on random fractions ----

// Fractions of every shape: full 64-bit, narrowed to a few bits, below and
// above 1, integers, zero, all ones.
Rational random_fraction(std::mt19937_64 &g)
{
    auto pick = [&]() -> RatNum {
        // Half of the draws are shaped: one in eight lies within 2 of the maximum, one in eight is
        // below 4 and two in eight are below 1000 or so narrow that long quotients arise. The rest
        // are shifted by 0 to 63 bits, so that every magnitude turns up; unshifted draws would
        // nearly all be huge.
        switch (g() % 8) {
        case 0: return kOnes - g() % 3;
        case 1: return g() % 4;
        case 2: return g() % 1000;
        default: return g() >> (g() % 64);
        }
    };
    // Braced initialisers are evaluated left to right, so a fixed seed gives the same fractions on
    // each run.
    Rational x{pick(), pick()};
    // A zero denominator is refused by the calls. Replacing it with 1 to 7 lets the properties
    // below assume a defined x.
    if (x.d == 0)
        x.d = 1 + g() % 7;
    return x;
}

RatNum random_small_bound(std::mt19937_64 &g)
{
    // Bounds other than the two spellings of no bound stay at 300 or below, which keeps the
    // reference search short. Very tight ones of 1 to 3 get a branch of their own.
    switch (g() % 10) {
    case 0: return 0;
    case 1: return kOnes;
    case 2: return 1 + g() % 3;
    default: return 1 + g() % 300;
    }
}

TEST(RatappProperties, FindRationalAgreesWithExhaustiveSearch)
{
    std::mt19937_64 g(20240611);
    for (int i = 0; i < 40000; ++i) {
        Rational x = random_fraction(g);
        Rational bounds{random_small_bound(g), random_small_bound(g)};
        SCOPED_TRACE(testing::Message()
                     << x.n << "/" << x.d << " bounds {" << bounds.n << ", " << bounds.d << "}");
        // Brings both spellings of no bound to kOnes, so that the test below needs a single
        // comparison for each.
        const RatNum n_max = ratapp::effective(bounds.n), d_max = ratapp::effective(bounds.d);
        Rational r{0, 0};
        ratapp_find_rational(&r, &x, &bounds);
        // The two cases without an answer: no bound at all, or an integer part above the numerator
        // bound, as in 7/3 with bound 1, where even 2/1 is too large. r must then be as it was.
        if ((n_max == kOnes && d_max == kOnes) || x.n / x.d > n_max) {
            ASSERT_EQ(r, (Rational{0, 0}));
            continue;
        }
        ASSERT_EQ(check_best(x, bounds, r), "");
    }
}

TEST(RatappProperties, FindRationalAgreesWithSternBrocotOnLargeBounds)
{
    std::mt19937_64 g(77);
    for (int i = 0; i < 40000; ++i) {
        Rational x = random_fraction(g);
        // A quarter of the bounds are 0, and the others have a random width. A shift that leaves 0
        // also means no bound, which the code below handles through effective().
        Rational bounds{g() % 4 == 0 ? 0 : g() >> (g() % 64), g() % 4 == 0 ? 0 : g() >> (g() % 64)};
        SCOPED_TRACE(testing::Message()
                     << x.n << "/" << x.d << " bounds {" << bounds.n << ", " << bounds.d << "}");
        const RatNum n_max = ratapp::effective(bounds.n), d_max = ratapp::effective(bounds.d);
        Rational r{0, 0};
        ratapp_find_rational(&r, &x, &bounds);
        if ((n_max == kOnes && d_max == kOnes) || x.n / x.d > n_max) {
            ASSERT_EQ(r, (Rational{0, 0}));
            continue;
        }
        ASSERT_EQ(check_best(x, bounds, r), "");
    }
}

// The ring keeps the last records of the full array, a short ring alike; the
// pair of ratapp_find_last_convergents is the last two of them; the estimate
// falls short by at most the one record of a Fibonacci bound.
TEST(RatappProperties, RingPairAndEstimateAgreeWithTheFullExpansion)
{
    std::mt19937_64 g(5);
    for (int i = 0; i < 40000; ++i) {
        Rational x = random_fraction(g);
        Rational bounds = g() % 2
                              ? Rational{random_small_bound(g), random_small_bound(g)}
                              : Rational{g() % 3 ? g() >> (g() % 64) : 0, g() % 3 ? g() >> (g() % 64) : 0};
        SCOPED_TRACE(testing::Message()
                     << x.n << "/" << x.d << " bounds {" << bounds.n << ", " << bounds.d << "}");
        // 100 slots are more than the longest 64-bit expansion needs, so this ring never wraps and
        // serves as the reference for the short ones.
        std::array<Convergent, 100> full;
        full.fill(kUntouched);
        const int k = ratapp_find_convergents(full.data(), full.size(), &x, &bounds);
        ASSERT_GE(k, 0);
        ASSERT_LT(k, static_cast<int>(full.size()));
        // The slot after the last record is untouched, so k really is the last index written.
        EXPECT_EQ(full[k + 1], kUntouched);

        for (int n : {2, 3}) {
            std::array<Convergent, 3> ring;
            ring.fill(kUntouched);
            ASSERT_EQ(ratapp_find_convergents(ring.data(), n, &x, &bounds), k) << "ring of " << n;
            // Goes back from the last record over as many as the ring can hold, or as exist when k
            // + 1 < n. With k = 3 and n = 2, record 3 is in slot 1 and record 2 in slot 0.
            for (int j = 0; j < std::min(n, k + 1); ++j)
                EXPECT_EQ(ring[(k - j) % n], full[k - j]) << "ring of " << n << ", record " << k - j;
            // The array has one slot more than a ring of 2, and that slot must stay untouched.
            if (n == 2) {
                EXPECT_EQ(ring[2], kUntouched);
            }
        }

        // k is an index and the estimate a number of records, so equality means k + 1 records, one
        // more than estimated. That is the shortfall allowed here.
        EXPECT_LE(k, ratapp_estimate_terms(&x, &bounds));

        Convergent pair[2] = {kUntouched, kUntouched};
        const int last = ratapp_find_last_convergents(pair, &x, &bounds);
        // Without bounds the pair call refuses, although the ring call expands the fraction to its
        // end. The comparisons below would not hold.
        if (ratapp::effective(bounds.n) == kOnes && ratapp::effective(bounds.d) == kOnes) {
            EXPECT_EQ(last, -1);
            EXPECT_EQ(pair[1], kUntouched);
            continue;
        }
        EXPECT_EQ(last, k - 1);
        EXPECT_EQ(pair[1], full[k]);
        // The pair's first entry has its partial quotient set to 0, so only the convergent can be
        // compared with the full array. Record 0 has no predecessor there and is paired with 0/1.
        const Convergent before = k == 0 ? Convergent{0, {0, 1}} : Convergent{0, full[k - 1].conv};
        EXPECT_EQ(pair[0], before);
    }
}

// ---- hostile input ----

// Every call on every combination of extreme values: no crash, no sanitizer
// report, and whatever is returned stays within the bounds.
TEST(RatappHostile, ExtremeValuesEverywhere)
{
    // Both ends of the 64-bit range and the two values around its middle, where sums and products
    // first wrap. Four nested loops give 8^4 = 4096 combinations.
    const std::vector<RatNum> v = {0, 1, 2, 3, kOnes / 2, kOnes / 2 + 1, kOnes - 1, kOnes};
    for (RatNum xn : v)
        for (RatNum xd : v)
            for (RatNum bn : v)
                for (RatNum bd : v) {
                    const Rational x{xn, xd}, bounds{bn, bd};
                    SCOPED_TRACE(testing::Message()
                                 << xn << "/" << xd << " bounds {" << bn << ", " << bd << "}");
                    std::array<Convergent, 4> c;
                    c.fill(kUntouched);
                    int k = ratapp_find_convergents(c.data(), c.size(), &x, &bounds);
                    // With four slots the ring size is fine, so a zero denominator is the one
                    // reason to refuse.
                    EXPECT_EQ(k == -1, xd == 0);
                    // The results are not compared: these calls only have to return without a trap
                    // or a sanitizer report.
                    ratapp_estimate_terms(&x, &bounds);
                    ratapp_estimate_terms(nullptr, &bounds);
                    Convergent pair[2] = {kUntouched, kUntouched};
                    ratapp_find_last_convergents(pair, &x, &bounds);
                    Rational r{0, 0};
                    ratapp_find_rational(&r, &x, &bounds);
                    // A zero denominator means that r was left alone. This check has to come
                    // before the calls below, which reuse r for meaningless results.
                    if (r.d != 0) {
                        EXPECT_EQ(check_best(x, bounds, r), "");
                    }
                    // Garbage pairs: arbitrary records wrap, and must not trap.
                    for (RatNum l : {RatNum{0}, RatNum{1}, kOnes / 2, kOnes}) {
                        // These records come from no real expansion, so neighbouring convergents
                        // do not have the relation that normally keeps the products in range.
                        const Convergent c1{bn, {xn, bd}}, c2{0, {bd, xn}};
                        ratapp_intermediate(&r, l, &c1, &c2, &x);
                        // With every member at its maximum the multiplications wrap, which is
                        // defined for unsigned values.
                        const Convergent c3{bd, {kOnes, kOnes}}, c4{kOnes, {kOnes, kOnes}};
                        ratapp_intermediate(&r, l, &c3, &c4, &x);
                    }
                }
}

}  // namespace
}  // namespace zentu::test
