// The AD9510 pair through the device file: command words, the divider word
// classes, the initialisation and run-time divider sequences, and what the
// simulated chips make of them.
#include <cerrno>
#include <vector>

#include "ad9510.h"
#include "board_fixture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

// Commands for both chips go through one register, 0x41, so the tests compare exact lists of
// 32-bit words written there and then ask the simulated chips what those words did. Helpers build
// the expected lists, and one table of divider words serves the direct, run-time and setup paths
// alike. New divider values count once the update word for register 0x5A has been sent, and the
// sync pair follows the updates of both chips. Instance 1 keeps its first output fixed, so its
// divider list is shorter.
constexpr uint32_t kSpi = 0x41;
constexpr unsigned kDisabled = 0xFFFFFFFEu;

class Ad9510 : public BoardTest {
protected:
    // Runs f on the simulated pair under the board's lock and passes its result on; callers that
    // just make assertions return 0.
    template <class F> auto chips(F &&f)
    {
        return board().locked([&] { return f(simboard().ad9510()); });
    }
    unsigned ratio()
    {
        return chips([](const sim::Ad9510Pair &p) { return p.division_ratio(); });
    }
};

std::vector<TraceEntry> writes(std::initializer_list<uint32_t> words)
{
    std::vector<TraceEntry> t;
    for (uint32_t w : words)
        t.push_back(W(kSpi, w));
    return t;
}

std::vector<TraceEntry> concat(std::initializer_list<std::vector<TraceEntry>> parts)
{
    std::vector<TraceEntry> t;
    for (const auto &p : parts)
        t.insert(t.end(), p.begin(), p.end());
    return t;
}

// The divider writes of one chip for cycles and control bytes cy, ct.
std::vector<TraceEntry> divider_words(unsigned inst, uint32_t cy, uint32_t ct)
{
    // The top byte selects the chip, the register number sits above the low byte and the value
    // fills it: 0x40000000 | 0x52 << 8 | 0x4A is 0x4000524A.
    const uint32_t base = inst ? 0x41000000u : 0x40000000u;
    std::vector<TraceEntry> t;
    // Chip 0 gets four pairs, 0x50 to 0x57. Chip 1 starts at 0x52 and gets three, because its 0x50
    // and 0x51 belong to the fixed output.
    for (uint32_t reg = inst ? 0x52 : 0x50; reg <= 0x56; reg += 2) {
        t.push_back(W(kSpi, base | reg << 8 | cy));
        t.push_back(W(kSpi, base | (reg + 1) << 8 | ct));
    }
    return t;
}

// One argument for the divider calls, with the two register bytes it must turn into and the
// resulting division.
struct DividerClass {
    unsigned clkhl;
    uint32_t cycles, control;
    unsigned ratio;  // as the simulated chips divide
};

// Up to 0xFF the argument is itself the cycles byte, and the ratio is the sum of its two halves
// plus 2: 0x4A gives 4 + 10 + 2 = 16. The larger values tried give bypass, except 0xFFFFFFFE.
const DividerClass kDividerClasses[] = {
    {0xFFFFFFFE, 0xFF, 0x40, 32},  // "disabled": to the chips ÷32 without SYNC, still a clock
    {0xFFFFFFFF, 0x00, 0x80, 1},   // bypass
    {0x100, 0x00, 0x80, 1},       {0xFFFFFFFD, 0x00, 0x80, 1},
    {0x80000000, 0x00, 0x80, 1},  {0x00, 0x00, 0x00, 2},
    {0x11, 0x11, 0x00, 4},        {0x4A, 0x4A, 0x00, 16},  // 5 + 11 cycles: the counts need not be equal
    {0xF0, 0xF0, 0x00, 17},       {0xFF, 0xFF, 0x00, 32},
};

// Any instance other than 0 addresses the second chip, so 2 and 0xFFFFFFFF both give the 0x41
// prefix.
TEST_F(Ad9510, CommandWordPerInstance)
{
    struct Case {
        unsigned inst, a, v;
        uint32_t word;
    };
    for (auto c : {Case{0, 0x45, 0x1D, 0x4000451D}, Case{1, 0x45, 0x1D, 0x4100451D},
                   Case{2, 0x00, 0xB0, 0x410000B0}, Case{0xFFFFFFFF, 0x5A, 0x01, 0x41005A01},
                   Case{0, 0x3C, 0x10B, 0x40003C0B},  // only the low 8 bits of the value
                   Case{1, 0x50, 0xFFFFFFFF, 0x410050FF}}) {
        ad9510_wr(fd, c.inst, c.a, c.v);
        EXPECT_EQ(trace(), writes({c.word})) << "instance " << c.inst;
    }
}

