// The simulated Si5326, driven through the board's device file with raw
// command words on the serial interface register 0x42: the register file,
// the interface, and which register sequences make the chip lock.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "si5326_ops.h"
#include "zentu.h"

namespace zentu::test {
namespace {

using Variant = sim::Si5326Model::Variant;
using Plan = sim::Si5326Model::Plan;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Bit 31 of the status word. The byte delivered by the last read command sits in the low bits.
constexpr uint32_t kBusy = 0x80000000u;
constexpr auto kCalTime = sim::Si5326Model::kDefaultCalibrationTime;

// Fixture for a chip whose time moves only when a test advances the clock, so limits can be
// checked to the nanosecond. The fixture has the same name as the model class, which is why the
// tests must write sim::Si5326Model for the model.
class Si5326Model : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        fresh(Variant::Narrowband, 100e6);
    }

    // Runs f on the model under the board's lock. The plain auto return type drops references, so
    // a result is copied out before the caller uses it; f should not hand out pointers to state
    // that may change once the lock is released.
    template <class F> auto on_chip(F f)
    {
        return board().locked([&] { return f(simboard().si5326()); });
    }

    // A new board whose chip runs on the test's clock, never busy.
    void fresh(Variant v, std::optional<double> ref)
    {
        // Remounting comes first because the settings below belong to the chip of the new board.
        // Settings a test makes itself, such as busy reads or calibration time, must therefore
        // follow fresh().
        remount({});
        clock = ManualClock();
        on_chip([&](sim::Si5326Model &m) {
            clock.attach(m);
            m.set_busy_reads(0);
            m.set_variant(v);
            m.set_reference(ref);
        });
    }

    // Looks into the model without a serial command, so it works while the interface is stuck or
    // the chip is ignoring commands, and it leaves the command counters alone.
    uint8_t reg(unsigned addr)
    {
        return on_chip([&](sim::Si5326Model &m) { return m.reg(addr); });
    }
    double output()
    {
        return on_chip([](sim::Si5326Model &m) { return m.output_frequency(); });
    }
    // Turns the null pointer that stands for no fault into an empty string, so that tables can use
    // "" for a set that locks.
    std::string fault()
    {
        const char *f = on_chip([](sim::Si5326Model &m) { return m.plan_fault(); });
        return f ? f : "";
    }
    std::optional<Plan> plan()
    {
        return on_chip([](sim::Si5326Model &m) { return m.plan(); });
    }

    void raw_wr(unsigned addr, unsigned value) { si5326_raw_write(fd, addr, value); }
    unsigned raw_rd(unsigned addr) { return si5326_raw_read(fd, addr); }
    void raw_program(const std::vector<std::pair<unsigned, unsigned>> &regs) { si5326_raw_program(fd, regs); }
    // Calibrate and let the calibration time pass.
    void calibrate_and_wait()
    {
        // Bit 6 of register 136 is ICAL, which starts a calibration.
        raw_wr(136, 0x40);
        // The lock is due exactly when this time has passed, so no extra margin is added.
        clock.advance(kCalTime);
    }

    ManualClock clock;
};

// ---- register file and interface ----

TEST_F(Si5326Model, RegisterFileKeepsBytesReadOnlyRegistersIgnoreWritesAndResetRestores)
{
    const auto &por = sim::Si5326Model::power_on_values();
    // These registers show the chip's state or identity. Their live values may differ from the
    // power-on table, so they are compared with what was read at the start.
    auto read_only = [](unsigned a) { return (a >= 128 && a <= 130) || a == 134 || a == 135; };
    std::vector<unsigned> live(256);
    for (unsigned a = 0; a < 256; ++a) {
        live[a] = raw_rd(a);
        if (!read_only(a)) {
            EXPECT_EQ(live[a], por[a]) << a;
        }
    }
    EXPECT_EQ(live[0] & 0x40, 0u);   // FREE_RUN clear at power-on
    EXPECT_EQ(live[128], 0x01u);     // CKIN1 active
    EXPECT_EQ(live[130], 0x01u);     // not calibrated
    EXPECT_EQ(live[134], por[134]);  // part number
    // Since 37 is odd, the pattern gives each of the 256 addresses a different byte (register 1
    // gets 48, register 2 gets 85), and a mixed-up address shows. Register 136 is left out because
    // its byte would be 0xB3, whose bit 7 resets the chip.
    for (unsigned a = 0; a < 256; ++a)
        if (a != 136)
            raw_wr(a, (a * 37 + 11) & 0xFF);
    for (unsigned a = 0; a < 256; ++a)
        if (a != 136) {
            EXPECT_EQ(raw_rd(a), read_only(a) ? live[a] : (a * 37 + 11) & 0xFF) << a;
        }

    raw_wr(136, 0x80);
    // Until the quiet time is over the chip ignores serial commands, and the reads below would
    // return 0xFF.
    clock.advance(sim::Si5326Model::kResetQuietTime);
    for (unsigned a = 0; a < 256; ++a)
        if (!read_only(a)) {
            EXPECT_EQ(raw_rd(a), por[a]) << a;
        }
    EXPECT_EQ(on_chip([](sim::Si5326Model &m) { return m.resets(); }), 1u);
    // Neither the pattern nor the reset may count as a calibration.
    EXPECT_EQ(on_chip([](sim::Si5326Model &m) { return m.calibrations(); }), 0u);
}

