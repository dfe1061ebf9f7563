// The library's board facts: the firmware's channel count, ADC facts and
// register reads, Si5326 register reads through the library's own sequence,
// the maximum clock table, the AD9510 ratio and the exact digitizer clock.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "si5326.h"
#include "si5326_ops.h"
#include "u128.h"
#include "zentu.h"
#include "zentu_ext.h"

namespace zentu::test {
namespace {

// The two interfaces signal busy in different bits, 27 for the ADCs and 31 for the Si5326, so
// their poll results cannot share a constant.
constexpr uint32_t kAdcSpi = 0x48;
constexpr uint32_t kAdcBusy = 1u << 27;
constexpr uint32_t kSi5326Busy = 0x80000000u;
const std::string kSi5326Timeout = "si5326_xact: Too many retries -- unable to program the Si5326!\n";

class BoardFacts : public BoardTest {
protected:
    template <class F> auto adcs(F &&f)
    {
        return board().locked([&] { return f(simboard().adcs()); });
    }
    template <class F> auto chip(F &&f)
    {
        return board().locked([&] { return f(simboard().si5326()); });
    }
    void set_adc(uint8_t id, uint8_t grade)
    {
        adcs([&](sim::AdcModel &m) {
            m.set_chip_id(id);
            m.set_chip_grade(grade);
            return 0;
        });
    }
};

// A read of ADC register reg on instance inst with an interface that is
// never busy: command, one poll, data.
std::vector<TraceEntry> adc_read(unsigned inst, unsigned reg, uint32_t value)
{
    // The data byte appears in the idle poll and again in the read that fetches it. Shifts bind
    // tighter than the bitwise or, so instance 3 and register 2 give 0x03800200.
    return {W(kAdcSpi, inst << 24 | 0x800000 | reg << 8), R(kAdcSpi, value), R(kAdcSpi, value)};
}

// ---- channel count ----

TEST_F(BoardFacts, ChannelCountFromTheFirmwareVersion)
{
    struct Case {
        uint32_t version;
        int channels;
    };
    // Bits 15..8 decide; bits 31..16 and 7..0 play no part.
    for (auto c : {Case{0x00001A02, 10}, Case{0x0000, 10}, Case{0x23FF, 10}, Case{0xFFFF23FF, 10},
                   Case{0x2400, 8}, Case{0x2401, 8}, Case{0x24FF, 8}, Case{0xFF00, 8}, Case{0x00012402, 8}}) {
        board().poke(0x00, c.version);
        Capture cap;
        const int got = zentuGetChannelCount(fd);
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(got, c.channels) << std::hex << c.version;
        EXPECT_EQ(trace(), (std::vector<TraceEntry>{R(0x00, c.version)}));
    }
}

TEST_F(BoardFacts, ChannelCountFailsWhenTheVersionCannotBeRead)
{
    board().fail_next(1, EIO);
    Capture cap;
    errno = 0;
    const int got = zentuGetChannelCount(fd);
    // errno is saved at once, because reading the captured output or evaluating an expectation may
    // change it. The other failure tests that capture output keep the same order.
    const int err = errno;
    EXPECT_EQ(cap.err(), read_error(EIO));
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{R(0x00, 0, EIO)}));
}

// The simulated board fits four ADC chips on 8-channel firmware: instance 4
// then answers nothing, and reads as the board returns it.
TEST_F(BoardFacts, BothFirmwareVariantsWithTheirAdcs)
{
    for (auto [version, channels] : {std::pair<uint32_t, int>{0x1A02, 10}, {0x2402, 8}}) {
        SCOPED_TRACE(channels);
        sim::BoardSettings s;
        s.firmware_version = version;
        remount(s);
        set_adc(0x32, 0x10);
        EXPECT_EQ(zentuGetChannelCount(fd), channels);
        for (unsigned inst = 0; inst < 5; ++inst) {
            ZentuAdcFacts f{};
            ASSERT_EQ(zentuGetAdcFacts(fd, inst, &f), 0);
            // Two channels share one chip: 10 / 2 fits instances 0 to 4, 8 / 2 only 0 to 3. For
            // the missing chip the call still returns 0, with an ID and a clock of 0.
            const bool fitted = inst < static_cast<unsigned>(channels / 2);
            EXPECT_EQ(f.instance, inst);
            EXPECT_EQ(f.chip_id, fitted ? 0x32u : 0u) << inst;
            EXPECT_EQ(f.fclk_max, fitted ? 125000000ul : 0ul) << inst;
        }
    }
}

