// A complete simulated SIS8300 board: the board, its chips and its sample
// memory, served as a device file.  Tests construct one per test; the
// zentu-sim command serves one until it is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "acquisition_model.h"
#include "ad9510_model.h"
#include "adc_model.h"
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
    bool allow_other = false;                // every user may open the device, not only its owner
    AcquisitionSettings acquisition;         // inputs, trigger and read waits
};

class SimulatedBoard {
public:
    explicit SimulatedBoard(const BoardSettings &settings = {});
    ~SimulatedBoard();
    SimulatedBoard(const SimulatedBoard &) = delete;
    SimulatedBoard &operator=(const SimulatedBoard &) = delete;

    Board &board() { return *board_; }
    AcquisitionModel &acquisition() { return *acquisition_; }
    const std::string &path() const { return device_->path(); }
    FuseDevice &device() { return *device_; }

    // The chips.  They are called under the board's lock while the device is
    // served: reach their state through board().locked().
    Ad9510Pair &ad9510() { return *ad9510_; }
    AdcModel &adcs() { return *adcs_; }  // four chips on 8-channel firmware, else five
    TapDelayModel &tap_delay() { return *tap_delay_; }
    Si5326Model &si5326() { return *si5326_; }  // behind register 0x42

    // ---- the digitizer clock ----
    static constexpr double kOscillatorHz = 250e6;  // on-board oscillator
    // The clock multiplexer (register 0x40) routes the on-board oscillator
    // (0x3F) or the Si5326's output (0x53F) to the AD9510s, which divide it
    // by their ratio; any other routing, an Si5326 without lock, or no AD9510
    // output gives no clock (0).
    double digitizer_clock_hz() const;
    // Stand in for the Si5326's output frequency (Hz) whatever it is
    // programmed to; empty: the Si5326 model decides.  Called with the
    // board's lock held.
    void set_si5326_output_hz(std::function<double()> hz);
    // Make the clock tree divide by a fixed ratio (0: no output) whatever
    // the AD9510s are programmed to; empty: the AD9510s decide.
    void set_ad9510_ratio(std::function<unsigned()> ratio);

private:
    std::function<double()> si5326_output_hz_;  // board lock
    std::function<unsigned()> ad9510_ratio_;    // board lock

    std::unique_ptr<Board> board_;
    std::shared_ptr<Ad9510Pair> ad9510_;
    std::shared_ptr<AdcModel> adcs_;
    std::shared_ptr<TapDelayModel> tap_delay_;
    std::shared_ptr<Si5326Model> si5326_;
    std::shared_ptr<AcquisitionModel> acquisition_;
    // Last member: the mount goes away before the board and its chips.
    std::unique_ptr<FuseDevice> device_;
};

}  // namespace zentu::sim