TEST_F(Si5326Model, LossOfLockRegisterTakesNoWrites)
{
    raw_wr(130, 0x00);  // no lock by writing
    EXPECT_EQ(raw_rd(130), 0x01u);
    raw_program(kNarrowPlan);
    calibrate_and_wait();
    ASSERT_EQ(raw_rd(130), 0x00u);
    // Now the other direction: with the chip locked, writing ones must not fake a loss of lock or
    // a missing reference.
    raw_wr(130, 0xFF);
    raw_wr(129, 0xFF);
    EXPECT_EQ(raw_rd(130), 0x00u);
    EXPECT_EQ(raw_rd(129), 0x00u);
    // 100 MHz / 100 gives F3 of 1 MHz, times 10 * 500 gives Fo of 5 GHz, and divided by 10 * 2
    // gives 250 MHz.
    EXPECT_EQ(output(), 250e6);
}

TEST_F(Si5326Model, ResetAndCalibrationBitsClearThemselves)
{
    // 0x25 has neither bit 7 nor bit 6 set, so it is stored like any other byte.
    raw_wr(136, 0x25);
    EXPECT_EQ(raw_rd(136), 0x25u);
    raw_wr(136, 0x65);  // ICAL with other bits
    // 0x65 is 0x40 | 0x25: only the ICAL bit drops out.
    EXPECT_EQ(raw_rd(136), 0x25u);
    EXPECT_EQ(on_chip([](sim::Si5326Model &m) { return m.calibrations(); }), 1u);
    EXPECT_TRUE(plan().has_value());
    // With both bits set only the reset happens: the calibration count stays at 1 and the plan of
    // the earlier calibration is gone.
    raw_wr(136, 0xC0);  // RST_REG wins
    clock.advance(milliseconds(10));
    EXPECT_EQ(raw_rd(136), 0x00u);
    EXPECT_EQ(on_chip([](sim::Si5326Model &m) { return m.resets(); }), 1u);
    EXPECT_EQ(on_chip([](sim::Si5326Model &m) { return m.calibrations(); }), 1u);
    EXPECT_FALSE(plan().has_value());
}

TEST_F(Si5326Model, InterfaceBusyForConfiguredStatusReadsAndDropsCommandsMeanwhile)
{
    for (unsigned n : {0u, 1u, 3u}) {
        SCOPED_TRACE(n);
        fresh(Variant::Narrowband, 100e6);
        on_chip([&](sim::Si5326Model &m) { m.set_busy_reads(n); });
        // Sets the address to 4. With a busy period of n, this command keeps the interface busy
        // for the next n status reads.
        ASSERT_EQ(zentuWriteReg(fd, 0x42, 4), 0);
        // Sent without polling on purpose. With n at 0 it is accepted and delivers 0x92, the
        // power-on value of register 4. Otherwise it is lost, and the data byte stays at the 0 of
        // a fresh board.
        ASSERT_EQ(zentuWriteReg(fd, 0x42, 0x8000), 0);  // dropped unless n is 0
        uint32_t v = 0;
        // The busy period is counted in status reads, not in time: the first n show busy and the
        // next one is idle.
        for (unsigned i = 0; i < n; ++i) {
            ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
            EXPECT_EQ(v, kBusy);
        }
        ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
        EXPECT_EQ(v, n == 0 ? 0x92u : 0u);
        EXPECT_EQ(on_chip([](sim::Si5326Model &m) { return m.dropped_commands(); }), n == 0 ? 0u : 1u);
    }
    on_chip([](sim::Si5326Model &m) { m.set_stuck(true); });
    // This would write 0x11 to register 4, the address left over from the loop, if the stuck
    // interface took it.
    ASSERT_EQ(zentuWriteReg(fd, 0x42, 0x4011), 0);
    uint32_t v = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
        ASSERT_EQ(v & kBusy, kBusy);
    }
    // One drop comes from the last pass of the loop, with n at 3, and one from the write just
    // above.
    EXPECT_EQ(on_chip([](sim::Si5326Model &m) { return m.dropped_commands(); }), 2u);
    // Read from the model directly, since the stuck interface can deliver nothing.
    EXPECT_EQ(reg(4), 0x92);
}