// The divider call by itself sends no update word; the caller has to send one before the new
// values count.
TEST_F(Ad9510, DividerWordClasses)
{
    for (const auto &c : kDividerClasses) {
        ad9510_set_divider(fd, 0, c.clkhl);
        EXPECT_EQ(trace(), divider_words(0, c.cycles, c.control)) << std::hex << c.clkhl;
        ad9510_set_divider(fd, 1, c.clkhl);
        EXPECT_EQ(trace(), divider_words(1, c.cycles, c.control)) << std::hex << c.clkhl;
    }
}

// The first two words set and then clear bit 5 of register 0, the soft reset, and the last one, to
// 0x5A, makes the values written before it active.
TEST_F(Ad9510, SetupSequenceOfInstanceZero)
{
    ad9510_setup(fd, 0, 0x4A);
    EXPECT_EQ(trace(), writes({0x400000B0, 0x40000090, 0x4000A001, 0x40003C0B, 0x40003D0B, 0x40003E0B,
                               0x40003F0B, 0x40004002, 0x40004102, 0x40004202, 0x40004302, 0x4000451D,
                               0x4000504A, 0x40005100, 0x4000524A, 0x40005300, 0x4000544A, 0x40005500,
                               0x4000564A, 0x40005700, 0x40005822, 0x40005A01}));
}

// The same 22 steps as for instance 0, but 0x50 and 0x51 get the fixed 0x00 and 0xC0 whatever
// divider is asked for.
TEST_F(Ad9510, SetupSequenceOfInstanceOne)
{
    const auto want = writes({0x410000B0, 0x41000090, 0x4100A001, 0x41003C0B, 0x41003D0B, 0x41003E0B,
                              0x41003F0B, 0x41004002, 0x41004102, 0x41004202, 0x41004302, 0x4100451D,
                              0x41005000, 0x410051C0, 0x410052FF, 0x41005340, 0x410054FF, 0x41005540,
                              0x410056FF, 0x41005740, 0x41005822, 0x41005A01});
    for (unsigned inst : {1u, 2u, 0x80000000u, 0xFFFFFFFFu}) {
        ad9510_setup(fd, inst, kDisabled);
        EXPECT_EQ(trace(), want) << "instance " << inst;
    }
}

// Checks the active values, so it would fail if the closing update word were lost. The argument
// 0x11 means 1 + 1 + 2 = 4. Setup sends no sync, hence the last check on the pair.
TEST_F(Ad9510, SetupLeavesChipsConfigured)
{
    ad9510_setup(fd, 0, 0x11);
    ad9510_setup(fd, 1, 0x11);
    chips([](const sim::Ad9510Pair &p) {
        for (unsigned i : {0u, 1u}) {
            const auto &c = p.chip(i);
            EXPECT_FALSE(c.in_reset());
            EXPECT_EQ(c.resets(), 1u);
            EXPECT_EQ(c.updates(), 1u);
            EXPECT_EQ(c.active(0x3C), 0x0B);
            EXPECT_EQ(c.active(0x43), 0x02);
            EXPECT_EQ(c.active(0x45), 0x1D);
            EXPECT_EQ(c.active(0x58), 0x22);
            EXPECT_EQ(c.active(0x56), 0x11);
        }
        EXPECT_EQ(p.chip(1).output_ratio(4), 1u);  // fixed, bypassed
        EXPECT_EQ(p.chip(0).output_ratio(4), 4u);
        EXPECT_EQ(p.stray_words(), 0u);
        EXPECT_FALSE(p.synced_since_update());
        return 0;
    });
    EXPECT_EQ(ratio(), 4u);
}

TEST_F(Ad9510, Synchronisation)
{
    ad9510_setup(fd, 0, 0x00);
    ad9510_setup(fd, 1, 0x00);
    // Drops the setup's words, so that just the sync pair is compared.
    trace();
    ad9510_synch(fd);
    EXPECT_EQ(trace(), writes({0x10000000, 0x90000000}));
    EXPECT_TRUE(chips([](const sim::Ad9510Pair &p) { return p.synced_since_update(); }));
    EXPECT_EQ(chips([](const sim::Ad9510Pair &p) { return p.sync_pulses(); }), 1u);
}

