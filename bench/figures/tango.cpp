// The TANGO device server against the Python package it serves: a capture
// of 10 x 64Ki samples read by a client of zentu-tango on loopback (the
// Capture command and reads of the ten Channel attributes) against the same
// capture and analysis through zentu directly; and the change events per
// second of continuous mode against the captures per second of zentu-acq -n 0
// on a board just like it (the server holds its own board's lock, so the
// direct captures and zentu-acq each have a board of their own).  Both
// sides run in a child (tango_bench.py, which runs the server), asked in turn.

#include <string>
#include <vector>

#include "figures.h"
#include "measure.h"
#include "script_child.h"
#include "table.h"

namespace zentu::bench {

#if defined(ZENTU_PYTHON) && defined(ZENTU_PYTHONPATH) && defined(ZENTU_PY_BENCH) && defined(ZENTU_ACQ) &&   \
    defined(ZENTU_TANGO_MONITOR)
namespace {

constexpr int kCaptures = 10;
constexpr int kSeconds = 2;

// tango_bench.py beside python_bench.py.
std::string script()
{
    std::string s = ZENTU_PY_BENCH;
    return s.substr(0, s.rfind('/') + 1) + "tango_bench.py";
}

// Medians of a and b asked in turn, and of their ratios; per: what each
// answer is divided by.
Paired ask_in_turn(ScriptChild &side, const char *a, const char *b, int n, double per)
{
    return alternate_reported(
        3 * opt.scale + 1, [&] { return side.ask(a, n) / per; }, [&] { return side.ask(b, n) / per; });
}

}  // namespace

void figure_tango()
{
    // The server holds its board's lock: the direct sides and zentu-acq have boards of their own.
    sim::SimulatedBoard sim, acq_board, direct_board;
    ScriptChild side("TANGO",
                     {ZENTU_PYTHON, "-B", script(), sim.path(), acq_board.path(), direct_board.path()},
                     {{"PYTHONPATH", ZENTU_PYTHONPATH}, {"ZENTU_ACQ", ZENTU_ACQ}},
                     "python3-tango installed, the package built?");
    side.ask("remote", 2);
    side.ask("direct", 2);

    Paired p = ask_in_turn(side, "remote", "direct", kCaptures, kCaptures);
    add_ratio("tango: capture of 10 x 64Ki by a loopback client (Capture + 10 Channel reads), against "
              "Board.capture + zentu.analyse",
              median(p.a), median(p.b), median(p.ratio), 1.5);
    const double remote = median(p.a);
    p = ask_in_turn(side, "remote", "bare", kCaptures, kCaptures);
    add_ratio("tango: the same client capture against Board.capture alone", remote, median(p.b),
              median(p.ratio), 0);

    // Time per event against time per capture: events/s >= 0.8 of zentu-acq's captures/s.
    p = ask_in_turn(side, "events", "acq", kSeconds, 1);
    add_ratio("tango: time per change event, continuous 10 x 64Ki, against a capture of zentu-acq -n 0 "
              "(events/s >= 0.8 of its captures/s)",
              median(p.a), median(p.b), median(p.ratio), 1.25);
    const double event = median(p.a);
    p = ask_in_turn(side, "events", "loopa", kSeconds, 1);
    add_ratio("tango: the same events against a loop of Board.capture + zentu.analyse", event, median(p.b),
              median(p.ratio), 0);
}

#else

void figure_tango()
{
#if defined(ZENTU_PYTHON) && defined(ZENTU_ACQ)
    add_info("tango: the TANGO device server", "not built (its monitor module needs libtango-dev)");
#else
    add_info("tango: the TANGO device server", "not built (needs the Python package and zentu-acq)");
#endif
}

#endif

}  // namespace zentu::bench
