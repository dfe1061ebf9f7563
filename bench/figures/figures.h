// The figures of the benchmark table, one file each, and what the memory
// figure's child processes reuse of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/session.h"
#include "script_child.h"
#include "simulated_board.h"
#include "zentu.hpp"

namespace zentu::bench {

void figure_ratapp();
void figure_planner();
void figure_readreg();
void figure_saio();
void figure_capture();
void figure_capture_rate();
void figure_setup();
void figure_python();
void figure_memory(const char *self);
void figure_analysis();
void figure_hdf5_write();
void figure_hdf5_append();
void figure_file_write();
void figure_tango();
void figure_acq();
void figure_loops();

// ---- the planner sweep ----
// 1000 wanted output frequencies spread evenly on a logarithmic scale over
// 1 MHz .. 1.4 GHz, from references of 100 MHz and of 250 MHz.
struct PlanInput {
    unsigned long fin;
    uint64_t fout;
};
std::vector<PlanInput> plan_sweep();
struct SweepResult {
    int64_t total_ns = 0;
    std::vector<int64_t> each_ns;
    int ok = 0;
    long allocs = 0, calls = 0;
};
// Plans every input, wanted bandwidth 500 Hz (narrowband) or 500 kHz (wideband).
SweepResult run_sweep(const std::vector<PlanInput> &inputs, bool wb);

// ---- the ten-channel capture ----
inline constexpr unsigned kCaptureSamples = 1u << 20;
inline constexpr size_t kCaptureBytes = 10 * size_t{kCaptureSamples} * 2;

// A simulated board set up from its oscillator, opened under its exclusive
// lock, with a capture session whose count is set for ten channels.
struct SessionBoard {
    sim::SimulatedBoard sim;
    Device dev;
    std::unique_ptr<kit::CaptureSession> session;
    SessionBoard();
};
// Ten channels of kCaptureSamples, as zentu-acq -c 1-10 -s 1Mi asks.
kit::CaptureRequest ten_channels();
// One capture through the session (arm, one read of the whole capture);
// returns the allocations it made.
long capture_session(SessionBoard &b, std::byte *buf);
// The same by hand: arm, then pread of the whole capture.
void capture_pread(SessionBoard &b, std::byte *buf);

// Ten channels of kCaptureSamples at 125 MHz, each a tone between bins at
// -1 dBFS plus Gaussian noise (4 LSB rms), the same on every call.
kit::Capture synthetic_capture();
// All of c's samples written to fd as they lie in memory.
void write_raw(int fd, const kit::Capture &c);

// The kind of filesystem of a folder ("ext4", "tmpfs", ...), for the file figures' rows.
std::string filesystem_of(const std::string &dir);

#if defined(ZENTU_PYTHON) && defined(ZENTU_PYTHONPATH) && defined(ZENTU_PY_BENCH)
// python_bench.py on the board at device, asked one request per line.
ScriptChild python_side(const std::string &device);
#endif

// Runs what --child WHAT names (the memory figure and profiling); the exit status.
int child_main(const std::string &what);

}  // namespace zentu::bench
