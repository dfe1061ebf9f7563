// zentu-acq at the ADCs' 250 MHz maximum: a planned clock above it, by
// however little, ends the run with status 1 and saves nothing, and the
// tool's own line gives the exact clock that was refused.
#include <string>

#include <gtest/gtest.h>

#include "tool_process.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ)

TEST(ZentuAcqClock, AClockAboveTheMaximumSavesNothing)
{
    struct Case {
        const char *fout;
        const char *printed;  // the library's figure: the exact clock rounded down
        const char *exact;    // empty: accepted
    };
    const Case cases[] = {
        {"250000000", "250000000", ""},
        {"250000300", "250000300", "250000300.012 Hz"},
        {"250049600", "250049599", "250049599.987 Hz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fout);
        TempDir d;
        const std::string npy = (d / "z.npy").string();
        Result r = run({ZENTU_ACQ, "-f", c.fout, "-c", "1-2", "-s", "1024", "-o", npy, "--summary", "none"});
        EXPECT_NE(r.err.find(std::string("\nDigitizer clock:       ") + c.printed + "Hz\n"),
                  std::string::npos)
            << r.err;
        if (*c.exact == '\0') {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::exists(npy));
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with("Max. digitizer clock:  250000000Hz\n"
                                    "Selected clock frequency too high!\n"
                                    "zentu-acq: board setup failed: the digitizer clock " +
                                    std::string(c.exact) + " is above the board's maximum of 250000000 Hz\n"))
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(fs::is_empty(d.path())) << "nothing is saved of a refused clock";
    }
}

#endif

}  // namespace
}  // namespace zentu::test
