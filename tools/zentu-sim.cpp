// zentu-sim: serve a simulated SIS8300 board as a device file until SIGINT
// or SIGTERM.  Every setting of the board and its chips is an option.
#include <signal.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "sim_inputs.h"
#include "simulated_board.h"
#include "units.h"

namespace {

using zentu::sim::Req;
using zentu::tools::kExitFailure;
using zentu::tools::kExitUsage;
using zentu::tools::fields;
using zentu::tools::parse_frequency;
using zentu::tools::parse_real;
using zentu::tools::parse_u32;

constexpr const char *kPrefix = "zentu-sim: ";
constexpr unsigned kNever = ~0u;

// A duration in seconds, "0.5" or "0.5s" or "500ms".
std::optional<std::chrono::nanoseconds> parse_seconds(std::string s)
{
    double scale = 1;
    if (s.ends_with("ms")) {
        scale = 1e-3;
        s.resize(s.size() - 2);
    } else if (s.ends_with("s")) {
        s.pop_back();
    }
    auto v = parse_real(s);
    if (!v || *v < 0 || *v * scale > 1e6)
        return std::nullopt;
    return std::chrono::nanoseconds(static_cast<long long>(*v * scale * 1e9 + 0.5));
}

// A count of status reads, or "forever".
std::optional<unsigned> parse_busy(const std::string &s)
{
    if (s == "forever")
        return zentu::sim::kBusyForever;
    return parse_u32(s);
}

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

std::optional<Req> parse_kind(const std::string &s)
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
CLI::Option *add(CLI::App &app, const std::string &name, T &out, Parse parse, const std::string &help,
                 const std::string &type)
{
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

struct Fault {
    enum { Next, Register, Kind } what;
    uint32_t n = 0;  // count or register
    Req kind = Req::Read;
    int err = EIO;
};

// "ITEM[:ERRNO]" with ITEM parsed by parse_item.
template <class ParseItem> std::optional<Fault> parse_fault(const std::string &s, ParseItem parse_item)
{
    auto f = fields(s);
    if (f.size() > 2)
        return std::nullopt;
    Fault fault{};
    fault.err = EIO;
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

// Make dir ready to mount on: clear a dead mount that a killed server left,
// refuse one that a live server holds, make the directory when missing.
bool prepare_mount_dir(const std::string &dir, bool &made)
{
    using zentu::sim::MountState;
    switch (zentu::sim::fuse_mount_state(dir)) {
    case MountState::Live:
        std::fprintf(stderr, "%s%s: already served by a running FUSE server\n", kPrefix, dir.c_str());
        return false;
    case MountState::Dead:
        if (int err = zentu::sim::detach_mount(dir)) {
            std::fprintf(stderr, "%scannot clear the dead mount at %s: %s\n", kPrefix, dir.c_str(),
                         std::strerror(err));
            return false;
        }
        break;
    case MountState::None: break;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "%s%s: %s\n", kPrefix, dir.c_str(), std::strerror(ENOTDIR));
            return false;
        }
        return true;
    }
    if (mkdir(dir.c_str(), 0755) != 0) {
        std::fprintf(stderr, "%scannot create %s: %s\n", kPrefix, dir.c_str(), std::strerror(errno));
        return false;
    }
    made = true;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    zentu::sim::BoardSettings settings;
    auto &acq = settings.acquisition;
    double reference_hz = zentu::sim::Si5326Model::kDefaultReference;  // 0: none
    auto variant = zentu::sim::Si5326Model::Variant::Narrowband;
    unsigned si_busy = 1, adc_busy = 0, tap_busy = 0;
    bool si_stuck = false, frontend = false;
    unsigned lock_at = 1;                          // kNever: never
    std::chrono::nanoseconds calibration_time = zentu::sim::Si5326Model::kDefaultCalibrationTime;
    std::chrono::nanoseconds external_trigger{0};  // negative: never
    uint32_t status129 = 0, status130 = 0;
    uint32_t adc_id = 0x82, adc_grade = 0;
    std::optional<double> amplitude, noise;
    std::vector<Fault> faults;
    std::vector<std::string> tone_items;
    unsigned read_delay_ms = 0;

    std::string trace_file;

    CLI::App app{"Serve a simulated SIS8300 board as the device file MOUNTDIR/sis8300-0 until SIGINT or\n"
                 "SIGTERM; the path is printed on standard output once the board is served.  Without\n"
                 "MOUNTDIR the board is served in a fresh temporary directory, removed on the way out.\n"
                 "A MOUNTDIR left as a dead mount by a killed server is cleared first.\n"
                 "Numbers are decimal or 0x hex, frequencies 125000000, 125e6 or 125M, times in\n"
                 "seconds (0.5, 0.5s or 500ms), error numbers as names (EIO) or numbers.\n"
                 "Example: zentu-sim /tmp/board --fin 10M --tone 1:5M:2000 --fail-register 0x42:EIO &\n"
                 "         zentu-reg --device /tmp/board/sis8300-0 read 0x0"};
    app.get_formatter()->column_width(40);
    app.set_version_flag("-V,--version", zentu::tools::version_text("zentu-sim"),
                         "Print the tool's and the library's version and exit");
    app.add_option("mountdir", settings.mount_dir, "Directory to mount the device in (made when missing)");
    app.add_option("--trace", trace_file, "Write every request to FILE as a text line, as it happens")
        ->type_name("FILE");

    auto fw = app.add_option_group("Firmware");
    auto u32 = [](const std::string &s) { return parse_u32(s); };
    add(*fw, "--firmware-version", settings.firmware_version, u32,
        "Register 0x00 (default 0x1A02: 10 channels; 0x24xx and above: 8)", "N");
    add(*fw, "--firmware-options", settings.firmware_options, u32,
        "Register 0x05 (bit 2: no single-channel mode)", "N");
    add(*fw, "--firmware-id0", settings.firmware_id0, u32, "Identification register 0x4FC", "N");
    add(*fw, "--firmware-id1", settings.firmware_id1, u32, "Identification register 0x4FD", "N");
    fw->add_flag("--frontend", frontend, "Identification registers hold the front-end text RuravADO");

    auto si = app.add_option_group("Si5326");
    add(
        *si, "--fin", reference_hz,
        [](const std::string &s) -> std::optional<double> {
            if (s == "none")
                return 0.0;
            auto v = parse_frequency(s);
            if (!v || *v == 0)
                return std::nullopt;
            return static_cast<double>(*v);
        },
        "Reference frequency, or none (default 100M)", "HZ|none");
    add(
        *si, "--variant", variant,
        [](const std::string &s) -> std::optional<zentu::sim::Si5326Model::Variant> {
            if (s == "narrowband")
                return zentu::sim::Si5326Model::Variant::Narrowband;
            if (s == "wideband")
                return zentu::sim::Si5326Model::Variant::Wideband;
            return std::nullopt;
        },
        "narrowband (a Si5326, the default) or wideband (the Si5325 loop)", "VARIANT");
    add(*si, "--si5326-busy", si_busy, u32, "Status reads busy after each command (default 1)", "N");
    si->add_flag("--si5326-stuck", si_stuck, "The serial interface reads busy for ever");
    add(
        *si, "--lock-at", lock_at,
        [](const std::string &s) -> std::optional<unsigned> {
            if (s == "never")
                return kNever;
            return parse_u32(s);
        },
        "Lock at the K-th read of register 130 after a calibration, or never (default 1)", "K|never");
    add(*si, "--calibration-time", calibration_time, parse_seconds,
        "Time from a calibration (ICAL) to lock (default 250ms)", "SECONDS");
    add(*si, "--status129", status129, u32, "Bits ORed into register 129 (LOS alarms)", "BITS");
    add(*si, "--status130", status130, u32, "Bits ORed into register 130 (LOL and others)", "BITS");

    auto adc = app.add_option_group("ADCs");
    add(*adc, "--adc-id", adc_id, u32, "Chip ID register 0x01 (default 0x82)", "N");
    add(*adc, "--adc-grade", adc_grade, u32, "Chip grade register 0x02, speed grade in bits 5..4 (default 0)",
        "N");
    add(*adc, "--adc-busy", adc_busy, parse_busy, "Reads busy after each ADC command (default 0)",
        "N|forever");
    add(*adc, "--tap-delay-busy", tap_busy, parse_busy, "Reads busy after each tap delay write (default 0)",
        "N|forever");

    auto in = app.add_option_group("Acquisition");
    in->add_option(
          "--tone", tone_items,
          "Input of channel CH (1..10): frequency, peak amplitude, offset and noise rms in LSB, phase in "
          "radians (default: CH MHz, 10000 LSB; repeatable)")
        ->type_name(zentu::tools::kToneSyntax)
        ->allow_extra_args(false);
    add(*in, "--amplitude", amplitude, parse_real, "Peak amplitude of every channel's tone", "LSB");
    add(*in, "--noise", noise, parse_real, "Noise rms of every channel", "LSB");
    add(
        *in, "--noise-seed", acq.noise_seed,
        [](const std::string &s) -> std::optional<uint64_t> {
            auto v = parse_u32(s);
            return v ? std::optional<uint64_t>(*v) : std::nullopt;
        },
        "Seed of the noise (default 1)", "N");
    add(*in, "--hd2", acq.hd2_dbc, parse_real, "Second harmonic of every channel's tone, dBc", "DBC");
    add(*in, "--hd3", acq.hd3_dbc, parse_real, "Third harmonic of every channel's tone, dBc", "DBC");
    add(
        *in, "--jitter", acq.jitter_s,
        [](const std::string &s) -> std::optional<double> {
            auto v = parse_real(s);
            if (!v || !(*v >= 0) || *v > 1e-3)
                return std::nullopt;
            return v;
        },
        "Aperture jitter, seconds rms (e.g. 1e-12)", "SECONDS");
    add(*in, "--trigger-delay", acq.trigger_delay, parse_seconds, "Arm to internal trigger (default 0)",
        "SECONDS");
    add(
        *in, "--external-trigger", external_trigger,
        [](const std::string &s) -> std::optional<std::chrono::nanoseconds> {
            if (s == "never")
                return std::chrono::nanoseconds(-1);
            return parse_seconds(s);
        },
        "Arm to external trigger, or never (default 0)", "SECONDS|never");
    add(
        *in, "--read-wait-limit", acq.read_wait_limit,
        [](const std::string &s) -> std::optional<std::chrono::milliseconds> {
            auto v = parse_seconds(s);
            if (!v)
                return std::nullopt;
            return std::chrono::duration_cast<std::chrono::milliseconds>(*v);
        },
        "Longest wait of a read for the acquisition; then EIO (default 10)", "SECONDS");
    add(
        *in, "--read-delay", read_delay_ms,
        [](const std::string &s) -> std::optional<unsigned> {
            auto v = parse_seconds(s);
            if (!v)
                return std::nullopt;
            return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(*v).count());
        },
        "Delay the reply to every sample read", "SECONDS");

