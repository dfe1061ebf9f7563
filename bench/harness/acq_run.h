// zentu-acq run as a process on a board, writing its samples to /dev/null
// (-o - --format bin --summary none), timed by its own closing line.
#pragma once

#include <string>

namespace zentu::bench {

// ns per capture of `zentu-acq -c CHANNELS -s SAMPLES -n N` at acq on the
// board at device, from the rate of its closing line "zentu-acq: N captures,
// R captures/s, ... in T s" (from its first arm to its last capture: its
// start-up and the board's setup are not in it).
double acq_per_capture(const std::string &acq, const std::string &device, const std::string &channels,
                       const std::string &samples, int captures);

}  // namespace zentu::bench
