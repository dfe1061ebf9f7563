// zentuReadReg against the raw driver request on the same descriptor of the
// simulated board.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board_regs.h"
#include "counting.h"
#include "figures.h"
#include "measure.h"
#include "sis8300_defs.h"
#include "table.h"

namespace zentu::bench {

// Times one register read per sample on one descriptor, so both sides pay for the same path to the
// board.
void figure_readreg()
{
    sim::SimulatedBoard sim;
    int fd = open(sim.path().c_str(), O_RDWR);
    if (fd < 0)
        die_errno("opening the simulated board");
    for (int i = 0; i < 200; ++i) {  // warm up the server threads
        uint32_t v;
        zentuReadReg(fd, REG_FIRMWARE_VERSION, &v);
    }
    std::vector<double> lib, raw;
    long lib_allocs = 0, calls = 0;
    auto one_lib = [&] {
        uint32_t v = 0;
        // Counting starts before the clock and stops after the time is taken, so its own work
        // stays out of the sample. The push_back comes after stop(), so the vector's growth isn't
        // counted as an allocation of the call.
        Counting counting;
        auto t0 = Clock::now();
        int rc = zentuReadReg(fd, REG_FIRMWARE_VERSION, &v);
        int64_t t = ns_since(t0);
        lib_allocs += counting.stop().allocs;
        lib.push_back(static_cast<double>(t));
        ++calls;
        if (rc != 0)
            die_errno("zentuReadReg");
    };
    auto one_raw = [&] {
        sis8300_reg r;
        r.offset = REG_FIRMWARE_VERSION;
        r.data = 0;
        auto t0 = Clock::now();
        int rc = ioctl(fd, SIS8300_REG_READ, &r);
        raw.push_back(static_cast<double>(ns_since(t0)));
        if (rc != 0)
            die_errno("ioctl");
    };
    for (int i = 0; i < 1500 * opt.scale; ++i) {
        // The side that goes first changes with each pair: at scale 4, 3000 of the 6000 pairs
        // start with each.
        if (i % 2) {
            one_lib();
            one_raw();
        } else {
            one_raw();
            one_lib();
        }
    }
    close(fd);
    // The ratio is that of the two medians, not a median of ratios per pair.
    double a = median(lib), b = median(raw);
    add_ratio("zentuReadReg against ioctl(SIS8300_REG_READ), same descriptor", a, b, a / b, 1.02);
    add_memory("allocations per zentuReadReg call",
               fmt("%.3f (%ld in %ld calls)", double(lib_allocs) / double(calls), lib_allocs, calls));
}

}  // namespace zentu::bench