// Both chips are updated before the single sync; a sync sent earlier would leave
// synced_since_update() false in the test below.
TEST_F(Ad9510, RunTimeDividerSequence)
{
    for (const auto &c : kDividerClasses) {
        zentuSet9510Divider(fd, c.clkhl);
        EXPECT_EQ(trace(), concat({divider_words(0, c.cycles, c.control), writes({0x40005A01}),
                                   divider_words(1, c.cycles, c.control), writes({0x41005A01}),
                                   writes({0x10000000, 0x90000000})}))
            << std::hex << c.clkhl;
    }
}

// The simulated chips after initialisation with the disabled divider, as
// the bring-up does, then each divider word class at run time and through
// a full re-initialisation.
TEST_F(Ad9510, DerivedRatioOfEveryDividerClass)
{
    ad9510_setup(fd, 0, kDisabled);
    ad9510_setup(fd, 1, kDisabled);
    ad9510_synch(fd);
    EXPECT_EQ(ratio(), 32u);
    for (const auto &c : kDividerClasses) {
        zentuSet9510Divider(fd, c.clkhl);
        EXPECT_EQ(ratio(), c.ratio) << "run time, " << std::hex << c.clkhl;
        chips([](const sim::Ad9510Pair &p) {
            EXPECT_TRUE(p.synced_since_update());
            // Instance 1's OUT4 keeps its fixed divider.
            EXPECT_EQ(p.chip(1).active(0x50), 0x00);
            EXPECT_EQ(p.chip(1).active(0x51), 0xC0);
            return 0;
        });
    }
    // Setup resets the chips, so each class is reached from scratch here and not as a change from
    // the one before. No sync is sent, and the ratio does not depend on it.
    for (const auto &c : kDividerClasses) {
        ad9510_setup(fd, 0, c.clkhl);
        ad9510_setup(fd, 1, c.clkhl);
        EXPECT_EQ(ratio(), c.ratio) << "setup, " << std::hex << c.clkhl;
    }
}

// The results follow ratio / 2 - 1, cut to 4 bits and put in both halves: 10 gives 4 and so 0x44.
// Odd ratios round down to the even one below, and beyond 32 the value wraps, so 34 gives the same
// word as 2. Ratio 1 is the exception and gives bypass.
TEST_F(Ad9510, DividerWordForRatio)
{
    struct Case {
        unsigned ratio, clkhl;
    };
    for (auto c : {Case{1, 0xFFFFFFFF}, Case{0, 0xFF}, Case{2, 0x00}, Case{3, 0x00}, Case{4, 0x11},
                   Case{5, 0x11}, Case{10, 0x44}, Case{31, 0xEE}, Case{32, 0xFF}, Case{33, 0xFF},
                   Case{34, 0x00}, Case{35, 0x00}, Case{64, 0xFF}, Case{66, 0x00}, Case{0xFFFFFFFF, 0xEE}})
        EXPECT_EQ(zentuGet9510Clkhl(c.ratio), c.clkhl) << "ratio " << c.ratio;
}

// Ratio 1 and every even ratio up to 32 reach the chips as that division.
TEST_F(Ad9510, RatioRoundTripThroughChips)
{
    ad9510_setup(fd, 0, kDisabled);
    ad9510_setup(fd, 1, kDisabled);
    for (unsigned r = 1; r <= 32; r = r == 1 ? 2 : r + 2) {
        zentuSet9510Divider(fd, zentuGet9510Clkhl(r));
        EXPECT_EQ(ratio(), r);
    }
}

TEST_F(Ad9510, FailedWordIsReportedAndSequenceGoesOn)
{
    // The fifth request is entry 4 of the trace. The size is asserted before the indexing, as a
    // sequence cut short would make t[21] run past the end.
    board().fail_nth(5, EIO);
    Capture cap;
    ad9510_setup(fd, 1, 0x00);
    auto t = trace();
    ASSERT_EQ(t.size(), 22u);
    EXPECT_EQ(t[4], W(kSpi, 0x41003D0B, EIO));
    EXPECT_EQ(t[21], W(kSpi, 0x41005A01));
    EXPECT_EQ(cap.err(), write_error(EIO));
    EXPECT_EQ(cap.out(), "");
}

TEST_F(Ad9510, SilentOnHealthyBoard)
{
    Capture cap;
    ad9510_setup(fd, 0, 0x00);
    zentuSet9510Divider(fd, 0x11);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out(), "");
}

}  // namespace
}  // namespace zentu::test
