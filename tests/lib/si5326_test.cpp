// Si5326 serial access (transaction, register write and read), the status
// word, through the board's device file.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "si5326.h"
#include "si5326_ops.h"
#include "zentu.h"

namespace zentu::test {
namespace {

using Variant = sim::Si5326Model::Variant;

// Bit 31 of the word read from 0x42, set while the chip still works on a command; the low byte can
// carry register data even then.
constexpr uint32_t kBusy = 0x80000000u;
// Printed once for each transaction that gives up, so the tests count its copies: two transactions
// make a write, four a read.
const std::string kTimeout = "si5326_xact: Too many retries -- unable to program the Si5326!\n";

class Si5326 : public BoardTest {
protected:
    sim::Si5326Model &chip() { return simboard().si5326(); }
    // Runs f on the chip model inside the board's lock; the plain auto return type copies a
    // reference that f returns.
    template <class F> auto on_chip(F f)
    {
        return board().locked([&] { return f(chip()); });
    }

    void raw_wr(unsigned addr, unsigned value) { si5326_raw_write(fd, addr, value); }
    unsigned raw_rd(unsigned addr) { return si5326_raw_read(fd, addr); }
    void raw_program(const std::vector<std::pair<unsigned, unsigned>> &regs) { si5326_raw_program(fd, regs); }
};

// ---- transaction ----

TEST_F(Si5326, TransactionPollsUntilIdleThenRunsTheOperation)
{
    struct Case {
        unsigned busy_reads;
        bool stuck;
        reg_op op;
        unsigned polls_busy;  // busy status words read
        bool runs;
    };
    // The limit is ten polls: after nine busy words the tenth read is idle and the operation runs,
    // after ten it is dropped.
    const Case cases[] = {
        {0, false, rwr_p, 0, true},    {1, false, rwr_p, 1, true},  {2, false, rrd_p, 2, true},
        {9, false, rwr_p, 9, true},    {9, false, rrd_p, 9, true},  {10, false, rwr_p, 10, false},
        {11, false, rrd_p, 10, false}, {0, true, rwr_p, 10, false}, {0, true, rrd_p, 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "busy " << c.busy_reads << (c.stuck ? " stuck" : "")
                                        << (c.op == rrd_p ? " read" : " write"));
        remount({});
        on_chip([&](sim::Si5326Model &m) { m.set_busy_reads(c.busy_reads); });
        ASSERT_EQ(zentuWriteReg(fd, 0x42, 7), 0);  // a command to be busy with
        on_chip([&](sim::Si5326Model &m) { m.set_stuck(c.stuck); });
        // trace() hands over the entries and starts afresh; this drops the preparing write.
        trace();
        uint32_t v = 0x1234;
        Capture cap;
        si5326_xact(c.op, fd, 0x42, &v);
        std::vector<TraceEntry> want(c.polls_busy, R(0x42, kBusy));
        if (c.runs) {
            want.push_back(R(0x42, 0));
            want.push_back(c.op == rwr_p ? W(0x42, 0x1234) : R(0x42, 0));
        }
        EXPECT_EQ(trace(), want);
        EXPECT_EQ(cap.err(), c.runs ? "" : kTimeout);
        EXPECT_EQ(cap.out(), "");
        // A read that runs replaces v with the fetched 0; a write, or an operation that timed out,
        // leaves 0x1234.
        EXPECT_EQ(v, c.runs && c.op == rrd_p ? 0u : 0x1234u);
    }
}

TEST_F(Si5326, TransactionGoesOnAfterAFailedPoll)
{
    // A failed read yields 0, which reads as idle: the command goes out.
    on_chip([&](sim::Si5326Model &m) { m.set_busy_reads(0); });
    board().fail_nth(1, EIO);
    uint32_t v = 0x19;
    Capture cap;
    si5326_xact(rwr_p, fd, 0x42, &v);
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{R(0x42, 0, EIO), W(0x42, 0x19)}));
    EXPECT_EQ(cap.err(), read_error(EIO));
}