    auto fl = app.add_option_group("Faults (ERRNO defaults to EIO)");
    auto fault_option = [&](const std::string &name, auto parse_item, const std::string &help,
                            const std::string &type) {
        fl->add_option_function<std::vector<std::string>>(
              name,
              [&faults, name, parse_item, type](const std::vector<std::string> &items) {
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
        [](const std::string &s, Fault &f) {
            auto v = parse_u32(s);
            f.what = Fault::Next;
            f.n = v.value_or(0);
            return v.has_value();
        },
        "The first N requests fail", "N[:ERRNO]");
    fault_option(
        "--fail-register",
        [](const std::string &s, Fault &f) {
            auto v = parse_u32(s);
            f.what = Fault::Register;
            f.n = v.value_or(0);
            return v.has_value();
        },
        "Every request on register REG fails (repeatable)", "REG[:ERRNO]");
    fault_option(
        "--fail-kind",
        [](const std::string &s, Fault &f) {
            auto k = parse_kind(s);
            f.what = Fault::Kind;
            f.kind = k.value_or(Req::Read);
            return k.has_value();
        },
        "Every request of a kind (read, write, arm, sim) fails (repeatable)", "KIND[:ERRNO]");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "%s%s\nRun with --help for more information.\n", kPrefix, e.what());
        return kExitUsage;
    }
    if (adc_id > 0xFF || adc_grade > 0xFF || status129 > 0xFF || status130 > 0xFF) {
        std::fprintf(stderr, "zentu-sim: --adc-id, --adc-grade, --status129 and --status130 are bytes\n");
        return kExitUsage;
    }
    if (external_trigger.count() < 0)
        acq.external_trigger.reset();
    else
        acq.external_trigger = external_trigger;
    if (frontend) {
        settings.firmware_id0 = 0x69727453;
        settings.firmware_id1 = 0x4D504270;
    }
    for (auto &t : acq.tones) {
        if (amplitude)
            t.amplitude = *amplitude;
        if (noise)
            t.noise_rms = *noise;
    }
    // A tone's own values win over --amplitude and --noise.
    for (const auto &item : tone_items) {
        if (!zentu::tools::apply_tone(item, acq.tones)) {
            std::fprintf(stderr, "%s--tone: not %s with CH 1..10: %s\n", kPrefix, zentu::tools::kToneSyntax,
                         item.c_str());
            return kExitUsage;
        }
    }

