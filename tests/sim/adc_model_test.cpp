// The simulated ADCs and tap delay register on their own: per-chip buffered
// registers and the transfer command, absent chips, the busy period and the
// read data it guards.
#include <gtest/gtest.h>

#include "adc_model.h"

namespace zentu::sim {
namespace {

constexpr uint32_t kRead = AdcModel::kReadCommand;

// Packs the chip index from bit 24 up, the register from bit 8 and the value in the low byte:
// wr(3, 0x14, 0x41) is 0x03001441. Nothing is masked, so a value above 0xFF would spill into the
// register field.
uint32_t wr(unsigned inst, unsigned reg, unsigned value)
{
    return inst << 24 | reg << 8 | value;
}

uint32_t rd(unsigned inst, unsigned reg)
{
    return inst << 24 | kRead | reg << 8;
}

// The byte a read command returns once the interface is idle.
uint8_t read_reg(AdcModel &m, unsigned inst, unsigned reg)
{
    m.write(0x48, rd(inst, reg));
    // The cast keeps the low byte only, so a caller cannot tell a finished read from one still in
    // progress. Tests with a busy period read 0x48 directly instead.
    return static_cast<uint8_t>(m.read(0x48));
}

TEST(AdcModel, RegistersPerChipTakeEffectOnTransfer)
{
    AdcModel m;
    m.write(0x48, wr(3, 0x14, 0x41));
    m.write(0x48, wr(3, 0x18, 0x02));
    EXPECT_EQ(m.buffered(3, 0x14), 0x41);
    // The write sits in the buffer until a transfer, and a read command returns the active value,
    // hence 0x00 just below.
    EXPECT_EQ(m.active(3, 0x14), 0x00);
    EXPECT_EQ(read_reg(m, 3, 0x14), 0x00);
    m.write(0x48, wr(3, 0xFF, 0x00));  // bit 0 clear: no transfer
    EXPECT_EQ(m.transfers(3), 0u);
    m.write(0x48, wr(3, 0xFF, 0x01));
    EXPECT_EQ(m.transfers(3), 1u);
    EXPECT_EQ(read_reg(m, 3, 0x14), 0x41);
    EXPECT_EQ(read_reg(m, 3, 0x18), 0x02);
    EXPECT_EQ(read_reg(m, 3, 0xFF), 0x00);  // self-clearing
    for (unsigned other : {0u, 1u, 2u, 4u}) {
        EXPECT_EQ(m.buffered(other, 0x14), 0x00);
        EXPECT_EQ(m.transfers(other), 0u);
    }
}

TEST(AdcModel, IdentificationIsReadOnlyAndSettable)
{
    AdcModel m;
    EXPECT_EQ(read_reg(m, 0, 0x01), 0x82);
    EXPECT_EQ(read_reg(m, 0, 0x02), 0x00);
    m.set_chip_id(0x32);
    m.set_chip_grade(0x25);
    m.write(0x48, wr(0, 0x01, 0x77));
    m.write(0x48, wr(0, 0x02, 0x77));
    // Without this transfer the 0x77 bytes might just be waiting in the buffer, and the check
    // would say nothing about read-only registers.
    m.write(0x48, wr(0, 0xFF, 0x01));
    // Chip 4 is read to show that the new id is not tied to chip 0.
    EXPECT_EQ(read_reg(m, 4, 0x01), 0x32);
    EXPECT_EQ(read_reg(m, 0, 0x02), 0x25);
}

TEST(AdcModel, AbsentChipTakesNothingAndReadsZero)
{
    // Four chips means indices 0 to 3, so 4 is the first absent one.
    AdcModel m(4);
    m.write(0x48, wr(4, 0x14, 0x41));
    m.write(0x48, wr(4, 0xFF, 0x01));
    EXPECT_EQ(m.transfers(4), 0u);
    EXPECT_EQ(m.buffered(4, 0x14), 0x00);
    EXPECT_EQ(read_reg(m, 4, 0x01), 0x00);
    EXPECT_EQ(read_reg(m, 9, 0x01), 0x00);
    EXPECT_EQ(read_reg(m, 3, 0x01), 0x82);
    // A count above the maximum is cut down to kMaxChips.
    m.set_chips(7);
    EXPECT_EQ(m.chips(), AdcModel::kMaxChips);
}

TEST(AdcModel, BusyPeriodGuardsReadData)
{
    AdcModel m;
    EXPECT_EQ(read_reg(m, 0, 0x01), 0x82);
    m.set_busy_reads(2);
    // Register 0x02 holds 0x00, which differs from the 0x82 read before, so the third poll proves
    // that the new byte arrived.
    m.write(0x48, rd(0, 0x02));
    EXPECT_TRUE(m.busy());
    EXPECT_EQ(m.read(0x48), AdcModel::kBusy | 0x82);  // the previous byte until done
    EXPECT_EQ(m.read(0x48), AdcModel::kBusy | 0x82);
    EXPECT_EQ(m.read(0x48), 0x00u);
    EXPECT_FALSE(m.busy());
    EXPECT_EQ(m.overruns(), 0u);
}

TEST(AdcModel, CommandWhileBusyReplacesTheOneInProgress)
{
    AdcModel m;
    m.set_busy_reads(kBusyForever);
    m.write(0x48, rd(0, 0x01));
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(m.read(0x48), AdcModel::kBusy);
    m.set_busy_reads(0);
    m.write(0x48, wr(0, 0x14, 0x41));
    EXPECT_EQ(m.overruns(), 1u);
    EXPECT_EQ(m.commands(), 2u);
    // Register 0x01 would have given 0x82.
    EXPECT_EQ(m.read(0x48), 0x00u);  // the abandoned read never delivers its byte
}

TEST(TapDelayModel, RecordsWordAndBusyPeriod)
{
    TapDelayModel t;
    EXPECT_EQ(t.read(0x49), 0u);
    t.set_busy_reads(1);
    // The high byte is the ADC mask, 0x1F, and the low byte the tap count, 0x0B or 11.
    t.write(0x49, 0x1F0B);
    EXPECT_EQ(t.read(0x49), TapDelayModel::kBusy | 0x1F0B);
    EXPECT_EQ(t.read(0x49), 0x1F0Bu);
    EXPECT_EQ(t.last_word(), 0x1F0Bu);
    EXPECT_EQ(t.adc_mask(), 0x1Fu);
    EXPECT_EQ(t.taps(), 11u);
    t.set_busy_reads(kBusyForever);
    t.write(0x49, 0x0F00);
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(t.read(0x49), TapDelayModel::kBusy | 0x0F00);
    EXPECT_EQ(t.writes(), 2u);
    EXPECT_EQ(t.adc_mask(), 0x0Fu);
}

}  // namespace
}  // namespace zentu::sim
