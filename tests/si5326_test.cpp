// Si5326 serial access (transaction, register write and read), the status
// word, and the simulated Si5326 itself, through the board's device file.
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
using Plan = sim::Si5326Model::Plan;

// Runs the library's Si5326 routines through the board's device file and compares the requests
// they make, the errors they print and the simulated chip's state with exact expectations. A test
// sets the chip's condition through chip(), drains the trace, makes a library call and reads
// trace() for what was sent. Commands are words written to register 0x42; the status word read
// back there carries the busy flag in bit 31. The raw_ helpers do not poll, so tests call
// set_busy_reads(0) before using them. The later tests check the simulation itself, on which the
// earlier ones rely.
constexpr uint32_t kBusy = 0x80000000u;
// A transaction that times out prints this once on stderr, so times(n, kTimeout) in a test stands
// for n timed-out transactions.
const std::string kTimeout = "si5326_xact: Too many retries -- unable to program the Si5326!\n";

class Si5326 : public BoardTest {
  protected:
    // Looked up at each call rather than kept as a reference, because remount() in the table tests
    // starts again with a fresh chip whose registers and counters are reset.
    sim::Si5326Model &chip() { return simboard().si5326(); }

    // Raw chip access on an interface that is never busy, for setting up
    // and inspecting the model without the library.
    void raw_wr(unsigned addr, unsigned value)
    {
        // Nothing polls between the two commands, so on a busy interface the data word would be
        // dropped. The value is not masked and must fit in a byte: 0xC0 goes out as 0x40C0, while
        // a larger value would spill into the command bits. A failing ASSERT leaves this helper
        // but not the test that called it.
        ASSERT_EQ(zentuWriteReg(fd, 0x42, addr), 0);
        ASSERT_EQ(zentuWriteReg(fd, 0x42, 0x4000 | value), 0);
    }
    unsigned raw_rd(unsigned addr)
    {
        // The plain word selects the address, 0x8000 makes the chip fetch that register, and the
        // byte then appears in the low eight bits of the status word. The checks are EXPECT
        // because ASSERT cannot be used in a function that returns a value.
        uint32_t v = 0;
        EXPECT_EQ(zentuWriteReg(fd, 0x42, addr), 0);
        EXPECT_EQ(zentuWriteReg(fd, 0x42, 0x8000), 0);
        EXPECT_EQ(zentuReadReg(fd, 0x42, &v), 0);
        return v & 0xFF;
    }
    void raw_program(const std::vector<std::pair<unsigned, unsigned>> &regs)
    {
        // The plans below contain no write to register 136, so the caller still has to write 0x40
        // there before the dividers are taken over as a plan.
        for (auto [addr, value] : regs)
            raw_wr(addr, value);
    }
};

// Register contents (address, byte) of complete plans.
using RegList = std::vector<std::pair<unsigned, unsigned>>;

// Narrowband: 100 MHz / N3 100 x N2_HS 10 x N2_LS 500 / (N1_HS 10 x NC 2).
const RegList kNarrowPlan = {{2, 0x32},  {25, 0xC0}, {31, 0x00}, {32, 0x00}, {33, 0x01}, {34, 0x00},
                             {35, 0x00}, {36, 0x01}, {40, 0xC0}, {41, 0x01}, {42, 0xF3}, {43, 0x00},
                             {44, 0x00}, {45, 0x63}, {46, 0x00}, {47, 0x00}, {48, 0x63}};
// Wideband: 100 MHz / N3 1 x N2 50 / (N1_HS 10 x NC 2).
const RegList kWidePlan = {{2, 0x12},  {25, 0xC0}, {31, 0x00}, {32, 0x00}, {33, 0x01}, {34, 0x00},
                           {35, 0x00}, {36, 0x01}, {40, 0xC0}, {41, 0x00}, {42, 0x32}, {43, 0x00},
                           {44, 0x00}, {45, 0x00}, {46, 0x00}, {47, 0x00}, {48, 0x00}};