TEST_F(Si5326Model, StatusWordShowsTheByteOfTheLastRead)
{
    raw_wr(10, 0xA7);
    EXPECT_EQ(raw_rd(10), 0xA7u);
    raw_wr(11, 0x3C);  // address and write commands leave it
    uint32_t v = 0;
    ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
    EXPECT_EQ(v, 0xA7u);
    // Bits above the command bits are ignored.
    ASSERT_EQ(zentuWriteReg(fd, 0x42, 0xFFFF000Bu), 0);
    // The low half is 0x8000, a plain read command, and the address command before it carries
    // 0x000B, so register 11 is read.
    ASSERT_EQ(zentuWriteReg(fd, 0x42, 0x12348000u), 0);
    ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
    EXPECT_EQ(v, 0x3Cu);
}

TEST_F(Si5326Model, ReferenceAndVariantShowInRegister129)
{
    struct Case {
        Variant variant;
        bool reference;
        bool free_run;
        // Bit 0 reports a missing reference on either variant. Bit 2 is set only for a wideband
        // chip in free run, so that chip without a reference shows 1 | 4 = 5.
        unsigned reg129;
    };
    const Case cases[] = {
        {Variant::Narrowband, true, false, 0},  {Variant::Narrowband, true, true, 0},
        {Variant::Wideband, true, false, 0},    {Variant::Wideband, true, true, 4},
        {Variant::Narrowband, false, false, 1}, {Variant::Narrowband, false, true, 1},
        {Variant::Wideband, false, true, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << to_string(c.variant) << (c.reference ? "" : " no reference")
                                        << (c.free_run ? " free run" : ""));
        // The chip is not renewed between cases. Variant, reference and register 0 are set in each
        // pass, so nothing carries over from the case before.
        on_chip([&](sim::Si5326Model &m) {
            m.set_variant(c.variant);
            m.set_reference(c.reference ? std::optional<double>(10e6) : std::nullopt);
        });
        // The two values differ in bit 6, FREE_RUN.
        raw_wr(0, c.free_run ? 0x54 : 0x14);
        EXPECT_EQ(raw_rd(129), c.reg129);
    }
}

// ---- reset ----

TEST_F(Si5326Model, ChipIgnoresSerialCommandsFor10msAfterReset)
{
    // Lock first, so that the reset has a running output to turn off and a plan to discard.
    raw_program(kNarrowPlan);
    calibrate_and_wait();
    ASSERT_EQ(raw_rd(130), 0u);
    raw_wr(4, 0x55);
    raw_wr(136, 0x80);
    EXPECT_EQ(output(), 0.0);  // outputs off at once
    // Stops one nanosecond short of the end, the last moment at which commands are still ignored.
    clock.advance(sim::Si5326Model::kResetQuietTime - nanoseconds(1));
    trace();
    // An address, a write, a calibration and a read: none reaches the chip,
    // and the read delivers 0xFF.
    raw_wr(25, 0x20);
    raw_program(kNarrowPlan);
    raw_wr(136, 0x40);
    ASSERT_EQ(zentuWriteReg(fd, 0x42, 4), 0);
    ASSERT_EQ(zentuWriteReg(fd, 0x42, 0x8000), 0);
    uint32_t v = 0;
    ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
    EXPECT_EQ(v, 0xFFu);
    // The write to register 25, the calibration and the read take two commands each, an address
    // and a data or read command. That leaves 34 for kNarrowPlan, or 17 registers at two each, so
    // adding a register to the plan changes this number.
    EXPECT_EQ(on_chip([](sim::Si5326Model &m) { return m.ignored_commands(); }), 40u);
    // The one counted here is the calibration before the reset.
    EXPECT_EQ(on_chip([](sim::Si5326Model &m) { return m.calibrations(); }), 1u);
    EXPECT_FALSE(plan().has_value());
    EXPECT_EQ(reg(25), sim::Si5326Model::power_on_values()[25]);
    EXPECT_EQ(reg(4), 0x92);  // the reset value, not 0x55

    // Completes the quiet time exactly: a command at that very moment is accepted, and the count
    // of ignored commands no longer grows.
    clock.advance(nanoseconds(1));
    EXPECT_EQ(raw_rd(4), 0x92u);
    raw_wr(4, 0x55);
    EXPECT_EQ(raw_rd(4), 0x55u);
    EXPECT_EQ(on_chip([](sim::Si5326Model &m) { return m.ignored_commands(); }), 40u);
}

