// zentu-sim: serve a simulated SIS8300 board as a device file until SIGINT
// or SIGTERM, a trace that cannot be written, or its mount gone.  Every
// setting of the board and its chips is an option.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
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
using zentu::tools::parse_u32;
using zentu::tools::RealRange;
using zentu::tools::shown_name;
using zentu::tools::WholeRange;

constexpr const char *kPrefix = "zentu-sim: ";
constexpr const char *kFuseConf = "/etc/fuse.conf";

// Times of the board's behaviour, in seconds.
const RealRange kSeconds{0, false, 1e6, false, "s"};
// Levels of the simulated inputs, in LSB, as zentu-acq takes them.
const RealRange kLsb{0, false, 1e6, false, "LSB"};

// A duration in seconds within kSeconds, "0.5" or "0.5s" or "500ms"; the
// message says what is wrong with the text.
std::optional<std::chrono::nanoseconds> parse_seconds(std::string s, std::string &error)
{
    const std::string text = s;
    double scale = 1;
    if (s.ends_with("ms")) {
        scale = 1e-3;
        s.resize(s.size() - 2);
    } else if (s.ends_with("s")) {
        s.pop_back();
    }
    auto p = zentu::tools::parse_finite(s);
    if (p.error == zentu::tools::NumberError::NotANumber) {
        error = "not a time in seconds: " + text + " (try 0.5, 0.5s or 500ms)";
        return std::nullopt;
    }
    p.value *= scale;
    error = zentu::tools::real_error(text, p, kSeconds);
    if (!error.empty())
        return std::nullopt;
    return std::chrono::nanoseconds(static_cast<long long>(p.value * 1e9 + 0.5));
}