// Takes the list by value, so the constant plan it starts from stays as it is. An address in
// changes that the list does not contain is ignored without notice, not appended;
// with(kNarrowPlan, {{36, 0x03}}) replaces the byte 0x01 of register 36 and keeps the order.
RegList with(RegList regs, const RegList &changes)
{
    for (auto [addr, value] : changes)
        for (auto &r : regs)
            if (r.first == addr)
                r.second = value;
    return regs;
}

// ---- transaction ----

TEST_F(Si5326, TransactionPollsUntilIdleThenRunsTheOperation)
{
    struct Case {
        unsigned busy_reads;
        bool stuck;
        reg_op op;
        unsigned polls_busy; // busy status words read
        bool runs;
    };
    // The limit is ten polls. With 9 busy reads the tenth poll sees idle and the operation runs;
    // with 10 the tenth is still busy and the transaction gives up, so 11 looks the same as 10.
    // The stuck rows use 0 busy reads, so the flag alone keeps the interface busy.
    const Case cases[] = {
        {0, false, rwr_p, 0, true},    {1, false, rwr_p, 1, true},  {2, false, rrd_p, 2, true},
        {9, false, rwr_p, 9, true},    {9, false, rrd_p, 9, true},  {10, false, rwr_p, 10, false},
        {11, false, rrd_p, 10, false}, {0, true, rwr_p, 10, false}, {0, true, rrd_p, 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "busy " << c.busy_reads << (c.stuck ? " stuck" : "")
                                        << (c.op == rrd_p ? " read" : " write"));
        remount({});
        chip().set_busy_reads(c.busy_reads);
        ASSERT_EQ(zentuWriteReg(fd, 0x42, 7), 0); // a command to be busy with
        // Set after the command above, which a stuck interface would have dropped.
        chip().set_stuck(c.stuck);
        trace();
        // Serves two purposes: it is the word a write sends, and a mark that shows whether a read
        // stored its result.
        uint32_t v = 0x1234;
        Capture cap;
        si5326_xact(c.op, fd, 0x42, &v);
        // The expected trace is the busy polls, then, if the operation runs, one idle poll
        // followed by the operation itself. With 2 busy reads and a read that makes busy, busy,
        // idle, read. The last read yields 0 because no register has been fetched since the
        // remount.
        std::vector<TraceEntry> want(c.polls_busy, R(0x42, kBusy));
        if (c.runs) {
            want.push_back(R(0x42, 0));
            want.push_back(c.op == rwr_p ? W(0x42, 0x1234) : R(0x42, 0));
        }
        EXPECT_EQ(trace(), want);
        EXPECT_EQ(cap.err(), c.runs ? "" : kTimeout);
        EXPECT_EQ(cap.out(), "");
        // A read that ran has replaced the mark with 0. A write, or a transaction that timed out,
        // must leave the caller's value untouched.
        EXPECT_EQ(v, c.runs && c.op == rrd_p ? 0u : 0x1234u);
    }
}

TEST_F(Si5326, TransactionGoesOnAfterAFailedPoll)
{
    // A failed read yields 0, which reads as idle: the command goes out.
    chip().set_busy_reads(0);
    // The count starts at the next request, which is the first poll of the transaction.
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
    // The first poll finds a fresh, idle chip. The address command then makes it busy for one
    // status read, the model's setting here, so the data word has to wait through one busy and one
    // idle poll. 0x40C0 is the data command 0x4000 with the byte 0xC0.
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{R(0x42, 0), W(0x42, 25), R(0x42, kBusy), R(0x42, 0),
                                                W(0x42, 0x40C0)}));
    EXPECT_EQ(chip().reg(25), 0xC0);
    EXPECT_EQ(cap.err(), "");
}

