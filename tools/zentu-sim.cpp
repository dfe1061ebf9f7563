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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "cli.h"
#include "sim_options.h"
#include "simulated_board.h"

namespace {

using zentu::tools::kExitFailure;
using zentu::tools::kFuseConf;
using zentu::tools::SimFault;
using zentu::tools::SimOptions;

constexpr const char *kPrefix = "zentu-sim: ";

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

// Until the mount, a stop signal removes dir before it ends the program.
// Called with the stop signals blocked.
void remove_dir_on_stop_signal(const std::string &dir)
{
    g_made_dir = dir.c_str();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_made_dir_and_end;
    sa.sa_mask = stop_signals();
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sig != SIGHUP || !ignored(sig))
            sigaction(sig, &sa, nullptr);
}

// Make dir ready to mount on: clear a dead mount that a killed server left,
// refuse one that a live server holds, make the directory when missing.
// made: whether it goes on the way out (made here, or remove asks for it).
bool prepare_mount_dir(const std::string &dir, bool remove, bool &made)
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
        if (remove) {
            const sigset_t stop = stop_signals();
            sigset_t old;
            pthread_sigmask(SIG_BLOCK, &stop, &old);
            made = true;
            remove_dir_on_stop_signal(dir);
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
    remove_dir_on_stop_signal(dir);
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

// A script's background job starts with SIGINT ignored; here it must stop
// the program all the same.  A closed standard output or trace reader is an
// error result, not a signal that would leave the mount behind.
void take_stop_signals_by_default()
{
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
}

// From the mount on the stop signals are read, not taken: blocked before the
// server threads start, so that every thread has them blocked.  The
// signalfd that reads them, or -1.
int read_stop_signals()
{
    const sigset_t stop = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    for (int sig : {SIGINT, SIGTERM})
        signal(sig, SIG_DFL);
    if (!ignored(SIGHUP))
        signal(SIGHUP, SIG_DFL);
    return signalfd(-1, &stop, SFD_CLOEXEC);
}

// The chips' behaviour, set before the first request comes.
void set_up_chips(zentu::sim::SimulatedBoard &sim, const SimOptions &o)
{
    sim.board().locked([&] {
        auto &si5326 = sim.si5326();
        si5326.set_reference(o.reference_hz > 0 ? std::optional<double>(o.reference_hz) : std::nullopt);
        si5326.set_variant(o.variant);
        si5326.set_busy_reads(o.si5326_busy_reads);
        si5326.set_stuck(o.si5326_stuck);
        si5326.set_lock_at_read(o.lock_at_read);
        si5326.set_calibration_time(o.calibration_time);
        si5326.force_status_bits(static_cast<uint8_t>(o.status129_bits),
                                 static_cast<uint8_t>(o.status130_bits));
        sim.adcs().set_chip_id(static_cast<uint8_t>(o.adc_chip_id));
        sim.adcs().set_chip_grade(static_cast<uint8_t>(o.adc_chip_grade));
        sim.adcs().set_busy_reads(o.adc_busy_reads.value_or(zentu::sim::kBusyForever));
        sim.tap_delay().set_busy_reads(o.tap_delay_busy_reads.value_or(zentu::sim::kBusyForever));
    });
}

// Where the board's requests are traced.  The trace of a server that runs
// for days lives in the file, if anywhere.
void set_up_trace(zentu::sim::Board &board, TraceFile &trace)
{
    board.keep_trace(false);
    if (trace.fd >= 0)
        board.set_trace_sink([&trace](const zentu::sim::TraceEntry &e) { trace.write_line(e); });
}

// How late sample reads are answered, and which requests fail.
void set_up_faults(zentu::sim::Board &board, const SimOptions &o)
{
    if (o.read_delay.count() > 0)
        board.delay_reads(std::chrono::duration_cast<std::chrono::milliseconds>(o.read_delay));
    for (const auto &f : o.faults) {
        switch (f.what) {
        case SimFault::FirstRequests: board.fail_next(f.n, f.err); break;
        case SimFault::Register: board.fail_register(f.n, f.err); break;
        case SimFault::Kind: board.fail_kind(f.kind, f.err); break;
        }
    }
}

// Say who may open the board, then print its device path; false when the
// path cannot be written.
bool announce(const zentu::sim::SimulatedBoard &sim, const SimOptions &o)
{
    // The kernel refuses every other user, root included, whatever the
    // file's mode would let them do.
    if (!o.settings.allow_other && !o.quiet)
        std::fprintf(stderr,
                     "%sthe board serves its owner (%s) only; --allow-other serves every user (as root, "
                     "or with user_allow_other in %s)\n",
                     kPrefix, user_name(geteuid()).c_str(), kFuseConf);
    if (std::printf("%s\n", sim.path().c_str()) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%scannot write the device path: %s\n", kPrefix, std::strerror(errno));
        return false;
    }
    return true;
}

// Serve until a stop signal (status 0), the trace failing, or the mount
// gone from under the board.
int serve_until_stopped(zentu::sim::SimulatedBoard &sim, int signals, const TraceFile &trace,
                        const std::string &trace_file)
{
    for (;;) {
        pollfd w[3] = {{signals, POLLIN, 0}, {sim.device().gone_fd(), POLLIN, 0}, {trace.wake, POLLIN, 0}};
        if (poll(w, trace.wake >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "%scannot wait for the stop signals: %s\n", kPrefix, std::strerror(errno));
            return kExitFailure;
        }
        if (w[2].revents) {
            std::fprintf(stderr, "%scannot write %s: %s\n", kPrefix, trace_file.c_str(),
                         std::strerror(trace.error));
            return kExitFailure;
        }
        if (w[1].revents) {
            std::fprintf(stderr, "%sthe mount at %s is gone: the board is no longer served\n", kPrefix,
                         sim.device().mount_dir().c_str());
            return kExitFailure;
        }
        if (w[0].revents)
            return 0;
    }
}

// Mount the board, serve it until stopped and take it down; the exit status.
int serve_board(const SimOptions &o, int signals, TraceFile &trace)
{
    try {
        zentu::sim::SimulatedBoard sim(o.settings);
        set_up_trace(sim.board(), trace);
        set_up_chips(sim, o);
        set_up_faults(sim.board(), o);
        if (!announce(sim, o))
            return kExitFailure;
        return serve_until_stopped(sim, signals, trace, o.trace_file);
    } catch (const std::exception &e) {
        std::string what = e.what();
        std::fprintf(stderr, "%s%s\n", what.starts_with(kPrefix) ? "" : kPrefix, what.c_str());
        return kExitFailure;
    }
}

// Open the trace, read the stop signals, serve the board; the exit status,
// with every descriptor of its own closed.
int trace_and_serve(const SimOptions &o)
{
    // Opening a FIFO waits for its reader; a stop signal ends that wait.
    TraceFile trace;
    if (!o.trace_file.empty() &&
        (trace.fd = open(o.trace_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0) {
        std::fprintf(stderr, "%scannot write %s: %s\n", kPrefix, o.trace_file.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    const int signals = read_stop_signals();
    if (trace.fd >= 0)
        trace.wake = eventfd(0, EFD_CLOEXEC);
    int rc = 0;
    if (signals < 0 || (trace.fd >= 0 && trace.wake < 0)) {
        std::fprintf(stderr, "%scannot wait for the stop signals: %s\n", kPrefix, std::strerror(errno));
        rc = kExitFailure;
    } else {
        rc = serve_board(o, signals, trace);
    }
    if (trace.fd >= 0 && close(trace.fd) != 0 && rc == 0) {
        std::fprintf(stderr, "%scannot write %s: %s\n", kPrefix, o.trace_file.c_str(), std::strerror(errno));
        rc = kExitFailure;
    }
    if (trace.wake >= 0)
        close(trace.wake);
    if (signals >= 0)
        close(signals);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    SimOptions options;
    if (int rc = zentu::tools::parse_sim_options(argc, argv, options); rc >= 0)
        return rc;
    take_stop_signals_by_default();
    const std::string &mount_dir = options.settings.mount_dir;
    if (options.settings.allow_other && !may_allow_other()) {
        std::fprintf(stderr, "%s--allow-other needs root, or user_allow_other in %s\n", kPrefix, kFuseConf);
        return kExitFailure;
    }
    bool made_dir = false;
    if (!mount_dir.empty() && !prepare_mount_dir(mount_dir, options.remove_mountdir, made_dir))
        return kExitFailure;
    const int rc = trace_and_serve(options);
    if (made_dir)
        rmdir(mount_dir.c_str());
    return rc;
}
