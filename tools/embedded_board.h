// The simulated board that zentu-acq runs on when no device is given.
#pragma once

#include <memory>

#include "simulated_board.h"

namespace zentu::tools {

// A simulated board whose Si5326 sees a reference of fin_hz, with the given
// inputs and trigger.
std::unique_ptr<sim::SimulatedBoard> start_embedded_board(unsigned long fin_hz,
                                                          const sim::AcquisitionSettings &acquisition = {});

}  // namespace zentu::tools
