// The ADC serial interface and the input tap delay through the device file:
// command words and their completion wait, initialisation, identification,
// the maximum clock table and the tap word on both firmware variants.
#include <cerrno>
#include <climits>
#include <vector>

#include "adc.h"
#include "board_fixture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

constexpr uint32_t kSpi = 0x48;
constexpr uint32_t kTap = 0x49;
constexpr uint32_t kBusy = 1u << 27;

class Adc : public BoardTest {
protected:
    // Runs f on the ADC model under the board's lock. The plain auto return type hands back a
    // copy, so a result can be checked after the call without holding a reference into the model.
    template <class F> auto adcs(F &&f)
    {
        return board().locked([&] { return f(simboard().adcs()); });
    }
    template <class F> auto tap(F &&f)
    {
        return board().locked([&] { return f(simboard().tap_delay()); });
    }
    void set_chip(uint8_t id, uint8_t grade)
    {
        adcs([&](sim::AdcModel &m) {
            m.set_chip_id(id);
            m.set_chip_grade(grade);
            return 0;
        });
    }
};

// A command word followed by the reads that find the interface idle at once.
std::vector<TraceEntry> commands(std::initializer_list<uint32_t> words)
{
    std::vector<TraceEntry> t;
    for (uint32_t w : words) {
        t.push_back(W(kSpi, w));
        t.push_back(R(kSpi, 0));
    }
    return t;
}

TEST_F(Adc, SetupSequencePerInstance)
{
    for (uint32_t inst = 0; inst <= 4; ++inst) {
        adc_setup(fd, inst);
        // Instance 3 gives 0x03000000, and its first word is 0x03001441. The word ending in 0xFF01
        // must come last: the registers written before it take effect only with that transfer.
        const uint32_t i = inst << 24;
        EXPECT_EQ(trace(), commands({i | 0x1441, i | 0x1600, i | 0x1700, i | 0x1800, i | 0xFF01}))
            << "instance " << inst;
    }
    adcs([](const sim::AdcModel &m) {
        for (unsigned inst = 0; inst <= 4; ++inst) {
            EXPECT_EQ(m.transfers(inst), 1u);
            EXPECT_EQ(m.active(inst, 0x14), 0x41);
            EXPECT_EQ(m.active(inst, 0x18), 0x00);
        }
        EXPECT_EQ(m.overruns(), 0u);
        return 0;
    });
}

TEST_F(Adc, InstanceAboveFourWritesNothing)
{
    // 256 would wrap to instance 0 in the command word.
    for (unsigned inst : {5u, 6u, 255u, 256u, 0x80000000u, 0xFFFFFFFFu}) {
        // The range check has to come before the shift by 24, since 0x80000000 would shift out to
        // instance 0 as well. The sequence and the single write must both refuse.
        adc_setup(fd, inst);
        adc_wr(fd, inst, 0x14, 0x41);
        EXPECT_TRUE(trace().empty()) << "instance " << inst;
    }
}

TEST_F(Adc, WriteCommandKeepsFieldsApart)
{
    adc_wr(fd, 3, 0x14, 0x141);  // a value above 8 bits must not reach the address
    // Uncut, 0x1FF shifted by 8 would set bit 16, so it has to become 0xFF. In the call before, an
    // uncut 0x141 would turn 0x1400 into 0x1541 and address register 0x15.
    adc_wr(fd, 2, 0x1FF, 0x01);
    EXPECT_EQ(trace(), commands({0x03001441, 0x0200FF01}));
}

TEST_F(Adc, CommandWaitsWhileBusy)
{
    // With 99 busy reads the idle answer is the hundredth poll, the last one the wait allows, so
    // this is the longest wait that still ends normally.
    for (unsigned busy : {1u, 3u, 99u}) {
        adcs([&](sim::AdcModel &m) {
            m.set_busy_reads(busy);
            return 0;
        });
        adc_wr(fd, 1, 0x16, 0x00);
        std::vector<TraceEntry> want{W(kSpi, 0x01001600)};
        want.insert(want.end(), busy, R(kSpi, kBusy));
        want.push_back(R(kSpi, 0));
        EXPECT_EQ(trace(), want) << busy << " busy reads";
    }
}