// ---- ADCs ----

TEST_F(BoardFacts, AdcFactsKnownAndUnknownChips)
{
    struct Case {
        uint8_t id, grade_reg;
        unsigned speed_grade;
        unsigned long fclk_max;
    };
    // grade_reg is the raw byte and speed_grade its bits 5..4: 0xF3 is 1111 0011, so grade 3, and
    // 0x2A gives 2. A known chip with a grade that has no clock, such as 0x82 with 2, still
    // succeeds and reports 0.
    const Case cases[] = {
        {0x82, 0x00, 0, 250000000}, {0x82, 0x1F, 1, 210000000}, {0x82, 0x20, 2, 0},
        {0x82, 0xF3, 3, 170000000}, {0x32, 0x00, 0, 0},         {0x32, 0x10, 1, 125000000},
        {0x32, 0x2A, 2, 105000000}, {0x32, 0x30, 3, 80000000},  {0x55, 0x10, 1, 0},
        {0xB2, 0x10, 1, 0},         {0x00, 0x00, 0, 0},
    };
    for (const Case &c : cases) {
        set_adc(c.id, c.grade_reg);
        for (unsigned inst = 0; inst < 5; ++inst) {
            SCOPED_TRACE(testing::Message() << std::hex << "chip 0x" << +c.id << " grade 0x" << +c.grade_reg
                                            << " instance " << inst);
            ZentuAdcFacts f{};
            Capture cap;
            ASSERT_EQ(zentuGetAdcFacts(fd, inst, &f), 0);
            EXPECT_EQ(cap.err(), "");
            EXPECT_EQ(f.instance, inst);
            EXPECT_EQ(f.chip_id, c.id);
            EXPECT_EQ(f.grade_reg, c.grade_reg);
            EXPECT_EQ(f.speed_grade, c.speed_grade);
            EXPECT_EQ(f.fclk_max, c.fclk_max);
            std::vector<TraceEntry> want = adc_read(inst, 0x01, c.id);
            for (const TraceEntry &e : adc_read(inst, 0x02, c.grade_reg))
                want.push_back(e);
            EXPECT_EQ(trace(), want);
        }
        // Instance 0 is what zentuGetFclkMax reads, the same way.
        ZentuAdcFacts f0{};
        ASSERT_EQ(zentuGetAdcFacts(fd, 0, &f0), 0);
        const auto facts_trace = trace();
        EXPECT_EQ(zentuGetFclkMax(fd), f0.fclk_max);
        EXPECT_EQ(trace(), facts_trace);
    }
}

TEST(FclkMaxTable, EveryChipIdAndGrade)
{
    const unsigned long ad9268[4] = {0, 125000000, 105000000, 80000000};
    const unsigned long ad9643[4] = {250000000, 210000000, 0, 170000000};
    // The range runs past one byte so that 0x132 and 0x182, whose low bytes match known chips,
    // must give 0: the lookup may not mask the ID.
    for (unsigned id = 0; id < 0x200; ++id)
        for (unsigned grade = 0; grade < 4; ++grade) {
            const unsigned long want = id == 0x32 ? ad9268[grade] : id == 0x82 ? ad9643[grade] : 0;
            EXPECT_EQ(zentuLookupFclkMax(id, grade), want) << std::hex << id << " grade " << grade;
        }
    // A speed grade has two bits: anything more is no grade at all.
    for (unsigned grade : {4u, 5u, 7u, 0x10u, UINT_MAX}) {
        EXPECT_EQ(zentuLookupFclkMax(0x82, grade), 0ul) << grade;
        EXPECT_EQ(zentuLookupFclkMax(0x32, grade), 0ul) << grade;
    }
    EXPECT_EQ(zentuLookupFclkMax(UINT_MAX, 1), 0ul);
}

