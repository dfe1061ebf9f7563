// zentu-acq: bring the board up and capture: plan the clock, set the board
// up, choose channels and samples, arm, read every channel with a timeout,
// summarise and save.
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "cli.h"
#include "embedded_board.h"
#include "pending_file.h"
#include "progress.h"
#include "sample_read.h"
#include "stop_signals.h"
#include "zentu.hpp"

namespace {

using zentu::tools::kExitFailure;
using zentu::tools::kExitUsage;
using Clock = std::chrono::steady_clock;

constexpr const char *kToneSyntax = "CH:HZ[:AMPL[:OFFSET[:NOISE[:PHASE]]]]";

struct Options {
    std::string device;
    uint64_t fout = 0, fin = 100000000, bw = 0;
    bool wideband = false, onboard = false, exttrig = false;
    unsigned ratio = 1;
    std::string channels = "1-4";
    unsigned samples = 16384;
    double timeout = 10;
    std::string out = "capture.npy", plot;
    // The embedded board's settings, as zentu-sim options.
    std::vector<std::string> sim_tones;
    std::optional<double> sim_noise;
    std::string sim_external_trigger;
};

int fail(const char *fmt, const std::string &detail = "")
{
    std::fprintf(stderr, "zentu-acq: ");
    std::fprintf(stderr, fmt, detail.c_str());
    std::fputc('\n', stderr);
    return kExitFailure;
}

// The status of a run ended by a stop signal, as a shell reports it.
int stopped(int sig)
{
    std::fprintf(stderr, "zentu-acq: stopped by %s: nothing saved\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    return 128 + sig;
}

// The clock the Si5326 delivers for plan p: fin * N2 / (N3 * N1).
double si5326_output_hz(const Si5326Parms_ &p)
{
    return static_cast<double>(p.fin) * p.n2h * p.n2l / (static_cast<double>(p.n3) * p.n1h * p.nc);
}

std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// "CH:HZ[:AMPL[:OFFSET[:NOISE[:PHASE]]]]" with CH 1..10, as zentu-sim takes it.
bool valid_tone(const std::string &item)
{
    auto f = zentu::tools::fields(item);
    auto ch = zentu::tools::parse_u32(f[0]);
    if (!ch || *ch < 1 || *ch > 10 || f.size() < 2 || f.size() > 6 || !zentu::tools::parse_frequency(f[1]))
        return false;
    for (std::size_t k = 2; k < f.size(); ++k)
        if (!zentu::tools::parse_real(f[k]))
            return false;
    return true;
}

// zentu-sim's options for the embedded board.
std::vector<std::string> embedded_options(const Options &o)
{
    std::vector<std::string> v{"--fin", std::to_string(o.fin)};
    if (o.sim_noise)
        v.insert(v.end(), {"--noise", number(*o.sim_noise)});
    for (const auto &t : o.sim_tones)
        v.insert(v.end(), {"--tone", t});
    if (!o.sim_external_trigger.empty())
        v.insert(v.end(), {"--external-trigger", o.sim_external_trigger});
    // A read that the board holds past the run's end fails on its own:
    // should this program be killed outright, its exit waits for that read.
    v.insert(v.end(), {"--read-wait-limit", number(o.timeout + 0.5)});
    return v;
}

// An unsigned option in decimal or 0x hex, checked by check (an error text or "").
template <class Check>
void add_number(CLI::App &app, const std::string &name, unsigned &out, const std::string &help, Check check)
{
    app.add_option_function<std::string>(
           name,
           [&out, name, check](const std::string &s) {
               auto v = zentu::tools::parse_u32(s);
               if (!v)
                   throw CLI::ValidationError(name, "not a number: " + s);
               if (std::string err = check(*v); !err.empty())
                   throw CLI::ValidationError(name, err + ": " + s);
               out = *v;
           },
           help)
        ->type_name("N");
}

int run(const Options &o)
{
    zentu::tools::StopSignals stop;
    const auto started = Clock::now();
    const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));