TEST_F(Si5326, WriteKeepsOnlyTheLowByte)
{
    struct Case {
        uint32_t val;
        uint32_t word;
    };
    // Bits above the byte would otherwise change the command: 0x8000 unmasked carries the read
    // bit, yet must go out as 0x4000, a write of zero. 0x1A5 loses its ninth bit and becomes
    // 0x40A5.
    for (auto c : {Case{0x1A5, 0x40A5}, Case{0xFFFFFFFF, 0x40FF}, Case{0x100, 0x4000}, Case{0x8000, 0x4000},
                   Case{0x4055, 0x4055}}) {
        si5326_wr(fd, 21, c.val);
        // trace() hands over the requests and empties the record, so the last entry belongs to
        // this write and not to an earlier pass.
        auto t = trace();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.back(), W(0x42, c.word)) << std::hex << c.val;
        EXPECT_EQ(chip().reg(21), c.word & 0xFF) << std::hex << c.val;
    }
    EXPECT_EQ(chip().reg(0), sim::Si5326Model::power_on_values()[0]); // nothing went astray
    EXPECT_EQ(chip().dropped_commands(), 0u);
}

TEST_F(Si5326, ReadSendsTheReadCommandTwiceThenFetchesTheStatusWord)
{
    si5326_wr(fd, 33, 0x5A);
    // Discards the requests of the write above. The chip is still busy from its data word, which
    // is why the read's first poll below reports busy.
    trace();
    Capture cap;
    EXPECT_EQ(si5326_rd(fd, 33), 0x5Au);
    // Four transactions: the address, the read command twice, and the fetch of the status word.
    // The byte 0x5A already shows in busy polls after the first read command, so a word counts as
    // the result only once bit 31 is clear.
    EXPECT_EQ(trace(),
              (std::vector<TraceEntry>{R(0x42, kBusy), R(0x42, 0), W(0x42, 33), // after the write's data word
                                       R(0x42, kBusy), R(0x42, 0), W(0x42, 0x8000),           //
                                       R(0x42, kBusy | 0x5A), R(0x42, 0x5A), W(0x42, 0x8000), //
                                       R(0x42, kBusy | 0x5A), R(0x42, 0x5A), R(0x42, 0x5A)}));
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(si5326_rd(fd, 4), 0x92u); // a power-on value
}

TEST_F(Si5326, StuckInterfaceDropsEveryCommand)
{
    chip().set_stuck(true);
    {
        Capture cap;
        si5326_wr(fd, 25, 0xC0);
        // The address and the data word are separate transactions, and the second is tried
        // although the first timed out. Two times ten polls give the 20 busy reads checked below,
        // with no write among them.
        EXPECT_EQ(cap.err(), times(2, kTimeout));
        EXPECT_EQ(cap.out(), "");
    }
    EXPECT_EQ(trace(), std::vector<TraceEntry>(20, R(0x42, kBusy)));
    {
        Capture cap;
        // With the final fetch timed out, the function returns 0x8000, the read command word,
        // instead of a register byte. Its four transactions account for the 40 polls and four
        // messages.
        EXPECT_EQ(si5326_rd(fd, 4), 0x8000u);
        EXPECT_EQ(cap.err(), times(4, kTimeout));
    }
    EXPECT_EQ(trace(), std::vector<TraceEntry>(40, R(0x42, kBusy)));
    EXPECT_EQ(chip().reg(25), sim::Si5326Model::power_on_values()[25]);
}

