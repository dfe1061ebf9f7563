#include "embedded_board.h"

namespace zentu::tools {

std::unique_ptr<sim::SimulatedBoard> start_embedded_board(unsigned long fin_hz)
{
    (void)fin_hz;
    return std::make_unique<sim::SimulatedBoard>();
}

}  // namespace zentu::tools
