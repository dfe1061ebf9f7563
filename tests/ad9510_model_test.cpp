// The simulated AD9510 pair on its own: buffered registers and the update
// command, the soft reset, chip select, SYNC pulses and the derived ratio.
#include <gtest/gtest.h>

#include "ad9510_model.h"

namespace zentu::sim {
namespace {

uint32_t cmd(unsigned chip, unsigned reg, unsigned value)
{
    return Ad9510Pair::kChipWrite | (chip ? Ad9510Pair::kSecondChip : 0) | reg << 8 | value;
}

void send(Ad9510Pair &p, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words)
        p.write(0x41, w);
}

// Set the divider pair of one output and update the chip.
void set_output(Ad9510Pair &p, unsigned chip, unsigned out, unsigned cycles, unsigned control)
{
    send(p, {cmd(chip, 0x48 + 2 * out, cycles), cmd(chip, 0x49 + 2 * out, control), cmd(chip, 0x5A, 0x01)});
}

// Every digitizer clock output of both chips.
void set_all(Ad9510Pair &p, unsigned cycles, unsigned control)
{
    for (unsigned out = 4; out <= 7; ++out)
        set_output(p, 0, out, cycles, control);
    for (unsigned out = 5; out <= 7; ++out)
        set_output(p, 1, out, cycles, control);
}

TEST(Ad9510Model, WritesTakeEffectOnUpdate)
{
    Ad9510Pair p;
    send(p, {cmd(0, 0x50, 0x33), cmd(0, 0x51, 0x00)});
    EXPECT_EQ(p.chip(0).buffered(0x50), 0x33);
    EXPECT_EQ(p.chip(0).active(0x50), 0x00);
    send(p, {cmd(0, 0x5A, 0x00)}); // bit 0 clear: no update
    EXPECT_EQ(p.chip(0).active(0x50), 0x00);
    send(p, {cmd(0, 0x5A, 0x01)});
    EXPECT_EQ(p.chip(0).active(0x50), 0x33);
    EXPECT_EQ(p.chip(0).active(0x5A), 0x00); // self-clearing
    EXPECT_EQ(p.chip(0).updates(), 1u);
    EXPECT_EQ(p.chip(0).output_ratio(4), 8u);
    EXPECT_EQ(p.chip(1).active(0x50), 0x00);
    EXPECT_EQ(p.chip(1).updates(), 0u);
}

TEST(Ad9510Model, ChipSelectBit24)
{
    Ad9510Pair p;
    send(p, {0x41004511, 0x40004522, 0x41005A01});
    EXPECT_EQ(p.chip(1).active(0x45), 0x11);
    EXPECT_EQ(p.chip(0).buffered(0x45), 0x22);
    EXPECT_EQ(p.chip(0).active(0x45), 0x00);
}

TEST(Ad9510Model, SoftResetHoldsChipUntilCleared)
{
    Ad9510Pair p;
    set_all(p, 0x11, 0x00);
    send(p, {cmd(1, 0x58, 0x22)}); // buffered, not yet updated
    send(p, {cmd(1, 0x00, 0xB0)});
    const auto &c = p.chip(1);
    EXPECT_TRUE(c.in_reset());
    EXPECT_EQ(c.resets(), 1u);
    EXPECT_EQ(c.active(0x52), 0x00);
    EXPECT_EQ(c.buffered(0x58), 0x00);
    EXPECT_EQ(p.division_ratio(), 0u);
    const unsigned updates = c.updates();
    send(p, {cmd(1, 0x52, 0x44), cmd(1, 0x5A, 0x01)}); // ignored while held
    EXPECT_EQ(c.buffered(0x52), 0x00);
    EXPECT_EQ(c.updates(), updates);
    send(p, {cmd(1, 0x00, 0x90), cmd(1, 0x5A, 0x01)});
    EXPECT_FALSE(c.in_reset());
    EXPECT_EQ(c.active(0x00), 0x90);
    EXPECT_EQ(c.output_ratio(5), 2u); // registers at their defaults
    EXPECT_EQ(p.chip(0).output_ratio(5), 4u);
}

TEST(Ad9510Model, SyncPulses)
{
    Ad9510Pair p;
    EXPECT_FALSE(p.synced_since_update());
    send(p, {0x10000000, 0x90000000});
    EXPECT_EQ(p.sync_pulses(), 1u);
    EXPECT_TRUE(p.synced_since_update());
    send(p, {cmd(1, 0x5A, 0x01)});
    EXPECT_FALSE(p.synced_since_update());
    send(p, {0x90000000});                                 // release without assert
    send(p, {0x10000000, cmd(0, 0x58, 0x22), 0x90000000}); // interrupted pair
    EXPECT_EQ(p.sync_pulses(), 1u);
    EXPECT_FALSE(p.synced_since_update());
    EXPECT_EQ(p.stray_words(), 2u);
    send(p, {0x10000000, 0x10000000, 0x90000000});
    EXPECT_EQ(p.sync_pulses(), 2u);
    EXPECT_TRUE(p.synced_since_update());
    send(p, {cmd(0, 0x50, 0x11)}); // a write without update keeps the dividers in step
    EXPECT_TRUE(p.synced_since_update());
}

TEST(Ad9510Model, StrayWords)
{
    Ad9510Pair p;
    send(p, {0x00000000, 0x00005A01, 0x20000000});
    EXPECT_EQ(p.stray_words(), 3u);
    send(p, {0x40815A01}); // a register write with bits outside its fields
    EXPECT_EQ(p.stray_words(), 4u);
    EXPECT_EQ(p.chip(0).updates(), 1u);
    EXPECT_EQ(p.read(0x41), 0u);
}

TEST(Ad9510Model, OutputRatioFromDividerPair)
{
    struct Case {
        unsigned cycles, control, ratio;
    };
    for (auto c : {Case{0x00, 0x00, 2}, Case{0x11, 0x00, 4}, Case{0x4A, 0x00, 16}, Case{0xA4, 0x00, 16},
                   Case{0xFF, 0x00, 32}, Case{0x12, 0x1F, 5}, Case{0x00, 0x80, 1}, Case{0xFF, 0x80, 1},
                   Case{0x00, 0xC0, 1}, Case{0xFF, 0x40, 0}, Case{0x00, 0x40, 0}}) {
        Ad9510Pair p;
        set_all(p, c.cycles, c.control);
        EXPECT_EQ(p.chip(0).output_ratio(6), c.ratio) << std::hex << c.cycles << " " << c.control;
        EXPECT_TRUE(p.outputs_agree());
        EXPECT_EQ(p.division_ratio(), c.ratio) << std::hex << c.cycles << " " << c.control;
    }
}

// Only chip 0's OUT4..OUT7 and chip 1's OUT5..OUT7 carry the digitizer
// clock; any of them differing leaves no usable clock.
TEST(Ad9510Model, OutputsThatCount)
{
    struct Case {
        unsigned chip, out;
        bool counts;
    };
    for (auto c : {Case{0, 4, true}, Case{0, 7, true}, Case{1, 5, true}, Case{1, 7, true}, Case{1, 4, false},
                   Case{0, 3, false}, Case{0, 0, false}, Case{1, 3, false}}) {
        Ad9510Pair p;
        set_all(p, 0x11, 0x00);
        set_output(p, c.chip, c.out, 0x00, 0x00);
        EXPECT_EQ(p.outputs_agree(), !c.counts) << "chip " << c.chip << " OUT" << c.out;
        EXPECT_EQ(p.division_ratio(), c.counts ? 0u : 4u) << "chip " << c.chip << " OUT" << c.out;
    }
}

} // namespace
} // namespace zentu::sim