// ---- register write and read ----

TEST_F(Si5326, WriteIsAddressThenDataEachAfterIdlePoll)
{
    Capture cap;
    si5326_wr(fd, 25, 0xC0);
    // The address goes out bare and the data as 0x4000 | 0xC0. The chip model is busy for one read
    // after a command by default, hence the single busy poll in between.
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{R(0x42, 0), W(0x42, 25), R(0x42, kBusy), R(0x42, 0),
                                                W(0x42, 0x40C0)}));
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.reg(25); }), 0xC0);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(Si5326, WriteKeepsOnlyTheLowByte)
{
    struct Case {
        uint32_t val;
        uint32_t word;
    };
    // The low byte is joined to 0x4000, so 0x1A5 becomes 0x40A5. Without the mask, 0x8000 would
    // put the read command's bit into the word and 0x100 a stray bit 8.
    for (auto c : {Case{0x1A5, 0x40A5}, Case{0xFFFFFFFF, 0x40FF}, Case{0x100, 0x4000}, Case{0x8000, 0x4000},
                   Case{0x4055, 0x4055}}) {
        si5326_wr(fd, 21, c.val);
        auto t = trace();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.back(), W(0x42, c.word)) << std::hex << c.val;
        EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.reg(21); }), c.word & 0xFF)
            << std::hex << c.val;
    }
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.reg(0); }),
              sim::Si5326Model::power_on_values()[0]);  // nothing went astray
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.dropped_commands(); }), 0u);
}

TEST_F(Si5326, ReadSendsTheReadCommandTwiceThenFetchesTheStatusWord)
{
    si5326_wr(fd, 33, 0x5A);
    // Clears only the trace; the chip is still busy with the data word, so the read below starts
    // with a busy poll.
    trace();
    Capture cap;
    EXPECT_EQ(si5326_rd(fd, 33), 0x5Au);
    // Four transactions: the address, the read command twice, then the fetch, whose last two
    // entries are the idle poll and the read that supplies the result.
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{R(0x42, kBusy), R(0x42, 0),
                                                W(0x42, 33),  // after the write's data word
                                                R(0x42, kBusy), R(0x42, 0), W(0x42, 0x8000),            //
                                                R(0x42, kBusy | 0x5A), R(0x42, 0x5A), W(0x42, 0x8000),  //
                                                R(0x42, kBusy | 0x5A), R(0x42, 0x5A), R(0x42, 0x5A)}));
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(si5326_rd(fd, 4), 0x92u);  // a power-on value
}

TEST_F(Si5326, StuckInterfaceDropsEveryCommand)
{
    on_chip([&](sim::Si5326Model &m) { m.set_stuck(true); });
    {
        Capture cap;
        si5326_wr(fd, 25, 0xC0);
        // Two transactions of ten polls make the 20 busy reads checked below; the four of a read
        // make 40.
        EXPECT_EQ(cap.err(), times(2, kTimeout));
        EXPECT_EQ(cap.out(), "");
    }
    EXPECT_EQ(trace(), std::vector<TraceEntry>(20, R(0x42, kBusy)));
    {
        Capture cap;
        // No fetch took place, so the result is still the read command word 0x8000.
        EXPECT_EQ(si5326_rd(fd, 4), 0x8000u);
        EXPECT_EQ(cap.err(), times(4, kTimeout));
    }
    EXPECT_EQ(trace(), std::vector<TraceEntry>(40, R(0x42, kBusy)));
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.reg(25); }),
              sim::Si5326Model::power_on_values()[25]);
}

