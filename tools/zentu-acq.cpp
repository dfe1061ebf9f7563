// zentu-acq: bring the board up and capture: plan the clock, set the board
// up, choose channels and samples, then arm, read every channel with a
// timeout and save, once or -n times; summarise the last capture.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "acq_options.h"
#include "analysis/spectrum.h"
#include "board/board_discovery.h"
#include "board/board_info.h"
#include "board/board_lock.h"
#include "board/embedded_board.h"
#include "capture/capture.h"
#include "capture/capture_meta.h"
#include "capture/session.h"
#include "capture_output.h"
#include "capture_writer.h"
#include "cli.h"
#include "common/library_messages.h"
#include "progress.h"
#include "stop_signals.h"
#include "zentu.hpp"
#include "zentu_ext.h"

namespace {

using zentu::tools::AcqOptions;
using zentu::tools::kExitFailure;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFirmwareOptionsRegister = 0x05;

// With -q, the library's lines of a run that succeeds are not shown; those
// of a run that fails come out before the line that says what failed.
std::optional<zentu::kit::MessageCapture> g_held_back;

void show_held_back()
{
    if (g_held_back)
        g_held_back->release();
}

int fail(const char *fmt, const std::string &detail = "")
{
    show_held_back();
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
    show_held_back();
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

// Opens the board under the exclusive lock and checks that it is a board
// with the channels asked for; fills the firmware facts of meta.  0, or
// the exit status after the message.
int open_checked_board(const AcqOptions &o, const std::string &path, zentu::Device &dev,
                       zentu::kit::CaptureMeta &meta)
{
    // One user per board: interleaved serial transactions would corrupt each other.
    if (auto err = zentu::kit::open_board(path, zentu::kit::BoardLock::Exclusive, dev); !err.empty())
        return fail("%s", err);
    // One quiet request first: a file that is no board fails it, where the
    // setup would print a line for each of its requests.
    uint32_t version = 0, options = 0;
    if (zentuReadReg(dev.fd(), 0, &version) != 0)
        return fail("%s", path + " is not a board (reading register 0 failed: " + std::strerror(errno) + ")");
    if (zentuReadReg(dev.fd(), kFirmwareOptionsRegister, &options) != 0)
        return fail("reading the firmware options (register 0x05) failed: %s", std::strerror(errno));
    const int count = zentuGetChannelCount(dev.fd());
    if (count < 0)
        return fail("reading the firmware version failed: %s", std::strerror(errno));
    for (unsigned ch : o.channel_list)
        if (ch > static_cast<unsigned>(count)) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "channel %u is not on this board: it has %u channels (firmware version 0x%08" PRIX32
                          ")",
                          ch, count, version);
            return fail("%s", line);
        }
    meta.channels = o.channel_list;
    meta.ad9510_ratio = o.ratio;
    meta.firmware_version = version;
    meta.firmware_options = options;
    meta.trigger = o.exttrig ? "external" : "software";
    meta.library_version = ZENTU_LIBRARY_VERSION;
    meta.tool_version = ZENTU_TOOLS_VERSION;
    return 0;
}

// Plans the clock, sets the board up through the session, reads the ADC
// facts and lays the channels out.  0, or the exit status after the message.
int bring_up(const AcqOptions &o, int fd, zentu::kit::CaptureSession &session,
             zentu::tools::StopSignals &stop, zentu::kit::CaptureMeta &meta)
{
    std::optional<Si5326Parms_> plan;
    if (!o.onboard && o.fout) {
        plan = zentu::plan_clock(o.fout, static_cast<unsigned long>(o.fin), static_cast<unsigned>(o.bw),
                                 o.wideband);
        if (!plan)
            return fail("no Si5326 plan for %s",
                        std::to_string(o.fout) + " Hz from " + std::to_string(o.fin) + " Hz");
        meta.clock_source = "si5326";
        meta.si5326 = *plan;
    } else {
        meta.clock_source = "onboard";
    }
    if (!zentu::kit::set_rate(meta, plan ? &*plan : nullptr, o.ratio))
        return fail("%s", "the digitizer clock of this plan with ratio " + std::to_string(o.ratio) +
                              " is not known");
    {
        zentu::tools::Progress p("zentu-acq: setting the board up");
        if (!session.setup(plan ? &*plan : nullptr, zentuGet9510Clkhl(o.ratio), o.exttrig).complete())
            return setup_failed(fd, meta);
    }
    if (int sig = stop.caught())
        return stopped(sig);
    // ADC instance 0 speaks for all: the setup refuses a clock above its maximum.
    ZentuAdcFacts adc{};
    if (zentuGetAdcFacts(fd, 0, &adc) != 0)
        return fail("reading the ADC chip ID and speed grade failed: %s", std::strerror(errno));
    meta.adc_chip_id = adc.chip_id;
    meta.adc_grade = adc.speed_grade;

    Sis8300ChannelSel sel = 0;
    for (std::size_t k = 0; k < o.channel_list.size(); ++k)
        sel |= static_cast<Sis8300ChannelSel>(o.channel_list[k]) << (4 * k);
    if (zentuValidateSel(fd, sel) != 0)
        return fail("the board refuses channels %s", o.channels);
    if (auto r = session.prepare({o.channel_list, o.samples}); !r.complete())
        return fail("%s", r.message);
    if (int sig = stop.caught())
        return stopped(sig);
    return 0;
}

