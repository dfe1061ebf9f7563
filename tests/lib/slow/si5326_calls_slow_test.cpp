// Si5326 programming with lock supervision, and clock-source detection,
// against the simulated Si5326.  These wait the chip's real delays.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "si5326.h"
#include "si5326_ops.h"
#include "si53xx.h"
#include "zentu.h"

namespace zentu::test {
namespace {

using Variant = sim::Si5326Model::Variant;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The fixture reaches the simulated chip in two ways: chip() hands out a bare reference, and
// on_chip() runs a callable on it inside board().locked(). The tests below go through on_chip(),
// so settings and readings of the model are made under the board's lock.
class Si5326Slow : public BoardTest {
protected:
    sim::Si5326Model &chip() { return simboard().si5326(); }
    // Returns by value because of the plain auto, so what leaves the lock is a copy of the reading
    // and not a reference into the model.
    template <class F> auto on_chip(F f)
    {
        return board().locked([&] { return f(chip()); });
    }
};

// These four texts are compared with the whole captured stderr, so wording, spacing and newline
// all count. The waiting line is repeated with times() to match the number of failed lock checks.
const std::string kWaiting = "... still waiting for Si5326 to lock\n";
const std::string kLocked = "OK, it did lock.\n";
const std::string kWontLock = "si5326_setup(): ERROR -- Si5326 won't lock\n";
const std::string kNoReference = "si5326_setup(): ERROR -- missing reference\n";

// 100 MHz / 100 x 10 x 500 / (10 x 2) = 250 MHz; F3 1 MHz, Fo 5 GHz.
constexpr Si5326Parms_ kNarrow{100000000, 100, 10, 500, 10, 2, 0, 3, 0};
// 100 MHz / 1 x 50 / (10 x 2) = 250 MHz; F3 100 MHz, Fo 5 GHz.
constexpr Si5326Parms_ kWide{100000000, 1, 1, 50, 10, 2, 0, 1, 1};

// What programming kNarrow writes, up to the calibration.
const std::vector<ChipOp> kNarrowWrites = {
    ChipW(136, 0x80), ChipW(2, 0x32),  ChipW(4, 0x92),  ChipW(25, 0xC0), ChipW(31, 0x00),
    ChipW(32, 0x00),  ChipW(33, 0x01), ChipW(34, 0x00), ChipW(35, 0x00), ChipW(36, 0x01),
    ChipW(40, 0xC0),  ChipW(41, 0x01), ChipW(42, 0xF3), ChipW(43, 0x00), ChipW(44, 0x00),
    ChipW(45, 0x63),  ChipW(46, 0x00), ChipW(47, 0x00), ChipW(48, 0x63), ChipW(136, 0x40)};

// Takes the first list by value and appends to that copy, so the shared kNarrowWrites stays
// unchanged while tests add their own closing status reads.
std::vector<ChipOp> plus(std::vector<ChipOp> ops, const std::vector<ChipOp> &more)
{
    ops.insert(ops.end(), more.begin(), more.end());
    return ops;
}

// Compares all the plan's fields including bw, the one field that si5326_setup() rewrites. A
// caller must therefore put the expected bandwidth into one side first.
bool same_plan(const Si5326Parms_ &a, const Si5326Parms_ &b)
{
    return a.fin == b.fin && a.n3 == b.n3 && a.n2h == b.n2h && a.n2l == b.n2l && a.n1h == b.n1h &&
           a.nc == b.nc && a.bw == b.bw && a.bwsel == b.bwsel && a.wb == b.wb;
}

// ---- programming: register values ----

struct ProgramCase {
    // Serves both as the printed parameter and as the test name suffix, so it has to be unique in
    // the suite and made of characters that GoogleTest accepts in names.
    const char *name;
    Si5326Parms_ plan;
    Variant variant;
    // Input frequency given to the model in Hz. In these cases it equals plan.fin, so the
    // simulated output can be compared with the planned one.
    double reference;
    // The exact sequence of chip register accesses: reset through register 136, the plan,
    // calibration through register 136, then the reads of 129 and 130. Order counts as well as
    // values.
    std::vector<ChipOp> ops;
    // What si5326_setup() returns: the output in whole Hz, rounded down. For 5.008 GHz / 22 =
    // 227636363.63... Hz that is 227636363, while fout keeps the fraction.
    int64_t result;
    double fout;  // what the simulated chip puts out
};

// GoogleTest finds this overload by argument lookup and prints the short name in place of the
// struct's raw bytes.
void PrintTo(const ProgramCase &c, std::ostream *os)
{
    *os << c.name;
}

class Program : public Si5326Slow, public testing::WithParamInterface<ProgramCase> {};

// One successful programming run per plan, seen from four sides: return value, register traffic,
// elapsed time and the model's own output. In the kNarrow list, N1_HS 10 gives (10 - 4) << 5 =
// 0xC0 in register 25, N2_LS 500 gives 499 = 0x1F3 in 41 and 42, and N3 100 gives 99 = 0x63 in
// both 45 and 48.
TEST_P(Program, WritesThePlanCalibratesAndReturnsTheOutputFrequency)
{
    const ProgramCase &c = GetParam();
    // Variant and reference have to be in place before the call, since the model judges the
    // reference and the lock by them.
    on_chip([&](sim::Si5326Model &m) {
        m.set_variant(c.variant);
        m.set_reference(c.reference);
    });
    Si5326Parms_ p = c.plan;
    // A value that no plan here yields, so the comparison at the end shows that bw was really
    // overwritten.
    p.bw = 12345;
    Capture cap;
    auto start = Clock::now();
    EXPECT_EQ(si5326_setup(fd, &p), c.result);
    auto took = Clock::now() - start;
    EXPECT_EQ(chip_ops(trace()), c.ops);
    EXPECT_EQ(cap.err(), "");  // locked at the first check
    EXPECT_EQ(cap.out(), "");
    // Only a lower bound: the fixed waits before the first lock check add up to at least this,
    // while a loaded machine may take longer.
    EXPECT_GE(took, milliseconds(520));
    // A dropped command would mean that the driver wrote while the model was not ready to accept
    // it.
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.dropped_commands(); }), 0u);
    EXPECT_DOUBLE_EQ(on_chip([&](sim::Si5326Model &m) { return m.output_frequency(); }), c.fout);

    // Only bw changes: to the model bandwidth of the plan.
    Si5326Parms_ want = c.plan;
    // The expected bandwidth comes from the same model function, with the limits of the plan's own
    // mode, because narrowband and wideband plans are judged by different limits.
    want.bw = fbw(si53xx_getLims(c.plan.wb), &want);
    EXPECT_TRUE(same_plan(p, want)) << "bw " << p.bw << ", model " << want.bw;
}

