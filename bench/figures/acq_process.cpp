/*
 * Starts zentu-acq as a child process, waits for it to end and turns what it printed, when it
 * printed it, or its resource use into one figure. Standard error goes to an anonymous memory
 * file, which the child can fill without anyone draining it and which is read back after the exit.
 * A non-zero status, or output lacking the expected result, ends in the shared failure path, which
 * quotes the command and the tail of that text.
 */
#include "acq_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fresh_rusage.h"
#include "measure.h"
#include "table.h"
#include "tool_process.h"

namespace zentu::bench {

#ifdef ZENTU_ACQ

namespace {

// A descriptor closed when it goes.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// All that fd holds, from its start.
std::string read_all(int fd)
{
    // Reads by explicit offset, so it starts at byte 0 wherever the child's writes left the file
    // position.
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return text;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

std::string command(const std::vector<std::string> &argv)
{
    std::string s;
    for (std::size_t i = 1; i < argv.size(); ++i)
        s += (i > 1 ? " " : "") + argv[i];
    return s;
}

// The child's status, with its resource use.
int wait_rusage(pid_t pid, rusage &ru)
{
    int st = 0;
    while (wait4(pid, &st, 0, &ru) < 0)
        if (errno != EINTR)
            die_errno("waiting for zentu-acq");
    // A death by signal maps above 128, as shells do: signal 9 gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

[[noreturn]] void failed(const std::vector<std::string> &argv, int status, const std::string &err)
{
    // Keeps the last 300 bytes: of 1000, those from 700 on.
    const auto at = err.size() > 300 ? err.size() - 300 : 0;
    die(fmt("zentu-acq %s failed (status %d): %s", command(argv).c_str(), status, err.substr(at).c_str())
            .c_str());
}

}  // namespace

std::vector<std::string> acq_argv(const std::string &device, const std::vector<std::string> &args)
{
    std::vector<std::string> v{ZENTU_ACQ, "--device", device};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

double acq_per_capture(const std::vector<std::string> &argv, std::size_t captures)
{
    const Fd null{open("/dev/null", O_WRONLY | O_CLOEXEC)};
    const Fd err{memfd_create("zentu-acq-stderr", MFD_CLOEXEC)};
    if (null.fd < 0 || err.fd < 0)
        die_errno("opening zentu-acq's streams");
    const pid_t pid = test::spawn(argv, null.fd, err.fd);
    if (pid < 0)
        die_errno("starting zentu-acq");
    const int status = test::wait_status(pid);
    const std::string text = read_all(err.fd);
    std::size_t n = 0;
    double rate = 0;
    // The last match is taken, since earlier messages may carry the same prefix.
    const auto at = text.rfind("zentu-acq: ");
    if (status != 0 || at == std::string::npos ||
        std::sscanf(text.c_str() + at, "zentu-acq: %zu captures, %lf captures/s", &n, &rate) != 2 ||
        n != captures || rate <= 0)
        failed(argv, status, text);
    // Captures per second to ns per capture: 250 captures/s gives 4,000,000 ns.
    return 1e9 / rate;
}

ResultTimes acq_result_times(const std::vector<std::string> &argv)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        die_errno("a pipe for zentu-acq's output");
    const Fd read_end{out[0]};
    const Fd err{memfd_create("zentu-acq-stderr", MFD_CLOEXEC)};
    if (err.fd < 0)
        die_errno("opening zentu-acq's standard error");
    const auto t0 = Clock::now();
    const pid_t pid = test::spawn(argv, out[1], err.fd);
    // While the parent held this write end, the read loop would never see end of file from a child
    // that quits without a summary.
    close(out[1]);
    if (pid < 0)
        die_errno("starting zentu-acq");
    ResultTimes t;
    std::string line;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(read_end.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append(buf, static_cast<std::size_t>(n));
        // Tests the accumulated text, not the latest chunk, because the ending may be split
        // between two reads.
        if (line.ends_with("]}\n")) {  // the end of the JSON summary
            t.to_result_ns = static_cast<double>(ns_since(t0));
            break;
        }
    }
    rusage ru{};
    const int status = wait_rusage(pid, ru);
    t.to_exit_ns = static_cast<double>(ns_since(t0));
    // The result time is still 0 if the output ended without the summary's end, so that fails even
    // with status 0.
    if (status != 0 || t.to_result_ns <= 0)
        failed(argv, status, read_all(err.fd));
    return t;
}

long acq_maxrss_kib(const std::vector<std::string> &argv)
{
    const Fd null{open("/dev/null", O_WRONLY | O_CLOEXEC)};
    const Fd err{memfd_create("zentu-acq-stderr", MFD_CLOEXEC)};
    if (null.fd < 0 || err.fd < 0)
        die_errno("opening zentu-acq's streams");
    const FreshRun r = run_fresh(argv, null.fd, err.fd);
    if (r.status != 0 || r.maxrss_kib < 0)
        failed(argv, r.status, read_all(err.fd));
    return r.maxrss_kib;
}

#endif

}  // namespace zentu::bench