// How the capture loop ended, for the run to save and report.
struct LoopEnd {
    std::string failure;                            // the message of a failed run
    bool cut_short = false, lost = false;           // ended by a stop signal; a capture timed out
    bool board_stopped = false, hard_stop = false;  // the second stop signal ended a capture
    std::optional<Clock::time_point> first_arm;
    double seconds = 0;  // from the first arm to the end
};

// What the capture loop works with, from the run.
struct Run {
    const AcqOptions &o;
    zentu::tools::StopSignals &stop;
    std::optional<zentu::kit::EmbeddedBoard> &sim;
    const std::string &path;
    Clock::time_point started;
    zentu::tools::CaptureOutput &output;
    zentu::kit::CaptureMeta &meta;
};

// The writer's first failure, taken as the end of the run: the run counts
// the captures complete, and missing, as of the write that failed.  Where
// the capture whose write failed lies, if that is what failed.
std::optional<std::size_t> take_write_failure(const Run &run, zentu::tools::CaptureWriter &writer,
                                              std::atomic<std::size_t> &complete, LoopEnd &end)
{
    const auto f = writer.failure();
    if (!f)
        return std::nullopt;
    end.failure = f->message;
    end.cut_short = end.hard_stop = false;
    complete = f->complete;
    if (run.meta.missing_captures.size() > f->missing)
        run.meta.missing_captures.resize(f->missing);
    if (run.meta.times_utc.size() > f->complete)
        run.meta.times_utc.resize(f->complete);
    end.lost = !run.meta.missing_captures.empty();
    return f->buffer;
}