INSTANTIATE_TEST_SUITE_P(
    Si5326, Program,
    testing::Values(
        ProgramCase{"Narrowband", kNarrow, Variant::Narrowband, 100e6,
                    plus(kNarrowWrites, {ChipR(129, 0), ChipR(130, 0)}), 250000000, 250e6},
        ProgramCase{"Wideband",
                    kWide,
                    Variant::Wideband,
                    100e6,
                    {ChipW(136, 0x80), ChipW(2, 0x12),  ChipW(4, 0x92),  ChipW(25, 0xC0), ChipW(31, 0x00),
                     ChipW(32, 0x00),  ChipW(33, 0x01), ChipW(34, 0x00), ChipW(35, 0x00), ChipW(36, 0x01),
                     ChipW(40, 0xC0),  ChipW(41, 0x00), ChipW(42, 0x32), ChipW(43, 0x00), ChipW(44, 0x00),
                     ChipW(45, 0x00),  ChipW(46, 0x00), ChipW(47, 0x00), ChipW(48, 0x00), ChipW(136, 0x40),
                     ChipR(129, 0),    ChipR(130, 0)},
                    250000000,
                    250e6},
        // NC - 1 = 0x98967: registers 31 and 34 carry its bits 19..16 (NC
        // 625000, the largest that keeps the output at 2 kHz); N3 - 1 =
        // 0x56AB7 in 43..45 and 46..48 (the largest N3 that keeps F3 at 2 kHz
        // from an input of at most 710 MHz); N2_HS 10, N2_LS 250000.
        ProgramCase{"WidestDividers",
                    {710000000, 355000, 10, 250000, 4, 625000, 0, 1, 0},
                    Variant::Narrowband,
                    710e6,
                    {ChipW(136, 0x80), ChipW(2, 0x12),  ChipW(4, 0x92),  ChipW(25, 0x00), ChipW(31, 0x09),
                     ChipW(32, 0x89),  ChipW(33, 0x67), ChipW(34, 0x09), ChipW(35, 0x89), ChipW(36, 0x67),
                     ChipW(40, 0xC3),  ChipW(41, 0xD0), ChipW(42, 0x8F), ChipW(43, 0x05), ChipW(44, 0x6A),
                     ChipW(45, 0xB7),  ChipW(46, 0x05), ChipW(47, 0x6A), ChipW(48, 0xB7), ChipW(136, 0x40),
                     ChipR(129, 0),    ChipR(130, 0)},
                    2000,
                    2000},
        // N1_HS 11, N2_HS 4, BWSEL 10 and F3 at the ends of their ranges.
        ProgramCase{"NarrowbandFieldEnds",
                    {100000000, 50, 4, 626, 11, 2, 0, 10, 0},
                    Variant::Narrowband,
                    100e6,
                    {ChipW(136, 0x80), ChipW(2, 0xA2),  ChipW(4, 0x92),  ChipW(25, 0xE0), ChipW(31, 0x00),
                     ChipW(32, 0x00),  ChipW(33, 0x01), ChipW(34, 0x00), ChipW(35, 0x00), ChipW(36, 0x01),
                     ChipW(40, 0x00),  ChipW(41, 0x02), ChipW(42, 0x71), ChipW(43, 0x00), ChipW(44, 0x00),
                     ChipW(45, 0x31),  ChipW(46, 0x00), ChipW(47, 0x00), ChipW(48, 0x31), ChipW(136, 0x40),
                     ChipR(129, 0),    ChipR(130, 0)},
                    227636363,
                    5.008e9 / 22}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- lock supervision ----

struct LockCase {
    std::optional<unsigned> lock_at;  // read of register 130 that shows lock
    // Stays at 12 when lock never shows or would show only at a thirteenth read, because the
    // supervision gives up after twelve.
    unsigned reads;                   // reads of register 130 made
    std::string err;
    int64_t result;
};

void PrintTo(const LockCase &c, std::ostream *os)
{
    *os << (c.lock_at ? "lock at read " + std::to_string(*c.lock_at) : "never");
}

class Lock : public Si5326Slow, public testing::WithParamInterface<LockCase> {};

// Register 130 reads 1 while unlocked and 0 once locked. A case with lock at read 3 expects the
// values 1, 1, 0, two waiting lines, the final OK line, and at least 520 + 2 x 500 = 1520 ms.
TEST_P(Lock, ChecksEveryHalfSecondUpToTwelveTimes)
{
    const LockCase &c = GetParam();
    // An empty optional keeps the model unlocked for good. A number k makes the k-th read of
    // register 130 the first to show lock.
    on_chip([&](sim::Si5326Model &m) { m.set_lock_at_read(c.lock_at); });
    Si5326Parms_ p = kNarrow;
    Capture cap;
    auto start = Clock::now();
    EXPECT_EQ(si5326_setup(fd, &p), c.result);
    auto took = Clock::now() - start;
    EXPECT_EQ(cap.err(), c.err);
    EXPECT_EQ(cap.out(), "");
    // The reference check on register 129 comes once, before the polling. It is not repeated
    // between lock checks.
    std::vector<ChipOp> want = plus(kNarrowWrites, {ChipR(129, 0)});
    for (unsigned i = 1; i <= c.reads; ++i)
        want.push_back(ChipR(130, c.lock_at && i >= *c.lock_at ? 0 : 1));
    EXPECT_EQ(chip_ops(trace()), want);
    // There is a half-second wait between reads but none after the last one, hence reads - 1.
    // Twelve reads take at least 520 + 5500 = 6020 ms.
    EXPECT_GE(took, milliseconds(520 + 500 * (c.reads - 1)));
    EXPECT_EQ(p.bw, 8005u);  // stored before programming, kept on failure
    // The model puts out nothing until it has locked, so a failed run has to leave the output at
    // exactly zero.
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.output_frequency(); }), c.result > 0 ? 250e6 : 0.0);
}

