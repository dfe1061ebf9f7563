// zentu-acq end to end, and against the Python package.
//
// A single 16 Ki capture of 10 channels into an NPY file with the JSON
// summary: the time from the tool's start to the end of its summary (its
// files are in place before it), against the same run's time to its exit
// less an AIO context's teardown (io_destroy) timed beside it.  A tool that
// tears its context down before its result has its result later by that
// teardown than its exit less it; one that does it after, not.
//
// Per capture of 10 channels x 1 Mi samples: zentu-acq -n 10 writing the
// samples to /dev/null (-o - --format bin --summary none), timed from its
// first arm by its own closing line, against ten Board.capture(out=) of the
// same request in a loop (python_bench.py).  Each side has a board of its
// own: each holds its board's lock while it runs.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "acq_process.h"
#include "figures.h"
#include "measure.h"
#include "saio.h"
#include "script_child.h"
#include "table.h"

namespace zentu::bench {

#ifdef ZENTU_ACQ
namespace {

// ns of io_destroy of a context like the session's, after one read.
double teardown_ns()
{
    aio_context_t ctx = 0;
    if (saio_ctx_create(kit::kMaxReadsInFlight, &ctx) != 0)
        die_errno("io_setup");
    char byte;
    timespec timeout{1, 0};
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || saio_pread(ctx, fd, &byte, 1, 0, &timeout) != 1)
        die_errno("one read through the AIO context");
    close(fd);
    const auto t0 = Clock::now();
    saio_ctx_destroy(ctx);
    return static_cast<double>(ns_since(t0));
}

void end_to_end()
{
    namespace fs = std::filesystem;
    sim::SimulatedBoard board;
    const char *t = getenv("TMPDIR");
    std::string folder = std::string(t && *t ? t : "/tmp") + "/zentu-bench-e2e-XXXXXX";
    if (!mkdtemp(folder.data()))
        die_errno("a folder for zentu-acq's file");
    struct Gone {
        std::string path;
        ~Gone()
        {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } gone{folder};
    const auto argv = acq_argv(
        board.path(), {"-c", "1-10", "-s", "16Ki", "-o", folder + "/c.npy", "--summary", "json", "-q"});
    acq_result_times(argv);
    std::vector<ResultTimes> runs;
    std::vector<double> teardowns;
    const int rounds = 6 * opt.scale + 1;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2)
            teardowns.push_back(teardown_ns());
        runs.push_back(acq_result_times(argv));
        if (!(round % 2))
            teardowns.push_back(teardown_ns());
    }
    // One teardown varies with the kernel's grace period far more than the
    // runs do: each run is set against their median.
    const double d = median(teardowns);
    std::vector<double> result, reference, ratio, after;
    for (const ResultTimes &r : runs) {
        result.push_back(r.to_result_ns);
        reference.push_back(r.to_exit_ns - d);
        ratio.push_back(result.back() / reference.back());
        after.push_back(r.to_exit_ns - r.to_result_ns);
    }
    add_ratio("zentu-acq, one capture 10 x 16 Ki to NPY with its JSON summary: time to the summary's end "
              "against the time to its exit less an AIO context's teardown",
              median(result), median(reference), median(ratio), 1.05);
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    add_info(fmt("  its ratios over %d rounds", rounds), fmt("%.3f .. %.3f", *lo, *hi));
    add_info("  from the summary's end to the exit; an AIO context's teardown", dur(median(after)), dur(d));
}

}  // namespace
#endif

#if defined(ZENTU_PYTHON) && defined(ZENTU_PYTHONPATH) && defined(ZENTU_PY_BENCH) && defined(ZENTU_ACQ)

void figure_acq()
{
    end_to_end();
    constexpr int kCaptures = 10;
    sim::SimulatedBoard acq_board, python_board;
    ScriptChild py("Python", {ZENTU_PYTHON, "-B", ZENTU_PY_BENCH, python_board.path(), "100000000"},
                   {{"PYTHONPATH", ZENTU_PYTHONPATH}}, "is the package built?");
    py.ask("wide", 1);
    const auto argv = acq_argv(acq_board.path(), {"-c", "1-10", "-s", "1Mi", "-n", std::to_string(kCaptures),
                                                  "-o", "-", "--format", "bin", "--summary", "none"});
    acq_per_capture(argv, kCaptures);

    Paired p = alternate_reported(
        3 * opt.scale + 1, [&] { return acq_per_capture(argv, kCaptures); },
        [&] { return py.ask("wide", kCaptures) / kCaptures; });
    add_ratio("zentu-acq -n 10, per capture of 10 x 1 Mi samples to /dev/null (-o - --format bin), against "
              "Board.capture(out=) in a loop",
              median(p.a), median(p.b), median(p.ratio), 1.05);
}

#elif defined(ZENTU_ACQ)

void figure_acq()
{
    end_to_end();
    add_info("zentu-acq against the Python package", "not built (needs the Python package)");
}

#else

void figure_acq()
{
    add_info("zentu-acq end to end and against the Python package", "not built (needs zentu-acq)");
}

#endif

}  // namespace zentu::bench
