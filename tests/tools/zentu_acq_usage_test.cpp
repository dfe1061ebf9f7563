// Usage errors of zentu-acq and zentu-sim: status 2, a message, nothing
// done; their help and version.
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ) && defined(ZENTU_PLAN) && defined(ZENTU_REG) && defined(ZENTU_SIM)

// ---- usage errors: status 2, a message, nothing done ----

struct UsageCase {
    // The program path comes first and its arguments follow, so one table can hold cases for both
    // zentu-acq and zentu-sim.
    std::vector<std::string> argv;
    std::string message;  // part of what standard error says
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as UsageCase. Without it, a failing case would be shown as a dump of the struct's raw
// bytes instead of its command line.
void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << join(c.argv);
}

class Usage : public ::testing::TestWithParam<UsageCase> {};

// The body knows nothing of the options it tests: a new case needs only a new entry in the table
// below, and runs as a process of its own.
TEST_P(Usage, ExitsWithStatusTwoAndSaysWhy)
{
    const auto &c = GetParam();
    Result r = run(c.argv);
    EXPECT_EQ(r.status, 2) << join(c.argv) << "\n" << r.out << r.err;
    // The search accepts the text anywhere in standard error. An entry with the program's prefix
    // and the closing newline therefore pins a whole line, while one such as "excludes" leaves the
    // rest of the wording free to change.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << join(c.argv) << "\n" << r.err;
    // Standard output can carry captured data (--out -), so a rejected command line must leave it
    // empty and put its message on standard error.
    EXPECT_EQ(r.out, "") << join(c.argv);
}

