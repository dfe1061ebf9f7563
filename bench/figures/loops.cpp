// The capture loops a user writes, at the pace of the tool: 4 x 16 Ki
// samples per capture, N captures through Board.capture(out=...) in a
// Python loop (python_bench.py) and through the kit's capture session as
// docs/kit.md shows a C++ program (session.capture(request), into the
// session's pool), each against zentu-acq -n N of the same request writing
// to /dev/null, timed by its own closing line.  Every side has a simulated
// board of its own and holds its lock while it runs; the rounds alternate.
#include <string>

#include "acq_process.h"
#include "board/board_lock.h"
#include "capture/session.h"
#include "figures.h"
#include "measure.h"
#include "script_child.h"
#include "table.h"

namespace zentu::bench {

#ifdef ZENTU_ACQ
namespace {

constexpr int kCaptures = 200;
constexpr unsigned kSamples = 16384;

double acq_side(const sim::SimulatedBoard &board)
{
    return acq_per_capture(acq_argv(board.path(), {"-c", "1-4", "-s", "16Ki", "-n", std::to_string(kCaptures),
                                                   "-o", "-", "--format", "bin", "--summary", "none"}),
                           kCaptures);
}

std::string against()
{
    return fmt("per capture of 4 x %u samples, %d in a loop, against zentu-acq -n %d (to /dev/null, "
               "timed by its closing line)",
               kSamples, kCaptures, kCaptures);
}

void cpp_loop(int rounds)
{
    sim::SimulatedBoard board, acq_board;
    Device dev;
    if (auto err = kit::open_board(board.path(), kit::BoardLock::Exclusive, dev); !err.empty())
        die(("opening the simulated board: " + err).c_str());
    kit::CaptureSession session(dev.fd(), {kit::BoardLock::Exclusive});
    {
        Quiet q;
        if (!session.setup(nullptr, zentuGet9510Clkhl(1), false).complete())
            die("the board setup failed");
    }
    const kit::CaptureRequest request{{1, 2, 3, 4}, kSamples, std::chrono::seconds(10)};
    auto loop = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const kit::PooledCapture got = session.capture(request);
            if (!got.result.complete())
                die(("a C++ capture did not complete: " + got.result.message).c_str());
        }
    };
    loop(1);
    acq_side(acq_board);
    Paired p = alternate_reported(
        rounds, [&] { return static_cast<double>(time_ns([&] { loop(kCaptures); })) / kCaptures; },
        [&] { return acq_side(acq_board); });
    add_ratio("loops: C++, the capture session (session.capture(request)), " + against(), median(p.a),
              median(p.b), median(p.ratio), 1.0);
}

#if defined(ZENTU_PYTHON) && defined(ZENTU_PYTHONPATH) && defined(ZENTU_PY_BENCH)
void python_loop(int rounds)
{
    sim::SimulatedBoard board, acq_board;
    ScriptChild py = python_side(board.path());
    acq_side(acq_board);
    Paired p = alternate_reported(
        rounds, [&] { return py.ask("capture", kCaptures) / kCaptures; },
        [&] { return acq_side(acq_board); });
    add_ratio("loops: Python, Board.capture(out=) in a loop, " + against(), median(p.a), median(p.b),
              median(p.ratio), 1.0);
}
#endif

}  // namespace
#endif

void figure_loops()
{
#ifndef ZENTU_ACQ
    add_info("loops: capture loops at zentu-acq's pace", "not measured: zentu-acq is not built");
#else
    // The two sides differ by a few per cent at most: more rounds than most figures.
    const int rounds = 5 * opt.scale + 1;
    row("loops: C++, the capture session", [&] { cpp_loop(rounds); });
#if defined(ZENTU_PYTHON) && defined(ZENTU_PYTHONPATH) && defined(ZENTU_PY_BENCH)
    row("loops: Python, Board.capture(out=)", [&] { python_loop(rounds); });
#else
    add_info("loops: Python, Board.capture(out=)", "not measured: the Python package is not built");
#endif
#endif
}

}  // namespace zentu::bench