TEST_F(BoardFacts, AdcRegisterReadGivesTheRegisterInEffect)
{
    for (unsigned inst = 0; inst < 5; ++inst) {
        // Each chip gets its own value, 0x43 for instance 3, so a read that reached the wrong chip
        // would show. The write of 0xFF01 then puts it into effect, without which the read would
        // not return it.
        ASSERT_EQ(zentuWriteReg(fd, kAdcSpi, inst << 24 | 0x1400 | (0x40 + inst)), 0);
        ASSERT_EQ(zentuWriteReg(fd, kAdcSpi, inst << 24 | 0xFF01), 0);
    }
    // Busy reads are turned on only now, since the raw writes above do not poll.
    adcs([](sim::AdcModel &m) {
        m.set_busy_reads(3);
        return 0;
    });
    trace();
    for (unsigned inst = 0; inst < 5; ++inst) {
        EXPECT_EQ(zentuReadAdcReg(fd, inst, 0x14), static_cast<int>(0x40 + inst));
        std::vector<TraceEntry> want{W(kAdcSpi, inst << 24 | 0x801400)};
        // While busy, the low byte still shows the result of the read before: the polls for
        // instance 2 carry 0x41, those for instance 0 carry 0.
        want.insert(want.end(), 3, R(kAdcSpi, kAdcBusy | (inst ? 0x40 + inst - 1 : 0)));
        want.push_back(R(kAdcSpi, 0x40 + inst));
        want.push_back(R(kAdcSpi, 0x40 + inst));
        EXPECT_EQ(trace(), want) << inst;
    }
    EXPECT_EQ(adcs([](sim::AdcModel &m) { return m.transfers(0); }), 1u);  // nothing written by a read
}

TEST_F(BoardFacts, AdcCallsRefuseWhatTheInterfaceCannotAddress)
{
    struct Case {
        unsigned inst, reg;
    };
    // An instance of 256 would vanish in the shift by 24, and a register of 0x100 would spill into
    // bit 16, so both have to be refused before the word is built.
    for (auto c : {Case{5, 0x01}, Case{255, 0x01}, Case{256, 0x01}, Case{UINT_MAX, 0x01}, Case{0, 0x100},
                   Case{0, UINT_MAX}}) {
        SCOPED_TRACE(testing::Message() << c.inst << " " << c.reg);
        errno = 0;
        EXPECT_EQ(zentuReadAdcReg(fd, c.inst, c.reg), -1);
        EXPECT_EQ(errno, EINVAL);
        if (c.reg <= 0xFF) {
            ZentuAdcFacts f{};
            errno = 0;
            EXPECT_EQ(zentuGetAdcFacts(fd, c.inst, &f), -1);
            EXPECT_EQ(errno, EINVAL);
        }
    }
    errno = 0;
    EXPECT_EQ(zentuGetAdcFacts(fd, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(trace().empty());
}

// An interface whose busy bit never clears: the read gives up after 100
// polls without a word, and the call says so; the facts stay untouched.
TEST_F(BoardFacts, AdcInterfaceThatStaysBusyFailsSilently)
{
    adcs([](sim::AdcModel &m) {
        m.set_busy_reads(sim::kBusyForever);
        return 0;
    });
    Capture cap;
    errno = 0;
    const int got = zentuReadAdcReg(fd, 2, 0x01);
    const int err = errno;
    ZentuAdcFacts f;
    // Filling the struct with a pattern makes even a single field written by the failing call show
    // up in the byte comparison below.
    std::memset(&f, 0xA5, sizeof f);
    const ZentuAdcFacts before = f;
    errno = 0;
    const int facts_result = zentuGetAdcFacts(fd, 1, &f);
    const int facts_err = errno;
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out(), "");

    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(facts_result, -1);
    EXPECT_EQ(facts_err, ETIMEDOUT);
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    std::vector<TraceEntry> want{W(kAdcSpi, 0x02800100)};
    // These are 100 polls and the data read, which is made even though the wait gave up, so 101
    // busy words follow each command.
    want.insert(want.end(), 101, R(kAdcSpi, kAdcBusy));
    want.push_back(W(kAdcSpi, 0x01800100));  // the facts: both reads run to their end
    want.insert(want.end(), 101, R(kAdcSpi, kAdcBusy));
    want.push_back(W(kAdcSpi, 0x01800200));
    want.insert(want.end(), 101, R(kAdcSpi, kAdcBusy));
    EXPECT_EQ(trace(), want);
}

TEST_F(BoardFacts, AdcReadWithAFailedRequestFailsWithItsErrno)
{
    board().fail_nth(2, EIO);  // the poll after the command
    {
        Capture cap;
        errno = 0;
        const int got = zentuReadAdcReg(fd, 0, 0x01);
        const int err = errno;
        EXPECT_EQ(cap.err(), read_error(EIO));
        EXPECT_EQ(got, -1);
        EXPECT_EQ(err, EIO);
        // The failed poll reads as 0 and so ends the wait, and the data read does fetch 0x82. The
        // call must fail all the same, since one of its requests did.
        EXPECT_EQ(trace(),
                  (std::vector<TraceEntry>{W(kAdcSpi, 0x00800100), R(kAdcSpi, 0, EIO), R(kAdcSpi, 0x82)}));
    }
    // From here each write fails. The two error lines expected below show that the second register
    // is still tried after the first has failed.
    board().fail_kind(sim::Req::Write, ENODEV);
    ZentuAdcFacts f{};
    f.instance = 7;
    Capture cap;
    errno = 0;
    const int got = zentuGetAdcFacts(fd, 3, &f);
    const int err = errno;
    EXPECT_EQ(cap.err(), times(2, write_error(ENODEV)));
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, ENODEV);
    EXPECT_EQ(f.instance, 7u);
}

