// zentu-acq against the Python package, per capture of 10 channels x 1 Mi
// samples on the simulated board: zentu-acq -n 10 writing the samples to
// /dev/null (-o - --format bin --summary none), timed from its first arm by
// its own closing line, against ten Board.capture(out=) of the same request
// in a loop (python_bench.py).  Each side has a board of its own: each holds
// its board's lock while it runs.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "figures.h"
#include "measure.h"
#include "script_child.h"
#include "table.h"
#include "tool_process.h"

namespace zentu::bench {

#if defined(ZENTU_PYTHON) && defined(ZENTU_PYTHONPATH) && defined(ZENTU_PY_BENCH) && defined(ZENTU_ACQ)
namespace {

constexpr int kCaptures = 10;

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
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return text;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

// ns per capture of one zentu-acq -n kCaptures run on the board at device,
// from its closing line "zentu-acq: N captures, ... in T s" (T from the
// first arm: the tool's start-up and the board's setup are not in it).
double acq_per_capture(const std::string &device)
{
    const Fd null{open("/dev/null", O_WRONLY | O_CLOEXEC)};
    const Fd err{memfd_create("zentu-acq-stderr", MFD_CLOEXEC)};
    if (null.fd < 0 || err.fd < 0)
        die_errno("opening zentu-acq's streams");
    const std::vector<std::string> argv{
        ZENTU_ACQ, "--device", device,     "-c",  "1-10",      "-s",  "1Mi", "-n", std::to_string(kCaptures),
        "-o",      "-",        "--format", "bin", "--summary", "none"};
    const pid_t pid = test::spawn(argv, null.fd, err.fd);
    if (pid < 0)
        die_errno("starting zentu-acq");
    const int status = test::wait_status(pid);
    const std::string text = read_all(err.fd);
    std::size_t captures = 0;
    double seconds = 0;
    const auto at = text.rfind("zentu-acq: ");
    if (status != 0 || at == std::string::npos ||
        std::sscanf(text.c_str() + at, "zentu-acq: %zu captures, %*f captures/s, %*f MB/s in %lf s",
                    &captures, &seconds) != 2 ||
        captures != kCaptures || seconds <= 0)
        die(fmt("zentu-acq -n %d gave no rate (status %d): %.300s", kCaptures, status,
                text.substr(at == std::string::npos ? 0 : at).c_str())
                .c_str());
    return seconds * 1e9 / kCaptures;
}

}  // namespace

void figure_acq()
{
    sim::SimulatedBoard acq_board, python_board;
    ScriptChild py("Python", {ZENTU_PYTHON, "-B", ZENTU_PY_BENCH, python_board.path(), "100000000"},
                   {{"PYTHONPATH", ZENTU_PYTHONPATH}}, "is the package built?");
    py.ask("wide", 1);
    acq_per_capture(acq_board.path());

    Paired p = alternate_reported(
        3 * opt.scale + 1, [&] { return acq_per_capture(acq_board.path()); },
        [&] { return py.ask("wide", kCaptures) / kCaptures; });
    add_ratio("zentu-acq -n 10, per capture of 10 x 1 Mi samples to /dev/null (-o - --format bin), against "
              "Board.capture(out=) in a loop",
              median(p.a), median(p.b), median(p.ratio), 1.05);
}

#else

void figure_acq()
{
    add_info("zentu-acq against the Python package", "not built (needs zentu-acq and the Python package)");
}

#endif

}  // namespace zentu::bench
