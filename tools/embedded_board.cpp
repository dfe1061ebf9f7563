#include "embedded_board.h"

namespace zentu::tools {

std::unique_ptr<sim::SimulatedBoard> start_embedded_board(unsigned long fin_hz)
{
    auto sim = std::make_unique<sim::SimulatedBoard>();
    sim->board().locked([&] { sim->si5326().set_reference(static_cast<double>(fin_hz)); });
    return sim;
}

}  // namespace zentu::tools
