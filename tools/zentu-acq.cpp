// zentu-acq: bring the board up and capture: plan the clock, set the board
// up, choose channels and samples, arm, read every channel with a timeout,
// summarise and save.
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
#include "progress.h"
#include "sim_inputs.h"
#include "zentu.hpp"

namespace {

using zentu::tools::kExitFailure;
using zentu::tools::kExitUsage;

struct Options {
    std::string device;
    uint64_t fout = 0, fin = 100000000, bw = 0;
    bool wideband = false, onboard = false, exttrig = false;
    unsigned ratio = 1;
    std::string channels = "1-4";
    unsigned samples = 16384;
    double timeout = 10;
    std::string out = "capture.npy", plot;
    zentu::sim::AcquisitionSettings sim_inputs;  // of the embedded board
};

int fail(const char *fmt, const std::string &detail = "")
{
    std::fprintf(stderr, "zentu-acq: ");
    std::fprintf(stderr, fmt, detail.c_str());
    std::fputc('\n', stderr);
    return kExitFailure;
}

// The clock the Si5326 delivers for plan p: fin * N2 / (N3 * N1).
double si5326_output_hz(const Si5326Parms_ &p)
{
    return static_cast<double>(p.fin) * p.n2h * p.n2l / (static_cast<double>(p.n3) * p.n1h * p.nc);
}

// Read len bytes at off into buf, in pieces, all within the deadline.
int read_all(zentu::AioContext &ctx, int fd, std::byte *buf, std::size_t len,
             std::chrono::steady_clock::time_point deadline, std::atomic<std::size_t> &done)
{
    constexpr std::size_t kPiece = 1 << 20;
    while (done < len) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0))
            left = std::chrono::nanoseconds(0);
        std::size_t n = std::min(kPiece, len - done);
        auto r = zentu::timed_read(ctx, fd, {buf + done, n}, static_cast<off_t>(done),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        if (r.timed_out)
            return fail("capture timed out after %s bytes", std::to_string(done.load()));
        if (r.bytes == 0)
            return fail("capture ended early: the device gave %s bytes", std::to_string(done.load()));
        done += r.bytes;
    }
    return 0;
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

int run(const Options &o, bool usage_sim)
{
    std::unique_ptr<zentu::sim::SimulatedBoard> sim;
    std::string path = o.device;
    if (usage_sim) {
        try {
            sim = zentu::tools::start_embedded_board(static_cast<unsigned long>(o.fin), o.sim_inputs);
        } catch (const std::exception &e) {
            return fail("cannot start the simulated board: %s", e.what());
        }
        path = sim->path();
        std::printf("zentu-acq: no --device given: using the simulated board at %s\n", path.c_str());
    } else {
        std::printf("zentu-acq: using the board at %s\n", path.c_str());
    }
    std::fflush(stdout);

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

    auto list = zentu::tools::parse_channel_list(o.channels);
    Sis8300ChannelSel sel = 0;
    for (std::size_t k = 0; k < list->size(); ++k)
        sel |= static_cast<Sis8300ChannelSel>((*list)[k]) << (4 * k);
    if (zentuValidateSel(dev.fd(), sel) != 0)
        return fail("the board refuses channels %s", o.channels);
    if (zentuSetCount(dev.fd(), sel, o.samples) != 0)
        return fail("setting %s samples per channel failed", std::to_string(o.samples));
    if (zentuArm(dev.fd(), 0) != 0)
        return fail("arming the acquisition failed: %s", std::strerror(errno));

    zentu::tools::Capture cap;
    cap.channels = *list;
    cap.samples = o.samples;
    cap.clock_hz = source_hz / o.ratio;
    cap.data.resize(cap.channels.size() * cap.samples);
    const std::size_t len = cap.data.size() * sizeof(int16_t);
    std::atomic<std::size_t> done{0};
    // Made before the capture and destroyed at the end of the program:
    // io_destroy waits for the kernel to retire the context (tens of ms).
    std::optional<zentu::AioContext> ctx;
    try {
        ctx.emplace(1);
    } catch (const std::system_error &e) {
        return fail("reading the samples failed: %s", e.what());
    }
    {
        zentu::tools::Progress p("zentu-acq: capturing", [&] {
            return std::to_string(done * 100 / std::max<std::size_t>(len, 1)) + " %";
        });
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(o.timeout));
        try {
            if (int rc = read_all(*ctx, dev.fd(), reinterpret_cast<std::byte *>(cap.data.data()), len, deadline,
                                  done))
                return rc;
        } catch (const std::system_error &e) {
            return fail("reading the samples failed: %s", e.what());
        }
    }
    // Sample memory holds little-endian words.
    for (auto &v : cap.data) {
        auto u = static_cast<uint16_t>(v);
        auto *b = reinterpret_cast<unsigned char *>(&u);
        v = static_cast<int16_t>(b[0] | (b[1] << 8));
    }

    std::printf("digitizer clock %.0f Hz, %zu samples per channel\n", cap.clock_hz, cap.samples);
    std::printf("%7s %8s %8s %10s %10s %14s\n", "channel", "min", "max", "mean", "rms", "tone_hz");
    for (std::size_t k = 0; k < cap.channels.size(); ++k) {
        auto s = zentu::tools::channel_stats(cap.row(k), cap.samples, cap.clock_hz);
        std::printf("%7u %8d %8d %10.2f %10.2f %14.1f\n", cap.channels[k], s.min, s.max, s.mean, s.rms,
                    s.tone_hz);
    }
    if (auto err = zentu::tools::write_capture(cap, o.out); !err.empty())
        return fail("%s", err);
    std::printf("wrote %s\n", o.out.c_str());
    if (!o.plot.empty()) {
        if (auto err = zentu::tools::write_svg(cap, o.plot); !err.empty())
            return fail("%s", err);
        std::printf("wrote %s\n", o.plot.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    CLI::App app{
        "Bring the SIS8300 board up and capture samples.\n"
        "Without --device it runs on a simulated board in-process.\n"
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
    std::vector<std::string> sim_tones;
    std::optional<double> sim_noise;
    app.add_option(
           "--sim-tone", sim_tones,
           "Without --device: the simulated input of channel CH, frequency, peak amplitude, offset and "
           "noise rms in LSB, phase in radians (repeatable; default CH MHz at 10000 LSB)")
        ->type_name(zentu::tools::kToneSyntax)
        ->allow_extra_args(false)
        ->excludes(device);
    app.add_option("--sim-noise", sim_noise, "Without --device: noise rms of every simulated input, in LSB")
        ->type_name("LSB")
        ->check(CLI::NonNegativeNumber)
        ->type_name("LSB")
        ->excludes(device);
    if (int rc = zentu::tools::parse(app, argc, argv); rc >= 0)
        return rc;
    for (auto &t : o.sim_inputs.tones)
        t.noise_rms = sim_noise.value_or(t.noise_rms);
    for (const auto &item : sim_tones)
        if (!zentu::tools::apply_tone(item, o.sim_inputs.tones)) {
            std::fprintf(stderr, "zentu-acq: --sim-tone: not %s with CH 1..10: %s\n",
                         zentu::tools::kToneSyntax, item.c_str());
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
    return run(o, o.device.empty());
}
