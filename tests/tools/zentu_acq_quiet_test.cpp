// zentu-acq -q: a run that succeeds says nothing but the data asked for and
// the warning that a simulated board stands in for one neither named nor
// found; a run that fails still shows the library's lines and its own.
#include <string>

#include <gtest/gtest.h>

#include "tool_process.h"
#include "zentu_acq_helpers.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ)

TEST(ZentuAcqQuiet, SuccessSaysNothingButTheStandInWarning)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool warned;               // the one line naming the stand-in board
        std::size_t stdout_bytes;  // the samples asked for on standard output
    };
    const Case cases[] = {
        {"no board named or found", {"-c", "1-2", "-s", "1024"}, true, 0},
        {"--sim asked for", {"--sim", "-c", "1-2", "-s", "1024"}, false, 0},
        {"repeated, planned clock",
         {"--sim", "-c", "3", "-s", "256", "-n", "3", "-f", "125000000"},
         false,
         0},
        {"samples on standard output",
         {"--sim", "-c", "1-2", "-s", "512", "-o", "-", "--format", "bin"},
         false,
         2 * 512 * 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::vector<std::string> argv{ZENTU_ACQ, "-q"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (!c.stdout_bytes)
            argv.insert(argv.end(), {"-o", (d / "c.npy").string()});
        const Result r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), c.stdout_bytes);
        if (c.warned) {
            EXPECT_NE(simulated_board(r.err), "") << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only: " << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(ZentuAcqQuiet, AFailureShowsTheLibrarysLinesThenItsOwn)
{
    TempDir d;
    const Result r = run(
        {ZENTU_ACQ, "-q", "--sim", "-f", "250049600", "-c", "1", "-s", "1024", "-o", (d / "c.npy").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Si5326 clock in use:   250049599Hz\n"
              "AD9510 divider ratio:          1\n"
              "Digitizer clock:       250049599Hz\n"
              "Max. digitizer clock:  250000000Hz\n"
              "Selected clock frequency too high!\n"
              "zentu-acq: board setup failed: the digitizer clock 250049599.987 Hz is above the board's "
              "maximum of 250000000 Hz\n");
    EXPECT_TRUE(fs::is_empty(d.path()));
}

#endif

}  // namespace
}  // namespace zentu::test