// ---- Si5326 ----

// Status words without the byte of the read before: busy bits and commands.
std::vector<TraceEntry> without_data(std::vector<TraceEntry> t)
{
    // Writes keep their full value. In a read the low byte can be left over from an earlier
    // register, which would make two equal sequences differ.
    for (TraceEntry &e : t)
        if (e.kind == sim::Req::Read)
            e.value &= ~0xFFu;
    return t;
}

TEST_F(BoardFacts, Si5326ReadIsTheLibrarysSequenceAndChangesNothing)
{
    chip([](sim::Si5326Model &m) {
        m.set_busy_reads(0);  // for the raw writes, which do not poll
        return 0;
    });
    si5326_raw_program(fd, {{2, 0x42}, {25, 0xA0}, {40, 0xC0}});
    // A snapshot of all 256 registers, used both as the expected read values and to show at the
    // end that reading changed none of them.
    const auto regs_before = chip([](sim::Si5326Model &m) {
        std::vector<unsigned> r;
        for (unsigned a = 0; a < 256; ++a)
            r.push_back(m.reg(a));
        return r;
    });
    trace();
    for (unsigned busy : {0u, 1u, 4u}) {
        chip([&](sim::Si5326Model &m) {
            m.set_busy_reads(busy);
            return 0;
        });
        for (unsigned addr : {2u, 25u, 40u, 129u, 130u, 134u}) {
            SCOPED_TRACE(testing::Message() << "register " << addr << ", busy " << busy);
            // The library's own read runs first and serves as the reference. The call under test
            // must send the same requests in the same order, with the same number of busy polls.
            const uint32_t reference = si5326_rd(fd, addr);
            const auto reference_trace = trace();
            Capture cap;
            const int got = zentuReadSi5326Reg(fd, addr);
            EXPECT_EQ(cap.err(), "");
            EXPECT_EQ(got, static_cast<int>(reference & 0xFF));
            const auto t = trace();
            EXPECT_EQ(without_data(t), without_data(reference_trace));
            EXPECT_EQ(chip_ops(t), (std::vector<ChipOp>{ChipR(addr, regs_before[addr])}));
        }
    }
    EXPECT_EQ(zentuReadSi5326Reg(fd, 2), 0x42);
    chip([&](sim::Si5326Model &m) {
        for (unsigned a = 0; a < 256; ++a)
            EXPECT_EQ(m.reg(a), regs_before[a]) << a;
        EXPECT_EQ(m.dropped_commands(), 0u);
        EXPECT_EQ(m.resets(), 0u);
        EXPECT_EQ(m.calibrations(), 0u);
        return 0;
    });
}

