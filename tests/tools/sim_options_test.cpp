// zentu-sim's options in-process: what reaches the board's settings where
// options meet (a tone's own values over --amplitude and --noise, the words
// for never and none, --frontend's identification) and the faults as given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// A build without the simulated board registers none of these tests.
#if defined(ZENTU_SIM_PARTS)
#include "sim_options.h"

namespace zentu::tools {
namespace {

using namespace std::chrono_literals;

// The options zentu-sim takes from args, which parse without a usage error.
SimOptions parsed(std::vector<std::string> args)
{
    // Takes the program name's place at argv[0]. args is a copy owned by this function, so it can
    // be changed and outlives the parse.
    args.insert(args.begin(), "zentu-sim");
    std::vector<char *> argv;
    // Pointers are taken only after the insert above, which moves the strings and would leave
    // earlier ones dangling.
    for (auto &a : args)
        argv.push_back(a.data());
    SimOptions o;
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void. After a failure the
    // caller still gets o as the parse left it.
    EXPECT_EQ(parse_sim_options(static_cast<int>(argv.size()), argv.data(), o), -1);
    return o;
}

TEST(SimOptions, ATonesOwnValuesWinOverTheSharedOnes)
{
    // The order on the command line must not matter: tone 2 comes before --amplitude and --noise,
    // keeps its own 2000, and still takes noise 3 from the later option.
    const auto o = parsed(
        {"--tone", "2:3M:2000", "--amplitude", "4000", "--noise", "3", "--tone", "5:1.5M:100:-20:7:0.5"});
    const auto &tones = o.settings.acquisition.tones;
    // Channels 1 and 10 have no --tone, so they show the default frequency of 1 MHz times the
    // channel number, with the shared amplitude and noise.
    struct Want {
        unsigned channel;
        double hz, amplitude, offset, noise, phase;
    } const want[] = {
        {1, 1e6, 4000, 0, 3, 0},
        {2, 3e6, 2000, 0, 3, 0},
        {5, 1.5e6, 100, -20, 7, 0.5},
        {10, 10e6, 4000, 0, 3, 0},
    };
    for (const auto &w : want) {
        SCOPED_TRACE("channel " + std::to_string(w.channel));
        // Channels count from 1, the tones array from 0.
        const auto &t = tones[w.channel - 1];
        EXPECT_EQ(t.frequency_hz, w.hz);
        EXPECT_EQ(t.amplitude, w.amplitude);
        EXPECT_EQ(t.offset, w.offset);
        EXPECT_EQ(t.noise_rms, w.noise);
        EXPECT_EQ(t.phase_rad, w.phase);
    }
}

TEST(SimOptions, WordsForNeverAndNoneAndTheDefaultsBeside)
{
    const auto defaults = parsed({});
    // A present zero means the trigger comes without delay; an empty optional, checked further
    // down, means it never comes.
    EXPECT_EQ(defaults.settings.acquisition.external_trigger, std::optional(0ns));
    EXPECT_EQ(defaults.settings.acquisition.read_wait_limit, 10000ms);
    EXPECT_FALSE(defaults.settings.acquisition.hd2_dbc || defaults.settings.acquisition.hd3_dbc);
    EXPECT_EQ(defaults.reference_hz, 100e6);
    EXPECT_EQ(defaults.lock_at_read, std::optional(1u));
    EXPECT_EQ(defaults.adc_busy_reads, std::optional(0u));
    EXPECT_EQ(defaults.settings.firmware_id0, 0u);
    EXPECT_EQ(defaults.settings.firmware_id1, 0u);

    // A bare 0.5 for --read-wait-limit is in seconds and gives 500 ms, while 20ms carries its own
    // unit. --frontend stands last, without a value.
    const auto o = parsed({"--external-trigger", "never", "--fin", "none", "--lock-at", "never", "--adc-busy",
                           "forever", "--tap-delay-busy", "3", "--read-wait-limit", "0.5", "--trigger-delay",
                           "20ms", "--hd3", "-70", "--frontend"});
    EXPECT_EQ(o.settings.acquisition.external_trigger, std::nullopt);
    // No reference is stored as a frequency of 0, not as an empty optional like the other words.
    EXPECT_EQ(o.reference_hz, 0);
    EXPECT_EQ(o.lock_at_read, std::nullopt);
    // Forever is the empty optional; the default, a present 0, means no busy reads at all.
    EXPECT_EQ(o.adc_busy_reads, std::nullopt);
    EXPECT_EQ(o.tap_delay_busy_reads, std::optional(3u));
    EXPECT_EQ(o.settings.acquisition.read_wait_limit, 500ms);
    EXPECT_EQ(o.settings.acquisition.trigger_delay, 20ms);
    // Giving --hd3 alone must leave the second harmonic unset.
    EXPECT_FALSE(o.settings.acquisition.hd2_dbc);
    EXPECT_EQ(o.settings.acquisition.hd3_dbc, std::optional(-70.0));
    // Both words are 0 by default, so these values can only come from --frontend.
    EXPECT_EQ(o.settings.firmware_id0, 0x69727453u);
    EXPECT_EQ(o.settings.firmware_id1, 0x4D504270u);
}

TEST(SimOptions, FaultsAsGiven)
{
    // Expected faults are written as what, n, kind, err. Without a colon the error is EIO; after
    // one it may be a name or a number, as in 298:5. Registers are read as hex or decimal.
    struct Case {
        std::vector<std::string> args;
        SimFault want;
    } const cases[] = {
        {{"--fail-next", "3"}, {SimFault::FirstRequests, 3, sim::Req::Read, EIO}},
        {{"--fail-next", "2:ETIMEDOUT"}, {SimFault::FirstRequests, 2, sim::Req::Read, ETIMEDOUT}},
        {{"--fail-register", "0x42:EBUSY"}, {SimFault::Register, 0x42, sim::Req::Read, EBUSY}},
        {{"--fail-register", "298:5"}, {SimFault::Register, 298, sim::Req::Read, 5}},
        {{"--fail-kind", "arm"}, {SimFault::Kind, 0, sim::Req::Arm, EIO}},
        {{"--fail-kind", "sim:ENODEV"}, {SimFault::Kind, 0, sim::Req::Sim, ENODEV}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto o = parsed(c.args);
        // Fatal, because the next line reads the first element.
        ASSERT_EQ(o.faults.size(), 1u);
        const SimFault &f = o.faults[0];
        EXPECT_EQ(f.what, c.want.what);
        EXPECT_EQ(f.n, c.want.n);
        // Only faults by kind carry a meaningful kind; the Read in the other rows merely fills the
        // field.
        if (f.what == SimFault::Kind) {
            EXPECT_EQ(f.kind, c.want.kind);
        }
        EXPECT_EQ(f.err, c.want.err);
    }
    // Repeated, each one kept.
    EXPECT_EQ(parsed({"--fail-register", "0x41", "--fail-register", "0x42:EINVAL"}).faults.size(), 2u);
}

}  // namespace
}  // namespace zentu::tools
#endif