// Entries with a short option expect the long name in the message: -s 0 is reported as --samples.
// The pair 33554432 and 1-10 tests a joint limit: both values pass alone, but ten channels need
// 335544320 samples, above the 268435456 that --samples permits; eight channels would just reach
// it. The values suggested for 100 are the neighbouring multiples, 6 * 16 = 96 and 7 * 16 = 112.
// The zentu-sim entries expect the option's name, so a complaint about the path /nonexistent/m
// alone would not pass.
INSTANTIATE_TEST_SUITE_P(
    Tools, Usage,
    ::testing::Values(
        UsageCase{{ZENTU_ACQ, "--samples", "100"},
                  "zentu-acq: --samples: not a multiple of 16: 100 (try 96 or 112)\n"},
        UsageCase{{ZENTU_ACQ, "-s", "0"},
                  "zentu-acq: --samples: out of range: 0 (must be from 16 to 268435456)\n"},
        UsageCase{{ZENTU_ACQ, "--samples", "-16"}, "--samples: out of range: -16"},
        UsageCase{{ZENTU_ACQ, "--samples", "1G"},
                  "zentu-acq: --samples: too large: 1G (must be from 16 to 268435456)\n"},
        UsageCase{{ZENTU_ACQ, "--samples", "16.5"}, "--samples: not a whole number: 16.5"},
        UsageCase{{ZENTU_ACQ, "--samples", "nan"}, "--samples: not a number: nan"},
        UsageCase{{ZENTU_ACQ, "--samples", "33554432", "--channels", "1-10"},
                  "the sample memory holds 512 MiB"},
        UsageCase{{ZENTU_ACQ, "--ratio", "3"}, "zentu-acq: --ratio: must be 1 or even 2..32: 3\n"},
        UsageCase{{ZENTU_ACQ, "--ratio", "34"}, "zentu-acq: --ratio: too large: 34 (must be from 1 to 32)\n"},
        UsageCase{{ZENTU_ACQ, "--channels", "1-"},
                  "zentu-acq: --channels: not a channel list: 1- (try 1-4,7)\n"},
        UsageCase{{ZENTU_ACQ, "--channels", "0,1"},
                  "zentu-acq: --channels: channel 0 is outside 1 to 10: 0,1\n"},
        UsageCase{{ZENTU_ACQ, "-c", "1-16"}, "zentu-acq: --channels: channel 11 is outside 1 to 10: 1-16\n"},
        UsageCase{{ZENTU_ACQ, "--channels", "1-10,1-7"},
                  "zentu-acq: --channels: channel 1 is named twice: 1-10,1-7\n"},
        UsageCase{{ZENTU_ACQ, "--channels", "1,,2"}, "not a channel list"},
        UsageCase{{ZENTU_ACQ, "--fout", "12x"}, "--fout: not a frequency: 12x"},
        UsageCase{{ZENTU_ACQ, "--fout", "125.5"}, "not a frequency"},
        UsageCase{{ZENTU_ACQ, "-f", "0"}, "zentu-acq: --fout: out of range: 0 (must be at least 1 Hz)\n"},
        UsageCase{{ZENTU_ACQ, "--fin", "10M"}, "--fin requires --fout"},
        UsageCase{{ZENTU_ACQ, "--wideband"}, "--wideband requires --fout"},
        UsageCase{{ZENTU_ACQ, "--onboard", "--fout", "125M"}, "excludes"},
        UsageCase{{ZENTU_ACQ, "--fout", "125M", "--fin", "5G"},
                  "zentu-acq: --fin: too large: 5G (must be from 1 Hz to 4294967295 Hz)\n"},
        UsageCase{{ZENTU_ACQ, "--timeout", "-1"},
                  "zentu-acq: --timeout: out of range: -1 (must be above 0 s and at most 86400 s)\n"},
        UsageCase{{ZENTU_ACQ, "-t", "nan"}, "--timeout: not a number: nan"},
        UsageCase{{ZENTU_ACQ, "-t", "inf"}, "--timeout: not a finite number: inf"},
        UsageCase{{ZENTU_ACQ, "-n", "-1"}, "--repeat: out of range: -1"},
        UsageCase{{ZENTU_ACQ, "-n", "2.5"}, "--repeat: not a whole number: 2.5"},
        UsageCase{{ZENTU_ACQ, "--bogus"}, "--bogus"}, UsageCase{{ZENTU_ACQ, "extra"}, "extra"},
        UsageCase{
            {ZENTU_ACQ, "-o", "c.txt"},
            "zentu-acq: --out: not a known file type: c.txt (known endings: .h5, .hdf5, .npy, .csv, .bin; or "
            "give --format)\n"},
        UsageCase{{ZENTU_ACQ, "-o", "capture"}, "--out: not a known file type: capture"},
        UsageCase{{ZENTU_ACQ, "--format", "tiff"},
                  "zentu-acq: --format: not a file type: tiff (known: h5, hdf5, npy, csv, bin)\n"},
        UsageCase{
            {ZENTU_ACQ, "-o", "-", "--format", "h5"},
            "zentu-acq: --out -: HDF5 cannot be written to standard output (try --format bin, npy or csv)\n"},
        UsageCase{{ZENTU_ACQ, "-p", "c.jpg"},
                  "zentu-acq: --plot: not a picture type: c.jpg (known endings: .svg, .png)\n"},
        UsageCase{{ZENTU_ACQ, "--summary", "yaml"}, "zentu-acq: --summary: not table, json or none: yaml\n"},
        UsageCase{{ZENTU_ACQ, "--sim-tone", "11:1M"}, "zentu-acq: --sim-tone: not CH:HZ"},
        UsageCase{{ZENTU_ACQ, "--sim-tone", "1:1M:loud"}, "--sim-tone: not CH:HZ"},
        UsageCase{{ZENTU_ACQ, "--device", "/dev/null", "--sim-tone", "1:1M"}, "--device excludes --sim-tone"},
        UsageCase{{ZENTU_ACQ, "--sim-noise", "-1"}, "--sim-noise"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--fin", "abc"}, "--fin: not HZ|none: abc"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--tone", "11:1M"}, "--tone"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--tone", "1:1M:x"}, "--tone"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--fail-kind", "ioctl"}, "--fail-kind"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--fail-next", "2:EWHAT"}, "--fail-next"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--adc-id", "0x100"},
                  "zentu-sim: --adc-id: too large: 0x100 (must be at most 255)\n"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--lock-at", "soon"}, "--lock-at"},
        UsageCase{{ZENTU_SIM, "/nonexistent/m", "--trigger-delay", "-1"}, "--trigger-delay"}));

TEST(Help, ZentuAcqAndZentuSimShowAnExample)
{
    for (const char *tool : {ZENTU_ACQ, ZENTU_SIM}) {
        Result r = run({tool, "--help"});
        EXPECT_EQ(r.status, 0) << tool << r.err;
        // Only the start of an example is looked for, because this loop serves both tools; the
        // full line for zentu-acq is checked below.
        EXPECT_NE(r.out.find("Example: "), std::string::npos) << tool << "\n" << r.out;
        EXPECT_EQ(r.err, "") << tool;
    }
    Result h = run({ZENTU_ACQ, "-h"});
    // The newline is part of the search, so the example must end there. A change to the example in
    // the help text has to be made here too.
    EXPECT_NE(h.out.find("Example: zentu-acq -f 125M -c 1-4 -s 16384 -o capture.h5 -p capture.svg\n"),
              std::string::npos)
        << h.out;
    for (const char *flag : {"-V", "--version"}) {
        Result r = run({ZENTU_ACQ, flag});
        EXPECT_EQ(r.status, 0) << flag;
        // Compared as a whole: the tool's version on the first line, the library's on the second.
        // A change of either number must be repeated here.
        EXPECT_EQ(r.out, "zentu-acq 0.1.0\nzentu library 0.1.0\n") << flag;
        EXPECT_EQ(r.err, "");
    }
}

#endif

}  // namespace
}  // namespace zentu::test