TEST_F(Si5326, ReadWhoseFetchTimesOutReturnsTheReadWord)
{
    // Busy for ten polls after each command: every second transaction times
    // out, and the one after it finds the interface idle again.
    chip().set_busy_reads(10);
    Capture cap;
    EXPECT_EQ(si5326_rd(fd, 4), 0x8000u);
    // The address goes out at once. The first read command uses up the ten busy polls and is given
    // up; the second finds the interface idle and is sent. Its own ten busy polls then defeat the
    // fetch, although the byte 0x92 is visible in them.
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
    chip().set_busy_reads(10);
    // Leaves register 25 selected and the interface busy, so that the address command of the write
    // below times out.
    ASSERT_EQ(zentuWriteReg(fd, 0x42, 25), 0); // selects 25, busy for ten polls
    trace();
    Capture cap;
    si5326_wr(fd, 2, 0x33);
    auto t = trace();
    // Ten busy polls for the lost address, then one idle poll and the data word, which make 12
    // requests.
    ASSERT_EQ(t.size(), 12u);
    EXPECT_EQ(t[10], R(0x42, 0));
    EXPECT_EQ(t[11], W(0x42, 0x4033));
    EXPECT_EQ(cap.err(), kTimeout);
    // The data word carries no address of its own. As the command selecting register 2 was not
    // sent, the byte lands in register 25, and register 2 keeps its power-on value.
    EXPECT_EQ(chip().reg(25), 0x33); // the register still selected
    EXPECT_EQ(chip().reg(2), sim::Si5326Model::power_on_values()[2]);
}

TEST_F(Si5326, FailedRequestsInsideAWriteArePrintedAndTheWriteGoesOn)
{
    struct Case {
        unsigned nth; // request of si5326_wr that fails
        std::string err;
        std::vector<ChipOp> ops;
    };
    // An undisturbed write makes five requests: poll, address, busy poll, idle poll, data. Request
    // 2 is therefore the address and request 5 the data. When the address is lost after a remount,
    // register 0 is still selected and receives 0x77.
    const Case cases[] = {
        {1, read_error(EIO), {ChipW(2, 0x77)}},  // first poll: reads as idle
        {2, write_error(EIO), {ChipW(0, 0x77)}}, // address lost: data to the selected register
        {5, write_error(EIO), {}},               // data lost
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nth);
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
    // The fields are fin, n3, n2h, n2l, n1h, nc, bw, bwsel and wb. Here F3 is 100 MHz / 100 = 1
    // MHz, Fo is 1 MHz x 10 x 500 = 5 GHz and the output is 5 GHz / 20 = 250 MHz.
    const Si5326Parms_ narrow{100000000, 100, 10, 500, 10, 2, 4242, 3, 0};
    const Si5326Parms_ wide{100000000, 1, 1, 50, 10, 2, 4242, 1, 1};
    struct Case {
        Si5326Parms_ plan;
        std::string err;
    };
    // Works on a copy, so a case differs from its base plan in one field and the message can be
    // traced to that change.
    auto edit = [](Si5326Parms_ p, auto f) {
        f(p);
        return p;
    };
    // The messages carry the computed values: n3 = 49 gives F3 = 100 MHz / 49 = 2040816 Hz, and
    // n2l = 400 gives Fo = 1 MHz x 10 x 400 = 4 GHz. In the wide plan, n2l = 58 gives 100 MHz x 58
    // = 5.8 GHz.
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
        // No request at all, not even a poll, so the plan has to be checked before the first
        // access to the chip.
        EXPECT_EQ(trace(), std::vector<TraceEntry>{});
    }
    EXPECT_EQ(chip().resets(), 0u);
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
    // A missing reference sets 0x001 and prevents lock, which adds 0x100, hence 0x101. Forcing
    // 0xF8 and 0xFE sets just the bits outside these fields, so the result stays 0.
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
        chip().set_busy_reads(0);
        chip().set_variant(c.variant);
        chip().set_reference(c.reference ? std::optional<double>(100e6) : std::nullopt);
        chip().force_status_bits(c.force129, c.force130);
        if (c.variant == Variant::Wideband)
            raw_program(kWidePlan);
        else
            raw_program(kNarrowPlan);
        // 0x54 is 0x14 with the FREE_RUN bit 0x40 added.
        if (c.free_run)
            raw_wr(0, 0x54);
        // Has to follow the divider writes, since a write to a divider register discards the plan
        // and with it the lock.
        if (c.calibrate)
            raw_wr(136, 0x40);
        trace();
        EXPECT_EQ(si5326_status(fd), c.status);
        // The bytes read from the chip still contain the forced bits that the returned status
        // leaves out.
        EXPECT_EQ(chip_ops(trace()), (std::vector<ChipOp>{ChipR(129, (c.status & 7) | (c.force129 & ~7)),
                                                          ChipR(130, (c.status >> 8) | (c.force130 & ~1))}));
    }
}

