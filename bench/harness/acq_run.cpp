/*
 * Runs zentu-acq once as a child process, its samples discarded and its standard error kept in a
 * memory file, and turns the rate it printed into a time per capture. The child is waited for
 * before the memory file is read, so its text is complete by then. A failure leaves through die or
 * die_errno, which throw, and both descriptors close on the way out.
 */
#include "acq_run.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "measure.h"
#include "table.h"
#include "tool_process.h"

namespace zentu::bench {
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
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        // pread reads at an offset of its own, so the file position, which the child's writes may
        // have moved, does not matter.
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return text;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace

double acq_per_capture(const std::string &acq, const std::string &device, const std::string &channels,
                       const std::string &samples, int captures)
{
    const Fd null{open("/dev/null", O_WRONLY | O_CLOEXEC)};
    const Fd err{memfd_create("zentu-acq-stderr", MFD_CLOEXEC)};
    if (null.fd < 0 || err.fd < 0)
        die_errno("opening zentu-acq's streams");
    const std::vector<std::string> argv{
        acq,  "--device", device,     "-c",  channels,    "-s",  samples, "-n", std::to_string(captures),
        "-o", "-",        "--format", "bin", "--summary", "none"};
    const pid_t pid = test::spawn(argv, null.fd, err.fd);
    if (pid < 0)
        die_errno("starting zentu-acq");
    const int status = test::wait_status(pid);
    const std::string text = read_all(err.fd);
    std::size_t got = 0;
    double rate = 0;
    const auto at = text.rfind("zentu-acq: ");
    // The rate carries the run's time in full; the closing "in T s" only to the ms.
    if (status != 0 || at == std::string::npos ||
        std::sscanf(text.c_str() + at, "zentu-acq: %zu captures, %lf captures/s", &got, &rate) != 2 ||
        got != static_cast<std::size_t>(captures) || rate <= 0)
        die(fmt("zentu-acq -n %d gave no rate (status %d): %.300s", captures, status,
                text.substr(at == std::string::npos ? 0 : at).c_str())
                .c_str());
    // Captures per second become ns per capture: a rate of 50000 gives 1e9 / 50000 = 20000 ns. The
    // check above has ruled out a zero rate.
    return 1e9 / rate;
}

}  // namespace zentu::bench
