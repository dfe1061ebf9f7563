// Si5326 programming with lock supervision, and clock-source detection,
// against the simulated Si5326.  These wait the chip's real delays.
#include <chrono>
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
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Si5326Slow : public BoardTest {
  protected:
    sim::Si5326Model &chip() { return simboard().si5326(); }
};

// ---- clock-source detection ----

struct DetectCase {
    // Also the suffix of the test's name, through the name generator of the instantiation below.
    const char *name;
    Variant variant;
    bool reference;
    Si5326Mode mode;
    // The exact chip accesses expected, in order; an extra or missing one fails the case.
    std::vector<ChipOp> ops;
    // A lower bound only, so a slow machine cannot fail the test.
    milliseconds at_least;
};

// gtest finds this by argument-dependent lookup and prints the name instead of the struct's raw
// bytes.
void PrintTo(const DetectCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each case gets a fresh board from the fixture's SetUp, so a variant or reference set here does
// not reach the next case.
class Detect : public Si5326Slow, public testing::WithParamInterface<DetectCase> {};

TEST_P(Detect, ResetsThenReadsLos2WithFreeRunAndRestoresRegister0)
{
    const DetectCase &c = GetParam();
    chip().set_variant(c.variant);
    // Without a reference the chip answers 1 in register 129, and detection ends there.
    chip().set_reference(c.reference ? std::optional<double>(100e6) : std::nullopt);
    // A changed register 0 and a calibration before: the reset undoes both.
    si5326_wr(fd, 0, 0x15);
    si5326_wr(fd, 136, 0x40);
    // Taking the trace empties it, so the two preparing writes do not show up in the comparison
    // with c.ops.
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
    // In the cases without a reference nothing writes register 0 after the 0x15 above, so only the
    // reset can have brought 0x14 back.
    EXPECT_EQ(chip().reg(0), 0x14); // the power-on value, read back after the reset
    EXPECT_EQ(chip().resets(), 1u);
    EXPECT_FALSE(chip().plan().has_value());
    EXPECT_EQ(chip().output_frequency(), 0.0);
    EXPECT_EQ(chip().dropped_commands(), 0u);
}

// With a reference, the first read of 129 gives 0, then free run is switched on by setting bit
// 0x40 in register 0: 0x14 | 0x40 = 0x54. The second read of 129 tells the variants apart, 0 for
// narrowband and 4 (LOS2) for wideband, and 0x14 is written back.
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

TEST_F(Si5326Slow, DetectOnADeadInterfaceTakesTheModeFromTheReadWord)
{
    // Every read yields 0x8000: no LOSX, no LOS2, so narrowband.
    chip().set_stuck(true);
    const std::string line = "si5326_xact: Too many retries -- unable to program the Si5326!\n";
    Capture cap;
    // The return value does not show the failure; only the messages on standard error do.
    EXPECT_EQ(sis8300ClkDetect(fd), Si5326_NarrowbandMode);
    // One term for each chip access of the narrowband sequence, in order: a write fails with 2
    // lines and a read with 4, so W136, R129, R0, W0, R129, W0 give 18 lines.
    EXPECT_EQ(cap.err(), times(2 + 4 + 4 + 2 + 4 + 2, line));
    auto t = trace();
    // The number of polls is left open by taking t's own size; what counts is that each entry is a
    // read of 0x42, so no write was issued to an interface that never became ready.
    EXPECT_EQ(t, std::vector<TraceEntry>(t.size(), R(0x42, 0x80000000u)));
}

} // namespace
} // namespace zentu::test