// ---- the simulated chip ----

using Si5326Model = Si5326;

// Si5326Model in these TEST_F lines is the alias above, which runs the same fixture under a second
// suite name; the simulated chip's class is sim::Si5326Model.
TEST_F(Si5326Model, RegisterFileKeepsBytesAndResetRestoresPowerOnValues)
{
    chip().set_busy_reads(0);
    const auto &por = sim::Si5326Model::power_on_values();
    // Registers 129 and 130 show the chip's present state instead of a stored byte, so they are
    // compared with the model's own view and not with the power-on table.
    for (unsigned a = 0; a < 256; ++a)
        EXPECT_EQ(raw_rd(a), a == 129 || a == 130 ? chip().reg(a) : por[a]) << a;
    EXPECT_EQ(raw_rd(0) & 0x40, 0u); // FREE_RUN clear at power-on
    // 37 is odd, so the 256 addresses get 256 different bytes and a write to the wrong register
    // shows up. Register 136 is left out because its byte would be 0xB3, whose top bit resets the
    // chip and wipes the pattern.
    for (unsigned a = 0; a < 256; ++a)
        if (a != 136)
            raw_wr(a, (a * 37 + 11) & 0xFF);
    for (unsigned a = 0; a < 256; ++a) {
        bool read_only = a == 129 || a == 130 || a == 134 || a == 135;
        unsigned want = read_only ? chip().reg(a) : (a * 37 + 11) & 0xFF;
        if (a != 136) {
            EXPECT_EQ(raw_rd(a), want) << a;
        }
    }
    EXPECT_EQ(chip().reg(134), por[134]);
    EXPECT_EQ(chip().reg(135), por[135]);
    raw_wr(136, 0x80);
    for (unsigned a = 0; a < 256; ++a) {
        if (a != 129 && a != 130) {
            EXPECT_EQ(raw_rd(a), por[a]) << a;
        }
    }
    EXPECT_EQ(chip().resets(), 1u);
    EXPECT_EQ(chip().calibrations(), 0u);
}

TEST_F(Si5326Model, ResetAndCalibrationBitsClearThemselves)
{
    chip().set_busy_reads(0);
    // 0x25 has neither command bit set and is stored as it is. 0x65 adds 0x40, which runs a
    // calibration and then clears, leaving 0x25 again.
    raw_wr(136, 0x25);
    EXPECT_EQ(raw_rd(136), 0x25u);
    raw_wr(136, 0x65); // ICAL with other bits
    EXPECT_EQ(raw_rd(136), 0x25u);
    EXPECT_EQ(chip().calibrations(), 1u);
    EXPECT_TRUE(chip().plan().has_value());
    // With both command bits set, the reset counts and the calibration does not: the calibration
    // counter stays at 1 and the plan taken by the earlier calibration is gone.
    raw_wr(136, 0xC0); // RST_REG wins
    EXPECT_EQ(raw_rd(136), 0x00u);
    EXPECT_EQ(chip().resets(), 1u);
    EXPECT_EQ(chip().calibrations(), 1u);
    EXPECT_FALSE(chip().plan().has_value());
}

