/*
 * Declares the command line of zentu-sim with CLI11 and fills a SimOptions from it. Many options
 * write straight into SimOptions while parse() runs; the others land in InputsGiven, and
 * apply_inputs moves them over once parsing has succeeded. The options hold references to both
 * structs, so these must outlive the parse. The result is -1 to go on and serve the board, or an
 * exit status of 0 or more.
 */
#include "sim_options.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "cli.h"
#include "sim_inputs.h"
#include "units.h"

namespace zentu::tools {
namespace {

using sim::Req;

constexpr const char *kPrefix = "zentu-sim: ";

// Times of the board's behaviour, in seconds.
const RealRange kSeconds{0, false, 1e6, false, "s"};
// Levels of the simulated inputs, in LSB, as zentu-acq takes them.
const RealRange kLsb{0, false, 1e6, false, "LSB"};

// A duration in seconds within kSeconds, "0.5" or "0.5s" or "500ms"; the
// message says what is wrong with the text.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string s, std::string &error)
{
    // Kept for the messages, which quote the text as typed, suffix included.
    const std::string text = s;
    double scale = 1;
    // The longer suffix is tested first, since 500ms ends in s as well.
    if (s.ends_with("ms")) {
        scale = 1e-3;
        s.resize(s.size() - 2);
    } else if (s.ends_with("s")) {
        s.pop_back();
    }
    auto p = parse_finite(s);
    if (p.error == NumberError::NotANumber) {
        error = "not a time in seconds: " + text + " (try 0.5, 0.5s or 500ms)";
        return std::nullopt;
    }
    // Scaled before the range check, so the limits apply in seconds whatever the unit: 500ms is
    // checked as 0.5.
    p.value *= scale;
    error = real_error(text, p, kSeconds);
    if (!error.empty())
        return std::nullopt;
    // Adding 0.5 rounds to the nearest nanosecond, which works because kSeconds starts at 0. Its
    // top, 1e6 s, is 1e15 ns and fits a long long.
    return std::chrono::nanoseconds(static_cast<long long>(p.value * 1e9 + 0.5));
}

// A time option; `never` (if any) is the word that gives -1 ns.
CLI::Option *add_seconds(CLI::App &app, const std::string &name, std::chrono::nanoseconds &out,
                         const std::string &help, const char *never = nullptr)
{
    // The callback runs during parsing, after this function has returned, so it copies name and
    // refers to out, which keeps its earlier value when the option is absent.
    return app
        .add_option_function<std::string>(
            name,
            [&out, name, never](const std::string &s) {
                // A negative time can stand for the word because typed times come from a range
                // that starts at 0.
                if (never && s == never) {
                    out = std::chrono::nanoseconds(-1);
                    return;
                }
                std::string error;
                auto v = parse_seconds(s, error);
                if (!v)
                    throw CLI::ValidationError(shown_name(name), error);
                out = *v;
            },
            help)
        ->type_name(never ? std::string("SECONDS|") + never : std::string("SECONDS"));
}

// A whole number within r, or `none` for none.
template <class T>
CLI::Option *add_whole_or(CLI::App &app, const std::string &name, std::optional<T> &out, const WholeRange &r,
                          const std::string &none, const std::string &help, const std::string &type)
{
    // r and none are copied into the callback because callers pass temporaries. The caller picks r
    // to fit T, since the value is cast to T once it is within r.
    return app
        .add_option_function<std::string>(
            name,
            [&out, name, r, none, type](const std::string &s) {
                // The empty optional carries the word's meaning, which differs by option: never
                // for --lock-at, forever for the busy counts. Leaving the option out is something
                // else, as it keeps the default in out.
                if (s == none) {
                    out.reset();
                    return;
                }
                auto p = parse_whole(s);
                // Text that is no number gets a message naming the accepted form, such as "not
                // K|never: x"; a number outside r gets the text from whole_error.
                if (p.error == NumberError::NotANumber)
                    throw CLI::ValidationError(shown_name(name), "not " + type + ": " + s);
                if (auto err = whole_error(s, p, r, WholeKind::Count); !err.empty())
                    throw CLI::ValidationError(shown_name(name), err);
                out = static_cast<T>(p.value);
            },
            help)
        ->type_name(type);
}

// Names match exactly, in capitals. Other text must be a number from 1 to 4095, so on Linux 5 and
// EIO give the same; 0 is refused, as it would mean no error.
std::optional<int> parse_errno(const std::string &s)
{
    static const struct {
        const char *name;
        int err;
    } names[] = {{"EIO", EIO},       {"ENODEV", ENODEV}, {"ENXIO", ENXIO},   {"EBUSY", EBUSY},
                 {"EINVAL", EINVAL}, {"EPERM", EPERM},   {"EACCES", EACCES}, {"EAGAIN", EAGAIN},
                 {"EFAULT", EFAULT}, {"ENOTTY", ENOTTY}, {"EINTR", EINTR},   {"ETIMEDOUT", ETIMEDOUT}};
    for (const auto &n : names)
        if (s == n.name)
            return n.err;
    auto v = parse_u32(s);
    if (v && *v > 0 && *v < 4096)
        return static_cast<int>(*v);
    return std::nullopt;
}

// Matches whole lower-case words only, so neither Read nor r is taken.
std::optional<Req> parse_request_kind(const std::string &s)
{
    if (s == "read")
        return Req::Read;
    if (s == "write")
        return Req::Write;
    if (s == "arm")
        return Req::Arm;
    if (s == "sim")
        return Req::Sim;
    return std::nullopt;
}

// An option whose text is checked and turned into a value by parse.
template <class T, class Parse>
CLI::Option *add_parsed(CLI::App &app, const std::string &name, T &out, Parse parse, const std::string &help,
                        const std::string &type)
{
    // parse returns an optional and signals bad text by leaving it empty; the throw then comes
    // before the assignment, so out keeps its value.
    return app
        .add_option_function<std::string>(
            name,
            [&out, parse, name, type](const std::string &s) {
                auto v = parse(s);
                if (!v)
                    throw CLI::ValidationError(name, "not " + type + ": " + s);
                out = *v;
            },
            help)
        ->type_name(type);
}

// "ITEM[:ERRNO]" with ITEM parsed by parse_item.
template <class ParseItem> std::optional<SimFault> parse_fault(const std::string &s, ParseItem parse_item)
{
    // 0x42:EBUSY splits into the item 0x42 and the error EBUSY; a third field makes the whole text
    // invalid.
    auto f = split_colons(s);
    if (f.size() > 2)
        return std::nullopt;
    SimFault fault{};
    // Stays in force when no second field follows.
    fault.err = EIO;
    // parse_item fills in what is to fail, with n or kind to go with it, and leaves err alone.
    if (!parse_item(f[0], fault))
        return std::nullopt;
    if (f.size() == 2) {
        auto e = parse_errno(f[1]);
        if (!e)
            return std::nullopt;
        fault.err = *e;
    }
    return fault;
}

// What the options give before the settings take it: the inputs that every
// channel shares, and times where a word stands for never.
struct InputsGiven {
    // Zero can also be typed, so these values do not show whether an option was used; count() on
    // the matching pointer below does.
    double amplitude = 0, noise = 0, hd2 = 0, hd3 = 0;
    // Owned by the CLI::App and valid only while it lives; add_acquisition_options must set them
    // before apply_inputs reads them.
    CLI::Option *amplitude_opt = nullptr, *noise_opt = nullptr, *hd2_opt = nullptr, *hd3_opt = nullptr;
    bool frontend = false;
    std::chrono::nanoseconds external_trigger{0};  // negative: never
    std::chrono::nanoseconds trigger_delay{0}, read_wait_limit{0};
    // Kept as text until parsing is over, since a tone starts from the shared amplitude and noise,
    // which may come later on the command line.
    std::vector<std::string> tones;
};

void add_board_options(CLI::App &app, SimOptions &o, InputsGiven &given)
{
    app.add_option("mountdir", o.settings.mount_dir, "Directory to mount the device in (made when missing)");
    app.add_option("--trace", o.trace_file, "Write every request to FILE as a text line, as it happens")
        ->type_name("FILE");
    app.add_flag("--allow-other", o.settings.allow_other,
                 std::string("Let every user open the device, not only its owner (as root, or with "
                             "user_allow_other in ") +
                     kFuseConf + ")");
    app.add_flag("-q,--quiet", o.quiet, "No note on standard error that only the owner may open the device");
    app.add_flag(
        "--remove-mountdir", o.remove_mountdir,
        "Remove MOUNTDIR on the way out even where it was there before (a folder made for the board)");

    const WholeRange u32{0, UINT32_MAX, ""};
    auto fw = app.add_option_group("Firmware");
    add_whole(*fw, "--firmware-version", o.settings.firmware_version, u32,
              "Register 0x00 (default 0x1A02: 10 channels; 0x24xx and above: 8)");
    add_whole(*fw, "--firmware-options", o.settings.firmware_options, u32,
              "Register 0x05 (bit 2: no single-channel mode)");
    add_whole(*fw, "--firmware-id0", o.settings.firmware_id0, u32, "Identification register 0x4FC");
    add_whole(*fw, "--firmware-id1", o.settings.firmware_id1, u32, "Identification register 0x4FD");
    // Only noted here. apply_inputs then overwrites both identification registers, so this flag
    // wins over --firmware-id0 and --firmware-id1 in whatever order they come.
    fw->add_flag("--frontend", given.frontend, "Identification registers hold the front-end text RuravADO");
}

void add_chip_options(CLI::App &app, SimOptions &o)
{
    const WholeRange u32{0, UINT32_MAX, ""}, byte{0, 0xFF, ""};
    auto si = app.add_option_group("Si5326");
    add_parsed(
        *si, "--fin", o.reference_hz,
        [](const std::string &s) -> std::optional<double> {
            // Stored as 0 Hz. A typed 0 is refused below, so that a missing reference has to be
            // asked for by name.
            if (s == "none")
                return 0.0;
            auto v = parse_frequency(s);
            if (!v || *v == 0)
                return std::nullopt;
            return static_cast<double>(*v);
        },
        "Reference frequency, or none (default 100M)", "HZ|none");
    add_parsed(
        *si, "--variant", o.variant,
        [](const std::string &s) -> std::optional<sim::Si5326Model::Variant> {
            if (s == "narrowband")
                return sim::Si5326Model::Variant::Narrowband;
            if (s == "wideband")
                return sim::Si5326Model::Variant::Wideband;
            return std::nullopt;
        },
        "narrowband (a Si5326, the default) or wideband (the Si5325 loop)", "VARIANT");
    add_whole(*si, "--si5326-busy", o.si5326_busy_reads, u32,
              "Status reads busy after each command (default 1)");
    si->add_flag("--si5326-stuck", o.si5326_stuck, "The serial interface reads busy for ever");
    // The range starts at 1 because reads are counted from the first one after a calibration; a
    // lock that does not come has its own word.
    add_whole_or(*si, "--lock-at", o.lock_at_read, WholeRange{1, UINT32_MAX, ""}, "never",
                 "Lock at the K-th read of register 130 after a calibration, or never (default 1)",
                 "K|never");
    add_seconds(*si, "--calibration-time", o.calibration_time,
                "Time from a calibration (ICAL) to lock (default 250ms)");
    add_whole(*si, "--status129", o.status129_bits, byte, "Bits ORed into register 129 (LOS alarms)")
        ->type_name("BITS");
    add_whole(*si, "--status130", o.status130_bits, byte, "Bits ORed into register 130 (LOL and others)")
        ->type_name("BITS");

    auto adc = app.add_option_group("ADCs");
    add_whole(*adc, "--adc-id", o.adc_chip_id, byte, "Chip ID register 0x01 (default 0x82)");
    add_whole(*adc, "--adc-grade", o.adc_chip_grade, byte,
              "Chip grade register 0x02, speed grade in bits 5..4 (default 0)");
    // Here 0 means not busy at all and forever empties the optional, so the two extremes stay
    // apart.
    add_whole_or(*adc, "--adc-busy", o.adc_busy_reads, u32, "forever",
                 "Reads busy after each ADC command (default 0)", "N|forever");
    add_whole_or(*adc, "--tap-delay-busy", o.tap_delay_busy_reads, u32, "forever",
                 "Reads busy after each tap delay write (default 0)", "N|forever");
}

void add_acquisition_options(CLI::App &app, SimOptions &o, InputsGiven &given)
{
    auto &acq = o.settings.acquisition;
    auto in = app.add_option_group("Acquisition");
    // allow_extra_args(false) makes each --tone take one value. CLI11 otherwise lets a vector
    // option take the words after it too, and in "--tone 1:5M /tmp/board" it would swallow
    // MOUNTDIR.
    in->add_option(
          "--tone", given.tones,
          "Input of channel CH (1..10): frequency, peak amplitude, offset and noise rms in LSB, phase in "
          "radians (default: CH MHz, 10000 LSB; repeatable)")
        ->type_name(kToneSyntax)
        ->allow_extra_args(false);
    given.amplitude_opt =
        add_real(*in, "--amplitude", given.amplitude, kLsb, "Peak amplitude of every channel's tone");
    given.noise_opt = add_real(*in, "--noise", given.noise, kLsb, "Noise rms of every channel");
    add_whole(*in, "--noise-seed", acq.noise_seed, WholeRange{}, "Seed of the noise (default 1)");
    // Levels are relative to the tone itself: 0 dBc is as strong as the tone, -20 dBc a tenth of
    // its amplitude, and there is no finite lower limit.
    const RealRange harmonic{-std::numeric_limits<double>::infinity(), false, 0, false, "dBc"};
    given.hd2_opt =
        add_real(*in, "--hd2", given.hd2, harmonic, "Second harmonic of every channel's tone, dBc")
            ->type_name("DBC");
    given.hd3_opt = add_real(*in, "--hd3", given.hd3, harmonic, "Third harmonic of every channel's tone, dBc")
                        ->type_name("DBC");
    add_real(*in, "--jitter", acq.jitter_s, RealRange{0, false, 1e-3, false, "s"},
             "Aperture jitter, seconds rms (e.g. 1e-12)")
        ->type_name("SECONDS");
    add_seconds(*in, "--trigger-delay", given.trigger_delay, "Arm to internal trigger (default 0)");
    add_seconds(*in, "--external-trigger", given.external_trigger,
                "Arm to external trigger, or never (default 0)", "never");
    add_seconds(*in, "--read-wait-limit", given.read_wait_limit,
                "Longest wait of a read for the acquisition; then EIO (default 10)");
    add_seconds(*in, "--read-delay", o.read_delay, "Delay the reply to every sample read");
}

void add_fault_options(CLI::App &app, SimOptions &o)
{
    auto fl = app.add_option_group("Faults (ERRNO defaults to EIO)");
    // Adds one repeatable fault option. The inner callback runs after this function has returned,
    // so it holds its own copies of name, parse_item and type, and a reference straight to
    // o.faults.
    auto fault_option = [&](const std::string &name, auto parse_item, const std::string &help,
                            const std::string &type) {
        fl->add_option_function<std::vector<std::string>>(
              name,
              [&faults = o.faults, name, parse_item, type](const std::vector<std::string> &items) {
                  // Each item is appended, so repeated options and the different kinds of fault
                  // add up in one list.
                  for (const auto &item : items) {
                      auto f = parse_fault(item, parse_item);
                      if (!f)
                          throw CLI::ValidationError(name, "not " + type + ": " + item);
                      faults.push_back(*f);
                  }
              },
              help)
            ->type_name(type)
            ->allow_extra_args(false);
    };
    fault_option(
        "--fail-next",
        [](const std::string &s, SimFault &f) {
            // value_or(0) only avoids reading an empty optional. When the result is false,
            // parse_fault drops the whole fault, so the filler goes nowhere.
            auto v = parse_u32(s);
            f.what = SimFault::FirstRequests;
            f.n = v.value_or(0);
            return v.has_value();
        },
        "The first N requests fail", "N[:ERRNO]");
    fault_option(
        "--fail-register",
        [](const std::string &s, SimFault &f) {
            auto v = parse_u32(s);
            f.what = SimFault::Register;
            f.n = v.value_or(0);
            return v.has_value();
        },
        "Every request on register REG fails (repeatable)", "REG[:ERRNO]");
    fault_option(
        "--fail-kind",
        [](const std::string &s, SimFault &f) {
            // Req::Read is likewise a filler for an unknown word and is dropped with the fault.
            auto k = parse_request_kind(s);
            f.what = SimFault::Kind;
            f.kind = k.value_or(Req::Read);
            return k.has_value();
        },
        "Every request of a kind (read, write, arm, sim) fails (repeatable)", "KIND[:ERRNO]");
}

// Put what was given into the board's settings; the usage status when a
// tone cannot be applied, else -1.
int apply_inputs(const InputsGiven &given, SimOptions &o)
{
    auto &acq = o.settings.acquisition;
    // The -1 ns that stands for never becomes an empty optional, while 0 remains a trigger without
    // delay.
    if (given.external_trigger.count() < 0)
        acq.external_trigger.reset();
    else
        acq.external_trigger = given.external_trigger;
    // Written even when the option was left out, so the 0 in InputsGiven replaces whatever the
    // settings held.
    acq.trigger_delay = given.trigger_delay;
    // The cast to whole milliseconds cuts off the rest: 1.5ms becomes 1 ms.
    acq.read_wait_limit = std::chrono::duration_cast<std::chrono::milliseconds>(given.read_wait_limit);
    // Copied only when given, as 0 dBc is a real level and must not come from an option left out.
    if (given.hd2_opt->count())
        acq.hd2_dbc = given.hd2;
    if (given.hd3_opt->count())
        acq.hd3_dbc = given.hd3;
    if (given.frontend) {
        o.settings.firmware_id0 = 0x69727453;
        o.settings.firmware_id1 = 0x4D504270;
    }
    // The shared values go to every channel first, so that the tones applied below can override
    // them.
    for (auto &t : acq.tones) {
        if (given.amplitude_opt->count())
            t.amplitude = given.amplitude;
        if (given.noise_opt->count())
            t.noise_rms = given.noise;
    }
    // A tone's own values win over --amplitude and --noise.
    for (const auto &item : given.tones) {
        // A tone changes its frequency and the further fields it names. With --amplitude 500,
        // "--tone 1:5M:2000" gives channel 1 an amplitude of 2000 and the others keep 500, while
        // "--tone 1:5M" leaves channel 1 at 500 too. A later tone for the same channel builds on
        // the earlier one.
        if (!apply_tone(item, acq.tones)) {
            std::fprintf(stderr, "%s--tone: not %s with CH 1..10: %s\n", kPrefix, kToneSyntax, item.c_str());
            // The shared values and the tones before the bad one are already in o by now, so o is
            // only partly set when this status is returned.
            return kExitUsage;
        }
    }
    return -1;
}

}  // namespace

int parse_sim_options(int argc, char **argv, SimOptions &o)
{
    CLI::App app{"Serve a simulated SIS8300 board as the device file MOUNTDIR/sis8300-0 until SIGINT or\n"
                 "SIGTERM; the path is printed on standard output once the board is served.  Without\n"
                 "MOUNTDIR the board is served in a fresh temporary directory, removed on the way out.\n"
                 "A MOUNTDIR left as a dead mount by a killed server is cleared first.\n"
                 "Only the user who serves the board may open it, unless --allow-other is given.\n"
                 "Numbers are decimal or 0x hex, frequencies 125000000, 125e6 or 125M, times in\n"
                 "seconds (0.5, 0.5s or 500ms), error numbers as names (EIO) or numbers.\n"
                 "Example: zentu-sim /tmp/board --fin 10M --tone 1:5M:2000 --fail-register 0x42:EIO &\n"
                 "         zentu-reg --device /tmp/board/sis8300-0 read 0x0"};
    standard_flags(app, "zentu-sim");
    app.get_formatter()->column_width(40);
    InputsGiven given;
    // Loaded before parsing because apply_inputs writes the limit back in any case; without this,
    // leaving out --read-wait-limit would set it to 0.
    given.read_wait_limit = o.settings.acquisition.read_wait_limit;
    add_board_options(app, o, given);
    add_chip_options(app, o);
    add_acquisition_options(app, o, given);
    add_fault_options(app, o);
    // A status of 0 or more is handed to the caller before anything in InputsGiven is applied.
    if (int rc = parse(app, argc, argv); rc >= 0)
        return rc;
    // Tested after parsing because it concerns two arguments together, and MOUNTDIR may follow the
    // flag.
    if (o.remove_mountdir && o.settings.mount_dir.empty()) {
        std::fprintf(stderr, "%s--remove-mountdir needs MOUNTDIR\n", kPrefix);
        return kExitUsage;
    }
    // app is still alive here, which the count() calls on its options need.
    return apply_inputs(given, o);
}

}  // namespace zentu::tools
