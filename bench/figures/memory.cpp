// Peak resident size, each figure in a fresh child process of this program,
// and the child modes that also serve to profile one side of a figure.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "acq_process.h"
#include "figures.h"
#include "fresh_rusage.h"
#include "measure.h"
#include "saio.h"
#include "table.h"

namespace zentu::bench {
namespace {

// saio-KIB or pread-KIB: 8 GiB of reads of KIB KiB from a cached file.
int read_loop(bool saio, size_t n)
{
    std::vector<char> file(n, 'x');
    std::string name = "/tmp/zentu-ratios-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0)
        return 1;
    // The open descriptor keeps the file alive without its name, so nothing stays behind in /tmp
    // however the function ends.
    unlink(name.c_str());
    // Filling all n bytes first puts them in the page cache and lets a read at offset 0 find its
    // full length.
    if (pwrite(fd, file.data(), n, 0) != static_cast<ssize_t>(n))
        return 1;
    aio_context_t ctx = 0;
    if (saio_ctx_create(1, &ctx) != 0)
        return 1;
    timespec timeout{1, 0};
    // The count falls as the read size grows, to keep the total at 8 GiB: reads of 64 KiB make
    // 131072 rounds.
    for (size_t i = 0, reps = (size_t{8} << 30) / n; i < reps; ++i) {
        if (saio)
            saio_pread(ctx, fd, file.data(), n, 0, &timeout);
        else
            (void)pread(fd, file.data(), n, 0);
    }
    saio_ctx_destroy(ctx);
    close(fd);
    return 0;
}

// A process's peak never goes down again, so a second figure taken in the same process could not
// show less than the first.
long child_maxrss_kib(const char *self, const char *what)
{
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        die_errno("/dev/null");
    const FreshRun r = run_fresh({self, "--child", what}, null, 2);
    close(null);
    if (r.status != 0 || r.maxrss_kib < 0)
        die(fmt("the %s child failed", what).c_str());
    return r.maxrss_kib;
}

#ifdef ZENTU_ACQ
// zentu-acq's single capture of 10 channels, its samples to /dev/null and
// its table on standard error, on a board this program serves.
void acq_memory()
{
    for (std::size_t samples : {std::size_t{1} << 20, std::size_t{16} << 20}) {
        sim::SimulatedBoard board;
        const auto argv = acq_argv(board.path(), {"-c", "1-10", "-s", std::to_string(samples), "-o", "-",
                                                  "--format", "bin", "--summary", "table", "-q"});
        // Ten channels of two bytes a sample: 1 Mi samples make 20 MiB, 16 Mi make 320 MiB.
        const double bytes_mib = 10.0 * static_cast<double>(samples) * 2 / (1 << 20);
        // The goals come to 90 MiB for the small capture and 480 MiB for the large one.
        const double goal_mib = 1.3 * bytes_mib + 64;
        const double mib = static_cast<double>(acq_maxrss_kib(argv)) / 1024;
        add_memory(fmt("peak resident size, zentu-acq one capture 10 x %zu Mi (%.0f MiB) -o - --format bin, "
                       "--summary table; goal <= 1.3 x capture + 64 MiB = %.0f MiB",
                       samples >> 20, bytes_mib, goal_mib),
                   fmt("%.1f MiB (%s)", mib, mib <= goal_mib ? "met" : "MISSED"));
    }
}
#endif

}  // namespace

// Gives 0 once a mode has run, 2 for a name it does not know, and read_loop's own result for the
// read modes.
int child_main(const std::string &what)
{
    if (what == "planner") {
        const auto inputs = plan_sweep();
        run_sweep(inputs, false);
        run_sweep(inputs, true);
    } else if (what == "capture") {
        SessionBoard b;
        // The vector zeroes its bytes, so the whole buffer is resident and part of the peak before
        // the capture starts.
        std::vector<std::byte> buf(kCaptureBytes);
        // "pread-loop" has to be matched before the "pread-" prefix below, where std::stoul would
        // throw on "loop".
        capture_session(b, buf.data());
    } else if (what == "capture-loop" || what == "pread-loop") {
        SessionBoard b;
        std::vector<std::byte> buf(kCaptureBytes);
        for (int i = 0; i < 20; ++i) {
            if (what == "capture-loop")
                capture_session(b, buf.data());
            else
                capture_pread(b, buf.data());
        }
    } else if (what.rfind("saio-", 0) == 0 || what.rfind("pread-", 0) == 0) {
        const bool saio = what[0] == 's';
        // The number after the prefix is in KiB and the shift makes it bytes: "saio-64" reads
        // 65536 at a time.
        return read_loop(saio, std::stoul(what.substr(saio ? 5 : 6)) << 10);
    } else if (what != "idle") {
        return 2;
    }
    return 0;
}

void figure_memory(const char *self)
{
    // The baseline for the signed differences in brackets: 5200 KiB against an idle 4000 prints as
    // "5200 KiB (+1200)".
    long idle = child_maxrss_kib(self, "idle");
    long planner = child_maxrss_kib(self, "planner");
    long capture = child_maxrss_kib(self, "capture");
    add_memory("peak resident size, full capture incl. the simulated board and 20 MiB buffer",
               fmt("%ld KiB (%+ld)", capture, capture - idle), true);
    add_memory("peak resident size, planner sweep (both modes)",
               fmt("%ld KiB (%+ld)", planner, planner - idle), true);
    add_memory("peak resident size, this program doing nothing", fmt("%ld KiB", idle), true);
#ifdef ZENTU_ACQ
    acq_memory();
#else
    add_memory("peak resident size, zentu-acq", "not built (needs zentu-acq)");
#endif
}

}  // namespace zentu::bench
