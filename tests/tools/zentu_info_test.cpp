// zentu-info run as a process: what it reports of a board set up with known
// settings and a known plan, that it only reads, the clock detection it runs
// on request, the board's lock, and its usage and board errors.
#include <sys/file.h>

#include <functional>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "tool_process.h"
#include "zentu.hpp"

namespace zentu::test {
namespace {

// A build without the tools registers none of these tests.
#if defined(ZENTU_INFO) && defined(ZENTU_SIM)

// Debian's interpreter: its json module reads the report and flattens it
// into "path=value" lines (values as JSON texts).
constexpr const char *kPython = "/usr/bin/python3";
// List positions become path parts: {"adcs": [{"chip_id": 50}]} gives the line adcs.0.chip_id=50.
// Strings keep their quotes, which is why expected strings below carry escaped ones. An empty
// object or list prints nothing.
constexpr const char *kFlatten = R"(
import json, sys
def walk(p, v):
    if isinstance(v, dict):
        for k, x in v.items(): walk(p + [k], x)
    elif isinstance(v, list):
        for i, x in enumerate(v): walk(p + [str(i)], x)
    else:
        print('.'.join(p) + '=' + json.dumps(v))
walk([], json.load(open(sys.argv[1])))
)";

// Returns a value, so it cannot use the ASSERT macros, which need a void function. If the file
// cannot be opened or Python fails, the caller gets an empty or partial map and its own
// comparisons fail.
std::map<std::string, std::string> flatten(const std::string &json)
{
    TempDir d;
    std::FILE *f = std::fopen((d / "info.json").c_str(), "w");
    if (!f)
        return {};
    std::fputs(json.c_str(), f);
    // Closing flushes the buffered text; Python, a separate process, could otherwise read a file
    // that is still empty or cut short.
    std::fclose(f);
    Result py = run({kPython, "-c", kFlatten, (d / "info.json").string()});
    EXPECT_EQ(py.status, 0) << py.err << json;
    std::map<std::string, std::string> m;
    std::istringstream is(py.out);
    // Splits at the first '=', so a value that contains one stays whole. json.dumps escapes
    // newlines, so a value cannot spill onto a second line.
    for (std::string line; std::getline(is, line);)
        m[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    return m;
}

// JSON has only decimal integers, so expected values written in hexadecimal go through here:
// s(0x1A03) is "6659".
std::string s(uint64_t v)
{
    return std::to_string(v);
}

TEST(ZentuInfo, VersionAndHelp)
{
    for (const char *flag : {"-V", "--version"}) {
        Result r = run({ZENTU_INFO, flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, "zentu-info 0.1.0\nzentu library 0.1.0\n") << flag;
        EXPECT_EQ(r.err, "");
    }
    for (const char *flag : {"-h", "--help"}) {
        Result r = run({ZENTU_INFO, flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_NE(r.out.find("Example: zentu-info --device /dev/sis8300-0"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// A zentu-sim board with known settings, set up by the test with a known
// plan and channel layout: the report gives them back.
TEST(ZentuInfo, JsonReportsTheBoardAsSetUp)
{
    SimProcess sim(ZENTU_SIM, {"--firmware-version", "0x1A03", "--firmware-options", "0x2", "--frontend",
                               "--adc-id", "0x32", "--adc-grade", "0x10", "--fin", "10M"});
    ASSERT_FALSE(sim.path().empty()) << sim.err();
    auto plan = zentu::plan_clock(100000000, 10000000, 0, false);
    // The plan is dereferenced below, so the test has to stop here if there is none.
    ASSERT_TRUE(plan);
    {
        // The Device lives only in this block and is gone before zentu-info starts, which refuses
        // a board that another program has locked.
        zentu::Device dev(sim.path());
        ASSERT_EQ(zentuSetup(dev.fd(), &*plan, zentuGet9510Clkhl(1), 0), 0);
        // One channel number per four bits, first channel lowest: 3 | (1 << 4) is 0x13. The
        // expected layout follows from the order: 4096 samples are 256 blocks of 16, so channel 3
        // starts at block 0 and channel 1 at block 256.
        ASSERT_EQ(zentuSetCount(dev.fd(), 3 | (1 << 4), 4096), 0);  // channels 3, then 1
    }
    Result r = run({ZENTU_INFO, "--device", sim.path(), "--fin", "10M", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto m = flatten(r.out);

    // The output frequency is fin * n2h * n2l / (n3 * n1h * nc). The first factor is widened
    // because 32 bits would overflow once 10000000 is multiplied by 430 or more.
    const uint64_t num = uint64_t{10000000} * plan->n2h * plan->n2l;
    const uint64_t den = uint64_t{plan->n3} * plan->n1h * plan->nc;
    // The fraction is compared as text, so it must be in lowest terms: 1000000000/10 would not
    // match 100000000/1.
    const uint64_t g = std::gcd(num, den);
    // Some values encode the setup above: sample_length is the block count less one, 256 - 1 =
    // 255, and sample_control 0x3FA has bits 0 and 2 clear, for the selected channels 1 and 3.
    // Keys of the report that are not listed here go unchecked.
    std::map<std::string, std::string> want{
        {"device", "\"" + sim.path() + "\""},
        {"firmware_version", s(0x1A03)},
        {"firmware_options", "2"},
        {"single_channel_mode", "true"},
        {"channels", "10"},
        {"firmware_id.0", s(0x69727453)},
        {"firmware_id.1", s(0x4D504270)},
        {"firmware_id_text", "\"StripBPM\""},
        {"frontend", "true"},
        {"si5326.reference_present", "true"},
        {"si5326.locked", "true"},
        {"si5326.free_run", "false"},
        {"si5326.mode", "\"narrowband\""},
        {"si5326.mode_source", "\"dividers\""},
        {"si5326.n3", s(plan->n3)},
        {"si5326.n2h", s(plan->n2h)},
        {"si5326.n2l", s(plan->n2l)},
        {"si5326.n1h", s(plan->n1h)},
        {"si5326.nc", s(plan->nc)},
        {"si5326.bwsel", s(static_cast<unsigned>(plan->bwsel))},
        {"si5326.fin", "10000000"},
        {"si5326.fout_num", s(num / g)},
        {"si5326.fout_den", s(den / g)},
        {"clock_mux", s(0x53F)},
        {"clock_source", "\"si5326\""},
        {"sample_length", "255"},
        {"samples_per_channel", "4096"},
        {"sample_control", s(0x3FA)},
        {"layout.0.channel", "1"},
        {"layout.0.start_block", "256"},
        {"layout.0.selected", "true"},
        {"layout.1.selected", "false"},
        {"layout.2.channel", "3"},
        {"layout.2.start_block", "0"},
        {"layout.2.selected", "true"},
        {"layout.9.channel", "10"},
    };
    // Ten channels sit on five ADCs. The simulator was given grade 0x10, which is reported as
    // speed grade 1.
    for (unsigned k = 0; k < 5; ++k) {
        const std::string a = "adcs." + std::to_string(k) + ".";
        want[a + "instance"] = s(k);
        want[a + "chip_id"] = s(0x32);
        want[a + "speed_grade"] = "1";
        want[a + "max_clock_hz"] = "125000000";
    }
    // operator[] yields an empty string for a key the report lacks, so a missing entry shows up as
    // a mismatch under its name.
    for (const auto &[key, value] : want)
        EXPECT_EQ(m[key], value) << key;
    // count() is used because operator[] would insert the key. These two lines check that the
    // lists end at five ADCs and ten channels.
    EXPECT_EQ(m.count("adcs.5.instance"), 0u);
    EXPECT_EQ(m.count("layout.10.channel"), 0u);
    EXPECT_NEAR(std::stod(m["si5326.fout_hz"]), 100e6, 1e-3);
}

class ZentuInfoTest : public BoardTest {
protected:
    Result info(const std::vector<std::string> &args)
    {
        return run(cat({ZENTU_INFO, "--device", simboard().path()}, args));
    }
};

// The tunnelled reads write only read commands; no chip changes state.
TEST_F(ZentuInfoTest, OnlyReads)
{
    auto plan = zentu::plan_clock(125000000, 100000000, 0, false);
    ASSERT_TRUE(plan);
    ASSERT_EQ(zentuSetup(fd, &*plan, zentuGet9510Clkhl(2), 0), 0);
    // Takes the counters as well as the 256 registers: a reset followed by a restore of the same
    // register values would still show in resets().
    auto state = [&] {
        return board().locked([&] {
            auto &si = simboard().si5326();
            std::vector<unsigned> v{si.resets(), si.calibrations(), simboard().adcs().transfers(0),
                                    simboard().tap_delay().writes()};
            for (unsigned a = 0; a < 256; ++a)
                v.push_back(si.reg(a));
            return v;
        });
    };
    const auto before = state();
    // The result is dropped on purpose: the call clears out what the setup wrote, so that the loop
    // below judges only the accesses of zentu-info.
    trace();
    Result r = info({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state(), before);
    for (const TraceEntry &e : trace()) {
        if (e.kind != Req::Write)
            continue;
        SCOPED_TRACE(sim::to_string(e));
        // Reading a chip through its serial interface takes writes to the board. For 0x48, bit 23
        // must be set and the low byte zero: 0x800200 passes, 0x000200 and 0x800201 do not.
        if (e.reg == 0x42)
            EXPECT_TRUE(e.value < 0x100 || e.value == 0x8000);
        else
            EXPECT_TRUE(e.reg == 0x48 && (e.value & (1u << 23)) && (e.value & 0xFF) == 0);
    }
    EXPECT_NE(r.out.find("Si5326            reference present, locked, narrowband (from the dividers)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  output          125000000/1 Hz = 125000000.000 Hz\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("clock multiplexer 0x0000053F (the Si5326)\n"), std::string::npos) << r.out;
}

TEST_F(ZentuInfoTest, TextOfAnEightChannelBoardNeverSetUp)
{
    sim::BoardSettings st;
    st.firmware_version = 0x2402;
    remount(st);
    Result r = info({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string p = simboard().path();
    // The part before the Si5326 section is compared exactly, column spacing included; the later
    // checks only search for single lines.
    EXPECT_EQ(r.out.substr(0, r.out.find("Si5326")),
              "board             " + p +
                  "\n"
                  "firmware          version 0x00002402, options 0x00000000 (single-channel mode)\n"
                  "channels          8 on 4 ADCs\n"
                  "front end         none (identification 0x00000000 0x00000000 \"........\")\n"
                  "ADC 0             chip ID 0x82, speed grade 0 (register 0x02: 0x00), maximum clock "
                  "250000000 Hz\n"
                  "ADC 1             chip ID 0x82, speed grade 0 (register 0x02: 0x00), maximum clock "
                  "250000000 Hz\n"
                  "ADC 2             chip ID 0x82, speed grade 0 (register 0x02: 0x00), maximum clock "
                  "250000000 Hz\n"
                  "ADC 3             chip ID 0x82, speed grade 0 (register 0x02: 0x00), maximum clock "
                  "250000000 Hz\n");
    // Never calibrated: not locked, so the dividers tell no mode.
    EXPECT_NE(r.out.find("not locked, unknown (from the dividers)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  N2H             unknown\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clock multiplexer 0x00000000 (no known source)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("        8            0  yes\n"), std::string::npos) << r.out;
    // An eight-channel board must have no row for channel 9; the leading spaces keep the search
    // from matching a 9 inside another number.
    EXPECT_EQ(r.out.find("        9 "), std::string::npos) << r.out;
}

TEST_F(ZentuInfoTest, DetectRunsTheClockDetection)
{
    for (auto variant : {sim::Si5326Model::Variant::Narrowband, sim::Si5326Model::Variant::Wideband}) {
        SCOPED_TRACE(sim::to_string(variant));
        board().locked([&] { simboard().si5326().set_variant(variant); });
        // Read afresh in each pass, since the count carries over from the first variant to the
        // second.
        const unsigned resets = board().locked([&] { return simboard().si5326().resets(); });
        Result r = info({"--detect", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The warning goes to standard error even though the run succeeds, which leaves standard
        // output as pure JSON for flatten().
        EXPECT_EQ(r.err,
                  "zentu-info: the clock detection has reset the Si5326; set the board up again before a "
                  "capture\n");
        auto m = flatten(r.out);
        EXPECT_EQ(m["si5326.mode"], "\"" + std::string(sim::to_string(variant)) + "\"");
        EXPECT_EQ(m["si5326.mode_source"], "\"detection\"");
        EXPECT_EQ(board().locked([&] { return simboard().si5326().resets(); }), resets + 1);
    }
}

TEST_F(ZentuInfoTest, TakesTheBoardAloneUnlessForced)
{
    // Even a shared lock must keep zentu-info out, so it has to ask for an exclusive one. LOCK_NB
    // makes the test fail rather than hang if the lock is taken.
    ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
    Result r = info({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zentu-info: " + simboard().path() +
                         " is in use by another program (it holds the board's lock)\n");
    // An empty trace shows that the refusal came before any register access. The lock is still
    // held for the forced run that follows.
    EXPECT_EQ(trace(), std::vector<TraceEntry>{});
    r = info({"--force"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ZentuInfoTest, BoardFaultsGiveStatusOneAndNoReport)
{
    struct Case {
        std::string name;
        // Stored as a function because it must act on the board that remount() has just set up,
        // not when the table is built.
        std::function<void()> fault;
        std::string err;
    } cases[] = {
        {"register", [&] { board().fail_register(0x4FC, EIO); },
         "zentu-info: reading register 0x4FC failed: Input/output error\n"},
        {"adc", [&] { board().locked([&] { simboard().adcs().set_busy_reads(sim::kBusyForever); }); },
         "zentu-info: the serial interface of ADC 0 stays busy\n"},
        {"si5326", [&] { board().locked([&] { simboard().si5326().set_stuck(true); }); },
         "zentu-info: the Si5326 serial interface stays busy\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case, so that the fault of the previous one cannot cause the error
        // seen here.
        remount({});
        c.fault();
        Result r = info({"--json"});
        EXPECT_EQ(r.status, 1);
        // A fault midway through the reads must not leave half a JSON report behind.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Without --device: a simulated board of its own, named on standard error,
// gone afterwards.
TEST(ZentuInfo, WithoutADeviceShowsASimulatedBoard)
{
    Result r = run({ZENTU_INFO, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = "zentu-info: no --device given: using the simulated board at ";
    // rfind with position 0 tests for a prefix. It must hold before the next line cuts out the
    // path, which runs from the end of the prefix to the first newline.
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    const std::string path = r.err.substr(head.size(), r.err.find('\n') - head.size());
    EXPECT_EQ(r.err, head + path + "\n");
    EXPECT_TRUE(path.ends_with("/sis8300-0")) << path;
    auto m = flatten(r.out);
    EXPECT_EQ(m["device"], "\"" + path + "\"");
    EXPECT_EQ(m["channels"], "10");
    // Checks the parent directory, so removing only the board's own entry would not be enough.
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path())) << "the board is gone";
}

// Status 2 sets these apart from board errors, which give 1. The device path does not exist, so
// trying to open it first would produce a different message from the one expected.
TEST(ZentuInfo, UsageErrorsTouchNoBoard)
{
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--device", "/nonexistent/d", "--fin", "0"},
         "zentu-info: --fin: out of range: 0 (must be from 1 Hz to 4294967295 Hz)\n"},
        {{"--device", "/nonexistent/d", "--fin", "nan"},
         "zentu-info: --fin: not a frequency: nan (try 125000000, 125e6 or 125M)\n"},
        {{"--device", "/nonexistent/d", "extra"},
         "zentu-info: The following argument was not expected: extra\n"},
    };
    for (const auto &c : cases) {
        Result r = run(cat({ZENTU_INFO}, c.args));
        EXPECT_EQ(r.status, 2) << join(c.args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

#endif

}  // namespace
}  // namespace zentu::test