// Starts at 2 because lock at the first read prints nothing at all and is covered by the Program
// cases. Reads 2 to 12 succeed with k - 1 waiting lines.
std::vector<LockCase> lock_cases()
{
    std::vector<LockCase> cases;
    for (unsigned k = 2; k <= 12; ++k)
        cases.push_back({k, k, times(k - 1, kWaiting) + kLocked, 250000000});
    // Twelve failed reads give only eleven waiting lines: the last failure prints the error
    // instead.
    cases.push_back({std::nullopt, 12, times(11, kWaiting) + kWontLock, -1});
    // The boundary just past the limit: lock would come at read 13, which is never made, so the
    // outcome equals that of no lock at all.
    cases.push_back({13u, 12, times(11, kWaiting) + kWontLock, -1});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Si5326, Lock, testing::ValuesIn(lock_cases()), [](const auto &info) {
    return info.param.lock_at ? "AtRead" + std::to_string(*info.param.lock_at) : std::string("Never");
});

// The reference is checked only after the plan is written and calibrated, so the full write list
// is still expected. Register 129 then reads 1, which ends the call with -1 before any wait for
// lock.
TEST_F(Si5326Slow, MissingReferenceStopsBeforeTheLockCheck)
{
    on_chip([&](sim::Si5326Model &m) { m.set_reference(std::nullopt); });
    Si5326Parms_ p = kNarrow;
    Capture cap;
    EXPECT_EQ(si5326_setup(fd, &p), -1);
    EXPECT_EQ(cap.err(), kNoReference);
    EXPECT_EQ(chip_ops(trace()), plus(kNarrowWrites, {ChipR(129, 1)}));  // 130 never read
    EXPECT_EQ(p.bw, 8005u);
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.calibrations(); }), 1u);  // programmed all the same
}