    // Block the stop signals before the server threads start, so that only
    // sigwait below receives them; a closed standard output is an error
    // result, not a signal that would leave the mount behind.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    bool made_dir = false;
    if (!settings.mount_dir.empty() && !prepare_mount_dir(settings.mount_dir, made_dir))
        return kExitFailure;

    std::FILE *trace = nullptr;
    if (!trace_file.empty() && !(trace = std::fopen(trace_file.c_str(), "w"))) {
        std::fprintf(stderr, "%scannot write %s: %s\n", kPrefix, trace_file.c_str(), std::strerror(errno));
        if (made_dir)
            rmdir(settings.mount_dir.c_str());
        return kExitFailure;
    }
    int rc = 0;
    try {
        zentu::sim::SimulatedBoard sim(settings);
        // The trace of a server that runs for days lives in the file, if anywhere.
        sim.board().keep_trace(false);
        if (trace) {
            std::setvbuf(trace, nullptr, _IOLBF, 0);
            sim.board().set_trace_sink([trace](const zentu::sim::TraceEntry &e) {
                std::fprintf(trace, "%s\n", zentu::sim::to_string(e).c_str());
            });
        }
        sim.board().locked([&] {
            auto &si5326 = sim.si5326();
            si5326.set_reference(reference_hz > 0 ? std::optional<double>(reference_hz) : std::nullopt);
            si5326.set_variant(variant);
            si5326.set_busy_reads(si_busy);
            si5326.set_stuck(si_stuck);
            si5326.set_lock_at_read(lock_at == kNever ? std::nullopt : std::optional<unsigned>(lock_at));
            si5326.set_calibration_time(calibration_time);
            si5326.force_status_bits(static_cast<uint8_t>(status129), static_cast<uint8_t>(status130));
            sim.adcs().set_chip_id(static_cast<uint8_t>(adc_id));
            sim.adcs().set_chip_grade(static_cast<uint8_t>(adc_grade));
            sim.adcs().set_busy_reads(adc_busy);
            sim.tap_delay().set_busy_reads(tap_busy);
        });
        if (read_delay_ms)
            sim.board().delay_reads(std::chrono::milliseconds(read_delay_ms));
        for (const auto &f : faults) {
            switch (f.what) {
            case Fault::Next: sim.board().fail_next(f.n, f.err); break;
            case Fault::Register: sim.board().fail_register(f.n, f.err); break;
            case Fault::Kind: sim.board().fail_kind(f.kind, f.err); break;
            }
        }
        if (std::printf("%s\n", sim.path().c_str()) < 0 || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "%scannot write the device path: %s\n", kPrefix, std::strerror(errno));
            rc = kExitFailure;
        } else {
            int sig = 0;
            sigwait(&stop, &sig);
        }
    } catch (const std::exception &e) {
        std::string what = e.what();
        std::fprintf(stderr, "%s%s\n", what.starts_with(kPrefix) ? "" : kPrefix, what.c_str());
        rc = kExitFailure;
    }
    if (trace && std::fclose(trace) != 0 && rc == 0) {
        std::fprintf(stderr, "%scannot write %s: %s\n", kPrefix, trace_file.c_str(), std::strerror(errno));
        rc = kExitFailure;
    }
    if (made_dir)
        rmdir(settings.mount_dir.c_str());
    return rc;
}