// A busy bit that never clears: every command gives up after exactly 100
// polls, silently, and the next command is sent all the same.
TEST_F(Adc, BusyForeverGivesUpSilently)
{
    adcs([](sim::AdcModel &m) {
        m.set_busy_reads(sim::kBusyForever);
        return 0;
    });
    Capture cap;
    adc_setup(fd, 2);
    std::vector<TraceEntry> want;
    for (uint32_t w : {0x02001441u, 0x02001600u, 0x02001700u, 0x02001800u, 0x0200FF01u}) {
        want.push_back(W(kSpi, w));
        // Each command accounts for 101 entries, one write and 100 polls, which makes 505 for the
        // whole setup.
        want.insert(want.end(), 100, R(kSpi, kBusy));
    }
    EXPECT_EQ(trace(), want);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out(), "");
}

// The read returns whatever bits 7..0 show when the wait gives up.
TEST_F(Adc, ReadOnStuckInterfaceReturnsLowByte)
{
    // This first read leaves the chip ID, 0x82, in the low byte. The later read of register 0x02
    // returns that left-over byte.
    EXPECT_EQ(zentuGetADC_ID(fd), 0x82);
    adcs([](sim::AdcModel &m) {
        m.set_busy_reads(sim::kBusyForever);
        return 0;
    });
    trace();
    EXPECT_EQ(adc_rd(fd, 0, 0x02), 0x82);
    auto t = trace();
    // One command, 100 polls and the data read, which follows even when the wait gave up.
    ASSERT_EQ(t.size(), 102u);
    EXPECT_EQ(t.front(), W(kSpi, 0x00800200));
    EXPECT_EQ(t.back(), R(kSpi, kBusy | 0x82));
}

TEST_F(Adc, ChipId)
{
    for (uint8_t id : {0x82, 0x32, 0x00, 0xFF}) {
        set_chip(id, 0x30);
        EXPECT_EQ(zentuGetADC_ID(fd), id);
        // The ID shows up twice because the poll that finds the interface idle already carries the
        // data byte, and the library then reads once more for the value.
        EXPECT_EQ(trace(), (std::vector<TraceEntry>{W(kSpi, 0x00800100), R(kSpi, id), R(kSpi, id)}));
    }
}

TEST_F(Adc, ReadReturnsRegisterInEffect)
{
    adc_wr(fd, 0, 0x14, 0x41);
    EXPECT_EQ(adc_rd(fd, 0, 0x14), 0x00);  // not transferred yet
    adc_wr(fd, 0, 0xFF, 0x01);
    EXPECT_EQ(adc_rd(fd, 0, 0x14), 0x41);
    EXPECT_EQ(adc_rd(fd, 1, 0x14), 0x00);  // another chip
}

TEST_F(Adc, MaximumClockByChipIdAndGrade)
{
    struct Row {
        uint8_t id;
        unsigned long by_grade[4];
    };
    // A zero stands for a chip or grade without a known maximum. The neighbours of 0x32 and 0x82
    // catch a comparison that is not exact.
    const Row rows[] = {
        {0x32, {0, 125000000, 105000000, 80000000}},
        {0x82, {250000000, 210000000, 0, 170000000}},
        {0x00, {0, 0, 0, 0}},
        {0x31, {0, 0, 0, 0}},
        {0x33, {0, 0, 0, 0}},
        {0x81, {0, 0, 0, 0}},
        {0x83, {0, 0, 0, 0}},
        {0xB2, {0, 0, 0, 0}},  // 0x32 with bit 7: the whole byte counts
        {0xFF, {0, 0, 0, 0}},
    };
    // Grade register bytes: the speed grade in bits 5..4, the rest ignored.
    const uint8_t grade_bytes[4][3] = {
        {0x00, 0x0F, 0xCF}, {0x10, 0x1A, 0xD5}, {0x20, 0x21, 0xEF}, {0x30, 0x3F, 0xFF}};
    for (const Row &row : rows)
        for (unsigned grade = 0; grade < 4; ++grade)
            for (uint8_t byte : grade_bytes[grade]) {
                set_chip(row.id, byte);
                EXPECT_EQ(zentuGetFclkMax(fd), row.by_grade[grade])
                    << std::hex << "chip ID 0x" << +row.id << " grade byte 0x" << +byte;
                // The grade is read after the ID even when the ID is unknown, so the trace has the
                // same six entries for each row.
                EXPECT_EQ(trace(),
                          (std::vector<TraceEntry>{W(kSpi, 0x00800100), R(kSpi, row.id), R(kSpi, row.id),
                                                   W(kSpi, 0x00800200), R(kSpi, byte), R(kSpi, byte)}));
            }
}

TEST(AdcTapCount, AroundThreshold)
{
    struct Case {
        unsigned long hz;
        unsigned taps;
    };
    // The limit is exclusive: 130 MHz still gives 0 taps and one hertz more gives 11. The largest
    // argument must not wrap.
    for (auto c : {Case{0, 0}, Case{125000000, 0}, Case{129999999, 0}, Case{130000000, 0},
                   Case{130000001, 11}, Case{250000000, 11}, Case{ULONG_MAX, 11}})
        EXPECT_EQ(sis8300_tap_delay(c.hz), c.taps) << c.hz << " Hz";
}