    // Where the files go is checked before the board is touched.
    std::optional<zentu::tools::PendingFile> out_file, plot_file;
    out_file.emplace(o.out);
    if (!out_file->error().empty())
        return fail("%s", out_file->error());
    if (!o.plot.empty()) {
        plot_file.emplace(o.plot);
        if (!plot_file->error().empty())
            return fail("%s", plot_file->error());
    }

    std::optional<zentu::tools::EmbeddedBoard> sim;
    std::string path = o.device;
    if (o.device.empty()) {
        try {
            sim.emplace(embedded_options(o), stop.fd(), std::chrono::seconds(10));
        } catch (const zentu::tools::EmbeddedBoard::Interrupted &) {
            return stopped(stop.caught());
        } catch (const std::exception &e) {
            return fail("cannot start the simulated board: %s", e.what());
        }
        path = sim->path();
        std::fprintf(stderr, "zentu-acq: no --device given: using the simulated board at %s\n", path.c_str());
    } else {
        std::fprintf(stderr, "zentu-acq: using the board at %s\n", path.c_str());
    }

    zentu::Device dev;
    try {
        dev = zentu::Device(path);
    } catch (const std::system_error &e) {
        return fail("%s", e.what());
    }
    // One user per board: interleaved serial transactions would corrupt each other.
    if (flock(dev.fd(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK
                   ? fail("%s is in use by another program (it holds the board's lock)", path)
                   : fail("cannot lock %s", path + ": " + std::strerror(errno));
    // One quiet request first: a file that is no board fails it, where the
    // setup would print a line for each of its requests.
    if (uint32_t version; zentuReadReg(dev.fd(), 0, &version) != 0)
        return fail("%s", path + " is not a board (reading register 0 failed: " + std::strerror(errno) + ")");

    std::optional<Si5326Parms_> plan;
    double source_hz = 250e6;
    if (!o.onboard && o.fout) {
        plan = zentu::plan_clock(o.fout, static_cast<unsigned long>(o.fin), static_cast<unsigned>(o.bw),
                                 o.wideband);
        if (!plan)
            return fail("no Si5326 plan for %s",
                        std::to_string(o.fout) + " Hz from " + std::to_string(o.fin) + " Hz");
        source_hz = si5326_output_hz(*plan);
    }
    const unsigned clkhl = zentuGet9510Clkhl(o.ratio);
    {
        zentu::tools::Progress p("zentu-acq: setting the board up");
        if (zentuSetup(dev.fd(), plan ? &*plan : nullptr, clkhl, o.exttrig ? 1 : 0) != 0)
            return fail("board setup failed");
    }
    if (int sig = stop.caught())
        return stopped(sig);

    auto list = zentu::tools::parse_channel_list(o.channels);
    Sis8300ChannelSel sel = 0;
    for (std::size_t k = 0; k < list->size(); ++k)
        sel |= static_cast<Sis8300ChannelSel>((*list)[k]) << (4 * k);
    if (zentuValidateSel(dev.fd(), sel) != 0)
        return fail("the board refuses channels %s", o.channels);
    if (zentuSetCount(dev.fd(), sel, o.samples) != 0)
        return fail("setting the sample count failed");
    if (int sig = stop.caught())
        return stopped(sig);
    if (zentuArm(dev.fd(), 0) != 0)
        return fail("arming the acquisition failed: %s", std::strerror(errno));

    zentu::tools::Capture cap;
    cap.channels = *list;
    cap.samples = o.samples;
    cap.clock_hz = source_hz / o.ratio;
    cap.data.resize(cap.channels.size() * cap.samples);
    const std::size_t len = cap.data.size() * sizeof(int16_t);
    std::atomic<std::size_t> done{0};
    // On the embedded board the timeout bounds the whole run; on another
    // board it bounds the reads, since a real Si5326 takes its time to lock.
    const auto deadline = (sim ? started : Clock::now()) + timeout;
    zentu::tools::ReadOutcome got;
    {
        // Destroyed at the end of the capture: io_destroy waits for the
        // kernel to retire the context (tens of ms).
        std::optional<zentu::AioContext> ctx;
        try {
            ctx.emplace(1);
        } catch (const std::system_error &e) {
            return fail("reading the samples failed: %s", e.what());
        }
        zentu::tools::Progress p("zentu-acq: capturing", [&] {
            return std::to_string(done * 100 / std::max<std::size_t>(len, 1)) + " %";
        });
        // A read left in flight belongs to the device until it answers: our
        // own board is told to answer it, another one is waited for.
        auto let_go = [&] {
            p.stop();
            if (sim)
                sim->stop();
            else
                std::fprintf(stderr, "zentu-acq: waiting for %s to let go of a read still in flight\n",
                             path.c_str());
        };
        got = zentu::tools::read_samples(ctx->get(), dev.fd(), reinterpret_cast<std::byte *>(cap.data.data()),
                                         len, deadline, stop.fd(), done, let_go);
    }
    switch (got.end) {
    case zentu::tools::ReadEnd::Complete: break;
    case zentu::tools::ReadEnd::Stopped: return stopped(stop.caught());
    case zentu::tools::ReadEnd::TimedOut:
        return fail("capture timed out after %s bytes", std::to_string(done.load()));
    case zentu::tools::ReadEnd::Failed: return fail("%s", got.error);
    }
    // The embedded board must have gone away cleanly before anything is saved.
    dev = zentu::Device();
    if (sim && !sim->stop(std::chrono::seconds(5)))
        return fail("the simulated board did not stop cleanly");
    if (int sig = stop.caught())
        return stopped(sig);

    // Sample memory holds little-endian words.
    for (auto &v : cap.data) {
        auto u = static_cast<uint16_t>(v);
        auto *b = reinterpret_cast<unsigned char *>(&u);
        v = static_cast<int16_t>(b[0] | (b[1] << 8));
    }
    if (auto err = zentu::tools::write_capture(cap, out_file->temp()); !err.empty())
        return fail("%s", err);
    if (plot_file)
        if (auto err = zentu::tools::write_svg(cap, plot_file->temp()); !err.empty())
            return fail("%s", err);
    if (int sig = stop.caught())
        return stopped(sig);
    for (auto *f : {&out_file, &plot_file}) {
        if (!*f)
            continue;
        if (auto err = (*f)->commit(); !err.empty())
            return fail("%s", err);
        std::fprintf(stderr, "zentu-acq: wrote %s\n", (*f)->path().c_str());
    }

    std::printf("digitizer clock %.0f Hz, %zu samples per channel\n", cap.clock_hz, cap.samples);
    std::printf("%7s %8s %8s %10s %10s %14s\n", "channel", "min", "max", "mean", "rms", "tone_hz");
    for (std::size_t k = 0; k < cap.channels.size(); ++k) {
        auto s = zentu::tools::channel_stats(cap.row(k), cap.samples, cap.clock_hz);
        std::printf("%7u %8d %8d %10.2f %10.2f %14.1f\n", cap.channels[k], s.min, s.max, s.mean, s.rms,
                    s.tone_hz);
    }
    if (std::fflush(stdout) != 0)
        return fail("cannot write the summary: %s", std::strerror(errno));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    CLI::App app{
        "Bring the SIS8300 board up and capture samples.\n"
        "Without --device it runs on a simulated board, a zentu-sim process of its own.\n"
        "Example: zentu-acq --fout 125M --channels 1-4 --samples 16384 --out capture.npy --plot capture.svg"};
    auto *device = app.add_option("--device", o.device, "The board's device file")->type_name("PATH");
    auto *fout = zentu::tools::add_frequency(app, "--fout", o.fout, "Plan the Si5326 for this clock");
    zentu::tools::add_frequency(app, "--fin", o.fin, "Si5326 reference frequency (default 100M)")
        ->needs(fout);
    zentu::tools::add_frequency(app, "--bw", o.bw, "Wanted loop bandwidth (default: narrowest)")->needs(fout);
    app.add_flag("--wideband", o.wideband, "Wideband Si5326 mode")->needs(fout);
    app.add_flag("--onboard", o.onboard, "Use the on-board 250 MHz oscillator (the default)")->excludes(fout);
    add_number(app, "--ratio", o.ratio, "AD9510 division ratio: 1, or even 2..32 (default 1)",
               [](uint32_t v) {
                   return v == 1 || (v % 2 == 0 && v >= 2 && v <= 32) ? "" : "must be 1 or even 2..32";
               });
    app.add_option("--channels", o.channels, "Channels in memory order, e.g. 1-4,7 (default 1-4)")
        ->type_name("LIST");
    add_number(app, "--samples", o.samples, "Samples per channel, a multiple of 16 (default 16384)",
               [](uint32_t v) { return v > 0 && v % 16 == 0 ? "" : "must be a positive multiple of 16"; });
    app.add_flag("--exttrig", o.exttrig, "Wait for the external trigger");
    app.add_option("--timeout", o.timeout, "Seconds to wait for the capture (default 10)")
        ->check(CLI::PositiveNumber)
        ->type_name("SECONDS");
    app.add_option("--out", o.out, "Capture file: .npy (default capture.npy), .csv or .bin")
        ->type_name("FILE");
    app.add_option("--plot", o.plot, "Also draw the capture as an SVG picture")->type_name("FILE.svg");
    app.add_option(
           "--sim-tone", o.sim_tones,
           "Without --device: the simulated input of channel CH, frequency, peak amplitude, offset and "
           "noise rms in LSB, phase in radians (repeatable; default CH MHz at 10000 LSB)")
        ->type_name(kToneSyntax)
        ->allow_extra_args(false)
        ->excludes(device);
    app.add_option("--sim-noise", o.sim_noise, "Without --device: noise rms of every simulated input, in LSB")
        ->check(CLI::NonNegativeNumber)
        ->type_name("LSB")
        ->excludes(device);
    app.add_option("--sim-external-trigger", o.sim_external_trigger,
                   "Without --device: seconds from the arm to the simulated external trigger, or never "
                   "(default 0)")
        ->type_name("SECONDS|never")
        ->check([](const std::string &s) {
            auto v = zentu::tools::parse_real(s);
            return s == "never" || (v && *v >= 0 && *v <= 1e6) ? std::string() : "not SECONDS|never: " + s;
        })
        ->excludes(device);
    if (int rc = zentu::tools::parse(app, argc, argv); rc >= 0)
        return rc;
    for (const auto &item : o.sim_tones)
        if (!valid_tone(item)) {
            std::fprintf(stderr, "zentu-acq: --sim-tone: not %s with CH 1..10: %s\n", kToneSyntax, item.c_str());
            return kExitUsage;
        }
    if (!zentu::tools::parse_channel_list(o.channels)) {
        std::fprintf(stderr,
                     "zentu-acq: --channels: not a channel list: %s (try 1-4,7; at most 16 channels, "
                     "numbers 1..15)\n",
                     o.channels.c_str());
        return kExitUsage;
    }
    // The board's sample memory: 512 MiB of 16-bit samples.
    constexpr uint64_t kMemoryBytes = uint64_t{512} << 20;
    const uint64_t bytes = uint64_t{2} * o.samples * zentu::tools::parse_channel_list(o.channels)->size();
    if (bytes > kMemoryBytes) {
        std::fprintf(stderr,
                     "zentu-acq: --samples: %u samples on each of these channels need %" PRIu64
                     " MiB; the sample memory holds 512 MiB\n",
                     o.samples, (bytes + (1u << 20) - 1) >> 20);
        return kExitUsage;
    }
    if (*fout && o.fout == 0) {
        std::fprintf(stderr, "zentu-acq: --fout must be above 0 Hz\n");
        return kExitUsage;
    }
    if (o.fin > 0xFFFFFFFFu || o.bw > 0xFFFFFFFFu) {
        std::fprintf(stderr, "zentu-acq: --fin and --bw must be below 2^32 Hz\n");
        return kExitUsage;
    }
    return run(o);
}
