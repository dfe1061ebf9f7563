#include "simulated_board.h"

namespace zentu::sim {

SimulatedBoard::SimulatedBoard(const BoardSettings &settings)
    : board_(std::make_unique<Board>()), ad9510_(std::make_shared<Ad9510Pair>()),
      adcs_(std::make_shared<AdcModel>()), tap_delay_(std::make_shared<TapDelayModel>())
{
    // Firmware versions with bits 15..8 at 0x24 or above drive eight channels on four ADCs.
    adcs_->set_chips((settings.firmware_version & 0xFF00) >= 0x2400 ? 4 : 5);
    board_->attach(0x41, ad9510_);
    board_->attach(0x48, adcs_);
    board_->attach(0x49, tap_delay_);
    board_->poke(0x00, settings.firmware_version);
    board_->poke(0x05, settings.firmware_options);
    board_->poke(0x4FC, settings.firmware_id0);
    board_->poke(0x4FD, settings.firmware_id1);
    device_ = std::make_unique<FuseDevice>(*board_, settings.mount_dir);
}

SimulatedBoard::~SimulatedBoard()
{
    device_.reset();
}

}  // namespace zentu::sim