TEST_F(Si5326Slow, PlanOfTheOtherModeProgramsButNeverLocks)
{
    // A wideband plan on a narrowband chip: its N2 word reads as N2_HS 10,
    // N2_LS 51, far beyond the oscillator's range.
    Si5326Parms_ p = kWide;
    Capture cap;
    // The setup does not notice the mismatch by itself. It shows only as a lock that fails to
    // come, so this case takes all twelve checks, about six seconds.
    EXPECT_EQ(si5326_setup(fd, &p), -1);
    EXPECT_EQ(cap.err(), times(11, kWaiting) + kWontLock);
}

// ---- clock-source detection ----

struct DetectCase {
    const char *name;
    Variant variant;
    // False removes the reference from the model, which then reports 1 in register 129.
    bool reference;
    Si5326Mode mode;
    std::vector<ChipOp> ops;
    // Lower bound for the whole detection: 200 ms when it stops after the first status read, 600
    // ms when it goes on to the free-run step.
    milliseconds at_least;
};

void PrintTo(const DetectCase &c, std::ostream *os)
{
    *os << c.name;
}

class Detect : public Si5326Slow, public testing::WithParamInterface<DetectCase> {};

// Detection resets the chip, then reads register 129 for a missing reference. If one is present it
// sets bit 0x40 in register 0 (0x14 becomes 0x54) and reads 129 again: 4 there means wideband, 0
// means narrowband. Finally it writes back the value of register 0 that it had read.
TEST_P(Detect, ResetsThenReadsLos2WithFreeRunAndRestoresRegister0)
{
    const DetectCase &c = GetParam();
    on_chip([&](sim::Si5326Model &m) {
        m.set_variant(c.variant);
        m.set_reference(c.reference ? std::optional<double>(100e6) : std::nullopt);
    });
    // A changed register 0 and a calibration before: the reset undoes both.
    si5326_wr(fd, 0, 0x15);
    // Starts a calibration so that there is a state for the reset to clear. Without it, the checks
    // below for no plan and no output would show little.
    si5326_wr(fd, 136, 0x40);
    // Discards the two preparing writes, so the next trace holds only what detection does.
    trace();

    Capture cap;
    auto start = Clock::now();
    Si5326Mode mode = sis8300ClkDetect(fd);
    auto took = Clock::now() - start;
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(chip_ops(trace()), c.ops);
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out(), "");
    EXPECT_GE(took, c.at_least);
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.reg(0); }),
              0x14);  // the power-on value, read back after the reset
    // Exactly one reset, the one from detection itself, since the preparation above used none.
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.resets(); }), 1u);
    // Detection leaves the chip without a plan or an output, so a caller that wants a clock has to
    // run si5326_setup() afterwards.
    EXPECT_FALSE(on_chip([&](sim::Si5326Model &m) { return m.plan(); }).has_value());
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.output_frequency(); }), 0.0);
    EXPECT_EQ(on_chip([&](sim::Si5326Model &m) { return m.dropped_commands(); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Si5326, Detect,
                         testing::Values(DetectCase{"Narrowband",
                                                    Variant::Narrowband,
                                                    true,
                                                    Si5326_NarrowbandMode,
                                                    {ChipW(136, 0x80), ChipR(129, 0), ChipR(0, 0x14),
                                                     ChipW(0, 0x54), ChipR(129, 0), ChipW(0, 0x14)},
                                                    milliseconds(600)},
                                         DetectCase{"Wideband",
                                                    Variant::Wideband,
                                                    true,
                                                    Si5326_WidebandMode,
                                                    {ChipW(136, 0x80), ChipR(129, 0), ChipR(0, 0x14),
                                                     ChipW(0, 0x54), ChipR(129, 4), ChipW(0, 0x14)},
                                                    milliseconds(600)},
                                         // Register 0 is neither read nor written.
                                         DetectCase{"NoReferenceNarrowband",
                                                    Variant::Narrowband,
                                                    false,
                                                    Si5326_NoReference,
                                                    {ChipW(136, 0x80), ChipR(129, 1)},
                                                    milliseconds(200)},
                                         DetectCase{"NoReferenceWideband",
                                                    Variant::Wideband,
                                                    false,
                                                    Si5326_NoReference,
                                                    {ChipW(136, 0x80), ChipR(129, 1)},
                                                    milliseconds(200)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Si5326Slow, DetectOnADeadInterfaceRunsThroughAndFails)
{
    // Every read yields 0x8000: no LOSX, no LOS2, so the sequence runs to
    // its end as on a narrowband chip; the dropped commands fail it.
    on_chip([&](sim::Si5326Model &m) { m.set_stuck(true); });
    const std::string line = "si5326_xact: Too many retries -- unable to program the Si5326!\n";
    Capture cap;
    // Cleared first so that the value checked after the call must come from this call and not from
    // earlier work.
    errno = 0;
    EXPECT_EQ(sis8300ClkDetect(fd), Si5326_Error);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The sum follows the detection sequence: reset write, read of 129, read of 0, free-run write,
    // read of 129, restoring write. A register write fails twice and a register read four times,
    // which makes 18 lines.
    EXPECT_EQ(cap.err(), times(2 + 4 + 4 + 2 + 4 + 2, line));
    auto t = trace();
    // The trace holds nothing but polls of register 0x42 with the busy value, so no command
    // reached the chip. The comparison takes its length from the trace itself and leaves the
    // number of polls open.
    EXPECT_EQ(t, std::vector<TraceEntry>(t.size(), R(0x42, 0x80000000u)));
}

// ---- end to end: planner, programming, simulated output ----

struct EndToEndCase {
    unsigned long fin;
    uint64_t fout;
    int wb;
    // Goes into the planner through p.bw as the wanted bandwidth and comes back as the one that
    // the chosen plan has.
    unsigned bw;
};

void PrintTo(const EndToEndCase &c, std::ostream *os)
{
    *os << (c.wb ? "wideband " : "narrowband ") << c.fin << " Hz -> " << c.fout << " Hz";
}

class EndToEnd : public Si5326Slow, public testing::WithParamInterface<EndToEndCase> {};

// Joins the planner to the programming: a plan from si53xx_calcParms() is written to the chip, and
// the model's output is derived from the registers alone. A divider wrongly encoded would thus
// show up as a wrong frequency.
TEST_P(EndToEnd, SimulatedOutputIsThePlannedFrequency)
{
    const EndToEndCase &c = GetParam();
    Si5326Parms_ p{};
    p.fin = c.fin;
    p.wb = c.wb;
    p.bw = c.bw;
    {
        Capture cap;
        ASSERT_EQ(si53xx_calcParms(c.fout, &p, 0), 0) << cap.err();
    }
    // The planner's result, exactly: fin x N2 / (N3 x N1).
    long double n2 = static_cast<long double>(p.n2h) * p.n2l;
    long double n1 = static_cast<long double>(p.n1h) * p.nc;
    // Worked out from the chosen dividers and not from c.fout, because a plan may only come close
    // to the requested frequency.
    double planned = static_cast<double>(c.fin * n2 / (p.n3 * n1));

    on_chip([&](sim::Si5326Model &m) {
        m.set_variant(c.wb ? Variant::Wideband : Variant::Narrowband);

        m.set_reference(static_cast<double>(c.fin));
    });
    // Programming works on a copy, so the planner's result stays at hand for comparison after the
    // call.
    Si5326Parms_ q = p;
    Capture cap;
    int64_t got = si5326_setup(fd, &q);
    EXPECT_EQ(cap.err(), "");
    // Must hold before the cast to an unsigned type below, where -1 would turn into a huge value.
    ASSERT_GT(got, 0);
    EXPECT_TRUE(same_plan(p, q));  // the planner's bw is the model bandwidth already
    double fout = on_chip([&](sim::Si5326Model &m) { return m.output_frequency(); });
    EXPECT_DOUBLE_EQ(fout, planned) << "n3 " << p.n3 << " n2h " << p.n2h << " n2l " << p.n2l << " n1h "
                                    << p.n1h << " nc " << p.nc;
    // The returned frequency is the exact output rounded down once.
    const Si5326Output exact = si5326_output(p);
    // Integer division of the exact fraction, so no floating-point rounding can hide an error of
    // one hertz.
    EXPECT_EQ(static_cast<u128>(got), exact.num / exact.den);
    EXPECT_LE(static_cast<double>(got), fout);
    EXPECT_GT(static_cast<double>(got), fout - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Si5326, EndToEnd,
    testing::Values(
        // narrowband
        EndToEndCase{125000000, 250000000, 0, 1000}, EndToEndCase{100000000, 250000000, 0, 100},
        EndToEndCase{100000000, 125000000, 0, 500}, EndToEndCase{100000000, 156250000, 0, 1000},
        EndToEndCase{10000000, 61440000, 0, 200}, EndToEndCase{100000000, 123456789, 0, 1000},
        EndToEndCase{250000000, 100000000, 0, 2000}, EndToEndCase{19440000, 155520000, 0, 100},
        EndToEndCase{100000000, 10000000, 0, 1000},
        // wideband
        EndToEndCase{250000000, 125000000, 1, 1200000}, EndToEndCase{250000000, 125000000, 1, 500000},
        EndToEndCase{100000000, 250000000, 1, 500000}, EndToEndCase{125000000, 100000000, 1, 1000000},
        EndToEndCase{156250000, 125000000, 1, 300000}, EndToEndCase{100000000, 98304000, 1, 500000}),
    [](const auto &info) {
        const EndToEndCase &c = info.param;
        // The bandwidth belongs in the name: two wideband cases both go from 250 MHz to 125 MHz
        // and differ only in it, and GoogleTest demands unique names.
        return std::string(c.wb ? "Wideband" : "Narrowband") + "_" + std::to_string(c.fin) + "_" +
               std::to_string(c.fout) + "_bw" + std::to_string(c.bw);
    });

}  // namespace
}  // namespace zentu::test
