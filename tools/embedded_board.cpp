/*
 * Builds a simulated board with the caller's acquisition settings, sets its Si5326 reference under
 * the board's lock, then hands ownership to the caller.
 */
#include "embedded_board.h"

namespace zentu::tools {

std::unique_ptr<sim::SimulatedBoard> start_embedded_board(unsigned long fin_hz,
                                                          const sim::AcquisitionSettings &acquisition)
{
    sim::BoardSettings settings;
    settings.acquisition = acquisition;
    auto sim = std::make_unique<sim::SimulatedBoard>(settings);
    sim->board().locked([&] { sim->si5326().set_reference(static_cast<double>(fin_hz)); });
    return sim;
}

}  // namespace zentu::tools