// A time option; `word` (if any) stands for never and gives -1 ns.
CLI::Option *add_seconds(CLI::App &app, const std::string &name, std::chrono::nanoseconds &out,
                         const std::string &help, const char *word = nullptr)
{
    return app
        .add_option_function<std::string>(
            name,
            [&out, name, word](const std::string &s) {
                if (word && s == word) {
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
        ->type_name(word ? std::string("SECONDS|") + word : std::string("SECONDS"));
}

// A whole number within r, or `word` for none.
template <class T>
CLI::Option *add_whole_or(CLI::App &app, const std::string &name, std::optional<T> &out, const WholeRange &r,
                          const std::string &word, const std::string &help, const std::string &type)
{
    return app
        .add_option_function<std::string>(
            name,
            [&out, name, r, word, type](const std::string &s) {
                if (s == word) {
                    out.reset();
                    return;
                }
                auto p = zentu::tools::parse_whole(s);
                if (p.error == zentu::tools::NumberError::NotANumber)
                    throw CLI::ValidationError(shown_name(name), "not " + type + ": " + s);
                if (auto err = zentu::tools::whole_error(s, p, r, zentu::tools::WholeKind::Count); !err.empty())
                    throw CLI::ValidationError(shown_name(name), err);
                out = static_cast<T>(p.value);
            },
            help)
        ->type_name(type);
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

// ---- start-up ----
// Until the board is about to be mounted, SIGINT and SIGTERM end the
// program as they do by default, whatever it waits for (a FIFO without a
// reader, a folder on a mount whose server hangs); nothing is left to undo
// but a folder it made, which a handler removes first.  From the mount on
// they are blocked and read from a signalfd, and the board is taken down in
// order.

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

const char *g_made_dir = nullptr;

void remove_made_dir_and_end(int sig)
{
    if (g_made_dir)
        rmdir(g_made_dir);
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when the handler returns
}

bool ignored(int sig)
{
    struct sigaction sa;
    return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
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
    // No stop signal between making the folder and the handler that removes it.
    const sigset_t stop = stop_signals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    if (mkdir(dir.c_str(), 0755) != 0) {
        const int err = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        std::fprintf(stderr, "%scannot create %s: %s\n", kPrefix, dir.c_str(), std::strerror(err));
        return false;
    }
    made = true;
    g_made_dir = dir.c_str();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_made_dir_and_end;
    sa.sa_mask = stop;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sig != SIGHUP || !ignored(sig))
            sigaction(sig, &sa, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
}

// Whether this user may let others into a FUSE mount: root may, other
// users when fusermount3's configuration has a line user_allow_other.
bool may_allow_other()
{
    if (geteuid() == 0)
        return true;
    std::FILE *f = std::fopen(kFuseConf, "r");
    if (!f)
        return false;
    bool allowed = false;
    char line[256];
    while (!allowed && std::fgets(line, sizeof line, f)) {
        std::string l = line;
        l = l.substr(0, l.find('#'));
        const auto first = l.find_first_not_of(" \t\r\n");
        const auto last = l.find_last_not_of(" \t\r\n");
        allowed = first != std::string::npos && l.substr(first, last - first + 1) == "user_allow_other";
    }
    std::fclose(f);
    return allowed;
}

std::string user_name(uid_t uid)
{
    if (const passwd *pw = getpwuid(uid))
        return pw->pw_name;
    return std::to_string(uid);
}

// The trace file, written by the request handlers as the requests come (one
// at a time: they hold the board's lock).  A line that cannot be written
// ends the server: wake turns readable, and the trace stays silent.
struct TraceFile {
    int fd = -1;
    int wake = -1;
    std::atomic<int> error{0};

    void write_line(const zentu::sim::TraceEntry &e)
    {
        if (error)
            return;
        const std::string line = zentu::sim::to_string(e) + "\n";
        for (std::size_t done = 0; done < line.size();) {
            ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                eventfd_write(wake, 1);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    zentu::sim::BoardSettings settings;
    auto &acq = settings.acquisition;
    double reference_hz = zentu::sim::Si5326Model::kDefaultReference;  // 0: none
    auto variant = zentu::sim::Si5326Model::Variant::Narrowband;
    unsigned si_busy = 1;
    std::optional<unsigned> adc_busy = 0, tap_busy = 0;  // none: for ever
    bool si_stuck = false, frontend = false, quiet = false;
    std::optional<unsigned> lock_at = 1;           // none: never
    std::chrono::nanoseconds calibration_time = zentu::sim::Si5326Model::kDefaultCalibrationTime;
    std::chrono::nanoseconds external_trigger{0};  // negative: never
    std::chrono::nanoseconds trigger_delay{0}, read_wait_limit{acq.read_wait_limit}, read_delay{0};
    uint32_t status129 = 0, status130 = 0;
    uint32_t adc_id = 0x82, adc_grade = 0;
    double amplitude = 0, noise = 0, hd2 = 0, hd3 = 0;
    std::vector<Fault> faults;
    std::vector<std::string> tone_items;

    std::string trace_file;

    CLI::App app{"Serve a simulated SIS8300 board as the device file MOUNTDIR/sis8300-0 until SIGINT or\n"
                 "SIGTERM; the path is printed on standard output once the board is served.  Without\n"
                 "MOUNTDIR the board is served in a fresh temporary directory, removed on the way out.\n"
                 "A MOUNTDIR left as a dead mount by a killed server is cleared first.\n"
                 "Only the user who serves the board may open it, unless --allow-other is given.\n"
                 "Numbers are decimal or 0x hex, frequencies 125000000, 125e6 or 125M, times in\n"
                 "seconds (0.5, 0.5s or 500ms), error numbers as names (EIO) or numbers.\n"
                 "Example: zentu-sim /tmp/board --fin 10M --tone 1:5M:2000 --fail-register 0x42:EIO &\n"
                 "         zentu-reg --device /tmp/board/sis8300-0 read 0x0"};
    zentu::tools::standard_flags(app, "zentu-sim");
    app.get_formatter()->column_width(40);
    app.add_option("mountdir", settings.mount_dir, "Directory to mount the device in (made when missing)");
    app.add_option("--trace", trace_file, "Write every request to FILE as a text line, as it happens")
        ->type_name("FILE");
    app.add_flag("--allow-other", settings.allow_other,
                 std::string("Let every user open the device, not only its owner (as root, or with "
                             "user_allow_other in ") +
                     kFuseConf + ")");
    app.add_flag("-q,--quiet", quiet, "No note on standard error that only the owner may open the device");

    using zentu::tools::add_real;
    using zentu::tools::add_whole;
    const WholeRange u32{0, UINT32_MAX, ""}, byte{0, 0xFF, ""};
    auto fw = app.add_option_group("Firmware");
    add_whole(*fw, "--firmware-version", settings.firmware_version, u32,
              "Register 0x00 (default 0x1A02: 10 channels; 0x24xx and above: 8)");
    add_whole(*fw, "--firmware-options", settings.firmware_options, u32,
              "Register 0x05 (bit 2: no single-channel mode)");
    add_whole(*fw, "--firmware-id0", settings.firmware_id0, u32, "Identification register 0x4FC");
    add_whole(*fw, "--firmware-id1", settings.firmware_id1, u32, "Identification register 0x4FD");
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
    add_whole(*si, "--si5326-busy", si_busy, u32, "Status reads busy after each command (default 1)");
    si->add_flag("--si5326-stuck", si_stuck, "The serial interface reads busy for ever");
    add_whole_or(*si, "--lock-at", lock_at, WholeRange{1, UINT32_MAX, ""}, "never",
                 "Lock at the K-th read of register 130 after a calibration, or never (default 1)", "K|never");
    add_seconds(*si, "--calibration-time", calibration_time, "Time from a calibration (ICAL) to lock (default 250ms)");
    add_whole(*si, "--status129", status129, byte, "Bits ORed into register 129 (LOS alarms)")->type_name("BITS");
    add_whole(*si, "--status130", status130, byte, "Bits ORed into register 130 (LOL and others)")
        ->type_name("BITS");

    auto adc = app.add_option_group("ADCs");
    add_whole(*adc, "--adc-id", adc_id, byte, "Chip ID register 0x01 (default 0x82)");
    add_whole(*adc, "--adc-grade", adc_grade, byte, "Chip grade register 0x02, speed grade in bits 5..4 (default 0)");
    add_whole_or(*adc, "--adc-busy", adc_busy, u32, "forever", "Reads busy after each ADC command (default 0)",
                 "N|forever");
    add_whole_or(*adc, "--tap-delay-busy", tap_busy, u32, "forever",
                 "Reads busy after each tap delay write (default 0)", "N|forever");

    auto in = app.add_option_group("Acquisition");
    in->add_option(
          "--tone", tone_items,
          "Input of channel CH (1..10): frequency, peak amplitude, offset and noise rms in LSB, phase in "
          "radians (default: CH MHz, 10000 LSB; repeatable)")
        ->type_name(zentu::tools::kToneSyntax)
        ->allow_extra_args(false);
    auto *amplitude_opt = add_real(*in, "--amplitude", amplitude, kLsb, "Peak amplitude of every channel's tone");
    auto *noise_opt = add_real(*in, "--noise", noise, kLsb, "Noise rms of every channel");
    add_whole(*in, "--noise-seed", acq.noise_seed, WholeRange{}, "Seed of the noise (default 1)");
    const RealRange harmonic{-std::numeric_limits<double>::infinity(), false, 0, false, "dBc"};
    auto *hd2_opt = add_real(*in, "--hd2", hd2, harmonic, "Second harmonic of every channel's tone, dBc")
                        ->type_name("DBC");
    auto *hd3_opt = add_real(*in, "--hd3", hd3, harmonic, "Third harmonic of every channel's tone, dBc")
                        ->type_name("DBC");
    add_real(*in, "--jitter", acq.jitter_s, RealRange{0, false, 1e-3, false, "s"},
             "Aperture jitter, seconds rms (e.g. 1e-12)")
        ->type_name("SECONDS");
    add_seconds(*in, "--trigger-delay", trigger_delay, "Arm to internal trigger (default 0)");
    add_seconds(*in, "--external-trigger", external_trigger, "Arm to external trigger, or never (default 0)",
                "never");
    add_seconds(*in, "--read-wait-limit", read_wait_limit,
                "Longest wait of a read for the acquisition; then EIO (default 10)");
    add_seconds(*in, "--read-delay", read_delay, "Delay the reply to every sample read");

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

    if (int rc = zentu::tools::parse(app, argc, argv); rc >= 0)
        return rc;
    if (external_trigger.count() < 0)
        acq.external_trigger.reset();
    else
        acq.external_trigger = external_trigger;
    acq.trigger_delay = trigger_delay;
    acq.read_wait_limit = std::chrono::duration_cast<std::chrono::milliseconds>(read_wait_limit);
    if (hd2_opt->count())
        acq.hd2_dbc = hd2;
    if (hd3_opt->count())
        acq.hd3_dbc = hd3;
    if (frontend) {
        settings.firmware_id0 = 0x69727453;
        settings.firmware_id1 = 0x4D504270;
    }
    for (auto &t : acq.tones) {
        if (amplitude_opt->count())
            t.amplitude = amplitude;
        if (noise_opt->count())
            t.noise_rms = noise;
    }
    // A tone's own values win over --amplitude and --noise.
    for (const auto &item : tone_items) {
        if (!zentu::tools::apply_tone(item, acq.tones)) {
            std::fprintf(stderr, "%s--tone: not %s with CH 1..10: %s\n", kPrefix, zentu::tools::kToneSyntax,
                         item.c_str());
            return kExitUsage;
        }
    }

    // A script's background job starts with SIGINT ignored; here it must
    // stop the program all the same.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // A closed standard output or trace reader is an error result, not a
    // signal that would leave the mount behind.
    signal(SIGPIPE, SIG_IGN);

    if (settings.allow_other && !may_allow_other()) {
        std::fprintf(stderr, "%s--allow-other needs root, or user_allow_other in %s\n", kPrefix, kFuseConf);
        return kExitFailure;
    }
    bool made_dir = false;
    if (!settings.mount_dir.empty() && !prepare_mount_dir(settings.mount_dir, made_dir))
        return kExitFailure;
    auto remove_made_dir = [&] {
        if (made_dir)
            rmdir(settings.mount_dir.c_str());
    };

    // Opening a FIFO waits for its reader; a stop signal ends that wait.
    TraceFile trace;
    if (!trace_file.empty() &&
        (trace.fd = open(trace_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0) {
        std::fprintf(stderr, "%scannot write %s: %s\n", kPrefix, trace_file.c_str(), std::strerror(errno));
        remove_made_dir();
        return kExitFailure;
    }

    // From here the stop signals are read, not taken: blocked before the
    // server threads start, so that every thread has them blocked.
    const sigset_t stop = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    for (int sig : {SIGINT, SIGTERM})
        signal(sig, SIG_DFL);
    if (!ignored(SIGHUP))
        signal(SIGHUP, SIG_DFL);
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
    if (trace.fd >= 0)
        trace.wake = eventfd(0, EFD_CLOEXEC);
    int rc = 0;
    if (signals < 0 || (trace.fd >= 0 && trace.wake < 0)) {
        std::fprintf(stderr, "%scannot wait for the stop signals: %s\n", kPrefix, std::strerror(errno));
        rc = kExitFailure;
    }
    try {
        std::unique_ptr<zentu::sim::SimulatedBoard> sim;
        if (rc == 0)
            sim = std::make_unique<zentu::sim::SimulatedBoard>(settings);
        if (sim) {
            // The trace of a server that runs for days lives in the file, if anywhere.
            sim->board().keep_trace(false);
            if (trace.fd >= 0)
                sim->board().set_trace_sink([&trace](const zentu::sim::TraceEntry &e) { trace.write_line(e); });
            sim->board().locked([&] {
                auto &si5326 = sim->si5326();
                si5326.set_reference(reference_hz > 0 ? std::optional<double>(reference_hz) : std::nullopt);
                si5326.set_variant(variant);
                si5326.set_busy_reads(si_busy);
                si5326.set_stuck(si_stuck);
                si5326.set_lock_at_read(lock_at);
                si5326.set_calibration_time(calibration_time);
                si5326.force_status_bits(static_cast<uint8_t>(status129), static_cast<uint8_t>(status130));
                sim->adcs().set_chip_id(static_cast<uint8_t>(adc_id));
                sim->adcs().set_chip_grade(static_cast<uint8_t>(adc_grade));
                sim->adcs().set_busy_reads(adc_busy.value_or(zentu::sim::kBusyForever));
                sim->tap_delay().set_busy_reads(tap_busy.value_or(zentu::sim::kBusyForever));
            });
            if (read_delay.count() > 0)
                sim->board().delay_reads(std::chrono::duration_cast<std::chrono::milliseconds>(read_delay));
            for (const auto &f : faults) {
                switch (f.what) {
                case Fault::Next: sim->board().fail_next(f.n, f.err); break;
                case Fault::Register: sim->board().fail_register(f.n, f.err); break;
                case Fault::Kind: sim->board().fail_kind(f.kind, f.err); break;
                }
            }
            // The kernel refuses every other user, root included, whatever
            // the file's mode would let them do.
            if (!settings.allow_other && !quiet)
                std::fprintf(stderr,
                             "%sthe board serves its owner (%s) only; --allow-other serves every user (as root, "
                             "or with user_allow_other in %s)\n",
                             kPrefix, user_name(geteuid()).c_str(), kFuseConf);
            if (std::printf("%s\n", sim->path().c_str()) < 0 || std::fflush(stdout) != 0) {
                std::fprintf(stderr, "%scannot write the device path: %s\n", kPrefix, std::strerror(errno));
                rc = kExitFailure;
            }
        }
        // Serve until a stop signal, the trace failing, or the mount gone
        // from under the board.
        while (sim && rc == 0) {
            pollfd w[3] = {{signals, POLLIN, 0}, {sim->device().gone_fd(), POLLIN, 0}, {trace.wake, POLLIN, 0}};
            if (poll(w, trace.wake >= 0 ? 3 : 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                std::fprintf(stderr, "%scannot wait for the stop signals: %s\n", kPrefix, std::strerror(errno));
                rc = kExitFailure;
            } else if (w[2].revents) {
                std::fprintf(stderr, "%scannot write %s: %s\n", kPrefix, trace_file.c_str(),
                             std::strerror(trace.error));
                rc = kExitFailure;
            } else if (w[1].revents) {
                std::fprintf(stderr, "%sthe mount at %s is gone: the board is no longer served\n", kPrefix,
                             sim->device().mount_dir().c_str());
                rc = kExitFailure;
            } else if (w[0].revents) {
                break;
            }
        }
    } catch (const std::exception &e) {
        std::string what = e.what();
        std::fprintf(stderr, "%s%s\n", what.starts_with(kPrefix) ? "" : kPrefix, what.c_str());
        rc = kExitFailure;
    }
    if (trace.fd >= 0 && close(trace.fd) != 0 && rc == 0) {
        std::fprintf(stderr, "%scannot write %s: %s\n", kPrefix, trace_file.c_str(), std::strerror(errno));
        rc = kExitFailure;
    }
    if (trace.wake >= 0)
        close(trace.wake);
    if (signals >= 0)
        close(signals);
    remove_made_dir();
    return rc;
}
