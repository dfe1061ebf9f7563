#include "simulated_board.h"

namespace zentu::sim {

SimulatedBoard::SimulatedBoard(const BoardSettings &settings) : board_(std::make_unique<Board>())
{
    board_->poke(0x00, settings.firmware_version);
    board_->poke(0x05, settings.firmware_options);
    board_->poke(0x4FC, settings.firmware_id0);
    board_->poke(0x4FD, settings.firmware_id1);
    si5326_ = std::make_shared<Si5326Model>(*board_);
    board_->attach(0x42, si5326_);
    device_ = std::make_unique<FuseDevice>(*board_, settings.mount_dir);
}

SimulatedBoard::~SimulatedBoard()
{
    device_.reset();
}

}  // namespace zentu::sim
