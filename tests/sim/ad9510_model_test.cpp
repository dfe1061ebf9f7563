// The simulated AD9510 pair as raw words on the AD9510 serial interface
// register reach it: buffered registers and the update, the soft reset, chip
// select, SYNC pulses, the power-down of outputs, inputs and distribution,
// the divider control bits, alignment, and the digitizer clock they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "capture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

using Words = std::vector<uint32_t>;

constexpr uint32_t kSpi = 0x41;
constexpr uint32_t kSyncAssert = 0x10000000, kSyncRelease = 0x90000000;
const Words kSync = {kSyncAssert, kSyncRelease};

uint32_t cmd(unsigned chip, unsigned reg, unsigned value)
{
    return 0x40000000u | (chip ? 0x01000000u : 0) | reg << 8 | value;
}

Words operator+(Words a, const Words &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A chip brought up as it must be: soft reset set and released, LVPECL
// outputs in total power-down, LVDS outputs on, CLK1 selected with the other
// inputs powered down, chip 1's OUT4 at its fixed bypass, every digitizer
// clock output at (cycles, control), FUNCTION = SYNCB, update.
Words chip_setup(unsigned chip, unsigned cycles, unsigned control)
{
    Words w = {cmd(chip, 0x00, 0xB0), cmd(chip, 0x00, 0x90), cmd(chip, 0xA0, 0x01)};
    for (unsigned reg = 0x3C; reg <= 0x3F; ++reg)
        w.push_back(cmd(chip, reg, 0x0B));
    for (unsigned reg = 0x40; reg <= 0x43; ++reg)
        w.push_back(cmd(chip, reg, 0x02));
    w.push_back(cmd(chip, 0x45, 0x1D));
    if (chip)
        w = w + Words{cmd(1, 0x50, 0x00), cmd(1, 0x51, 0xC0)};
    for (unsigned reg = chip ? 0x52 : 0x50; reg <= 0x56; reg += 2)
        w = w + Words{cmd(chip, reg, cycles), cmd(chip, reg + 1, control)};
    return w + Words{cmd(chip, 0x58, 0x22), cmd(chip, 0x5A, 0x01)};
}

Words both(unsigned cycles, unsigned control)
{
    return chip_setup(0, cycles, control) + chip_setup(1, cycles, control);
}

// The words with each `from` replaced by its `to`, or dropped when `to` is
// kDrop.
constexpr uint32_t kDrop = 0;
Words edited(Words w, std::initializer_list<std::pair<uint32_t, uint32_t>> edits)
{
    for (auto [from, to] : edits) {
        auto it = std::find(w.begin(), w.end(), from);
        EXPECT_NE(it, w.end()) << std::hex << from;
        if (it == w.end())
            continue;
        if (to == kDrop)
            w.erase(it);
        else
            *it = to;
    }
    return w;
}

class Ad9510Model : public BoardTest {
protected:
    void send(const Words &words)
    {
        for (uint32_t w : words)
            ASSERT_EQ(zentuWriteReg(fd, kSpi, w), 0) << std::hex << w;
    }
    template <class F> auto chips(F &&f)
    {
        return board().locked([&] { return f(std::as_const(simboard().ad9510())); });
    }
    unsigned ratio()
    {
        return chips([](const sim::Ad9510Pair &p) { return p.division_ratio(); });
    }
    bool aligned()
    {
        return chips([](const sim::Ad9510Pair &p) { return p.aligned(); });
    }
    // The board's digitizer clock from the on-board oscillator.
    double clock()
    {
        EXPECT_EQ(zentuWriteReg(fd, 0x40, 0x3F), 0);
        return simboard().digitizer_clock_hz();
    }
    void fresh() { remount(settings()); }
};

TEST_F(Ad9510Model, WritesWaitForTheUpdateOfTheirChip)
{
    send(both(0x11, 0x00) + kSync);
    send({cmd(0, 0x50, 0x33), cmd(0, 0x43, 0x03), cmd(1, 0x45, 0x11)});
    chips([](const sim::Ad9510Pair &p) {
        EXPECT_EQ(p.chip(0).buffered(0x50), 0x33);
        EXPECT_EQ(p.chip(0).active(0x50), 0x11);
        EXPECT_EQ(p.chip(1).buffered(0x45), 0x11);
        EXPECT_EQ(p.chip(1).active(0x45), 0x1D);
        EXPECT_EQ(p.chip(0).buffered(0x45), 0x1D);
        return 0;
    });
    EXPECT_EQ(clock(), 250e6 / 4);
    EXPECT_TRUE(aligned());
    send({cmd(0, 0x5A, 0x00), cmd(0, 0x5A, 0x02)});  // bit 0 clear: no update
    EXPECT_EQ(ratio(), 4u);
    send({cmd(0, 0x5A, 0x01)});
    chips([](const sim::Ad9510Pair &p) {
        EXPECT_EQ(p.chip(0).active(0x50), 0x33);
        EXPECT_EQ(p.chip(0).active(0x5A), 0x00);  // self-clearing
        EXPECT_EQ(p.chip(0).buffered(0x5A), 0x00);
        EXPECT_EQ(p.chip(0).updates(), 2u);
        EXPECT_EQ(p.chip(1).updates(), 1u);
        EXPECT_EQ(p.chip(1).active(0x45), 0x1D);
        EXPECT_EQ(p.chip(0).output_ratio(4), 8u);
        EXPECT_EQ(p.chip(0).output_ratio(6), 4u);
        EXPECT_EQ(p.chip(0).output_ratio(7), 0u);  // powered down
        return 0;
    });
    EXPECT_EQ(clock(), 0.0);
}

TEST_F(Ad9510Model, SoftResetHoldsTheChipAtItsDefaults)
{
    send(both(0x11, 0x00));
    send({cmd(1, 0x58, 0x2A), cmd(1, 0x00, 0xB0)});  // a buffered write is lost too
    chips([](const sim::Ad9510Pair &p) {
        const auto &c = p.chip(1);
        EXPECT_TRUE(c.in_reset());
        EXPECT_EQ(c.resets(), 2u);
        EXPECT_EQ(c.active(0x00), 0xB0);
        for (unsigned reg : {0x3C, 0x40, 0x45, 0x52, 0x53, 0x58})
            EXPECT_EQ(c.active(reg) | c.buffered(reg), 0) << std::hex << reg;
        EXPECT_EQ(p.chip(0).active(0x45), 0x1D);
        return 0;
    });
    EXPECT_EQ(ratio(), 0u);
    send({cmd(1, 0x45, 0x1D), cmd(1, 0x5A, 0x01)});  // ignored while held
    chips([](const sim::Ad9510Pair &p) {
        EXPECT_EQ(p.chip(1).buffered(0x45), 0x00);
        EXPECT_EQ(p.chip(1).updates(), 1u);
        return 0;
    });
    // Released and updated, the defaults run the distribution from CLK2,
    // which carries nothing here.
    send({cmd(1, 0x00, 0x90), cmd(1, 0x5A, 0x01)});
    chips([](const sim::Ad9510Pair &p) {
        EXPECT_FALSE(p.chip(1).in_reset());
        EXPECT_EQ(p.chip(1).active(0x00), 0x90);
        EXPECT_EQ(p.chip(1).output_ratio(5), 0u);
        EXPECT_EQ(p.chip(0).output_ratio(5), 4u);
        return 0;
    });
    EXPECT_EQ(clock(), 0.0);
    send({cmd(1, 0x45, 0x01), cmd(1, 0x5A, 0x01)});  // CLK1, default dividers: ÷2
    chips([](const sim::Ad9510Pair &p) {
        EXPECT_EQ(p.chip(1).output_ratio(5), 2u);
        return 0;
    });
}

TEST_F(Ad9510Model, ChipSelectIsBit24)
{
    send(both(0x11, 0x00));
    send({0x41004511, 0x40004522, 0x41005A01});
    chips([](const sim::Ad9510Pair &p) {
        EXPECT_EQ(p.chip(1).active(0x45), 0x11);
        EXPECT_EQ(p.chip(0).buffered(0x45), 0x22);
        EXPECT_EQ(p.chip(0).active(0x45), 0x1D);
        return 0;
    });
}

TEST_F(Ad9510Model, SyncPulsesAndStrayWords)
{
    send(both(0x11, 0x00));
    EXPECT_FALSE(chips([](const sim::Ad9510Pair &p) { return p.synced_since_update(); }));
    send(kSync);
    send({kSyncRelease});                                   // release without assert
    send({kSyncAssert, cmd(0, 0x58, 0x22), kSyncRelease});  // interrupted pair
    send({0x00000000, 0x00005A01, 0x20000000});
    send({0x40815A01});  // a register write with bits outside its fields: carried out
    chips([](const sim::Ad9510Pair &p) {
        EXPECT_EQ(p.sync_pulses(), 1u);
        EXPECT_EQ(p.stray_words(), 6u);
        EXPECT_EQ(p.chip(0).updates(), 2u);
        EXPECT_FALSE(p.synced_since_update());
        return 0;
    });
    EXPECT_TRUE(aligned());  // an update that changes no divider keeps them in step
    send({kSyncAssert, kSyncAssert, kSyncRelease});
    chips([](const sim::Ad9510Pair &p) {
        EXPECT_EQ(p.sync_pulses(), 2u);
        EXPECT_TRUE(p.synced_since_update());
        return 0;
    });
    uint32_t v = 1;
    EXPECT_EQ(zentuReadReg(fd, kSpi, &v), 0);
    EXPECT_EQ(v, 0u);
}

// OUT0..OUT3 carry no ADC clock on this board, but their power-down field
// has four states and only 00 is on.
TEST_F(Ad9510Model, LvpeclOutputOnlyInStateOn)
{
    send(both(0x11, 0x00));
    for (auto [level, ratio] : {std::pair{0x08u, 2u}, {0x09u, 0u}, {0x0Au, 0u}, {0x0Bu, 0u}}) {
        send({cmd(0, 0x3D, level), cmd(0, 0x5A, 0x01)});
        EXPECT_EQ(chips([](const sim::Ad9510Pair &p) { return p.chip(0).output_ratio(1); }), ratio)
            << std::hex << level;
    }
}

// Each wrong sequence is the full bring-up of both chips (÷4) with the
// mistake in it; the board must give no clock for it.  The valid counterparts
// keep the clock.
TEST_F(Ad9510Model, BringUpMistakesLeaveNoClock)
{
    struct Case {
        const char *what;
        Words words;
        unsigned ratio;
    };
    const Words ok = both(0x11, 0x00);
    const Case cases[] = {
        {"valid bring-up", ok, 4},
        {"nothing sent to the chips", {}, 0},
        {"chip 1 not updated", edited(ok, {{cmd(1, 0x5A, 0x01), kDrop}}), 0},
        {"chip 0 not updated", edited(ok, {{cmd(0, 0x5A, 0x01), kDrop}}), 0},
        {"update with bit 0 clear", edited(ok, {{cmd(1, 0x5A, 0x01), cmd(1, 0x5A, 0x00)}}), 0},
        {"chip 0 never soft-reset", edited(ok, {{cmd(0, 0x00, 0xB0), kDrop}}), 0},
        {"chip 1 never soft-reset", edited(ok, {{cmd(1, 0x00, 0xB0), kDrop}}), 0},
        {"chip 1 held in soft reset", edited(ok, {{cmd(1, 0x00, 0x90), kDrop}}), 0},
        {"soft reset released late, dropping the setup",
         edited(ok, {{cmd(0, 0x00, 0x90), kDrop}}) + Words{cmd(0, 0x00, 0x90), cmd(0, 0x5A, 0x01)}, 0},
        {"soft reset after the bring-up",
         ok + Words{cmd(0, 0x00, 0xB0), cmd(0, 0x00, 0x90), cmd(0, 0x5A, 0x01)}, 0},
        {"OUT4..OUT7 of chip 0 powered down",
         edited(ok, {{cmd(0, 0x40, 0x02), cmd(0, 0x40, 0x03)},
                     {cmd(0, 0x41, 0x02), cmd(0, 0x41, 0x03)},
                     {cmd(0, 0x42, 0x02), cmd(0, 0x42, 0x03)},
                     {cmd(0, 0x43, 0x02), cmd(0, 0x43, 0x03)}}),
         0},
        {"OUT7 of chip 1 powered down", edited(ok, {{cmd(1, 0x43, 0x02), cmd(1, 0x43, 0x03)}}), 0},
        {"OUT4 of chip 1 powered down: no ADC on it", edited(ok, {{cmd(1, 0x40, 0x02), cmd(1, 0x40, 0x03)}}),
         4},
        {"LVPECL OUT0 on: no ADC on it", edited(ok, {{cmd(0, 0x3C, 0x0B), cmd(0, 0x3C, 0x08)}}), 4},
        {"clock input never chosen on chip 0", edited(ok, {{cmd(0, 0x45, 0x1D), kDrop}}), 0},
        {"CLK2 selected on chip 0", edited(ok, {{cmd(0, 0x45, 0x1D), cmd(0, 0x45, 0x1C)}}), 0},
        {"CLK1 powered down on chip 1", edited(ok, {{cmd(1, 0x45, 0x1D), cmd(1, 0x45, 0x1F)}}), 0},
        {"all inputs powered down on chip 0", edited(ok, {{cmd(0, 0x45, 0x1D), cmd(0, 0x45, 0x3D)}}), 0},
        {"CLK2, prescaler and REFIN left on", edited(ok, {{cmd(0, 0x45, 0x1D), cmd(0, 0x45, 0x01)}}), 4},
        {"distribution powered down on chip 1", edited(ok, {{cmd(1, 0x58, 0x22), cmd(1, 0x58, 0x2A)}}), 0},
        {"0x58 never written", edited(ok, {{cmd(0, 0x58, 0x22), kDrop}, {cmd(1, 0x58, 0x22), kDrop}}), 4},
        {"one output at another ratio", edited(ok, {{cmd(1, 0x54, 0x11), cmd(1, 0x54, 0x12)}}), 0},
        {"chip 1's OUT4 at another ratio: no ADC on it",
         edited(ok, {{cmd(1, 0x51, 0xC0), cmd(1, 0x51, 0x00)}}), 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        send(c.words);
        EXPECT_EQ(ratio(), c.ratio);
        EXPECT_EQ(clock(), c.ratio ? 250e6 / c.ratio : 0.0);
    }
}

// The clock multiplexer alone does not make a clock: chips never set up
// leave an armed acquisition none to run on.
TEST_F(Ad9510Model, ClockMultiplexerAloneGivesNoClock)
{
    for (bool set_up : {false, true}) {
        SCOPED_TRACE(set_up ? "chips set up" : "clock multiplexer only");
        fresh();
        if (set_up)
            send(both(0x00, 0x80) + kSync);
        ASSERT_EQ(zentuWriteReg(fd, 0x40, 0x3F), 0);
        ASSERT_EQ(zentuWriteReg(fd, 0x11, 0x3FF), 0);
        ASSERT_EQ(zentuSetCount(fd, 0x1, 1024), 0);
        ASSERT_EQ(zentuArm(fd, 0), 0);
        EXPECT_EQ(simboard().acquisition().last_clock_hz(), set_up ? 250e6 : 0.0);
    }
}

TEST_F(Ad9510Model, DividerBytesAsTheChipCountsThem)
{
    struct Case {
        unsigned cycles, control, ratio;
    };
    for (auto c : {Case{0x00, 0x00, 2}, Case{0x11, 0x00, 4}, Case{0x4A, 0x00, 16}, Case{0xA4, 0x00, 16},
                   Case{0xF0, 0x00, 17}, Case{0xFF, 0x00, 32},
                   Case{0xFF, 0x40, 32},  // the board's "disabled" word: no-sync, still dividing
                   Case{0x11, 0x40, 4}, Case{0x12, 0x3F, 5},  // force, start high, phase: same ratio
                   Case{0x00, 0x80, 1}, Case{0xFF, 0x80, 1}, Case{0x5A, 0xC0, 1}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "cycles " << c.cycles << " control " << c.control);
        fresh();
        send(both(c.cycles, c.control));
        EXPECT_EQ(clock(), 250e6 / c.ratio);
    }
}

// A SYNC pulse aligns the dividers; what it cannot reach stays out of step
// even where the ratio is right.
TEST_F(Ad9510Model, SyncAlignsTheDividers)
{
    struct Case {
        const char *what;
        Words words;
        unsigned ratio;
        bool aligned;
    };
    const Words ok = both(0x11, 0x00);
    const Words regroup = {cmd(0, 0x50, 0x22), cmd(0, 0x52, 0x22), cmd(0, 0x54, 0x22),
                           cmd(0, 0x56, 0x22), cmd(0, 0x5A, 0x01), cmd(1, 0x52, 0x22),
                           cmd(1, 0x54, 0x22), cmd(1, 0x56, 0x22), cmd(1, 0x5A, 0x01)};
    const Case cases[] = {
        {"bring-up, then SYNC", ok + kSync, 4, true},
        {"no SYNC", ok, 4, false},
        {"SYNC before chip 1's update",
         edited(ok, {{cmd(1, 0x5A, 0x01), kDrop}}) + kSync + Words{cmd(1, 0x5A, 0x01)}, 4, false},
        {"dividers changed after the SYNC", ok + kSync + regroup, 6, false},
        {"dividers changed, then SYNC", ok + kSync + regroup + kSync, 6, true},
        {"no-sync dividers", both(0x11, 0x40) + kSync, 4, false},
        {"the \"disabled\" word", both(0xFF, 0x40) + kSync, 32, false},
        {"FUNCTION pin not SYNCB", edited(ok, {{cmd(0, 0x58, 0x22), cmd(0, 0x58, 0x02)}}) + kSync, 4, false},
        {"0x58 never written on chip 1", edited(ok, {{cmd(1, 0x58, 0x22), kDrop}}) + kSync, 4, false},
        {"SYNC powered down", edited(ok, {{cmd(1, 0x58, 0x22), cmd(1, 0x58, 0x32)}}) + kSync, 4, false},
        {"phase offset on chip 1 only", chip_setup(0, 0x11, 0x00) + chip_setup(1, 0x11, 0x03) + kSync, 4,
         false},
        {"start high on chip 0 only", chip_setup(0, 0x11, 0x10) + chip_setup(1, 0x11, 0x00) + kSync, 4,
         false},
        {"the same phase offset everywhere", both(0x11, 0x13) + kSync, 4, true},
        {"bypassed, no SYNC needed", both(0x00, 0x80), 1, true},
        {"an output powered down", edited(ok, {{cmd(0, 0x41, 0x02), cmd(0, 0x41, 0x03)}}) + kSync, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        send(c.words);
        EXPECT_EQ(ratio(), c.ratio);
        EXPECT_EQ(aligned(), c.aligned);
    }
}

// The library's own sequences meet these rules: the bring-up leaves the
// digitizer outputs dividing and aligned, and so does a run-time change.  Its
// "disabled" word keeps a ÷32 clock running, out of step, although the
// bring-up reports no digitizer clock for it.
TEST_F(Ad9510Model, LibrarySequencesGiveAnAlignedClock)
{
    struct Case {
        unsigned clkhl, ratio;
        bool aligned;
    };
    for (auto c : {Case{0xFFFFFFFF, 1, true}, Case{0x11, 4, true}, Case{0xFFFFFFFE, 32, false}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.clkhl);
        fresh();
        {
            Capture cap;
            EXPECT_EQ(zentuSetup(fd, nullptr, c.clkhl, 0), 0);
        }
        EXPECT_EQ(simboard().digitizer_clock_hz(), 250e6 / c.ratio);
        EXPECT_EQ(aligned(), c.aligned);
        zentuSet9510Divider(fd, 0x44);
        EXPECT_EQ(simboard().digitizer_clock_hz(), 250e6 / 10);
        EXPECT_TRUE(aligned());
    }
}

}  // namespace
}  // namespace zentu::test