TEST_F(Si5326Model, InterfaceBusyForConfiguredStatusReadsAndDropsCommandsMeanwhile)
{
    for (unsigned n : {0u, 1u, 3u}) {
        SCOPED_TRACE(n);
        remount({});
        chip().set_busy_reads(n);
        ASSERT_EQ(zentuWriteReg(fd, 0x42, 4), 0);
        ASSERT_EQ(zentuWriteReg(fd, 0x42, 0x8000), 0); // dropped unless n is 0
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
            EXPECT_EQ(v, kBusy);
        }
        ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
        // With n = 0 the read command was accepted and register 4 gives 0x92. Otherwise it arrived
        // while the address command still kept the interface busy, so no byte was fetched and the
        // word is 0.
        EXPECT_EQ(v, n == 0 ? 0x92u : 0u);
        EXPECT_EQ(chip().dropped_commands(), n == 0 ? 0u : 1u);
    }
    chip().set_stuck(true);
    ASSERT_EQ(zentuWriteReg(fd, 0x42, 0x4011), 0);
    uint32_t v = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
        ASSERT_EQ(v & kBusy, kBusy);
    }
    // One command dropped in the last pass, with n = 3, and one just now. Register 4 was still
    // selected, so an accepted 0x4011 would have changed its 0x92 to 0x11.
    EXPECT_EQ(chip().dropped_commands(), 2u);
    EXPECT_EQ(chip().reg(4), 0x92);
}

TEST_F(Si5326Model, StatusWordShowsTheByteOfTheLastRead)
{
    chip().set_busy_reads(0);
    raw_wr(10, 0xA7);
    EXPECT_EQ(raw_rd(10), 0xA7u);
    raw_wr(11, 0x3C); // address and write commands leave it
    uint32_t v = 0;
    ASSERT_EQ(zentuReadReg(fd, 0x42, &v), 0);
    EXPECT_EQ(v, 0xA7u);
    // Bits above the command bits are ignored.
    ASSERT_EQ(zentuWriteReg(fd, 0x42, 0xFFFF000Bu), 0);
    // The low halves, 0x000B and 0x8000, select register 11 and read it, which gives the 0x3C
    // written above.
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
        unsigned reg129;
    };
    // Bit 0 reports a missing reference. Bit 2 appears with free run on the wideband chip but not
    // on the narrowband one; without a reference, wideband free run shows both, 1 + 4 = 5.
    const Case cases[] = {
        {Variant::Narrowband, true, false, 0},  {Variant::Narrowband, true, true, 0},
        {Variant::Wideband, true, false, 0},    {Variant::Wideband, true, true, 4},
        {Variant::Narrowband, false, false, 1}, {Variant::Narrowband, false, true, 1},
        {Variant::Wideband, false, true, 5},
    };
    chip().set_busy_reads(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << to_string(c.variant) << (c.reference ? "" : " no reference")
                                        << (c.free_run ? " free run" : ""));
        chip().set_variant(c.variant);
        chip().set_reference(c.reference ? std::optional<double>(10e6) : std::nullopt);
        raw_wr(0, c.free_run ? 0x54 : 0x14);
        EXPECT_EQ(raw_rd(129), c.reg129);
    }
}