// ---- calibration ----

TEST_F(Si5326Model, CalibrationDecodesThePlan)
{
    struct Case {
        const char *what;
        Variant variant;
        double reference;
        RegList regs;
        // In order: N1_HS, NC1_LS, NC2_LS, N2_HS, N2_LS, N31, N32, BWSEL, and the high four bits
        // of register 40 as the wideband loop sees them, 0 on narrowband.
        Plan plan;
        // f3 is the reference divided by N31, and fo is f3 * N2_HS * N2_LS. For the widest fields
        // that is 1048576000 / 524288 = 2000, times 10 * 250000 = 5e9.
        double f3, fo;
        std::string fault;  // empty: locks
    };
    // Narrowband dividers are stored as value - 1, and N1_HS and N2_HS as value - 4 in the top
    // three bits: 0xDF in register 25 is 6 + 4 = 10. Wideband takes N2 as written. So the wideband
    // word 50 reads as 51 on narrowband, and the narrowband word 499 stays 499 on wideband; both
    // are odd and refused. Where several limits are missed only one fault is reported: F3 of 100
    // MHz with Fo of 51 GHz still gives "N2_LS odd".
    const Case cases[] = {
        {"narrowband",
         Variant::Narrowband,
         100e6,
         kNarrowPlan,
         {10, 2, 2, 10, 500, 100, 100, 3, 0},
         1e6,
         5e9,
         ""},
        {"wideband", Variant::Wideband, 100e6, kWidePlan, {10, 2, 2, 1, 50, 1, 1, 1, 0xC}, 100e6, 5e9, ""},
        {"widest fields",
         Variant::Narrowband,
         1048576000.0,
         with(kNarrowPlan, {{25, 0x00},
                            {31, 0x0F},
                            {32, 0xFF},
                            {33, 0xFF},
                            {34, 0x0F},
                            {35, 0xFF},
                            {36, 0xFF},
                            {40, 0xC3},
                            {41, 0xD0},
                            {42, 0x8F},
                            {43, 0x07},
                            {44, 0xFF},
                            {45, 0xFF},
                            {46, 0x07},
                            {47, 0xFF},
                            {48, 0xFF},
                            {2, 0x12}}),
         {4, 1048576, 1048576, 10, 250000, 524288, 524288, 1, 0},
         2000,
         5e9,
         "input out of range"},
        {"bits beyond the fields ignored",
         Variant::Narrowband,
         100e6,
         with(kNarrowPlan, {{25, 0xDF}, {31, 0xF0}, {40, 0xD0}, {43, 0xF8}, {2, 0x3F}}),
         {10, 2, 2, 10, 500, 100, 100, 3, 0},
         1e6,
         5e9,
         ""},
        {"output from NC1, input from N31",
         Variant::Narrowband,
         100e6,
         with(kNarrowPlan, {{36, 0x03}, {48, 0x31}}),
         {10, 2, 4, 10, 500, 100, 50, 3, 0},
         1e6,
         5e9,
         ""},
        {"Fo at its lowest",
         Variant::Narrowband,
         97e6,
         kNarrowPlan,
         {10, 2, 2, 10, 500, 100, 100, 3, 0},
         0.97e6,
         4.85e9,
         ""},
        // BWSEL 4: with BWSEL 3 the loop would be 9078 Hz wide.
        {"Fo at its highest",
         Variant::Narrowband,
         113.4e6,
         with(kNarrowPlan, {{2, 0x42}}),
         {10, 2, 2, 10, 500, 100, 100, 4, 0},
         1.134e6,
         5.67e9,
         ""},
        {"Fo too low",
         Variant::Narrowband,
         96.99e6,
         kNarrowPlan,
         {10, 2, 2, 10, 500, 100, 100, 3, 0},
         0.9699e6,
         4.8495e9,
         "fosc out of range"},
        {"Fo too high",
         Variant::Narrowband,
         113.41e6,
         kNarrowPlan,
         {10, 2, 2, 10, 500, 100, 100, 3, 0},
         1.1341e6,
         5.6705e9,
         "fosc out of range"},
        // N3 1: F3 100 MHz is too high for the narrowband loop.
        {"F3 too high",
         Variant::Narrowband,
         100e6,
         with(kNarrowPlan, {{40, 0x00}, {41, 0x00}, {42, 0x0B}, {45, 0x00}}),
         {10, 2, 2, 4, 12, 1, 100, 3, 0},
         100e6,
         4.8e9,
         "F3 out of range"},
        // F3 1 kHz with N2 5000000 (N2_HS 5, N2_LS 1000000).
        {"F3 too low",
         Variant::Narrowband,
         100e6,
         with(kNarrowPlan, {{40, 0x2F}, {41, 0x42}, {42, 0x3F}, {43, 0x01}, {44, 0x86}, {45, 0x9F}}),
         {10, 2, 2, 5, 1000000, 100000, 100, 3, 0},
         1000,
         5e9,
         "F3 out of range"},
        {"wideband F3 too low",
         Variant::Wideband,
         100e6,
         with(kWidePlan, {{42, 0xFA}, {45, 0x0B}}),
         {10, 2, 2, 1, 250, 12, 1, 1, 0xC},
         100e6 / 12,
         100e6 / 12 * 250,
         "F3 out of range"},
        {"wideband words on the narrowband loop",
         Variant::Narrowband,
         100e6,
         kWidePlan,
         {10, 2, 2, 10, 51, 1, 1, 1, 0},
         100e6,
         51e9,
         "N2_LS odd"},
        {"narrowband words on the wideband loop",
         Variant::Wideband,
         100e6,
         kNarrowPlan,
         {10, 2, 2, 1, 0x1F3, 100, 100, 3, 0xC},
         1e6,
         499e6,
         "N2 odd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.variant, c.reference);
        raw_program(c.regs);
        // Writing the registers alone must not produce a plan.
        EXPECT_FALSE(plan().has_value());
        raw_wr(136, 0x40);
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(plan().has_value());
        // A refused set is decoded too: plan, F3 and Fo are there along with the fault. The clock
        // has not moved since ICAL, so all of this is known before the calibration time has
        // passed.
        EXPECT_EQ(*plan(), c.plan);
        EXPECT_EQ(fault(), c.fault);
        EXPECT_DOUBLE_EQ(on_chip([](sim::Si5326Model &m) { return m.f3(); }), c.f3);
        EXPECT_DOUBLE_EQ(on_chip([](sim::Si5326Model &m) { return m.fo(); }), c.fo);
    }
}

// Wrong register sequences of the kind a library bug writes, each next to
// the right one: the chip locks only on a set it takes.
TEST_F(Si5326Model, LocksOnlyOnASetTheChipTakes)
{
    struct Case {
        const char *what;
        Variant variant;
        double reference;
        RegList changes;  // to kNarrowPlan or kWidePlan
        std::string fault;
        // Stays 0 for a refused set, since the output is off without a lock.
        double fout;  // when it locks
    };
    // N2_LS 500 belongs in the registers as 499 (0x1F3), so 0xF4 decodes as 501. NC may be 1 or
    // even, which is why 3 and 5 fail while 1 passes. Each limit has a neighbour on its other
    // side: input 710 MHz against 1 GHz, wideband N2 32 against 31 and 512 against 520. NC 227272
    // is the largest even value that keeps 5 GHz / (11 * NC) at 2 kHz or more.
    const Case cases[] = {
        {"narrowband plan", Variant::Narrowband, 100e6, {}, "", 250e6},
        {"N2_LS written unencoded (501)", Variant::Narrowband, 100e6, {{42, 0xF4}}, "N2_LS odd", 0},
        {"NC written unencoded (3)", Variant::Narrowband, 100e6, {{33, 0x02}, {36, 0x02}}, "NC1_LS odd", 0},
        {"NC2_LS odd (5)", Variant::Narrowband, 100e6, {{36, 0x04}}, "NC2_LS odd", 0},
        {"NC 1", Variant::Narrowband, 100e6, {{33, 0x00}, {36, 0x00}}, "", 500e6},
        {"NC 4", Variant::Narrowband, 100e6, {{33, 0x03}, {36, 0x03}}, "", 125e6},
        {"BWSEL without its shift (0)", Variant::Narrowband, 100e6, {{2, 0x03}}, "BWSEL out of range", 0},
        {"BWSEL 15", Variant::Narrowband, 100e6, {{2, 0xF2}}, "BWSEL out of range", 0},
        {"BWSEL 2: 17404 Hz", Variant::Narrowband, 100e6, {{2, 0x22}}, "loop bandwidth out of range", 0},
        {"BWSEL 10: 58 Hz", Variant::Narrowband, 100e6, {{2, 0xA2}}, "loop bandwidth out of range", 0},
        {"BWSEL 9: 116 Hz", Variant::Narrowband, 100e6, {{2, 0x92}}, "", 250e6},
        // 0 - 1 in 43..45 reads as N3 2^19: F3 191 Hz.
        {"N3 0 encoded",
         Variant::Narrowband,
         100e6,
         {{43, 0xFF}, {44, 0xFF}, {45, 0xFF}},
         "F3 out of range",
         0},
        {"input 1 GHz (N3 1000)",
         Variant::Narrowband,
         1e9,
         {{44, 0x03}, {45, 0xE7}},
         "input out of range",
         0},
        {"input 710 MHz (N3 710)", Variant::Narrowband, 710e6, {{44, 0x02}, {45, 0xC5}}, "", 250e6},
        {"input 1.5 kHz", Variant::Narrowband, 1500, {{45, 0x00}}, "input out of range", 0},
        {"output 433 Hz (N1_HS 11, NC 2^20)",
         Variant::Narrowband,
         100e6,
         {{25, 0xE0}, {31, 0x0F}, {32, 0xFF}, {33, 0xFF}, {34, 0x0F}, {35, 0xFF}, {36, 0xFF}},
         "output below 2 kHz",
         0},
        {"output 2 kHz (N1_HS 11, NC 227272)",
         Variant::Narrowband,
         100e6,
         {{25, 0xE0}, {31, 0x03}, {32, 0x77}, {33, 0xC7}, {34, 0x03}, {35, 0x77}, {36, 0xC7}},
         "",
         5e9 / (11.0 * 227272)},

        {"wideband plan", Variant::Wideband, 100e6, {}, "", 250e6},
        {"register 40 high bits 0x0", Variant::Wideband, 100e6, {{40, 0x00}}, "N2 word high bits", 0},
        {"register 40 high bits 0xD", Variant::Wideband, 100e6, {{40, 0xD0}}, "N2 word high bits", 0},
        {"wideband N2 written as N2 - 1 (49)", Variant::Wideband, 100e6, {{42, 0x31}}, "N2 odd", 0},
        {"wideband N2 51", Variant::Wideband, 100e6, {{42, 0x33}}, "N2 odd", 0},
        {"wideband N2 31", Variant::Wideband, 157.5e6, {{42, 0x1F}, {2, 0x22}}, "N2 out of range", 0},
        {"wideband N2 32", Variant::Wideband, 157.5e6, {{42, 0x20}, {2, 0x22}}, "", 252e6},
        {"wideband N2 520",
         Variant::Wideband,
         10e6,
         {{41, 0x02}, {42, 0x08}, {2, 0x02}},
         "N2 out of range",
         0},
        {"wideband N2 512", Variant::Wideband, 10e6, {{41, 0x02}, {42, 0x00}, {2, 0x02}}, "", 256e6},
        {"wideband BWSEL 9", Variant::Wideband, 100e6, {{2, 0x92}}, "BWSEL out of range", 0},
        {"wideband BWSEL 0: 2.17 MHz",
         Variant::Wideband,
         100e6,
         {{2, 0x02}},
         "loop bandwidth out of range",
         0},
        {"wideband BWSEL 2", Variant::Wideband, 100e6, {{2, 0x22}}, "", 250e6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.variant, c.reference);
        // Only the changed registers differ from a plan that locks, so the expected fault can be
        // put down to them and the reference.
        raw_program(with(c.variant == Variant::Wideband ? kWidePlan : kNarrowPlan, c.changes));
        calibrate_and_wait();
        EXPECT_EQ(fault(), c.fault);
        // 1 in register 130 means loss of lock, so a set that locks reads 0.
        EXPECT_EQ(raw_rd(130), c.fault.empty() ? 0u : 1u);
        EXPECT_DOUBLE_EQ(output(), c.fout);
        clock.advance(std::chrono::seconds(10));  // a refused set never locks
        EXPECT_EQ(raw_rd(130), c.fault.empty() ? 0u : 1u);
    }
}

TEST_F(Si5326Model, SettingsActOnlyAtCalibration)
{
    raw_program(kNarrowPlan);
    calibrate_and_wait();
    ASSERT_EQ(raw_rd(130), 0u);
    // NC 4 and BWSEL 4, then an odd N2_LS: the chip runs on as calibrated.
    raw_program(with(kNarrowPlan, {{2, 0x42}, {33, 0x03}, {36, 0x03}}));
    EXPECT_EQ(raw_rd(130), 0u);
    EXPECT_EQ(output(), 250e6);
    // The plan is the one taken at calibration, not a view of the registers, which already hold NC
    // 4.
    EXPECT_EQ(plan()->nc1_ls, 2u);
    // 0xF4 decodes as N2_LS 501, a set that could not lock, yet the running chip is unaffected
    // until the next ICAL.
    raw_wr(42, 0xF4);
    EXPECT_EQ(raw_rd(130), 0u);
    EXPECT_EQ(output(), 250e6);

    // Puts N2_LS back to 500, so that the calibration below takes the NC and BWSEL written
    // earlier.
    raw_wr(42, 0xF3);
    raw_wr(136, 0x40);
    EXPECT_EQ(raw_rd(130), 1u);  // calibrating
    // Starting a calibration drops the lock and the output at once, even on a chip that was
    // running.
    EXPECT_EQ(output(), 0.0);
    clock.advance(kCalTime);
    EXPECT_EQ(raw_rd(130), 0u);
    // 5 GHz / (10 * 4) = 125 MHz, now with the NC of 4.
    EXPECT_EQ(output(), 125e6);
    EXPECT_EQ(plan()->bwsel, 4u);

    raw_wr(42, 0xF4);  // odd N2_LS, now calibrated: no lock ever
    calibrate_and_wait();
    EXPECT_EQ(raw_rd(130), 1u);
    EXPECT_EQ(output(), 0.0);
}

TEST_F(Si5326Model, LockComesAfterTheCalibrationTime)
{
    struct Case {
        std::optional<nanoseconds> set;  // empty: the default
        nanoseconds time;
    };
    // The default, no delay at all, and one much longer than the 10 ms reset period.
    const Case cases[] = {
        {std::nullopt, kCalTime}, {nanoseconds(0), nanoseconds(0)}, {milliseconds(1200), milliseconds(1200)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time.count());
        fresh(Variant::Narrowband, 100e6);
        if (c.set)
            on_chip([&](sim::Si5326Model &m) { m.set_calibration_time(*c.set); });
        raw_program(kNarrowPlan);
        raw_wr(136, 0x40);
        // With a time of 0 there is no earlier moment to check.
        if (c.time.count() > 0) {
            clock.advance(c.time - nanoseconds(1));
            EXPECT_EQ(raw_rd(130), 1u);
            EXPECT_EQ(output(), 0.0);
        }
        // Together with the step above this adds up to exactly c.time, so the lock must be there
        // at the limit and not one tick later. In the zero case it is checked 1 ns after ICAL.
        clock.advance(nanoseconds(1));
        EXPECT_EQ(raw_rd(130), 0u);
        EXPECT_EQ(output(), 250e6);
    }
}

TEST_F(Si5326Model, LockComesAtTheKthReadAccessOfRegister130)
{
    struct Case {
        // The read access at which lock appears. 0 and 1 both mean the first access, and an empty
        // value means the chip does not lock.
        std::optional<unsigned> k;
        unsigned first_locked;  // read access that shows lock, 0: none of 20
    };
    const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {5, 5}, {12, 12}, {std::nullopt, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.k ? std::to_string(*c.k) : "never");
        fresh(Variant::Narrowband, 100e6);
        on_chip([&](sim::Si5326Model &m) { m.set_lock_at_read(c.k); });
        raw_rd(130);  // before calibration: does not count
        raw_program(kNarrowPlan);
        // The calibration time is over before the loop starts, so from here on the number of
        // accesses alone decides about the lock.
        calibrate_and_wait();
        for (unsigned i = 1; i <= 20; ++i) {
            // For 5, accesses 1 to 4 show no lock and 5 to 20 do. A first_locked of 0 makes this
            // false throughout.
            bool lock = c.first_locked && i >= c.first_locked;
            // A repeated read command is one access.
            ASSERT_EQ(zentuWriteReg(fd, 0x42, 130), 0);
            // Sent twice by hand rather than through raw_rd, to show that a second read command
            // without a new address does not advance the count.
            ASSERT_EQ(zentuWriteReg(fd, 0x42, 0x8000), 0);
            ASSERT_EQ(zentuWriteReg(fd, 0x42, 0x8000), 0);
            uint32_t v = 0;
            ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
            ASSERT_EQ(v & 1, lock ? 0u : 1u) << "access " << i;
            // Equal to i only if neither the read before calibration nor the repeated command was
            // counted.
            ASSERT_EQ(on_chip([](sim::Si5326Model &m) { return m.lol_reads(); }), i);
            // The output comes on with the same access that shows the lock. Asking the model for
            // it is not an access to register 130.
            ASSERT_EQ(output(), lock ? 250e6 : 0.0);
        }
    }
}

