// zentu-acq: bring the board up and capture: plan the clock, set the board
// up, choose channels and samples, then arm, read every channel with a
// timeout and save, once or -n times; summarise the last capture.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "acq_options.h"
#include "board/board_discovery.h"
#include "board/board_info.h"
#include "board/board_lock.h"
#include "capture/capture.h"
#include "capture/capture_meta.h"
#include "capture_output.h"
#include "cli.h"
#include "board/embedded_board.h"
#include "progress.h"
#include "capture/sample_read.h"
#include "analysis/spectrum.h"
#include "stop_signals.h"
#include "zentu.hpp"

namespace {

using zentu::tools::AcqOptions;
using zentu::tools::kExitFailure;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFirmwareOptionsRegister = 0x05;

int fail(const char *fmt, const std::string &detail = "")
{
    std::fprintf(stderr, "zentu-acq: ");
    std::fprintf(stderr, fmt, detail.c_str());
    std::fputc('\n', stderr);
    return kExitFailure;
}

// The library prints the clock rounded down to whole hertz; say the exact
// one when it is what the maximum refused.
int setup_failed(int fd, const zentu::kit::CaptureMeta &meta)
{
    const unsigned long fmax = zentuGetFclkMax(fd);
    if (fmax && meta.rate_above(fmax))
        return fail("%s", "board setup failed: the digitizer clock " + meta.rate_text() +
                              " is above the board's maximum of " + std::to_string(fmax) + " Hz");
    return fail("board setup failed");
}

const char *signal_name(int sig)
{
    return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// The status of a run ended by a stop signal, as a shell reports it.
int stopped(int sig)
{
    std::fprintf(stderr, "zentu-acq: stopped by %s: nothing saved\n", signal_name(sig));
    return 128 + sig;
}

std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// zentu-sim's options for the embedded board.
std::vector<std::string> embedded_options(const AcqOptions &o)
{
    std::vector<std::string> v{"--fin", std::to_string(o.fin)};
    if (o.sim_noise)
        v.insert(v.end(), {"--noise", number(*o.sim_noise)});
    for (const auto &t : o.sim_tones)
        v.insert(v.end(), {"--tone", t});
    if (!o.sim_external_trigger.empty())
        v.insert(v.end(), {"--external-trigger", o.sim_external_trigger});
    // A read that the board holds past its capture's timeout fails on its
    // own: should this program be killed outright, its exit waits for that
    // read, and --keep-going waits for it rather than stopping the board.
    v.insert(v.end(), {"--read-wait-limit", number(o.timeout + 0.5)});
    return v;
}

// 8 channels on firmware 0x24xx and above, else 10 (register 0x00 bits 15..8).
unsigned board_channels(uint32_t version)
{
    return ((version >> 8) & 0xFF) >= 0x24 ? 8 : 10;
}

// "12 captures, 4.1 captures/s, 5.3 MB/s"
std::string rate_text(std::size_t captures, double seconds, std::size_t bytes_each)
{
    char buf[128];
    const double s = std::max(seconds, 1e-9);
    std::snprintf(buf, sizeof buf, "%zu capture%s, %.2f captures/s, %.3f MB/s", captures,
                  captures == 1 ? "" : "s", captures / s,
                  static_cast<double>(captures) * static_cast<double>(bytes_each) / s / 1e6);
    return buf;
}

void from_little_endian(std::vector<int16_t> &data)
{
    if constexpr (std::endian::native == std::endian::little)
        return;
    for (auto &v : data) {
        auto u = static_cast<uint16_t>(v);
        v = static_cast<int16_t>((u >> 8) | (u << 8));
    }
}

int run(const AcqOptions &o, const zentu::kit::BoardChoice &board, zentu::tools::StopSignals &stop)
{
    if (int sig = stop.caught())
        return stopped(sig);
    const auto started = Clock::now();
    const auto timeout =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));

    // Where the files go is checked before the board is touched.
    zentu::tools::CaptureOutput output(o);
    if (!output.error().empty())
        return fail("%s", output.error());

