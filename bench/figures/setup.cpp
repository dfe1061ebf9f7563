// The setup sequences' wall time against the sleeps they prescribe, counted
// as the thread asks for them; and what one short sleep costs.
#include <fcntl.h>
#include <unistd.h>

#include "counting.h"
#include "figures.h"
#include "measure.h"
#include "regaccess.h"
#include "table.h"

namespace zentu::bench {
namespace {

// One run of a setup call. floor_ns is the sum of the sleeps asked for, not the time they took;
// requests is the number of entries in the board's trace.
struct Timed {
    double wall_ns, floor_ns;
    long sleeps, allocs, requests;
};

// Clears the trace first so that requests covers f alone. Quiet is built before counting and
// timing begin and destroyed after both end, so redirecting the output costs the sample nothing.
// Only sleeps and allocations of the calling thread are counted, so f must do its work there.
template <class F> Timed timed_with_sleeps(sim::SimulatedBoard &sim, F &&f)
{
    sim.board().clear_trace();
    Quiet q;
    Counting counting;
    auto t0 = Clock::now();
    f();
    double wall = static_cast<double>(ns_since(t0));
    Counts c = counting.stop();
    long requests = static_cast<long>(sim.board().take_trace().size());
    return {wall, static_cast<double>(c.sleep_ns), c.sleeps, c.allocs, requests};
}

// Needs at least one run, and each run must have slept, because its ratio divides by floor_ns. The
// counts in the labels are those of the last run.
void report_setup(const char *what, const std::vector<Timed> &runs, double goal)
{
    std::vector<double> wall, floor, ratio;
    for (const auto &t : runs) {
        wall.push_back(t.wall_ns);
        floor.push_back(t.floor_ns);
        ratio.push_back(t.wall_ns / t.floor_ns);
    }
    const Timed &t = runs.back();
    add_ratio(fmt("%s wall time against its sleeps (%ld sleeps, %ld register requests)", what, t.sleeps,
                  t.requests),
              median(wall), median(floor), median(ratio), goal);
    add_memory(fmt("allocations per %s call", what), fmt("%ld", t.allocs));
}

}  // namespace

void figure_setup()
{
    sim::SimulatedBoard sim;
    // Matches plan.fin below: the plan is computed for a 100 MHz input.
    sim.board().locked([&] { sim.si5326().set_reference(100e6); });
    int fd = open(sim.path().c_str(), O_RDWR);
    if (fd < 0)
        die_errno("opening the simulated board");
    Si5326Parms_ plan{};
    plan.fin = 100000000;
    if (si53xx_calcParms(250000000, &plan, 0) != 0)
        die("no plan for 250 MHz from 100 MHz");
    const unsigned clkhl = zentuGet9510Clkhl(2);

    std::vector<Timed> si, full, onboard;
    // One round more than the scale, so even --quick gives two samples for each median.
    for (int round = 0; round < opt.scale + 1; ++round) {
        int64_t rc_si = 0;
        int rc_full = 0, rc_on = 0;
        si.push_back(timed_with_sleeps(sim, [&] {
            // Each run gets its own copy, so a change the call makes to the plan can't reach later
            // runs.
            Si5326Parms_ p = plan;
            rc_si = si5326_setup(fd, &p);
        }));
        full.push_back(timed_with_sleeps(sim, [&] {
            Si5326Parms_ p = plan;
            rc_full = zentuSetup(fd, &p, clkhl, 0);
        }));
        // Three runs per round: at scale 4 that is 15 samples, against 5 for each of the other
        // two.
        for (int k = 0; k < 3; ++k)
            onboard.push_back(timed_with_sleeps(sim, [&] { rc_on = zentuSetup(fd, nullptr, clkhl, 0); }));
        // si5326_setup reports success by a positive value, zentuSetup by zero.
        if (rc_si <= 0 || rc_full != 0 || rc_on != 0)
            die("setup failed on the simulated board");
    }
    close(fd);
    report_setup("si5326_setup", si, 1.05);
    report_setup("zentuSetup with a Si5326 plan", full, 1.05);
    report_setup("zentuSetup from the on-board oscillator", onboard, 0);

    // The kernel's timer slack (50 us by default for an ordinary thread) and
    // the wake-up come on top of a short sleep.
    for (unsigned us : {1u, 10u}) {
        std::vector<double> t;
        for (int i = 0; i < 100 * opt.scale; ++i)
            t.push_back(static_cast<double>(time_ns([&] { us_sleep(us); })));
        // The reference is the requested time in ns: a median of 60000 ns for 10 us gives a ratio
        // of 6.
        double m = median(t);
        add_ratio(fmt("us_sleep(%u) wall time against the %u us asked for", us, us), m, us * 1e3,
                  m / (us * 1e3), 0);
    }
}

}  // namespace zentu::bench