// Captures once, -n times or until stopped.  A single capture is read into
// last and saved by the caller once the board has gone away cleanly; those
// of a repeated run are written as they come, by a writer thread, while the
// next one is read.  last holds the last complete capture at the end.
// Returns the exit status of a run stopped before any capture completed,
// or -1 with the loop's end in end.
int capture_loop(const Run &run, zentu::kit::CaptureSession &session, zentu::kit::Capture &last,
                 std::atomic<std::size_t> &complete, LoopEnd &end)
{
    const AcqOptions &o = run.o;
    const auto timeout =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(o.timeout));
    const zentu::kit::CaptureRequest request{o.channel_list, o.samples, timeout};
    const std::size_t len = o.bytes_per_capture();

    std::atomic<int64_t> first_arm_ns{-1};  // for the progress line's thread
    const auto ns_now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    };
    const bool single = o.repeat == 1;
    std::optional<zentu::tools::CaptureWriter> writer;
    if (!single)
        writer.emplace(run.output, run.meta, last);
    std::optional<std::size_t> last_buffer;
    // One progress line for the whole run: the bytes of a single capture,
    // or the captures of a repeated one.
    std::optional<zentu::tools::Progress> progress;
    if (!o.quiet)
        progress.emplace("zentu-acq: capturing", [&]() -> std::string {
            if (single)
                return std::to_string(session.bytes_in_hand() * 100 / std::max<std::size_t>(len, 1)) + " %";
            const int64_t t0 = first_arm_ns;
            return rate_text(complete, t0 < 0 ? 0 : static_cast<double>(ns_now() - t0) * 1e-9, len);
        });

    // A read left in flight belongs to the device until it answers: our own
    // board is told to answer it (or, when the run goes on, answers it by
    // itself after its read wait limit); another one is waited for.
    bool more = false;
    const auto before_waiting_for_read_in_flight = [&] {
        if (run.sim) {
            if (!o.keep_going || !more || run.stop.caught()) {
                if (progress)
                    progress->stop();
                run.sim->stop();
                end.board_stopped = true;
            }
        } else {
            if (progress)
                progress->stop();
            std::fprintf(stderr, "zentu-acq: waiting for %s to let go of a read still in flight\n",
                         run.path.c_str());
        }
    };
    session.on_wait(before_waiting_for_read_in_flight);
    int status = -1;
    for (std::size_t attempt = 0; o.repeat == 0 || attempt < o.repeat; ++attempt) {
        if (int sig = run.stop.caught()) {
            if (!complete) {
                status = stopped(sig);
                break;
            }
            end.cut_short = true;
            break;
        }
        // A failed write ends the run before the next arm.
        std::optional<std::size_t> k;
        if (writer && !(k = writer->take()))
            break;
        zentu::kit::Capture &cap = k ? writer->buffer(*k) : last;
        const auto give_back = [&] {
            if (k)
                writer->give_back(*k);
        };
        const std::string time_utc = zentu::kit::utc_now_iso8601();
        more = o.repeat == 0 || attempt + 1 < o.repeat;
        // The first stop signal ends the run at once only while nothing is
        // complete; after that it lets the capture in hand finish.
        session.watch(complete ? run.stop.second_fd() : run.stop.fd());
        // On the embedded board the first capture's timeout bounds the run
        // from its start; otherwise each counts from its arm, since a real
        // Si5326 takes its time to lock.
        std::optional<Clock::time_point> since;
        if (run.sim && attempt == 0)
            since = run.started;
        if (!end.first_arm) {
            end.first_arm = Clock::now();
            first_arm_ns = ns_now();
        }
        const auto got = session.capture(request, {std::as_writable_bytes(std::span(cap.data)), {}}, since);
        if (got.end == zentu::kit::CaptureEnd::Stopped) {
            give_back();
            if (!complete) {
                status = stopped(run.stop.caught());
                break;
            }
            end.cut_short = end.hard_stop = true;
            break;
        }
        if (got.end == zentu::kit::CaptureEnd::Failed) {
            give_back();
            end.failure = got.message;
            break;
        }
        if (got.end == zentu::kit::CaptureEnd::TimedOut) {
            give_back();
            run.meta.missing_captures.push_back(attempt);
            end.lost = true;
            const std::string what = single ? "capture" : "capture " + std::to_string(attempt + 1);
            if (!o.keep_going || !more || end.board_stopped) {
                end.failure = what + " timed out after " + std::to_string(got.bytes) + " bytes";
                break;
            }
            std::fprintf(stderr, "zentu-acq: %s timed out after %zu bytes: recorded as missing\n",
                         what.c_str(), got.bytes);
            if (writer)
                writer->record_missing(complete, run.meta.missing_captures);
            continue;
        }
        cap.time_utc = time_utc;
        // Each file of a repeated run takes its own time from its capture:
        // the run keeps the last one only, so that -n 0 does not grow.
        run.meta.times_utc.assign(1, time_utc);
        ++complete;
        if (writer) {
            last_buffer = k;
            writer->write(*k, attempt, complete, run.meta.missing_captures);
        }
    }
    session.on_wait({});
    if (writer) {
        // What was handed over is written before the run reports; the
        // failure of a write comes before whatever ended the loop after it.
        writer->drain();
        if (auto at = take_write_failure(run, *writer, complete, end))
            last_buffer = at;
        if (complete && last_buffer) {
            zentu::kit::Capture &c = writer->buffer(*last_buffer);
            last.data.swap(c.data);
            last.time_utc = c.time_utc;
        }
        writer.reset();
    }
    end.seconds = end.first_arm ? std::chrono::duration<double>(Clock::now() - *end.first_arm).count() : 0;
    return status;
}

// The summary of the last capture: a table or JSON on standard output (on
// standard error when the samples go to standard output).  0, or the exit
// status after the message.
int write_summary(const AcqOptions &o, const zentu::kit::CaptureMeta &meta,
                  const std::vector<zentu::kit::ChannelAnalysis> &analyses)
{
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
    return 0;
}