TEST_F(Si5326Model, CalibrationDecodesThePlanAndLocksWithinRange)
{
    struct Case {
        const char *what;
        Variant variant;
        double reference;
        RegList regs;
        // In order: N1_HS, NC1, NC2, N2_HS, N2_LS, N31, N32 and the bandwidth selection. F3 is the
        // reference over N31, and the output is divided by NC1; NC2 and N32 are decoded without
        // affecting either.
        Plan plan;
        double f3, fo, fout; // fout 0: no lock
    };
    // NC, N3 and the narrowband N2_LS are stored less one, and the high-speed dividers less four
    // in the top three bits. In kNarrowPlan 0x01F3 = 499 gives N2_LS 500, and 0xC0 gives 6 + 4 =
    // 10. Wideband takes the N2 word unchanged with N2_HS 1, so the same 0x1F3 counts as 499
    // there, and the wide plan's 0x32 becomes 51 on the narrowband loop.
    const Case cases[] = {
        {"narrowband",
         Variant::Narrowband,
         100e6,
         kNarrowPlan,
         {10, 2, 2, 10, 500, 100, 100, 3},
         1e6,
         5e9,
         250e6},
        {"wideband", Variant::Wideband, 100e6, kWidePlan, {10, 2, 2, 1, 50, 1, 1, 1}, 100e6, 5e9, 250e6},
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
         {4, 1048576, 1048576, 10, 250000, 524288, 524288, 1},
         2000,
         5e9,
         5e9 / 4 / 1048576},
        {"bits beyond the fields ignored",
         Variant::Narrowband,
         100e6,
         with(kNarrowPlan, {{25, 0xDF}, {31, 0xF0}, {40, 0xD0}, {43, 0xF8}}),
         {10, 2, 2, 10, 500, 100, 100, 3},
         1e6,
         5e9,
         250e6},
        {"output from NC1, input from N31",
         Variant::Narrowband,
         100e6,
         with(kNarrowPlan, {{36, 0x03}, {48, 0x31}}),
         {10, 2, 4, 10, 500, 100, 50, 3},
         1e6,
         5e9,
         250e6},
        {"other reference",
         Variant::Narrowband,
         125e6,
         kNarrowPlan,
         {10, 2, 2, 10, 500, 100, 100, 3},
         1.25e6,
         6.25e9,
         0},
        {"Fo at its lowest",
         Variant::Narrowband,
         97e6,
         kNarrowPlan,
         {10, 2, 2, 10, 500, 100, 100, 3},
         0.97e6,
         4.85e9,
         4.85e9 / 20},
        {"Fo at its highest",
         Variant::Narrowband,
         113.4e6,
         kNarrowPlan,
         {10, 2, 2, 10, 500, 100, 100, 3},
         1.134e6,
         5.67e9,
         5.67e9 / 20},
        {"Fo too low",
         Variant::Narrowband,
         96.99e6,
         kNarrowPlan,
         {10, 2, 2, 10, 500, 100, 100, 3},
         0.9699e6,
         4.8495e9,
         0},
        {"Fo too high",
         Variant::Narrowband,
         113.41e6,
         kNarrowPlan,
         {10, 2, 2, 10, 500, 100, 100, 3},
         1.1341e6,
         5.6705e9,
         0},
        // N3 1: F3 100 MHz; N2 50: Fo 5 GHz, in range, but F3 is too high
        // for the narrowband loop.
        {"F3 too high",
         Variant::Narrowband,
         100e6,
         with(kNarrowPlan, {{40, 0x00}, {41, 0x00}, {42, 0x0C}, {45, 0x00}}),
         {10, 2, 2, 4, 13, 1, 100, 3},
         100e6,
         5.2e9,
         0},
        // F3 1 kHz with N2 5000000 (N2_HS 5, N2_LS 1000000).
        {"F3 too low",
         Variant::Narrowband,
         100e6,
         with(kNarrowPlan, {{40, 0x2F}, {41, 0x42}, {42, 0x3F}, {43, 0x01}, {44, 0x86}, {45, 0x9F}}),
         {10, 2, 2, 5, 1000000, 100000, 100, 3},
         1000,
         5e9,
         0},
        {"wideband F3 too low",
         Variant::Wideband,
         100e6,
         with(kWidePlan, {{42, 0xFA}, {45, 0x0B}}),
         {10, 2, 2, 1, 250, 12, 1, 1},
         100e6 / 12,
         100e6 / 12 * 250,
         0},
        {"wideband words on the narrowband loop",
         Variant::Narrowband,
         100e6,
         kWidePlan,
         {10, 2, 2, 10, 51, 1, 1, 1},
         100e6,
         51e9,
         0},
        {"narrowband words on the wideband loop",
         Variant::Wideband,
         100e6,
         kNarrowPlan,
         {10, 2, 2, 1, 0x1F3, 100, 100, 3},
         1e6,
         499e6,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        remount({});
        chip().set_busy_reads(0);
        chip().set_variant(c.variant);
        chip().set_reference(c.reference);
        raw_program(c.regs);
        // Writing the dividers alone yields no plan; that takes the calibration bit in register
        // 136.
        EXPECT_FALSE(chip().plan().has_value());
        raw_wr(136, 0x40);
        ASSERT_TRUE(chip().plan().has_value());
        EXPECT_EQ(*chip().plan(), c.plan);
        EXPECT_DOUBLE_EQ(chip().f3(), c.f3);
        EXPECT_DOUBLE_EQ(chip().fo(), c.fo);
        // Lock is decided when register 130 is read, so the order of the checks matters: the same
        // call returns the real frequency after the raw_rd below.
        EXPECT_EQ(chip().output_frequency(), 0.0); // before the first look at LOL_INT
        EXPECT_EQ(raw_rd(130), c.fout ? 0u : 1u);
        EXPECT_EQ(chip().locked(), c.fout != 0);
        EXPECT_DOUBLE_EQ(chip().output_frequency(), c.fout);
    }
}

