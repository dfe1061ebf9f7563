// Si5326 limits tables, loop-bandwidth models and their inverses, and the
// plan check with its messages.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "si53xx.h"

namespace zentu::test {
namespace {

// Gives the shared narrowband table itself, not a copy. A test that wants other limits has to copy
// the struct first, as RangeTestReadsTheLimitsPassed does; a write through this pointer would
// change the limits for the tests that run later.
Si53xxLim *nb()
{
    return si53xx_getLims(0);
}
Si53xxLim *wb()
{
    return si53xx_getLims(1);
}

TEST(Si53xxLims, ModeSelectsTable)
{
    EXPECT_EQ(si53xx_getLims(0), nb());
    // Any non-zero mode means wideband. The value 2 would fail a test of the lowest bit, and -1
    // and INT_MIN would fail a test for a positive mode, so the rows hold the choice to a plain
    // comparison with zero.
    for (int w : {1, -1, 2, INT_MIN})
        EXPECT_EQ(si53xx_getLims(w), wb()) << w;
    // Needed beside the equalities above: they would also hold if one table were returned for
    // every mode.
    EXPECT_NE(nb(), wb());
}

TEST(Si53xxLims, TableContents)
{
    // One row per limit, with the wideband value before the narrowband one. The values are 64 bits
    // wide because the oscillator limits, 4850000000 and 5670000000, do not fit in 32.
    struct Row {
        const char *name;
        uint64_t w, n;
        // The getter widens its field to uint64_t, so that one loop can compare all rows. The
        // lambdas below capture nothing, which is what lets them convert to this plain function
        // pointer.
        uint64_t (*get)(const Si53xxLim *);
    };
    const std::vector<Row> rows = {
        {"f3min", 10000000, 2000, [](const Si53xxLim *l) -> uint64_t { return l->f3min; }},
        {"f3max", 157500000, 2000000, [](const Si53xxLim *l) -> uint64_t { return l->f3max; }},
        {"fomin", 4850000000, 4850000000, [](const Si53xxLim *l) -> uint64_t { return l->fomin; }},
        {"fomax", 5670000000, 5670000000, [](const Si53xxLim *l) -> uint64_t { return l->fomax; }},
        {"n1hmin", 4, 4, [](const Si53xxLim *l) -> uint64_t { return l->n1hmin; }},
        {"n1hmax", 11, 11, [](const Si53xxLim *l) -> uint64_t { return l->n1hmax; }},
        {"ncmin", 1, 1, [](const Si53xxLim *l) -> uint64_t { return l->ncmin; }},
        {"ncmax", 1048576, 1048576, [](const Si53xxLim *l) -> uint64_t { return l->ncmax; }},
        {"n2hmin", 1, 4, [](const Si53xxLim *l) -> uint64_t { return l->n2hmin; }},
        {"n2hmax", 1, 11, [](const Si53xxLim *l) -> uint64_t { return l->n2hmax; }},
        {"n2lmin", 32, 2, [](const Si53xxLim *l) -> uint64_t { return l->n2lmin; }},
        {"n2lmax", 512, 1048576, [](const Si53xxLim *l) -> uint64_t { return l->n2lmax; }},
        {"n3min", 1, 1, [](const Si53xxLim *l) -> uint64_t { return l->n3min; }},
        {"n3max", 524288, 524288, [](const Si53xxLim *l) -> uint64_t { return l->n3max; }},
        {"bwmin", 150000, 60, [](const Si53xxLim *l) -> uint64_t { return l->bwmin; }},
        {"bwmax", 1300000, 8400, [](const Si53xxLim *l) -> uint64_t { return l->bwmax; }},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.get(wb()), r.w) << "wideband " << r.name;
        EXPECT_EQ(r.get(nb()), r.n) << "narrowband " << r.name;
    }
    // The setting ranges differ in their lower end: 0 is a valid BWSEL in wideband and an invalid
    // one in narrowband. That is why the inverse models report "no setting" as -1 and not as 0.
    EXPECT_EQ(wb()->bwselmin, 0);
    EXPECT_EQ(wb()->bwselmax, 2);
    EXPECT_EQ(nb()->bwselmin, 1);
    EXPECT_EQ(nb()->bwselmax, 10);
    // Each table carries its own model and inverse, so a caller goes through l->fbw and l->bws
    // without branching on the mode. A swapped pair would put a plan under the wrong formula.
    EXPECT_EQ(wb()->fbw, &fbw_wb);
    EXPECT_EQ(wb()->bws, &bws_wb);
    EXPECT_EQ(nb()->fbw, &fbw_nb);
    EXPECT_EQ(nb()->bws, &bws_nb);
}

// Inputs of one model call and the bandwidth in Hz that it must return. A bw of 0 is the model's
// answer for a setting outside the range or for inputs that give no usable bandwidth.
struct ModelCase {
    int wb;
    uint32_t f3;
    unsigned int n2;
    int bwsel;
    unsigned int bw;
};

TEST(Si53xxModel, BandwidthOfSetting)
{
    // The radicand rows sit on both sides of 4276. N2 2000 with BWSEL 1 gives 2000 * 2 = 4000, so
    // 0; with BWSEL 2 it gives 8000 and a bandwidth of 22619 Hz. N2 2138 with BWSEL 1 gives
    // exactly 4276 and still counts as no bandwidth. Zero F3 and zero N2 have rows of their own in
    // both modes.
    const std::vector<ModelCase> cases = {
        // narrowband, F3 1 MHz, N2 5000: every setting, and one past each end
        {0, 1000000, 5000, 0, 0},
        {0, 1000000, 5000, 1, 42547},
        {0, 1000000, 5000, 2, 17404},
        {0, 1000000, 5000, 3, 8005},
        {0, 1000000, 5000, 4, 3850},
        {0, 1000000, 5000, 5, 1889},
        {0, 1000000, 5000, 6, 936},
        {0, 1000000, 5000, 7, 466},
        {0, 1000000, 5000, 8, 232},
        {0, 1000000, 5000, 9, 116},
        {0, 1000000, 5000, 10, 58},
        {0, 1000000, 5000, 11, 0},
        {0, 1000000, 5000, -1, 0},
        {0, 1000000, 5000, INT_MIN, 0},
        {0, 1000000, 5000, INT_MAX, 0},
        // N2 * 2^BWSEL at or below 4276: no positive radicand
        {0, 1000000, 2000, 1, 0},
        {0, 1000000, 2000, 2, 22619},
        {0, 1000000, 2138, 1, 0},
        {0, 1000000, 0, 1, 0},
        {0, 0, 5000, 1, 0},
        // beyond 32 bits of Hz
        {0, UINT32_MAX, 2139, 1, 0},
        // wideband, F3 20 MHz, N2 250
        {1, 20000000, 250, -1, 0},
        {1, 20000000, 250, 0, 433439},
        {1, 20000000, 250, 1, 211246},
        {1, 20000000, 250, 2, 139675},
        {1, 20000000, 250, 3, 0},
        {1, 0, 250, 0, 0},
        {1, 20000000, 0, 0, 0},
        {1, 1, 1, 0, 0},
    };
    for (const ModelCase &c : cases) {
        Si53xxLim *l = si53xx_getLims(c.wb);
        // The table is passed to its own function because the model reads the BWSEL range from it.
        EXPECT_EQ(l->fbw(l, c.f3, c.n2, c.bwsel), c.bw)
            << (c.wb ? "wb" : "nb") << " f3 " << c.f3 << " n2 " << c.n2 << " bwsel " << c.bwsel;
    }
}

TEST(Si53xxModel, RangeTestReadsTheLimitsPassed)
{
    // A copy, so that the narrower range stays inside this test. BWSEL 2 and 10 are valid in the
    // shared table and give 17404 and 58 Hz there; a result of 0 here proves that the range comes
    // from the argument. Setting 3, the new lower end, still works, so the bound is inclusive.
    Si53xxLim narrow = *nb();
    narrow.bwselmin = 3;
    narrow.bwselmax = 9;
    EXPECT_EQ(fbw_nb(&narrow, 1000000, 5000, 2), 0u);
    EXPECT_EQ(fbw_nb(&narrow, 1000000, 5000, 3), 8005u);
    EXPECT_EQ(fbw_nb(&narrow, 1000000, 5000, 10), 0u);
    Si53xxLim w = *wb();
    // With the shared table, BWSEL 2 gives 139675 Hz for these inputs.
    w.bwselmax = 1;
    EXPECT_EQ(fbw_wb(&w, 20000000, 250, 2), 0u);
}

TEST(Si53xxModel, BandwidthOfPlan)
{
    // The fields are fin, n3, n2h, n2l, n1h, nc, bw, bwsel and wb. F3 is 100000000 / 100 = 1 MHz
    // and N2 is 10 * 500 = 5000, so the results must match the rows for those values in
    // BandwidthOfSetting. The bw field is 0 and plays no part.
    struct Si5326Parms_ p = {100000000, 100, 10, 500, 10, 2, 0, 3, 0};
    EXPECT_EQ(fbw(nb(), &p), 8005u);
    p.bwsel = 2;
    EXPECT_EQ(fbw(nb(), &p), 17404u);
    // F3 is 20000000 / 1 and N2 is 1 * 250, the wideband operating point of BandwidthOfSetting.
    struct Si5326Parms_ w = {20000000, 1, 1, 250, 10, 2, 0, 1, 1};
    EXPECT_EQ(fbw(wb(), &w), 211246u);
    w.n3 = 0;  // no divider: no bandwidth, and no division by zero
    EXPECT_EQ(fbw(wb(), &w), 0u);
}

// One call of an inverse model: the bandwidth asked for and the setting that must come back, or -1
// when no setting serves.
struct InverseCase {
    int wb;
    uint32_t f3;
    unsigned int n2;
    unsigned int wanted;
    int bwsel;
};

TEST(Si53xxModel, SettingForWantedBandwidth)
{
    // The wanted bandwidth is first brought into bwmin to bwmax, which is why 0 and UINT_MAX are
    // valid requests. The choice is not the setting nearest in Hz: 300000 yields setting 0 with
    // 433439 Hz, although setting 1 with 211246 Hz is closer. Change the rows only together with
    // the estimate in the inverse.
    const std::vector<InverseCase> cases = {
        {0, 1000000, 5000, 100, 9},
        {0, 1000000, 5000, 50, 9},  // raised to 60; 10 models 58 Hz, one step down
        {0, 1000000, 5000, 60, 9},
        {0, 1000000, 5000, 0, 9},
        {0, 1000000, 5000, 200, 8},
        {0, 1000000, 5000, 500, 7},
        {0, 1000000, 5000, 1000, 6},
        {0, 1000000, 5000, 8400, 3},
        {0, 1000000, 5000, 10000, 3},  // lowered to 8400 first
        {0, 1000000, 5000, UINT_MAX, 3},
        // the estimate 1 models 8477 Hz, above the range: one step up
        {0, 90733, 2426, 8400, 2},
        // every setting below 60 Hz
        {0, 2000, 2500, 60, 1},
        {0, 1000, 5000, 60, -1},
        {0, 0, 5000, 60, -1},
        {0, 1000000, 0, 60, -1},
        {1, 20000000, 250, 100000, 1},  // raised to 150000; 2 models 139675 Hz
        {1, 20000000, 250, 250000, 1},
        {1, 20000000, 250, 300000, 0},
        {1, 20000000, 250, 1000000, 0},
        {1, 20000000, 250, 2000000, 0},  // lowered to 1300000
        {1, 20000000, 250, 0, 1},
        {1, 20000000, 250, UINT_MAX, 0},
        {1, 10000000, 250, 150000, 2},
        // every setting above 1.3 MHz, or every one below 150 kHz
        {1, 10000000, 32, 150000, -1},
        {1, 20000000, 512, 1300000, -1},
        {1, 0, 250, 150000, -1},
        {1, 1, 1, 150000, -1},
        {1, UINT32_MAX, UINT_MAX, 150000, -1},
    };
    for (const InverseCase &c : cases) {
        Si53xxLim *l = si53xx_getLims(c.wb);
        EXPECT_EQ(l->bws(l, c.f3, c.n2, c.wanted), c.bwsel)
            << (c.wb ? "wb" : "nb") << " f3 " << c.f3 << " n2 " << c.n2 << " wanted " << c.wanted;
    }
}

TEST(Si53xxModel, ScanStopsAtTheUpperBoundOnly)
{
    // Narrowing the loop out of a too wide setting does not look at bwmin:
    // the estimate 1 models 8477 Hz, the next setting 1872 Hz.
    Si53xxLim l = *nb();
    // Put above the 1872 Hz of setting 2, so that the setting returned lies below the minimum. A
    // scan that also looked at bwmin would refuse it.
    l.bwmin = 2000;
    EXPECT_EQ(bws_nb(&l, 90733, 2426, 8400), 2);
    // Holds the premise of the test: if the model changed so that setting 2 gave 2000 Hz or more,
    // the line above would prove nothing.
    EXPECT_EQ(fbw_nb(&l, 90733, 2426, 2), 1872u);
}

TEST(Si53xxModel, InverseLandsInRange)
{
    // F3 runs from the minimum to the maximum in 37 steps. In narrowband a step is (2000000 -
    // 2000) / 37 = 54000 and ends exactly on the maximum; in wideband the division truncates and
    // the last value falls 18 Hz short of it.
    for (int w : {0, 1}) {
        Si53xxLim *l = si53xx_getLims(w);
        for (uint32_t f3 = l->f3min; f3 <= l->f3max; f3 += (l->f3max - l->f3min) / 37)
            for (unsigned int n2 : {2u, 32u, 250u, 512u, 2426u, 5000u, 100000u, 2835000u})
                for (unsigned int bw : {0u, 60u, 1000u, 8400u, 150000u, 1300000u, UINT_MAX}) {
                    int s = l->bws(l, f3, n2, bw);
                    // A negative result is a legitimate answer for many of these combinations, and
                    // there is no setting to check then.
                    if (s < 0)
                        continue;
                    EXPECT_GE(s, l->bwselmin);
                    EXPECT_LE(s, l->bwselmax);
                    // Just the upper bound is held here, because a setting below bwmin can come
                    // back, as ScanStopsAtTheUpperBoundOnly shows.
                    EXPECT_LE(l->fbw(l, f3, n2, s), l->bwmax) << f3 << " " << n2 << " " << bw;
                }
    }
}

// One edit to a plan that passes, and the exact message it must cause. Starting from a good plan
// keeps the other limits satisfied up to the point where the edit is noticed.
struct CheckCase {
    const char *what;
    // Si5326Parms is a pointer type, so the function edits the caller's record in place.
    void (*change)(Si5326Parms p);
    const char *message;  // nullptr: passes
};

// Narrowband plan: F3 1 MHz, Fo 5 GHz, output 250 MHz.
struct Si5326Parms_ good_nb()
{
    // 100 MHz / 100 gives F3, times 10 * 500 gives Fo, divided by 10 * 2 gives the output. The bw
    // of 1234 differs from the 8005 Hz that the model gives; the plan must pass all the same,
    // since the check computes the bandwidth from the dividers.
    return {100000000, 100, 10, 500, 10, 2, 1234, 3, 0};
}

TEST(Si53xxCheck, EachLimitWithItsMessage)
{
    // Some edits meet a second limit on the way. N3 49 gives F3 2040816, above 2000000; N3 50
    // gives exactly 2000000, which passes, and then Fo is 2000000 * 5000 = 10 GHz. NC 1048577 is
    // both odd and too large, and the range message wins.
    const std::vector<CheckCase> cases = {
        {"bwsel 3", [](Si5326Parms) {}, nullptr},
        {"bwsel 2", [](Si5326Parms p) { p->bwsel = 2; }, "pre: PLL bandwidth (17404) out of range\n"},
        {"bwsel 10", [](Si5326Parms p) { p->bwsel = 10; }, "pre: PLL bandwidth (58) out of range\n"},
        {"bwsel 9", [](Si5326Parms p) { p->bwsel = 9; }, nullptr},
        {"bwsel 11", [](Si5326Parms p) { p->bwsel = 11; }, "pre: BWSEL (11) out of range\n"},
        {"bwsel 0", [](Si5326Parms p) { p->bwsel = 0; }, "pre: BWSEL (0) out of range\n"},
        {"bwsel -1", [](Si5326Parms p) { p->bwsel = -1; }, "pre: BWSEL (-1) out of range\n"},
        {"nc 3", [](Si5326Parms p) { p->nc = 3; }, "pre: NC divider (3) must be 1 or even\n"},
        {"nc 1", [](Si5326Parms p) { p->nc = 1; }, nullptr},
        {"nc 0", [](Si5326Parms p) { p->nc = 0; }, "pre: NC divider out of range\n"},
        {"nc 2^20", [](Si5326Parms p) { p->nc = 1048576; }, nullptr},
        {"nc 2^20+1", [](Si5326Parms p) { p->nc = 1048577; }, "pre: NC divider out of range\n"},
        {"nc 2^20+2", [](Si5326Parms p) { p->nc = 1048578; }, "pre: NC divider out of range\n"},
        {"n1h 3", [](Si5326Parms p) { p->n1h = 3; }, "pre: N1H divider (3) out of range\n"},
        {"n1h 4", [](Si5326Parms p) { p->n1h = 4; }, nullptr},
        {"n1h 11", [](Si5326Parms p) { p->n1h = 11; }, nullptr},
        {"n1h 12", [](Si5326Parms p) { p->n1h = 12; }, "pre: N1H divider (12) out of range\n"},
        {"n2l 501", [](Si5326Parms p) { p->n2l = 501; }, "pre: N2L divider must be even\n"},
        {"n2l 400", [](Si5326Parms p) { p->n2l = 400; }, "pre: Fo (4000000000) out of range\n"},
        {"n2l 0", [](Si5326Parms p) { p->n2l = 0; }, "pre: N2L divider (0) out of range\n"},
        {"n2l 1", [](Si5326Parms p) { p->n2l = 1; }, "pre: N2L divider (1) out of range\n"},
        {"n2l 2^20+2", [](Si5326Parms p) { p->n2l = 1048578; }, "pre: N2L divider (1048578) out of range\n"},
        {"n2h 3", [](Si5326Parms p) { p->n2h = 3; }, "pre: N2H divider (3) out of range\n"},
        {"n2h 12", [](Si5326Parms p) { p->n2h = 12; }, "pre: N2H divider (12) out of range\n"},
        {"n3 49", [](Si5326Parms p) { p->n3 = 49; }, "pre: F3 (2040816) out of range\n"},
        {"n3 50", [](Si5326Parms p) { p->n3 = 50; }, "pre: Fo (10000000000) out of range\n"},
        {"n3 0", [](Si5326Parms p) { p->n3 = 0; }, "pre: N3 divider (0) out of range\n"},
        {"n3 2^19+1", [](Si5326Parms p) { p->n3 = 524289; }, "pre: N3 divider (524289) out of range\n"},
        {"fin 113",
         [](Si5326Parms p) {
             // With N3 1, F3 equals the reference, so the message shows 113 unchanged.
             p->fin = 113;
             p->n3 = 1;
         },
         "pre: F3 (113) out of range\n"},
        {"fin 199999", [](Si5326Parms p) { p->fin = 199999; }, "pre: F3 (1999) out of range\n"},
        {"F3 above 2^31",
         [](Si5326Parms p) {
             p->fin = 3000000000;
             p->n3 = 1;
         },
         "pre: F3 (-1294967296) out of range\n"},
        {"Fo 5670000000",
         [](Si5326Parms p) {
             // F3 is 567000000 / 1000 = 567000, and times 10 * 1000 it gives exactly fomax: the
             // bound is inclusive.
             p->fin = 567000000;
             p->n2l = 1000;
             p->n2h = 10;
             p->n3 = 1000;
         },
         nullptr},
        {"Fo 5670010000",
         [](Si5326Parms p) {
             // F3 is 1 Hz higher than in the row before, which N2 10000 turns into 10 kHz of Fo
             // above the limit.
             p->fin = 567001000;
             p->n2l = 1000;
             p->n2h = 10;
             p->n3 = 1000;
         },
         "pre: Fo (5670010000) out of range\n"},
    };
    for (const CheckCase &c : cases) {
        // A fresh plan for each row, so that edits do not add up.
        struct Si5326Parms_ p = good_nb();
        c.change(&p);
        const struct Si5326Parms_ before = p;
        Capture cap;
        int rc = si5326_checkParms("pre", &p, nb());
        EXPECT_EQ(rc, c.message ? -1 : 0) << c.what;
        EXPECT_EQ(cap.err(), c.message ? c.message : "") << c.what;
        EXPECT_EQ(cap.out(), "") << c.what;
        // The check must leave the record as it was, both when it passes and when it refuses.
        EXPECT_EQ(0, memcmp(&p, &before, sizeof p)) << c.what;
    }
}

TEST(Si53xxCheck, FirstFaultInOrderIsReported)
{
    struct Row {
        struct Si5326Parms_ p;
        const char *message;
    };
    // Each row repairs the fault that the row before it reported, so the next test in the order
    // speaks up. The order matters: N3 is judged before F3 because F3 is fin / N3, and F3 before
    // Fo because Fo is built from it, as in 2000 * 4 * 2 = 16000.
    const std::vector<Row> rows = {
        // everything wrong: NC first
        {{0, 0, 0, 1, 0, 0, 0, 99, 0}, "si5326_setup: NC divider out of range\n"},
        {{0, 0, 0, 1, 0, 7, 0, 99, 0}, "si5326_setup: NC divider (7) must be 1 or even\n"},
        {{0, 0, 0, 1, 0, 2, 0, 99, 0}, "si5326_setup: N1H divider (0) out of range\n"},
        {{0, 0, 0, 1, 4, 2, 0, 99, 0}, "si5326_setup: N2L divider (1) out of range\n"},
        {{0, 0, 0, 3, 4, 2, 0, 99, 0}, "si5326_setup: N2L divider must be even\n"},
        {{0, 0, 0, 2, 4, 2, 0, 99, 0}, "si5326_setup: N2H divider (0) out of range\n"},
        {{0, 0, 4, 2, 4, 2, 0, 99, 0}, "si5326_setup: N3 divider (0) out of range\n"},
        {{0, 1, 4, 2, 4, 2, 0, 99, 0}, "si5326_setup: F3 (0) out of range\n"},
        {{2000, 1, 4, 2, 4, 2, 0, 99, 0}, "si5326_setup: Fo (16000) out of range\n"},
        {{100000000, 100, 10, 500, 10, 2, 0, 99, 0}, "si5326_setup: BWSEL (99) out of range\n"},
    };
    for (const Row &r : rows) {
        struct Si5326Parms_ p = r.p;
        Capture cap;
        // The first argument is the caller's name and opens the message, so the same check can
        // serve several functions.
        EXPECT_EQ(si5326_checkParms("si5326_setup", &p, nb()), -1);
        EXPECT_EQ(cap.err(), r.message);
    }
}

TEST(Si53xxCheck, WidebandLimits)
{
    // F3 125 MHz, N2 44, Fo 5.5 GHz
    struct Row {
        void (*change)(Si5326Parms p);
        const char *message;
    };
    // N2L 30 and 514 would also push Fo out of range, to 3.75 and 64.25 GHz, but the divider is
    // reported first. N3 1 leaves F3 at 250 MHz, above the 157.5 MHz maximum.
    const std::vector<Row> rows = {
        {[](Si5326Parms) {}, nullptr},
        {[](Si5326Parms p) { p->n2h = 2; }, "si53xx_calcParms: N2H divider (2) out of range\n"},
        {[](Si5326Parms p) { p->n2l = 30; }, "si53xx_calcParms: N2L divider (30) out of range\n"},
        {[](Si5326Parms p) { p->n2l = 514; }, "si53xx_calcParms: N2L divider (514) out of range\n"},
        {[](Si5326Parms p) { p->n3 = 1; }, "si53xx_calcParms: F3 (250000000) out of range\n"},
        {[](Si5326Parms p) { p->bwsel = 0; }, "si53xx_calcParms: PLL bandwidth (2238841) out of range\n"},
        {[](Si5326Parms p) { p->bwsel = 2; }, nullptr},
        {[](Si5326Parms p) { p->bwsel = 3; }, "si53xx_calcParms: BWSEL (3) out of range\n"},
    };
    for (const Row &r : rows) {
        // 250 MHz / 2 gives F3, and Fo divided by 11 * 4 gives an output of 125 MHz. The record is
        // rebuilt for each row.
        struct Si5326Parms_ p = {250000000, 2, 1, 44, 11, 4, 0, 1, 1};
        r.change(&p);
        Capture cap;
        EXPECT_EQ(si5326_checkParms("si53xx_calcParms", &p, wb()), r.message ? -1 : 0);
        EXPECT_EQ(cap.err(), r.message ? r.message : "");
    }
}

}  // namespace
}  // namespace zentu::test
