// Bring-up of the board from the on-board oscillator: the whole request
// trace in order, the lines on each stream, and the four refusals.
#include <string>

#include "board_fixture.h"
#include "setup_trace.h"
#include "zentu.h"

namespace zentu::test {
namespace {

// A clkhl word that switches the clock off, one below 0xFFFFFFFF, which gives ratio 1; the two are
// easy to swap.
constexpr unsigned kDisabled = 0xFFFFFFFEu;
constexpr uint32_t kFrontEndId0 = 0x69727453, kFrontEndId1 = 0x4D504270;

// A number right-aligned in nine columns, as the setup lines print it.
std::string col9(const std::string &s)
{
    // The size test comes first because the subtraction is unsigned and would wrap for longer
    // text. "1" gets eight spaces; "250000000" already fills the nine columns and gets none.
    return std::string(s.size() < 9 ? 9 - s.size() : 0, ' ') + s;
}
std::string col9(unsigned long v)
{
    return col9(std::to_string(v));
}

// The lines up to the digitizer clock, and with the maximum clock.
std::string clock_head(const std::string &ratio, unsigned long fclk)
{
    return "On-board clock in use: 250000000Hz\nAD9510 divider ratio:  " + col9(ratio) +
           "\nDigitizer clock:       " + col9(fclk) + "Hz\n";
}
std::string clock_lines(const std::string &ratio, unsigned long fclk, unsigned long fmax)
{
    return clock_head(ratio, fclk) + "Max. digitizer clock:  " + col9(fmax) + "Hz\n";
}

// What the board must see for one bring-up from the on-board oscillator.
struct Bringup {
    uint32_t firmware = 0x1A02;
    unsigned clkhl = 0xFFFFFFFF;
    bool exttrig = false;
    // Depends on firmware and clock: the second byte has one bit per ADC, 0x1F for five and 0x0F
    // for four, and the low byte is 0x0B at 250 MHz but 0 in the slower and disabled cases below.
    uint32_t tap = 0x1F0B;
    int adc_id = 0x82;           // the ADC chip identification the shift step sees
    uint32_t bit_shift_reg = 0;  // register 0x04 before setup
    uint32_t id0 = 0, id1 = 0;   // firmware identification registers
};

// Builds the request list that run() compares entry by entry, so the order here is the order setup
// must keep. Reads carry 0 whatever the register holds: 0x04 stays R(0x04, 0) even when poked to
// 0xFFFFFFFF.
Trace expected(const Bringup &b)
{
    const bool eight = (b.firmware & 0xFF00) >= 0x2400;
    Trace t{R(0x00, 0), R(0x05, 0)};
    // Both AD9510 setups start disabled and are repeated with the wanted divider only near the
    // end, after the maximum clock is known and the ADCs are set up.
    add_ad9510_setup(t, 0, kDisabled);
    add_ad9510_setup(t, 1, kDisabled);
    t.push_back(W(0x40, 0x3F));
    add_adc_read(t, 0x01);  // maximum clock: chip ID and grade
    add_adc_read(t, 0x02);
    add_tap_delay(t, b.tap);
    for (unsigned i = 0; i < (eight ? 4u : 5u); ++i)
        add_adc_setup(t, i);
    t.push_back(R(0x00, 0));
    // A strict comparison on the low sixteen bits, unlike the 0xFF00 mask above: 0x2400 and 0x2401
    // have four ADCs but skip this block, 0x2402 enters it.
    if ((b.firmware & 0xFFFF) > 0x2401) {
        add_adc_read(t, 0x01);
        if (b.adc_id == 0x82) {
            t.push_back(R(0x04, 0));
            // Replaces bits 5 and 4 with 01 and keeps the rest: 0x20 becomes 0x10, 0xFFFFFFFF
            // becomes 0xFFFFFFDF.
            t.push_back(W(0x04, (b.bit_shift_reg & ~0x30u) | 0x10));
        }
    }
    t.push_back(W(0x40, 0x3F));
    add_ad9510_setup(t, 0, b.clkhl);
    add_ad9510_setup(t, 1, b.clkhl);
    t.push_back(W(0x41, 0x10000000));
    t.push_back(W(0x41, 0x90000000));
    t.push_back(W(0x12B, 0));
    if (b.exttrig)
        t.push_back(W(0x13, 0x100));
    // An external trigger adds bit 11 to the ten low bits: 0x3FF | 0x800 is 0xBFF.
    t.push_back(W(0x11, b.exttrig ? 0xBFF : 0x3FF));
    t.push_back(W(0x10, 4));
    t.push_back(R(0x4FC, 0));
    // The second word is requested only after the first matches, so a wrong id0 ends the trace at
    // 0x4FC.
    if (b.id0 == kFrontEndId0) {
        t.push_back(R(0x4FD, 0));
        if (b.id1 == kFrontEndId1)
            t.push_back(W(0x405, 0x10));
    }
    return t;
}

class Setup : public BoardTest {
protected:
    // Remounts before anything else, since the ADC identity and register 0x04 must be set on the
    // new board, and clears the trace last so that it starts with setup's own first request.
    void board_for(const Bringup &b)
    {
        sim::BoardSettings s;
        s.firmware_version = b.firmware;
        s.firmware_id0 = b.id0;
        s.firmware_id1 = b.id1;
        remount(s);
        set_adc(static_cast<uint8_t>(b.adc_id), 0x00);
        board().poke(0x04, b.bit_shift_reg);
        board().clear_trace();
    }
    void set_adc(uint8_t id, uint8_t grade)
    {
        board().locked([&] {
            simboard().adcs().set_chip_id(id);
            simboard().adcs().set_chip_grade(grade);
        });
    }
    // Run setup from the on-board oscillator; the trace must be b's.
    void run(const Bringup &b, const std::string &err, const std::string &out = "")
    {
        Capture cap;
        EXPECT_EQ(zentuSetup(fd, nullptr, b.clkhl, b.exttrig), 0);
        EXPECT_EQ(cap.err(), err);
        EXPECT_EQ(cap.out(), out);
        EXPECT_EQ(requests(trace()), expected(b));
    }
};

TEST_F(Setup, OnboardClockOnBothFirmwareVariants)
{
    for (uint32_t fw : {0x1A02u, 0x2400u}) {
        SCOPED_TRACE(fw);
        Bringup b;
        b.firmware = fw;
        b.tap = fw == 0x2400 ? 0xF0B : 0x1F0B;  // mask of four or five ADCs
        board_for(b);
        run(b, clock_lines("1", 250000000, 250000000));
        // The Si5326 is left alone; the multiplexer saw 0x3F twice.
        EXPECT_EQ(board().locked([&] { return simboard().si5326().resets(); }), 0u);
    }
}

TEST_F(Setup, DividerWords)
{
    struct Case {
        unsigned clkhl;
        const char *ratio;
        unsigned long fclk;
        uint32_t tap;
    };
    // For the divider words below 0x100, each hex digit plus one is added up: 0x11 gives 2 + 2 = 4
    // and 62.5 MHz, 0xFF gives 16 + 16 = 32 and 7.8125 MHz. 0x100 gives ratio 1, like 0xFFFFFFFF.
    for (auto c : {Case{kDisabled, "DISABLED", 0, 0x1F00}, Case{0xFFFFFFFF, "1", 250000000, 0x1F0B},
                   Case{0x100, "1", 250000000, 0x1F0B}, Case{0x11, "4", 62500000, 0x1F00},
                   Case{0x00, "2", 125000000, 0x1F00}, Case{0xFF, "32", 7812500, 0x1F00}}) {
        SCOPED_TRACE(c.clkhl);
        Bringup b;
        b.clkhl = c.clkhl;
        b.tap = c.tap;
        board_for(b);
        std::string lines = clock_lines(c.ratio, c.fclk, 250000000);
        // DISABLED is printed without padding; col9 would put a space before its eight letters, so
        // the text is spelled out.
        if (c.clkhl == kDisabled)
            lines = "On-board clock in use: 250000000Hz\nAD9510 divider ratio:  DISABLED\n"
                    "Digitizer clock:               0Hz\nMax. digitizer clock:  250000000Hz\n";
        run(b, lines);
    }
}

TEST_F(Setup, AdcBitShiftOnNewerFirmwareWithTheFastAdc)
{
    struct Case {
        uint32_t firmware;
        int adc_id;
        uint32_t before, after;
    };
    for (auto c : {Case{0x2401, 0x82, 0xFFFFFFFF, 0xFFFFFFFF},  // not newer: no ADC read either
                   Case{0x2402, 0x82, 0xFFFFFFFF, 0xFFFFFFDF}, Case{0x2402, 0x82, 0x20, 0x10},
                   Case{0x12342402, 0x82, 0x0, 0x10},              // bits 31..16 play no part
                   Case{0x2402, 0x32, 0xFFFFFFFF, 0xFFFFFFFF}}) {  // other ADC: 0x04 not even read
        SCOPED_TRACE(c.firmware);
        Bringup b;
        b.firmware = c.firmware;
        b.adc_id = c.adc_id;
        b.bit_shift_reg = c.before;
        b.clkhl = c.adc_id == 0x32 ? 0x00 : 0xFFFFFFFF;  // the 0x32 ADC runs at most 125 MHz
        b.tap = c.adc_id == 0x32 ? 0xF00 : 0xF0B;
        board_for(b);
        // board_for() leaves grade 0x00, with which the 0x32 chip has no known maximum and setup
        // would refuse.
        if (c.adc_id == 0x32)
            set_adc(0x32, 0x10);
        run(b, c.adc_id == 0x32 ? clock_lines("2", 125000000, 125000000)
                                : clock_lines("1", 250000000, 250000000));
        EXPECT_EQ(board().peek(0x04), c.after);
    }
}

TEST_F(Setup, ExternalTrigger)
{
    Bringup b;
    b.exttrig = true;
    board_for(b);
    run(b, clock_lines("1", 250000000, 250000000));
    EXPECT_EQ(board().peek(0x13), 0x100u);
    EXPECT_EQ(board().peek(0x11), 0xBFFu);
}

TEST_F(Setup, FrontEndFirmwareEnablesTheRtmTrigger)
{
    struct Case {
        uint32_t id0, id1;
        bool found;
    };
    for (auto c : {Case{kFrontEndId0, kFrontEndId1, true}, Case{kFrontEndId0, kFrontEndId1 ^ 1, false},
                   Case{kFrontEndId0 ^ 0x80000000, kFrontEndId1, false}, Case{0, 0, false}}) {
        Bringup b;
        b.id0 = c.id0;
        b.id1 = c.id1;
        board_for(b);
        run(b, clock_lines("1", 250000000, 250000000),
            c.found ? "VORN AFE Firmware found; enabling RTM Trigger\n" : "");
        EXPECT_EQ(board().peek(0x405), c.found ? 0x10u : 0u);
    }
}

// A refusal leaves the sample and trigger registers as they were.
class SetupRefusal : public Setup {
protected:
    // None of these values is one that setup writes to the same register (0xBFF, 0x100 and 4 with
    // an external trigger), so a write that slips through shows up in refused().
    void SetUp() override
    {
        Setup::SetUp();
        board().poke(0x11, 0xABC);
        board().poke(0x13, 0x55);
        board().poke(0x10, 0x77);
    }
    void refused(unsigned clkhl, const std::string &err)
    {
        Capture cap;
        // The external trigger is on so that an accepted call would also write 0x13.
        EXPECT_EQ(zentuSetup(fd, nullptr, clkhl, 1), -1);
        EXPECT_EQ(cap.err(), err);
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(board().peek(0x11), 0xABCu);
        EXPECT_EQ(board().peek(0x13), 0x55u);
        EXPECT_EQ(board().peek(0x10), 0x77u);
    }
};

TEST_F(SetupRefusal, FirmwareWithoutSingleChannelMode)
{
    board().poke(0x05, 0x4);
    refused(0xFFFFFFFF, "ERROR: firmware does not support single-channel mode\n");
    EXPECT_EQ(requests(trace()), (Trace{R(0x00, 0), R(0x05, 0)}));
}

TEST_F(SetupRefusal, UnknownMaximumClock)
{
    // One unknown chip, then two known chips with a grade that has no maximum; 0x32 is accepted
    // with grade 0x10 and 0x82 with 0x00.
    for (auto [id, grade] : {std::pair<uint8_t, uint8_t>{0x55, 0x00}, {0x32, 0x00}, {0x82, 0x20}}) {
        set_adc(id, grade);
        board().clear_trace();
        refused(0xFFFFFFFF,
                clock_head("1", 250000000) + "Unable to determine max. digitizer clock frequency!\n");
        Trace t = requests(trace());
        // Stops here on a shorter trace, where t.end() - 6 would point before the start.
        ASSERT_GE(t.size(), 6u);
        Trace tail(t.end() - 6, t.end());  // ends with the two identification reads
        Trace want;
        add_adc_read(want, 0x01);
        add_adc_read(want, 0x02);
        EXPECT_EQ(tail, want);
    }
}

TEST_F(SetupRefusal, ClockAboveTheMaximum)
{
    set_adc(0x32, 0x10);  // 125 MHz at most
    refused(0xFFFFFFFF, clock_lines("1", 250000000, 125000000) + "Selected clock frequency too high!\n");
    EXPECT_EQ(requests(trace()).back(), R(0x48, 0));  // nothing after the check
}

TEST_F(Setup, ClockEqualToTheMaximumPasses)
{
    set_adc(0x32, 0x10);
    Capture cap;
    // Word 0x00 halves 250 MHz to exactly the 125 MHz limit, so only a clock above the maximum is
    // refused.
    EXPECT_EQ(zentuSetup(fd, nullptr, 0x00, 0), 0);
    EXPECT_EQ(cap.err(), clock_lines("2", 125000000, 125000000));
}

TEST_F(Setup, FailedRequestsAreReportedTheSequenceGoesOnAndTheCallFails)
{
    // 0x12B is written late, after both AD9510 setups; 0x10 comes after it, so the 4 found there
    // shows that the sequence went on.
    board().fail_register(0x12B, EIO);
    Capture cap;
    errno = 0;
    EXPECT_EQ(zentuSetup(fd, nullptr, 0xFFFFFFFF, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(cap.err(), clock_lines("1", 250000000, 250000000) + write_error(EIO));
    EXPECT_EQ(board().peek(0x10), 4u);
}

}  // namespace
}  // namespace zentu::test
