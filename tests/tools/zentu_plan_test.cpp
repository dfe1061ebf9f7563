// zentu-plan run as a process: its plans against the planner's, its text,
// JSON and sweep output, the planner's trace kept off standard output, and
// its usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "tool_process.h"
#include "zentu.hpp"

namespace zentu::test {
namespace {

// A build without the tools registers none of these tests.
#if defined(ZENTU_PLAN)

// Debian's interpreter: its json module checks what the tool calls JSON.
constexpr const char *kPython = "/usr/bin/python3";

// The number after "key": in a flat JSON object.
double json_number(const std::string &json, const std::string &key)
{
    // The closing quote in the pattern keeps one key from matching a longer one: a search for bw
    // looks for "bw": and so passes over "bwsel":. The pattern needs exactly one space after the
    // colon.
    auto at = json.find("\"" + key + "\": ");
    // NAN equals nothing, itself included, so a missing key fails the caller's EXPECT_EQ or
    // EXPECT_NEAR instead of passing as 0.
    if (at == std::string::npos)
        return NAN;
    // The 4 counts the two quotes, the colon and the space: for n3 the number starts 6 characters
    // after the match. strtod stops by itself at the comma or brace that follows.
    return std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

// The version text is compared whole, while of the help only the example line is looked for, so
// other help wording can change without touching this test.
TEST(ZentuPlan, VersionAndHelp)
{
    for (const char *flag : {"-V", "--version"}) {
        Result r = run({ZENTU_PLAN, flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, "zentu-plan 0.1.0\nzentu library 0.1.0\n") << flag;
        EXPECT_EQ(r.err, "");
    }
    for (const char *flag : {"-h", "--help"}) {
        Result r = run({ZENTU_PLAN, flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_NE(r.out.find("Example: zentu-plan --fin 100M --fout 250M"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

struct PlanCase {
    uint64_t fin, fout, bw;
    bool wideband;
};

// Each plan is made twice, by the library in this process and by the tool, and the two are
// compared. No divider is written down here, so a change in the planner moves both sides together.
TEST(ZentuPlan, JsonHoldsThePlannersPlan)
{
    // Two pairs come twice with one setting changed: 100 MHz to 125 MHz in both modes, and 100 MHz
    // to 250 MHz with bw 0 and bw 2000.
    const PlanCase cases[] = {
        {100000000, 125000000, 0, false},    {100000000, 250000000, 0, false},
        {10000000, 100000000, 0, false},     {19440000, 155520000, 0, false},
        {100000000, 125000000, 0, true},     {100000000, 122880000, 0, false},
        {100000000, 250000000, 2000, false}, {125000000, 100000000, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.fout) + " Hz from " + std::to_string(c.fin) +
                     (c.wideband ? " wideband" : ""));
        // plan_clock takes fout before fin, the reverse of the order in PlanCase. Both are
        // integers, so a swap would still compile.
        auto plan = zentu::plan_clock(c.fout, static_cast<unsigned long>(c.fin), static_cast<unsigned>(c.bw),
                                      c.wideband);
        // An ASSERT, since the checks below dereference the plan.
        ASSERT_TRUE(plan.has_value());
        // Frequencies go over as plain digits in hertz, so suffixes such as 100M play no part
        // here. --bw is passed even when it is 0.
        std::vector<std::string> argv{
            ZENTU_PLAN,           "--fin", std::to_string(c.fin), "--fout", std::to_string(c.fout), "--bw",
            std::to_string(c.bw), "--json"};
        if (c.wideband)
            argv.push_back("--wideband");
        Result r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string &j = r.out;
        // The parsed doubles hold these small integers exactly, so equality is a fair test and
        // needs no tolerance.
        EXPECT_EQ(json_number(j, "n3"), plan->n3);
        EXPECT_EQ(json_number(j, "n2h"), plan->n2h);
        EXPECT_EQ(json_number(j, "n2l"), plan->n2l);
        EXPECT_EQ(json_number(j, "n1h"), plan->n1h);
        EXPECT_EQ(json_number(j, "nc"), plan->nc);
        EXPECT_EQ(json_number(j, "bwsel"), plan->bwsel);
        EXPECT_EQ(json_number(j, "bw"), plan->bw);
        // F3 is compared as whole hertz, because the division is between integers: 100000000 / 52
        // gives 1923076, with the fraction dropped.
        EXPECT_EQ(json_number(j, "f3"), static_cast<double>(c.fin / plan->n3));
        EXPECT_NE(j.find(c.wideband ? "\"mode\": \"wideband\"" : "\"mode\": \"narrowband\""),
                  std::string::npos);
        // fout_num / fout_den is fin N2H N2L / (N3 N1H NC) in lowest terms.
        auto num = static_cast<uint64_t>(json_number(j, "fout_num"));
        auto den = static_cast<uint64_t>(json_number(j, "fout_den"));
        // Both products stay below 2^56 within the chip's divider ranges.
        const uint64_t pn = c.fin * plan->n2h * plan->n2l, pd = uint64_t{plan->n3} * plan->n1h * plan->nc;
        // Lowest terms are unique, so the two parts can be compared exactly. For 100 MHz to 125
        // MHz with N3 52, N2H 11, N2L 260, N1H 11 and NC 4, pn is 286000000000 and pd is 2288;
        // their gcd is 2288, which leaves 125000000 / 1.
        EXPECT_EQ(num, pn / std::gcd(pn, pd));
        EXPECT_EQ(den, pd / std::gcd(pn, pd));
        const double hz = static_cast<double>(pn) / static_cast<double>(pd);
        // The tolerance covers rounding only: doubles near 250 MHz lie about 3e-8 apart.
        EXPECT_NEAR(json_number(j, "fout_hz"), hz, 1e-6);
        EXPECT_NEAR(json_number(j, "error_hz"), hz - static_cast<double>(c.fout), 1e-6);
        // The error is relative to the frequency asked for, not the one reached: 1 Hz too high at
        // 125 MHz is 8 ppb.
        EXPECT_NEAR(json_number(j, "error_ppb"), (hz - static_cast<double>(c.fout)) / c.fout * 1e9, 1e-6);
    }
}

// The planner prints its trace on standard output; the tool sends it to
// standard error, so the JSON and CSV on standard output stay data.
TEST(ZentuPlan, VerboseTraceGoesToStandardError)
{
    // json.load raises on text before or after the one JSON value, so a trace line mixed into the
    // output would give a failing status and a traceback in py.err.
    const std::string check = "import json, sys; d = json.load(open(sys.argv[1])); print(d['n3'], d['nc'])";
    TempDir d;
    // The run without --verbose is the reference: the flag must not change a byte of standard
    // output.
    Result quiet = run({ZENTU_PLAN, "--fin", "100M", "--fout", "125M", "--json"});
    Result r = run({ZENTU_PLAN, "--fin", "100M", "--fout", "125M", "--json", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, quiet.out);
    EXPECT_NE(r.err.find("Checking n1h"), std::string::npos) << r.err;
    {
        // The file has to be closed before Python starts, or the text could still sit in the stdio
        // buffer and the child would read an empty file.
        std::FILE *f = std::fopen((d / "plan.json").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(r.out.c_str(), f);
        std::fclose(f);
    }
    // With -c, sys.argv[0] is "-c" itself, so the file name arrives as sys.argv[1].
    Result py = run({kPython, "-c", check, (d / "plan.json").string()});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "52 4\n");

    // The range holds two frequencies, 100 MHz and 101 MHz, which with the header line makes the
    // three newlines counted below.
    Result csv = run({ZENTU_PLAN, "--fin", "100M", "--sweep", "100M:101M:1M", "--csv", "--verbose"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    // rfind with position 0 can match only at the start, so this tests that the output begins with
    // the header and no trace line comes before it.
    EXPECT_EQ(csv.out.rfind("fout,n3,", 0), 0u) << csv.out;
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 3) << csv.out;
    EXPECT_NE(csv.err.find("Checking n1h"), std::string::npos);
}

TEST(ZentuPlan, TextShowsDividersFractionAndError)
{
    Result r = run({ZENTU_PLAN, "--fin", "100e6", "--fout", "125M"});
    EXPECT_EQ(r.status, 0);
    // Fo is worked out from the truncated F3: 1923076 * 11 * 260 = 5499997360. Dividing that by
    // N1H * NC = 44 would give 124999940 Hz, 60 Hz low, yet the output line shows the exact
    // fraction and no error. The two must not be derived from each other.
    EXPECT_EQ(r.out, "Si5326 plan for 125000000 Hz from 100000000 Hz (narrowband)\n"
                     "  N3     52\n  N2H    11\n  N2L    260\n  N1H    11\n  NC     4\n"
                     "  F3     1923076 Hz\n  Fo     5499997360 Hz\n"
                     "  BWSEL  10 (loop bandwidth 111 Hz)\n"
                     "  output 125000000/1 Hz = 125000000.000 Hz\n"
                     "  error  0.000 Hz (0.000 ppb)\n");
    EXPECT_EQ(r.err, "");
}

TEST(ZentuPlan, SweepRowsHoldThePlannersPlans)
{
    // These constants repeat the command line below in hertz and must change with it. The range
    // gives five rows: 100, 100.75, 101.5, 102.25 and 103 MHz, with TO itself included.
    const uint64_t fin = 100000000, from = 100000000, to = 103000000, step = 750000;
    Result r = run({ZENTU_PLAN, "--fin", "100M", "--sweep", "100M:103M:750k", "--csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream is(r.out);
    std::string line;
    std::getline(is, line);
    EXPECT_EQ(line, "fout,n3,n2h,n2l,n1h,nc,bwsel,bw,fout_hz,error_hz,error_ppb");
    uint64_t want = from;
    // want moves on once per row, so a skipped, repeated or misplaced frequency fails at its own
    // row.
    for (; std::getline(is, line); want += step) {
        SCOPED_TRACE(line);
        uint64_t f;
        unsigned n3, n2h, n2l, n1h, nc, bw;
        int bwsel;
        double hz, err_hz, ppb;
        // sscanf returns the number of fields it converted. Fewer than 11 ends the test here,
        // before any variable that was left unset is read.
        ASSERT_EQ(std::sscanf(line.c_str(), "%" SCNu64 ",%u,%u,%u,%u,%u,%d,%u,%lf,%lf,%lf", &f, &n3, &n2h,
                              &n2l, &n1h, &nc, &bwsel, &bw, &hz, &err_hz, &ppb),
                  11);
        EXPECT_EQ(f, want);
        // The command gives neither --bw nor --wideband, so the rows must equal a plan made with 0
        // and false.
        auto plan = zentu::plan_clock(f, fin, 0, false);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ((std::vector<unsigned>{n3, n2h, n2l, n1h, nc, bw}),
                  (std::vector<unsigned>{plan->n3, plan->n2h, plan->n2l, plan->n1h, plan->nc, plan->bw}));
        EXPECT_EQ(bwsel, plan->bwsel);
        // Both numbers come from the same row: this checks that the columns agree with each other.
        EXPECT_NEAR(hz - static_cast<double>(f), err_hz, 1e-5);
    }
    // After the last row want stands one step past TO, at 103750000. A sweep that stops early or
    // runs on ends on another value.
    EXPECT_EQ(want, to + step) << "one row per frequency";
}

// Arguments that are well formed but have no plan give status 1, apart from the 2 of a usage
// error. Standard error carries the planner's own note first and the tool's line after it, even
// without --verbose.
TEST(ZentuPlan, NoPlanFailsWithStatusOne)
{
    Result r = run({ZENTU_PLAN, "--fin", "100M", "--fout", "600M"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "si53xx_calcParms -- NOTE: case of odd N1 not implemented\n"
                     "zentu-plan: no Si5326 plan for 600000000 Hz from 100000000 Hz\n");
    EXPECT_EQ(r.out, "");
}

// ---- usage errors: status 2, exactly one line naming the option ----

struct UsageCase {
    // The arguments after the program's path, which the test puts in front.
    std::vector<std::string> args;
    std::string err;  // all of standard error
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case as its
// command line instead of as raw bytes.
void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << join(c.args);
}

class ZentuPlanUsage : public ::testing::TestWithParam<UsageCase> {};

// Comparing the whole of standard error also proves that nothing else, such as a usage text, is
// printed beside the one line.
TEST_P(ZentuPlanUsage, ExitsWithStatusTwoAndOneLine)
{
    const auto &c = GetParam();
    Result r = run(cat({ZENTU_PLAN}, c.args));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
}

// The hint in brackets follows the kind of error: text that is no number gets examples to try, a
// number outside the limits gets the limits. 4294967296 is the first value past the 32-bit limit
// of --fin. nan and inf count as text here, although strtod would accept them, and a sweep error
// names the part at fault, FROM, TO or STEP.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZentuPlanUsage,
    ::testing::Values(
        UsageCase{{"--fout", "125M"}, "zentu-plan: --fin is required\n"},
        UsageCase{{"--fin", "100M"}, "zentu-plan: give --fout or --sweep (see --help)\n"},
        UsageCase{{"--fin", "100M", "--fout", "1x"},
                  "zentu-plan: --fout: not a frequency: 1x (try 125000000, 125e6 or 125M)\n"},
        UsageCase{{"--fin", "100M", "--fout", "125.5"},
                  "zentu-plan: --fout: not a frequency in whole hertz: 125.5 (must be at least 1 Hz)\n"},
        UsageCase{{"--fin", "100M", "--fout", "0"},
                  "zentu-plan: --fout: out of range: 0 (must be at least 1 Hz)\n"},
        UsageCase{{"--fin", "100M", "--fout", "1e30"},
                  "zentu-plan: --fout: too large: 1e30 (must be at least 1 Hz)\n"},
        UsageCase{{"--fin", "5G", "--fout", "125M"},
                  "zentu-plan: --fin: too large: 5G (must be from 1 Hz to 4294967295 Hz)\n"},
        UsageCase{{"--fin", "4294967296", "--fout", "125M"},
                  "zentu-plan: --fin: too large: 4294967296 (must be from 1 Hz to 4294967295 Hz)\n"},
        UsageCase{{"--fin", "nan", "--fout", "125M"},
                  "zentu-plan: --fin: not a frequency: nan (try 125000000, 125e6 or 125M)\n"},
        UsageCase{{"--fin", "inf", "--fout", "125M"},
                  "zentu-plan: --fin: not a frequency: inf (try 125000000, 125e6 or 125M)\n"},
        UsageCase{{"--fin", "-1", "--fout", "125M"},
                  "zentu-plan: --fin: out of range: -1 (must be from 1 Hz to 4294967295 Hz)\n"},
        UsageCase{{"--fin", "100M", "--fout", "125M", "--bw", "5e9"},
                  "zentu-plan: --bw: too large: 5e9 (must be at most 4294967295 Hz)\n"},
        UsageCase{{"--fin", "100M", "--sweep", "1M:2M"}, "zentu-plan: --sweep: not FROM:TO:STEP: 1M:2M\n"},
        UsageCase{{"--fin", "100M", "--sweep", "2M:1M:1k"},
                  "zentu-plan: --sweep: FROM must not be above TO: 2M:1M:1k\n"},
        UsageCase{{"--fin", "100M", "--sweep", "1M:2M:0"},
                  "zentu-plan: --sweep: STEP out of range: 0 (must be at least 1 Hz)\n"},
        UsageCase{{"--fin", "100M", "--sweep", "1M:nan:1k"},
                  "zentu-plan: --sweep: TO not a frequency: nan (try 125000000, 125e6 or 125M)\n"},
        UsageCase{{"--fin", "100M", "--fout", "125M", "--sweep", "1M:2M:1M"},
                  "zentu-plan: --fout excludes --sweep\n"},
        UsageCase{{"--fin", "100M", "--fout", "125M", "--csv"}, "zentu-plan: --csv requires --sweep\n"},
        UsageCase{{"--fin", "100M", "--fout", "125M", "extra"},
                  "zentu-plan: The following argument was not expected: extra\n"}));

#endif

}  // namespace
}  // namespace zentu::test
