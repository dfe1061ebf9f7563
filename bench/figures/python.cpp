// The Python package against the C++ layer it wraps: 100 captures of
// 4 x 16384 samples through Board.capture(out=...) against the kit's
// capture session in a loop, each on a simulated board of its own; and what
// zentu.plan adds to each si53xx_calcParms.  The Python side runs as a
// child (python_bench.py) that times its part when asked, so both sides
// alternate round by round.

#include <string>
#include <utility>
#include <vector>

#include "board/board_lock.h"
#include "capture/session.h"
#include "figures.h"
#include "measure.h"
#include "script_child.h"
#include "table.h"

namespace zentu::bench {

#if defined(ZENTU_PYTHON) && defined(ZENTU_PYTHONPATH) && defined(ZENTU_PY_BENCH)
namespace {

constexpr int kCaptures = 100;
constexpr unsigned kSamples = 16384;
const unsigned kChannels[] = {1, 2, 3, 4};
constexpr unsigned long kFin = 100000000;
const uint64_t kFouts[] = {125000000, 250000000, 123456789, 97654321,
                           61440000,  155520000, 10000000,  311040000};

}  // namespace

ScriptChild python_side(const std::string &device)
{
    std::vector<std::string> args = {ZENTU_PYTHON, "-B", ZENTU_PY_BENCH, device, std::to_string(kFin)};
    for (uint64_t f : kFouts)
        args.push_back(std::to_string(f));
    return ScriptChild("Python", std::move(args), {{"PYTHONPATH", ZENTU_PYTHONPATH}},
                       "is the package built?");
}

void figure_python()
{
    // Each side holds its board's lock while it runs: a board each.
    sim::SimulatedBoard sim, python_board;
    Device dev;
    if (!kit::open_board(sim.path(), kit::BoardLock::Exclusive, dev).empty())
        die("cannot open the simulated board");
    kit::CaptureSession session(dev.fd(), {kit::BoardLock::Exclusive});
    {
        Quiet q;
        if (!session.setup(nullptr, zentuGet9510Clkhl(1), false).complete())
            die("the board setup failed");
    }
    std::vector<int16_t> buf(std::size(kChannels) * kSamples);
    const kit::CaptureRequest c{
        {std::begin(kChannels), std::end(kChannels)}, kSamples, std::chrono::seconds(10)};
    auto cpp_captures = [&] {
        for (int i = 0; i < kCaptures; ++i)
            if (!session.capture(c, {std::as_writable_bytes(std::span(buf)), {}}).complete())
                die("a C++ capture came back incomplete");
    };
    ScriptChild py = python_side(python_board.path());
    cpp_captures();

    const int rounds = 3 * opt.scale + 1;
    Paired p = alternate_reported(
        rounds, [&] { return py.ask("capture", kCaptures); },
        [&] { return static_cast<double>(time_ns(cpp_captures)); });
    add_ratio("python: 100 captures of 4 x 16384 samples, Board.capture(out=) against the capture session",
              median(p.a), median(p.b), median(p.ratio), 1.05);

    // The planner: the same inputs through zentu.plan and si53xx_calcParms.
    constexpr int kPlanRounds = 50;
    const double per_round = static_cast<double>(std::size(kFouts)) * kPlanRounds;
    auto c_plans = [&] {
        for (int r = 0; r < kPlanRounds; ++r)
            for (uint64_t f : kFouts) {
                Si5326Parms_ p{};
                p.fin = kFin;
                if (si53xx_calcParms(f, &p, 0) != 0)
                    die("a benchmark plan failed");
            }
    };
    p = alternate_reported(
        rounds, [&] { return py.ask("plan", kPlanRounds) / per_round; },
        [&] { return static_cast<double>(time_ns(c_plans)) / per_round; });
    add_ratio("python: zentu.plan against si53xx_calcParms, per plan", median(p.a), median(p.b),
              median(p.ratio), 0);
    add_info("python: what zentu.plan adds to each si53xx_calcParms", dur(median(p.a) - median(p.b)));
}

#else

void figure_python()
{
    add_info("python: the Python package", "not built (needs pybind11-dev and python3-dev)");
}

#endif

}  // namespace zentu::bench
