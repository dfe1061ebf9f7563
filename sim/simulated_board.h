// A complete simulated SIS8300 board: the board, its chips and its sample
// memory, served as a device file.  Tests construct one per test; the
// zentu-sim command serves one until it is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board.h"
#include "fuse_device.h"
#include "si5326_model.h"

namespace zentu::sim {

struct BoardSettings {
    uint32_t firmware_version = 0x00001A02;  // register 0x00: 10-channel firmware
    uint32_t firmware_options = 0;           // register 0x05
    uint32_t firmware_id0 = 0;               // register 0x4FC
    uint32_t firmware_id1 = 0;               // register 0x4FD
    std::string mount_dir;                   // empty: a fresh temporary directory
};

class SimulatedBoard {
public:
    explicit SimulatedBoard(const BoardSettings &settings = {});
    ~SimulatedBoard();

    Board &board() { return *board_; }
    const std::string &path() const { return device_->path(); }

    // The Si5326 behind register 0x42.
    Si5326Model &si5326() { return *si5326_; }

private:
    std::unique_ptr<Board> board_;
    std::shared_ptr<Si5326Model> si5326_;
    // Last member: the mount goes away before the board and its chips.
    std::unique_ptr<FuseDevice> device_;
};

}  // namespace zentu::sim