// The status of a run that got as far as saving, after its last line.
int exit_status(const AcqOptions &o, const zentu::tools::StopSignals &stop,
                const zentu::kit::CaptureMeta &meta, std::size_t complete, const LoopEnd &end,
                const std::string &failure)
{
    if (!failure.empty())
        return fail("%s", failure + " (kept the " + std::to_string(complete) + " complete capture" +
                              (complete == 1 ? ")" : "s)"));
    if (end.cut_short) {
        // The status of the signal that ended the run: the second one where
        // it gave up the capture in hand.
        const int sig = end.hard_stop && stop.second() ? stop.second() : stop.caught();
        std::fprintf(stderr, "zentu-acq: stopped by %s after %zu complete capture%s: kept %s\n",
                     signal_name(sig), complete, complete == 1 ? "" : "s", complete == 1 ? "it" : "them");
        // Ctrl-C is how a run without end ends; a run of -n N cut short, or
        // a capture given up, is not what was asked.
        return o.repeat == 0 && !end.hard_stop ? 0 : 128 + sig;
    }
    if (end.lost) {
        std::fprintf(stderr, "zentu-acq: %zu of %zu captures timed out: recorded as missing\n",
                     meta.missing_captures.size(), meta.missing_captures.size() + complete);
        return kExitFailure;
    }
    return 0;
}

int run(const AcqOptions &o, const zentu::kit::BoardChoice &board, zentu::tools::StopSignals &stop)
{
    if (int sig = stop.caught())
        return stopped(sig);
    const auto started = Clock::now();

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
    // -q keeps only the warning that a simulated board stands in for one
    // that was neither named nor found.
    if (const std::string line = zentu::kit::board_line(board, path); !line.empty()) {
        if (!o.quiet || board.source == zentu::kit::BoardSource::None)
            std::fprintf(stderr, "zentu-acq: %s\n", line.c_str());
    } else if (!o.quiet) {
        std::fprintf(stderr, "zentu-acq: using the board at %s\n", path.c_str());
    }

    zentu::Device dev;
    zentu::kit::CaptureMeta meta;
    if (int rc = open_checked_board(o, path, dev, meta))
        return rc;
    meta.simulated = sim.has_value();
    // A read left in flight is waited for before the session returns, so
    // the capture buffers below are never written after it.  Nothing is in
    // flight once the loop is over: the session goes last, after the result,
    // since io_destroy waits for the kernel to retire its context (tens of
    // ms).
    zentu::kit::CaptureSession session(dev.fd(),
                                       zentu::kit::SessionOptions{zentu::kit::BoardLock::Exclusive});
    if (int rc = bring_up(o, dev.fd(), session, stop, meta))
        return rc;

    const bool single = o.repeat == 1;
    zentu::kit::Capture last;
    last.channels = o.channel_list;
    last.samples = o.samples;
    last.clock_hz = meta.rate_hz();
    // A repeated run captures into the writer's buffers.
    if (single)
        last.data.resize(last.channels.size() * last.samples);
    const std::size_t len = o.bytes_per_capture();
    std::atomic<std::size_t> complete{0};
    LoopEnd end;
    if (int rc = capture_loop({o, stop, sim, path, started, output, meta}, session, last, complete, end);
        rc >= 0)
        return rc;
    std::string failure = end.failure;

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
    if (complete && (o.summary != zentu::tools::Summary::None || !o.plot.empty())) {
        // An HDF5 file's writer analysed the last capture already, its
        // spectra kept; else the spectra only for the picture.
        if (const auto *a = output.analyses_of_last(complete))
            analyses = *a;
        else
            analyses = zentu::kit::analyse(last, zentu::tools::capture_analysis(!o.plot.empty()));
    }
    if (auto err = output.finish(meta, complete ? &last : nullptr, analyses); !err.empty())
        return fail("%s", err);

    if (complete && o.summary != zentu::tools::Summary::None)
        if (int rc = write_summary(o, meta, analyses))
            return rc;
    if (!o.quiet && complete && !single)
        std::fprintf(stderr, "zentu-acq: %s in %.3f s\n", rate_text(complete, end.seconds, len).c_str(),
                     end.seconds);

    return exit_status(o, stop, meta, complete, end, failure);
}

// The stop signals are blocked before any shared library's initialiser runs.  The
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
void install_stop_signals()
{
    zentu::tools::StopSignals::install();
}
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
    if (o.quiet)
        g_held_back.emplace();
    const int status = run(o, board, stop);
    if (status != 0)
        show_held_back();
    g_held_back.reset();
    return status;
}