TEST_F(BoardFacts, Si5326ReadRefusesAnAddressAboveAByte)
{
    for (unsigned addr : {256u, 0x8000u, UINT_MAX}) {
        errno = 0;
        EXPECT_EQ(zentuReadSi5326Reg(fd, addr), -1) << addr;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_TRUE(trace().empty());
}

// A stuck interface drops all four commands, each with its line, and the
// read fails rather than pass the read command word off as data.
TEST_F(BoardFacts, Si5326ReadOnAStuckInterfaceFails)
{
    chip([](sim::Si5326Model &m) {
        m.set_stuck(true);
        return 0;
    });
    Capture cap;
    errno = 0;
    const int got = zentuReadSi5326Reg(fd, 129);
    const int err = errno;
    EXPECT_EQ(cap.err(), times(4, kSi5326Timeout));
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    // Four commands with ten polls each make 40 reads, and no write goes out while the interface
    // is busy.
    EXPECT_EQ(trace(), std::vector<TraceEntry>(40, R(0x42, kSi5326Busy)));
}

TEST_F(BoardFacts, Si5326ReadWithAFailedRequestFailsWithItsErrno)
{
    chip([](sim::Si5326Model &m) {
        // Without busy answers each command takes exactly one poll, which fixes the numbering
        // below.
        m.set_busy_reads(0);
        return 0;
    });
    // Requests: poll, address, poll, read, poll, read, poll, status.
    for (unsigned k = 1; k <= 8; ++k) {
        SCOPED_TRACE(k);
        board().fail_nth(k, EIO);
        Capture cap;
        errno = 0;
        const int got = zentuReadSi5326Reg(fd, 2);
        const int err = errno;
        EXPECT_EQ(cap.err(), k % 2 || k == 8 ? read_error(EIO) : write_error(EIO));
        EXPECT_EQ(got, -1);
        EXPECT_EQ(err, EIO);
        // A failure does not stop the sequence: all eight requests still go out, and the call
        // reports the error afterwards.
        EXPECT_EQ(trace().size(), 8u);
    }
}

// ---- the digitizer clock ----

TEST(Ad9510Ratio, OfDividerWords)
{
    struct Case {
        unsigned clkhl, ratio;
    };
    // For words up to 0xFF the ratio is the sum of both nibbles plus 2: 0x0F gives 15 + 0 + 2 =
    // 17. Above that, 0xFFFFFFFE gives 0 and the other words listed give 1.
    for (auto c :
         {Case{0xFFFFFFFE, 0}, Case{0xFFFFFFFF, 1}, Case{0x100, 1}, Case{0x80000000, 1}, Case{0x00, 2},
          Case{0x01, 3}, Case{0x10, 3}, Case{0x11, 4}, Case{0x0F, 17}, Case{0xF0, 17}, Case{0xFF, 32}})
        EXPECT_EQ(zentuGet9510Ratio(c.clkhl), c.ratio) << std::hex << c.clkhl;
    // The words zentuGet9510Clkhl builds give back their ratio where it is exact.
    EXPECT_EQ(zentuGet9510Ratio(zentuGet9510Clkhl(1)), 1u);
    for (unsigned r = 2; r <= 32; r += 2)
        EXPECT_EQ(zentuGet9510Ratio(zentuGet9510Clkhl(r)), r) << r;
}

struct Fraction {
    uint64_t num, den;
    // Compares the terms, not the quotient: 2/4 is not equal to 1/2, so a fraction left unreduced
    // fails.
    bool operator==(const Fraction &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Fraction.
void PrintTo(const Fraction &f, std::ostream *os)
{
    *os << f.num << "/" << f.den;
}

Fraction fraction(const Si5326Parms_ *p, unsigned ratio)
{
    // 0/0 matches no expected value, so a call that fails without writing also shows up in the
    // caller's comparison.
    Fraction f{0, 0};
    EXPECT_EQ(zentuGetClockFraction(p, ratio, &f.num, &f.den), 0) << std::strerror(errno);
    return f;
}

// Both plans give 250 MHz by different terms. The first, third and fourth multiply, the second,
// fifth and sixth divide: 100 MHz * 10 * 500 / (100 * 10 * 2) here, and 100 MHz * 50 / (10 * 2) in
// kWide.
const Si5326Parms_ kNarrow{100000000, 100, 10, 500, 10, 2, 0, 3, 0};
const Si5326Parms_ kWide{100000000, 1, 1, 50, 10, 2, 0, 1, 1};

TEST(ClockFraction, ExamplePlansAndTheOnboardOscillator)
{
    struct Case {
        unsigned ratio;
        Fraction want;
    };
    // A null plan stands for the on-board oscillator at 250 MHz, so all three share one table.
    // Ratio 12 shows the reduction: both terms of 250000000/12 divided by 4 give 62500000/3.
    for (auto c : {Case{1, {250000000, 1}}, Case{2, {125000000, 1}}, Case{3, {250000000, 3}},
                   Case{7, {250000000, 7}}, Case{12, {62500000, 3}}, Case{32, {7812500, 1}}}) {
        SCOPED_TRACE(c.ratio);
        EXPECT_EQ(fraction(&kNarrow, c.ratio), c.want);
        EXPECT_EQ(fraction(&kWide, c.ratio), c.want);
        EXPECT_EQ(fraction(nullptr, c.ratio), c.want);
    }
}

u128 gcd(u128 a, u128 b)
{
    while (b) {
        // The remainder is formed with division and multiplication alone. For 250000000 and 12 it
        // is 4, then 12 leaves 0 and 4 is returned; with b = 0 the result is a.
        const u128 r = a - (a / b) * b;
        a = b;
        b = r;
    }
    return a;
}

// The planner's plans across the band: the fraction is si5326_output's value
// over the ratio, in lowest terms.
TEST(ClockFraction, IsSi5326OutputOverTheRatioReduced)
{
    unsigned plans = 0, reduced = 0;
    for (uint64_t fout = 10000000; fout <= 300000000; fout += 7345679) {
        for (unsigned long fin : {100000000ul, 125000000ul, 19440000ul}) {
            Si5326Parms_ p{};
            p.fin = fin;
            p.bw = 1000;
            {
                // Swallows what the planner prints. The scope ends before the checks, so that
                // their own output is not captured.
                Capture quiet;
                if (si53xx_calcParms(fout, &p, 0) != 0)
                    continue;
            }
            ++plans;
            const Si5326Output out = si5326_output(p);
            for (unsigned ratio : {1u, 2u, 5u, 32u}) {
                SCOPED_TRACE(testing::Message() << fout << " Hz from " << fin << " Hz, ratio " << ratio);
                const Fraction f = fraction(&p, ratio);
                ASSERT_GT(f.den, 0u);
                // Cross-multiplied to stay exact: it holds when f equals out.num / (out.den *
                // ratio), without any division. Widening f.num first forms the left product in 128
                // bits.
                EXPECT_EQ(u128(f.num) * out.den * ratio, out.num * f.den);
                EXPECT_EQ(gcd(f.num, f.den), u128(1));
                reduced += u128(f.den) != u128(out.den) * ratio;
            }
        }
    }
    // Guards against a loop that proves nothing: inputs without a plan are skipped above, and at
    // least one fraction must really have needed reducing.
    EXPECT_GT(plans, 40u);
    EXPECT_GT(reduced, 0u);
}

// Terms whose products pass 64 bits still give a fraction when it reduces
// into 64 bits, and the edge of the range is exact.
TEST(ClockFraction, ReducesBeforeItRefuses)
{
    const unsigned m = 0xFFFFFFFFu;
    // Numerator and denominator are both (2^32 - 1)^3, about 2^96, and cancel to 1, so the range
    // check must come after the reduction.
    const Si5326Parms_ all_max{m, m, m, m, m, m, 0, 0, 0};
    EXPECT_EQ(fraction(&all_max, 1), (Fraction{1, 1}));
    EXPECT_EQ(fraction(&all_max, 32), (Fraction{1, 32}));
    const Si5326Parms_ den_64{1, m, 1, 1, m, 1, 0, 0, 0};  // (2^32 - 1)^2 < 2^64
    EXPECT_EQ(fraction(&den_64, 1), (Fraction{1, uint64_t{m} * m}));
    uint64_t num = 7, den = 9;
    errno = 0;
    // Doubling the denominator takes it past 2^64, and with a numerator of 1 nothing cancels. The
    // 7 and 9 must survive the refusal.
    EXPECT_EQ(zentuGetClockFraction(&den_64, 2, &num, &den), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(num, 7u);
    EXPECT_EQ(den, 9u);
}

TEST(ClockFraction, RefusesWhatIsNoClock)
{
    const unsigned m = 0xFFFFFFFFu;
    struct Case {
        const char *what;
        Si5326Parms_ plan;
        unsigned ratio;
        int err;
    };
    auto with = [](Si5326Parms_ p, unsigned Si5326Parms_::*field) {
        p.*field = 0;
        return p;
    };
    // fin is cleared by hand, as its type does not match the unsigned member pointer that the
    // lambda takes.
    Si5326Parms_ no_fin = kNarrow;
    no_fin.fin = 0;
    // In the two ERANGE cases nothing can cancel, because the other side is 1. The last one, for
    // example, has a denominator of (2^32 - 1)^3, about 2^96.
    const Case cases[] = {
        {"ratio 0", kNarrow, 0, EINVAL},
        {"ratio 33", kNarrow, 33, EINVAL},
        {"ratio UINT_MAX", kNarrow, UINT_MAX, EINVAL},
        {"fin 0", no_fin, 1, EINVAL},
        {"n3 0", with(kNarrow, &Si5326Parms_::n3), 1, EINVAL},
        {"n2h 0", with(kNarrow, &Si5326Parms_::n2h), 1, EINVAL},
        {"n2l 0", with(kNarrow, &Si5326Parms_::n2l), 1, EINVAL},
        {"n1h 0", with(kNarrow, &Si5326Parms_::n1h), 1, EINVAL},
        {"nc 0", with(kNarrow, &Si5326Parms_::nc), 1, EINVAL},
        {"numerator past 64 bits", {ULONG_MAX, 1, m, m, 1, 1, 0, 0, 0}, 1, ERANGE},
        {"denominator past 64 bits", {1, m, 1, 1, m, m, 0, 0, 0}, 1, ERANGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t num = 7, den = 9;
        errno = 0;
        EXPECT_EQ(zentuGetClockFraction(&c.plan, c.ratio, &num, &den), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(num, 7u);
        EXPECT_EQ(den, 9u);
    }
    uint64_t v = 0;
    // Each output pointer is null in turn while the other is valid, and both a plan and the
    // oscillator must refuse it.
    for (auto [num, den] : {std::pair<uint64_t *, uint64_t *>{nullptr, &v}, {&v, nullptr}}) {
        errno = 0;
        EXPECT_EQ(zentuGetClockFraction(&kNarrow, 1, num, den), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(zentuGetClockFraction(nullptr, 1, num, den), -1);
    }
    // The on-board oscillator has no terms to refuse; only the ratio counts.
    uint64_t num = 7, den = 9;
    EXPECT_EQ(zentuGetClockFraction(nullptr, 33, &num, &den), -1);
    EXPECT_EQ(num, 7u);
}

}  // namespace
}  // namespace zentu::test