TEST_F(Si5326Model, LockComesAtTheKthReadAccessOfRegister130)
{
    struct Case {
        std::optional<unsigned> k;
        unsigned first_locked; // read access that shows lock, 0: none of 20
    };
    const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {5, 5}, {12, 12}, {std::nullopt, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.k ? std::to_string(*c.k) : "never");
        remount({});
        // Counted from the calibration. Values 0 and 1 both lock at the first access, and an empty
        // value means the loop does not lock.
        chip().set_lock_at_read(c.k);
        si5326_rd(fd, 130); // before calibration: does not count
        // The interface keeps its busy time here, so the plan goes through the polling si5326_wr
        // and not through raw_program.
        for (auto [addr, value] : kNarrowPlan)
            si5326_wr(fd, addr, value);
        si5326_wr(fd, 136, 0x40);
        for (unsigned i = 1; i <= 20; ++i) {
            bool lock = c.first_locked && i >= c.first_locked;
            // si5326_rd sends the read command twice: one access.
            ASSERT_EQ(si5326_rd(fd, 130) & 1, lock ? 0u : 1u) << "access " << i;
            ASSERT_EQ(chip().lol_reads(), i);
            ASSERT_EQ(chip().output_frequency(), lock ? 250e6 : 0.0);
        }
    }
}

TEST_F(Si5326Model, LockIsLostByResetDividerWritesAndTheReference)
{
    chip().set_busy_reads(0);
    // Returns register 130, so 0 means locked. That read is also the access at which the lock
    // comes.
    auto lock_up = [&] {
        raw_program(kNarrowPlan);
        raw_wr(136, 0x40);
        return raw_rd(130);
    };
    ASSERT_EQ(lock_up(), 0u);

    raw_wr(4, 0x92); // not a divider register
    raw_wr(0, 0x54);
    EXPECT_EQ(raw_rd(130), 0u);

    chip().set_reference(105e6); // the loop follows the reference
    // The dividers are unchanged, so the output scales with the reference: 105 MHz x 50 / 20 =
    // 262.5 MHz, with Fo at 5.25 GHz still in range.
    EXPECT_DOUBLE_EQ(chip().output_frequency(), 262.5e6);
    chip().set_reference(std::nullopt);
    EXPECT_EQ(raw_rd(130), 1u);
    EXPECT_EQ(raw_rd(129), 1u);
    EXPECT_EQ(chip().output_frequency(), 0.0);
    // Bringing the reference back restores the lock without another calibration, because its loss
    // did not discard the plan.
    chip().set_reference(100e6);
    EXPECT_EQ(raw_rd(130), 0u);

    for (unsigned addr : {2u, 25u, 33u, 36u, 40u, 42u, 45u, 48u}) {
        SCOPED_TRACE(addr);
        // Locks again on each pass, since the write of the previous pass has dropped the plan.
        ASSERT_EQ(lock_up(), 0u);
        raw_wr(addr, chip().reg(addr)); // the same value still asks for ICAL
        EXPECT_EQ(raw_rd(130), 1u);
        EXPECT_FALSE(chip().plan().has_value());
    }

    ASSERT_EQ(lock_up(), 0u);
    raw_wr(136, 0x80);
    EXPECT_EQ(raw_rd(130), 1u);
    EXPECT_EQ(chip().output_frequency(), 0.0);
}

} // namespace
} // namespace zentu::test