TEST_F(Si5326, ReadWhoseFetchTimesOutReturnsTheReadWord)
{
    // Busy for ten polls after each command: every second transaction times
    // out, and the one after it finds the interface idle again.
    on_chip([&](sim::Si5326Model &m) { m.set_busy_reads(10); });
    Capture cap;
    EXPECT_EQ(si5326_rd(fd, 4), 0x8000u);
    // Address sent, first read command timed out, second one sent, fetch timed out. The last polls
    // already show 0x92, but a busy word is not taken as the result.
    std::vector<TraceEntry> want{R(0x42, 0), W(0x42, 4)};
    want.insert(want.end(), 10, R(0x42, kBusy));
    want.push_back(R(0x42, 0));
    want.push_back(W(0x42, 0x8000));
    want.insert(want.end(), 10, R(0x42, kBusy | 0x92));
    EXPECT_EQ(trace(), want);
    EXPECT_EQ(cap.err(), times(2, kTimeout));
}

TEST_F(Si5326, WriteDataGoesOutAfterTheAddressTimedOut)
{
    on_chip([&](sim::Si5326Model &m) { m.set_busy_reads(10); });
    ASSERT_EQ(zentuWriteReg(fd, 0x42, 25), 0);  // selects 25, busy for ten polls
    trace();
    Capture cap;
    si5326_wr(fd, 2, 0x33);
    auto t = trace();
    // Ten busy polls for the lost address, then one idle poll and the data write; the check also
    // guards the two indexes below.
    ASSERT_EQ(t.size(), 12u);
    EXPECT_EQ(t[10], R(0x42, 0));
    EXPECT_EQ(t[11], W(0x42, 0x4033));
    EXPECT_EQ(cap.err(), kTimeout);
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.reg(25); }), 0x33);  // the register still selected
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.reg(2); }), sim::Si5326Model::power_on_values()[2]);
}

TEST_F(Si5326, FailedRequestsInsideAWriteArePrintedAndTheWriteGoesOn)
{
    struct Case {
        // Without failures the requests are: 1 poll, 2 address, 3 busy poll, 4 idle poll, 5 data.
        unsigned nth;  // request of si5326_wr that fails
        std::string err;
        std::vector<ChipOp> ops;
    };
    const Case cases[] = {
        {1, read_error(EIO), {ChipW(2, 0x77)}},   // first poll: reads as idle
        {2, write_error(EIO), {ChipW(0, 0x77)}},  // address lost: data to the selected register
        {5, write_error(EIO), {}},                // data lost
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nth);
        // A fresh board has register 0 selected again, which the lost-address case relies on.
        remount({});
        board().fail_nth(c.nth, EIO);
        Capture cap;
        si5326_wr(fd, 2, 0x77);
        EXPECT_EQ(cap.err(), c.err);
        EXPECT_EQ(chip_ops(trace()), c.ops);
    }
}

// ---- programming: a plan the check rejects ----