TEST_F(Adc, TapWordOnBothFirmwareVariants)
{
    struct Case {
        uint32_t firmware;
        unsigned long fclk;
        uint32_t word;
    };
    // The version's bits 15..8 pick the mask: up to 0x23 it is 0x1F00, from 0x24 on 0x0F00. The
    // taps go into the low bits, so 0x1F00 with 11 taps is 0x1F0B.
    for (auto c :
         {Case{0x1A02, 130000000, 0x1F00}, Case{0x1A02, 130000001, 0x1F0B}, Case{0x23FF, 250000000, 0x1F0B},
          Case{0x2400, 130000000, 0x0F00}, Case{0x2401, 130000001, 0x0F0B}, Case{0x2401, 0, 0x0F00}}) {
        board().poke(0x00, c.firmware);
        zentuSetTapDelay(fd, c.fclk);
        EXPECT_EQ(trace(), (std::vector<TraceEntry>{R(0x00, c.firmware), W(kTap, c.word), R(kTap, c.word)}))
            << std::hex << c.firmware << " " << std::dec << c.fclk;
    }
    // The model still holds the last case, firmware 0x2401 with a clock of 0, hence no taps and a
    // four-bit mask.
    EXPECT_EQ(tap([](const sim::TapDelayModel &m) { return m.taps(); }), 0u);
    EXPECT_EQ(tap([](const sim::TapDelayModel &m) { return m.adc_mask(); }), 0x0Fu);
}

TEST_F(Adc, TapDelayTakesCallersMask)
{
    sis8300_set_tap_delay(fd, 0x0300, 200000000);
    // The trace starts with the write: when the caller gives the mask, the firmware version is not
    // read.
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{W(kTap, 0x030B), R(kTap, 0x030B)}));
}

TEST_F(Adc, TapDelayWaitsWhileBusy)
{
    tap([](sim::TapDelayModel &m) {
        m.set_busy_reads(5);
        return 0;
    });
    sis8300_set_tap_delay(fd, 0x1F00, 0);
    std::vector<TraceEntry> want{W(kTap, 0x1F00)};
    // Busy is bit 31 here, not bit 27 as on the ADC interface, and the other bits echo the word
    // written.
    want.insert(want.end(), 5, R(kTap, 0x80001F00));
    want.push_back(R(kTap, 0x1F00));
    EXPECT_EQ(trace(), want);
}

TEST_F(Adc, TapDelayBusyForeverGivesUpAfter10000Reads)
{
    tap([](sim::TapDelayModel &m) {
        m.set_busy_reads(sim::kBusyForever);
        return 0;
    });
    Capture cap;
    zentuSetTapDelay(fd, 250000000);
    std::vector<TraceEntry> want{R(0x00, 0x1A02), W(kTap, 0x1F0B)};
    want.insert(want.end(), 10000, R(kTap, 0x80001F0B));
    EXPECT_EQ(trace(), want);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out(), "");
}

// A failed request is reported; a failed poll reads as idle and ends the
// wait; the sequence goes on.
TEST_F(Adc, FailedRequestsAreReportedAndSequenceGoesOn)
{
    // Requests are counted from here: write, poll, write makes 0x1600 the third, and poll, write,
    // poll makes the sixth the one after 0x1700.
    board().fail_nth(3, EIO);  // the second command word
    board().fail_nth(6, EIO);  // the poll after the third
    Capture cap;
    adc_setup(fd, 0);
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{W(kSpi, 0x1441), R(kSpi, 0), W(kSpi, 0x1600, EIO), R(kSpi, 0),
                                                W(kSpi, 0x1700), R(kSpi, 0, EIO), W(kSpi, 0x1800), R(kSpi, 0),
                                                W(kSpi, 0xFF01), R(kSpi, 0)}));
    EXPECT_EQ(cap.err(), write_error(EIO) + read_error(EIO));
}

TEST_F(Adc, EightChannelBoardHasFourChips)
{
    EXPECT_EQ(adcs([](const sim::AdcModel &m) { return m.chips(); }), 5u);
    sim::BoardSettings s;
    s.firmware_version = 0x2401;
    remount(s);
    EXPECT_EQ(adcs([](const sim::AdcModel &m) { return m.chips(); }), 4u);
}

}  // namespace
}  // namespace zentu::test
