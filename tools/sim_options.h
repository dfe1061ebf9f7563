// zentu-sim's command line: the board's settings, its chips' behaviour and
// the faults it injects, checked and gathered before anything is mounted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "si5326_model.h"
#include "simulated_board.h"

namespace zentu::tools {

// A fault the board injects: every request from the first `n` on
// (FirstRequests), on register `n` (Register) or of one kind (Kind) fails
// with `err`.
struct SimFault {
    enum What { FirstRequests, Register, Kind } what = FirstRequests;
    uint32_t n = 0;
    sim::Req kind = sim::Req::Read;
    int err = 0;
};

struct SimOptions {
    // What the board is made with: firmware, mount, inputs, trigger and
    // read waits, with --tone, --amplitude, --noise and the like applied.
    sim::BoardSettings settings;
    std::string trace_file;        // empty: no trace
    bool quiet = false;            // no note that only the owner may open the device
    bool remove_mountdir = false;  // the mount folder goes with the board, made here or not

    // The Si5326.
    double reference_hz = sim::Si5326Model::kDefaultReference;  // 0: none
    sim::Si5326Model::Variant variant = sim::Si5326Model::Variant::Narrowband;
    unsigned si5326_busy_reads = 1;
    bool si5326_stuck = false;
    std::optional<unsigned> lock_at_read = 1;  // none: never
    std::chrono::nanoseconds calibration_time = sim::Si5326Model::kDefaultCalibrationTime;
    uint32_t status129_bits = 0, status130_bits = 0;

    // The ADCs and the tap delay; busy reads none: busy for ever.
    uint32_t adc_chip_id = 0x82, adc_chip_grade = 0;
    std::optional<unsigned> adc_busy_reads = 0, tap_delay_busy_reads = 0;

    std::chrono::nanoseconds read_delay{0};  // before the reply to every sample read
    std::vector<SimFault> faults;
};

// Parse and check argv into o; -1 to go on, else the exit status (help,
// version: 0; a usage error: 2, after one line on standard error).
int parse_sim_options(int argc, char **argv, SimOptions &o);

// The fusermount3 configuration that lets users other than root serve
// every user (user_allow_other).
inline constexpr const char *kFuseConf = "/etc/fuse.conf";

}  // namespace zentu::tools