TEST_F(Si5326, RejectedPlanTouchesNeitherTheChipNorThePlan)
{
    // F3 is 100 MHz / 100 = 1 MHz and Fo is 1 MHz * 10 * 500 = 5 GHz; the wide plan reaches the
    // same Fo as 100 MHz * 1 * 50. The 4242 is there to be found unchanged by the comparison at
    // the end.
    const Si5326Parms_ narrow{100000000, 100, 10, 500, 10, 2, 4242, 3, 0};
    const Si5326Parms_ wide{100000000, 1, 1, 50, 10, 2, 4242, 1, 1};
    struct Case {
        Si5326Parms_ plan;
        std::string err;
    };
    auto edit = [](Si5326Parms_ p, auto f) {
        f(p);
        return p;
    };
    // One field is changed per case, and the message shows which check fires first: n3 = 49 gives
    // F3 = 2040816 Hz and also an Fo above 10 GHz, yet F3 is reported. n2l = 400 gives 4 GHz, and
    // 58 in the wide plan 5.8 GHz.
    const Case cases[] = {
        {edit(narrow, [](auto &p) { p.bwsel = 2; }), "si5326_setup: PLL bandwidth (17404) out of range\n"},
        {edit(narrow, [](auto &p) { p.bwsel = 11; }), "si5326_setup: BWSEL (11) out of range\n"},
        {edit(narrow, [](auto &p) { p.nc = 3; }), "si5326_setup: NC divider (3) must be 1 or even\n"},
        {edit(narrow, [](auto &p) { p.nc = 0; }), "si5326_setup: NC divider out of range\n"},
        {edit(narrow, [](auto &p) { p.n3 = 49; }), "si5326_setup: F3 (2040816) out of range\n"},
        {edit(narrow, [](auto &p) { p.n2l = 400; }), "si5326_setup: Fo (4000000000) out of range\n"},
        // The plan's mode picks the limits.
        {edit(narrow, [](auto &p) { p.wb = 1; }), "si5326_setup: N2H divider (10) out of range\n"},
        {edit(wide, [](auto &p) { p.wb = 0; }), "si5326_setup: N2H divider (1) out of range\n"},
        {edit(wide, [](auto &p) { p.n2l = 58; }), "si5326_setup: Fo (5800000000) out of range\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        Si5326Parms_ p = c.plan;
        Capture cap;
        EXPECT_EQ(si5326_setup(fd, &p), -1);
        EXPECT_EQ(cap.err(), c.err);
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(std::memcmp(&p, &c.plan, sizeof p), 0);
        // Not even a poll is allowed: the plan is checked before the first request.
        EXPECT_EQ(trace(), std::vector<TraceEntry>{});
    }
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.resets(); }), 0u);
}

// ---- status word ----

TEST_F(Si5326, StatusPacksLosBitsAndLossOfLock)
{
    struct Case {
        const char *what;
        bool reference;
        bool calibrate;
        Variant variant;
        bool free_run;
        uint8_t force129, force130;
        int status;
    };
    // The status is the low three bits of register 129 plus bit 0 of register 130 moved to bit 8.
    // With both forced to 0xFF that is 0x7 | 0x100 = 0x107; 0xF8 and 0xFE hit only dropped bits
    // and give 0.
    const Case cases[] = {
        {"locked", true, true, Variant::Narrowband, false, 0, 0, 0x000},
        {"not calibrated", true, false, Variant::Narrowband, false, 0, 0, 0x100},
        {"no reference", false, true, Variant::Narrowband, false, 0, 0, 0x101},
        {"other bits dropped", true, true, Variant::Narrowband, false, 0xF8, 0xFE, 0x000},
        {"LOS1 and LOS2", true, true, Variant::Narrowband, false, 0x06, 0, 0x006},
        {"everything", false, false, Variant::Narrowband, false, 0xFF, 0xFF, 0x107},
        {"wideband free run", true, false, Variant::Wideband, true, 0, 0, 0x104},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        remount({});
        on_chip([&](sim::Si5326Model &m) {
            m.set_busy_reads(0);
            m.set_calibration_time({});  // lock at once: the status read follows ICAL
            m.set_variant(c.variant);
            m.set_reference(c.reference ? std::optional<double>(100e6) : std::nullopt);
            m.force_status_bits(c.force129, c.force130);
        });
        if (c.variant == Variant::Wideband)
            raw_program(kWidePlan);
        else
            raw_program(kNarrowPlan);
        if (c.free_run)
            raw_wr(0, 0x54);
        // Calibration comes last, once the plan is in the chip; leaving it out gives the
        // loss-of-lock bit 0x100.
        if (c.calibrate)
            raw_wr(136, 0x40);
        trace();
        EXPECT_EQ(si5326_status(fd), c.status);
        // Rebuilds the raw register values from the status and the forced bits that it drops: in
        // the "everything" case 7 | 0xF8 and 1 | 0xFE both give 0xFF.
        EXPECT_EQ(chip_ops(trace()), (std::vector<ChipOp>{ChipR(129, (c.status & 7) | (c.force129 & ~7)),
                                                          ChipR(130, (c.status >> 8) | (c.force130 & ~1))}));
    }
}

}  // namespace
}  // namespace zentu::test