TEST_F(Si5326Model, LockFollowsTheReferenceItWasCalibratedOn)
{
    raw_program(kNarrowPlan);
    calibrate_and_wait();
    ASSERT_EQ(raw_rd(130), 0u);
    raw_wr(4, 0x92);  // not a plan register
    // Sets FREE_RUN, which does not disturb the lock of a narrowband chip.
    raw_wr(0, 0x54);
    EXPECT_EQ(raw_rd(130), 0u);

    on_chip([](sim::Si5326Model &m) { m.set_reference(std::nullopt); });
    EXPECT_EQ(raw_rd(130), 1u);
    EXPECT_EQ(raw_rd(129), 1u);
    // CKIN1 is no longer active once the reference is gone; at power-on with a reference this
    // register reads 1.
    EXPECT_EQ(raw_rd(128), 0u);
    EXPECT_EQ(output(), 0.0);
    on_chip([](sim::Si5326Model &m) { m.set_reference(100e6); });
    EXPECT_EQ(raw_rd(130), 0u);  // back at the same rate

    // The plan would also be valid at this rate, with F3 at 1.02 MHz and Fo at 5.1 GHz. The lock
    // is lost only because the rate is not the one calibrated on.
    on_chip([](sim::Si5326Model &m) { m.set_reference(102e6); });
    EXPECT_EQ(raw_rd(130), 1u);  // another rate needs a calibration
    calibrate_and_wait();
    EXPECT_EQ(raw_rd(130), 0u);
    // 5.1 GHz / (10 * 2) = 255 MHz.
    EXPECT_DOUBLE_EQ(output(), 255e6);

    // A calibration without a reference is none, also when it comes back.
    on_chip([](sim::Si5326Model &m) { m.set_reference(std::nullopt); });
    calibrate_and_wait();
    EXPECT_EQ(fault(), "no reference at ICAL");
    on_chip([](sim::Si5326Model &m) { m.set_reference(102e6); });
    // 102 MHz had locked before, but the calibration without a reference has replaced that one, so
    // the returning rate is not enough.
    EXPECT_EQ(raw_rd(130), 1u);

    calibrate_and_wait();
    ASSERT_EQ(raw_rd(130), 0u);
    raw_wr(136, 0x80);
    // Waits out the quiet time, as register 130 would otherwise read 0xFF instead of showing the
    // lost lock.
    clock.advance(milliseconds(10));
    EXPECT_EQ(raw_rd(130), 1u);
    EXPECT_EQ(output(), 0.0);
}

}  // namespace
}  // namespace zentu::test