    std::optional<zentu::kit::EmbeddedBoard> sim;
    std::string path = board.path;
    if (board.simulated()) {
        try {
            sim.emplace(embedded_options(o), stop.fd(), std::chrono::seconds(10));
        } catch (const zentu::kit::EmbeddedBoard::Interrupted &) {
            return stopped(stop.caught());
        } catch (const std::exception &e) {
            return fail("cannot start the simulated board: %s", e.what());
        }
        path = sim->path();
    }
    if (const std::string line = zentu::kit::board_line(board, path); !line.empty())
        std::fprintf(stderr, "zentu-acq: %s\n", line.c_str());
    else
        std::fprintf(stderr, "zentu-acq: using the board at %s\n", path.c_str());

    // One user per board: interleaved serial transactions would corrupt each other.
    zentu::Device dev;
    if (auto err = zentu::kit::open_board(path, zentu::kit::BoardLock::Exclusive, dev); !err.empty())
        return fail("%s", err);
    // One quiet request first: a file that is no board fails it, where the
    // setup would print a line for each of its requests.
    uint32_t version = 0, options = 0;
    if (zentuReadReg(dev.fd(), 0, &version) != 0)
        return fail("%s", path + " is not a board (reading register 0 failed: " + std::strerror(errno) + ")");
    if (zentuReadReg(dev.fd(), kFirmwareOptionsRegister, &options) != 0)
        return fail("reading the firmware options (register 0x05) failed: %s", std::strerror(errno));
    const unsigned count = board_channels(version);
    for (unsigned ch : o.channel_list)
        if (ch > count) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "channel %u is not on this board: it has %u channels (firmware version 0x%08" PRIX32
                          ")",
                          ch, count, version);
            return fail("%s", line);
        }

    zentu::kit::CaptureMeta meta;
    meta.channels = o.channel_list;
    meta.ad9510_ratio = o.ratio;
    meta.firmware_version = version;
    meta.firmware_options = options;
    meta.trigger = o.exttrig ? "external" : "software";
    meta.library_version = ZENTU_LIBRARY_VERSION;
    meta.tool_version = ZENTU_TOOLS_VERSION;
    meta.simulated = sim.has_value();

    std::optional<Si5326Parms_> plan;
    if (!o.onboard && o.fout) {
        plan = zentu::plan_clock(o.fout, static_cast<unsigned long>(o.fin), static_cast<unsigned>(o.bw),
                                 o.wideband);
        if (!plan)
            return fail("no Si5326 plan for %s",
                        std::to_string(o.fout) + " Hz from " + std::to_string(o.fin) + " Hz");
        meta.clock_source = "si5326";
        meta.si5326 = *plan;
        zentu::kit::set_rate(meta, &*plan, o.ratio);
    } else {
        meta.clock_source = "onboard";
        zentu::kit::set_rate(meta, 250000000, o.ratio);
    }
    {
        zentu::tools::Progress p("zentu-acq: setting the board up");
        if (zentuSetup(dev.fd(), plan ? &*plan : nullptr, zentuGet9510Clkhl(o.ratio), o.exttrig ? 1 : 0) != 0)
            return setup_failed(dev.fd(), meta);
    }
    if (int sig = stop.caught())
        return stopped(sig);
    // ADC instance 0 speaks for all: the setup refuses a clock above its maximum.
    if (int id = zentuGetADC_ID(dev.fd()); id < 0)
        return fail("reading the ADC chip ID failed");
    else
        meta.adc_chip_id = static_cast<unsigned>(id);
    try {
        meta.adc_grade = (zentu::kit::read_adc_register(dev.fd(), 0, 0x02) >> 4) & 3u;
    } catch (const std::exception &e) {
        return fail("reading the ADC speed grade failed: %s", e.what());
    }

    Sis8300ChannelSel sel = 0;
    for (std::size_t k = 0; k < o.channel_list.size(); ++k)
        sel |= static_cast<Sis8300ChannelSel>(o.channel_list[k]) << (4 * k);
    if (zentuValidateSel(dev.fd(), sel) != 0)
        return fail("the board refuses channels %s", o.channels);
    if (zentuSetCount(dev.fd(), sel, o.samples) != 0)
        return fail("setting the sample count failed");
    if (int sig = stop.caught())
        return stopped(sig);

    zentu::kit::Capture cap, last;
    cap.channels = o.channel_list;
    cap.samples = o.samples;
    cap.clock_hz = meta.rate_hz();
    cap.data.resize(cap.channels.size() * cap.samples);
    last = cap;
    const std::size_t len = o.bytes_per_capture();

    // Destroyed at the end of the run: io_destroy waits for the kernel to
    // retire the context (tens of ms).
    std::optional<zentu::AioContext> ctx;
    try {
        ctx.emplace(1);
    } catch (const std::system_error &e) {
        return fail("reading the samples failed: %s", e.what());
    }

    std::atomic<std::size_t> done{0}, complete{0};
    std::optional<Clock::time_point> first_arm;
    std::atomic<int64_t> first_arm_ns{-1};  // for the progress line's thread
    const auto ns_now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    };
    const bool single = o.repeat == 1;
    // One progress line for the whole run: the bytes of a single capture,
    // or the captures of a repeated one.
    std::optional<zentu::tools::Progress> progress;
    if (!o.quiet)
        progress.emplace("zentu-acq: capturing", [&]() -> std::string {
            if (single)
                return std::to_string(done * 100 / std::max<std::size_t>(len, 1)) + " %";
            const int64_t t0 = first_arm_ns;
            return rate_text(complete, t0 < 0 ? 0 : static_cast<double>(ns_now() - t0) * 1e-9, len);
        });

    std::string failure;                            // the message of a failed run
    bool cut_short = false, lost = false;           // ended by a stop signal; a capture timed out
    bool board_stopped = false, hard_stop = false;  // the second stop signal ended a capture
    for (std::size_t attempt = 0; o.repeat == 0 || attempt < o.repeat; ++attempt) {
        if (int sig = stop.caught()) {
            if (!complete)
                return stopped(sig);
            cut_short = true;
            break;
        }
        const std::string time_utc = zentu::kit::utc_now_iso8601();
        const auto armed = Clock::now();
        if (zentuArm(dev.fd(), 0) != 0) {
            failure = std::string("arming the acquisition failed: ") + std::strerror(errno);
            break;
        }
        if (!first_arm) {
            first_arm = armed;
            first_arm_ns = ns_now();
        }
        const bool more = o.repeat == 0 || attempt + 1 < o.repeat;
        // On the embedded board the first capture's timeout bounds the run
        // from its start; otherwise each counts from its arm, since a real
        // Si5326 takes its time to lock.
        const auto deadline = (sim && attempt == 0 ? started : armed) + timeout;
        done = 0;
        // A read left in flight belongs to the device until it answers: our
        // own board is told to answer it (or, when the run goes on, answers
        // it by itself after its read wait limit); another one is waited for.
        auto let_go = [&] {
            if (sim) {
                if (!o.keep_going || !more || stop.caught()) {
                    if (progress)
                        progress->stop();
                    sim->stop();
                    board_stopped = true;
                }
            } else {
                if (progress)
                    progress->stop();
                std::fprintf(stderr, "zentu-acq: waiting for %s to let go of a read still in flight\n",
                             path.c_str());
            }
        };
        // The first stop signal ends the run at once only while nothing is
        // complete; after that it lets the capture in hand finish.
        const int stop_fd = complete ? stop.second_fd() : stop.fd();
        const auto got =
            zentu::kit::read_samples(ctx->get(), dev.fd(), reinterpret_cast<std::byte *>(cap.data.data()),
                                       len, deadline, stop_fd, done, let_go);
        if (got.end == zentu::kit::ReadEnd::Stopped) {
            if (!complete)
                return stopped(stop.caught());
            cut_short = hard_stop = true;
            break;
        }
        if (got.end == zentu::kit::ReadEnd::Failed) {
            failure = got.error;
            break;
        }
        if (got.end == zentu::kit::ReadEnd::TimedOut) {
            meta.missing_captures.push_back(attempt);
            lost = true;
            const std::string what = single ? "capture" : "capture " + std::to_string(attempt + 1);
            if (!o.keep_going || !more || board_stopped) {
                failure = what + " timed out after " + std::to_string(done.load()) + " bytes";
                break;
            }
            std::fprintf(stderr, "zentu-acq: %s timed out after %zu bytes: recorded as missing\n",
                         what.c_str(), done.load());
            if (auto err = output.record_missing(meta); !err.empty()) {
                failure = err;
                break;
            }
            continue;
        }
        from_little_endian(cap.data);
        cap.time_utc = time_utc;
        meta.times_utc.push_back(time_utc);
        std::swap(cap.data, last.data);
        last.time_utc = cap.time_utc;
        ++complete;
        // A single capture is saved once the board has gone away cleanly.
        if (!single) {
            zentu::kit::CaptureMeta m = meta;
            if (o.format != zentu::tools::OutputFormat::Hdf5)
                m.times_utc = {time_utc};
            if (auto err = output.add(last, m, attempt); !err.empty()) {
                failure = err;
                break;
            }
        }
    }
    const double seconds = first_arm ? std::chrono::duration<double>(Clock::now() - *first_arm).count() : 0;
    progress.reset();
    ctx.reset();

    // The embedded board must have gone away cleanly before anything more is saved.
    dev = zentu::Device();
    if (sim && !sim->stop(std::chrono::seconds(5)) && failure.empty())
        failure = "the simulated board did not stop cleanly";
    if (!failure.empty() && (single || !complete))
        return fail("%s", failure);
    if (single && complete) {
        if (auto err = output.add(last, meta, 0); !err.empty())
            return fail("%s", err);
    }
    std::vector<zentu::kit::ChannelAnalysis> analyses;
    if (complete && (o.summary != zentu::tools::Summary::None || !o.plot.empty()))
        analyses = zentu::kit::analyse(last);
    if (auto err = output.finish(meta, complete ? &last : nullptr, analyses); !err.empty())
        return fail("%s", err);

    if (complete && o.summary != zentu::tools::Summary::None) {
        std::string text = o.summary == zentu::tools::Summary::Json
                               ? zentu::kit::analyses_json(analyses) + "\n"
                               : "digitizer clock " + meta.rate_text() + ", " + std::to_string(o.samples) +
                                     " samples per channel\n" + zentu::kit::analyses_table(analyses);
        // With the samples on standard output the summary goes beside the messages.
        std::FILE *to = o.to_stdout ? stderr : stdout;
        if (std::fputs(text.c_str(), to) < 0 || std::fflush(to) != 0)
            return fail("cannot write the summary: %s", std::strerror(errno));
        // The JSON names its reasons; the table's dashes are told here, each once.
        if (o.summary == zentu::tools::Summary::Table)
            for (const std::string &note : zentu::kit::missing_notes(analyses))
                std::fprintf(stderr, "zentu-acq: %s\n", note.c_str());
    }
    if (!o.quiet && complete && !single)
        std::fprintf(stderr, "zentu-acq: %s in %.3f s\n", rate_text(complete, seconds, len).c_str(), seconds);

    if (!failure.empty())
        return fail("%s", failure + " (kept the " + std::to_string(complete) + " complete capture" +
                              (complete == 1 ? ")" : "s)"));
    if (cut_short) {
        // The status of the signal that ended the run: the second one where
        // it gave up the capture in hand.
        const int sig = hard_stop && stop.second() ? stop.second() : stop.caught();
        std::fprintf(stderr, "zentu-acq: stopped by %s after %zu complete capture%s: kept %s\n",
                     signal_name(sig), complete.load(), complete == 1 ? "" : "s",
                     complete == 1 ? "it" : "them");
        // Ctrl-C is how a run without end ends; a run of -n N cut short, or
        // a capture given up, is not what was asked.
        return o.repeat == 0 && !hard_stop ? 0 : 128 + sig;
    }
    if (lost) {
        std::fprintf(stderr, "zentu-acq: %zu of %zu captures timed out: recorded as missing\n",
                     meta.missing_captures.size(), meta.missing_captures.size() + complete);
        return kExitFailure;
    }
    return 0;
}

// The handlers go in before any shared library's initialiser runs.  The
// sanitizers' runtimes start there too: with them, main puts them in place.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZENTU_ACQ_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZENTU_ACQ_SANITIZED 1
#endif
#ifndef ZENTU_ACQ_SANITIZED
void install_stop_signals() { zentu::tools::StopSignals::install(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const early_stop_signals)() = install_stop_signals;
#endif

}  // namespace

int main(int argc, char **argv)
{
    // In place from the start (see above), so that a stop signal at any
    // moment of a run ends it as documented rather than by its default action.
    zentu::tools::StopSignals stop;
    AcqOptions o;
    if (int rc = zentu::tools::parse_acq_options(argc, argv, o); rc >= 0)
        return rc;
    const auto board = zentu::kit::choose_board(o.device_given ? &o.device : nullptr, o.sim);
    if (auto err = board.error.empty() ? zentu::kit::sim_option_error(board, o.sim_option()) : board.error;
        !err.empty()) {
        std::fprintf(stderr, "zentu-acq: %s\n", err.c_str());
        return zentu::tools::kExitUsage;
    }
    return run(o, board, stop);
}
