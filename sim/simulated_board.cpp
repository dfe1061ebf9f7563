#include "simulated_board.h"

namespace zentu::sim {
namespace {

constexpr uint32_t kRegClockMux = 0x40;
constexpr uint32_t kClockMuxOscillator = 0x3F;
constexpr uint32_t kClockMuxSi5326 = 0x53F;

}  // namespace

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
    si5326_ = std::make_shared<Si5326Model>();
    board_->attach(0x42, si5326_);
    // Channels 2k+1 and 2k+2 are chip k's.
    acquisition_ = std::make_shared<AcquisitionModel>(
        *board_, [this] { return digitizer_clock_hz(); }, settings.acquisition,
        [this](unsigned ch, double fclk) { return adcs_->output((ch - 1) / 2, fclk); });
    board_->set_acquisition(acquisition_);
    device_ = std::make_unique<FuseDevice>(*board_, settings.mount_dir, settings.allow_other);
}

SimulatedBoard::~SimulatedBoard()
{
    // Nothing may be in flight when the mount goes: held and delayed reads
    // go on, and reads waiting for an acquisition end; all are answered EIO.
    board_->stop_reads();
    acquisition_->shutdown();
    device_.reset();
}

void SimulatedBoard::set_si5326_output_hz(std::function<double()> hz)
{
    board_->locked([&] { si5326_output_hz_ = std::move(hz); });
}

void SimulatedBoard::set_ad9510_ratio(std::function<unsigned()> ratio)
{
    board_->locked([&] { ad9510_ratio_ = std::move(ratio); });
}

double SimulatedBoard::digitizer_clock_hz() const
{
    return board_->locked([&] {
        double source = 0;
        switch (board_->peek(kRegClockMux)) {
        case kClockMuxOscillator: source = kOscillatorHz; break;
        case kClockMuxSi5326:
            source = si5326_output_hz_ ? si5326_output_hz_() : si5326_->output_frequency();
            break;
        default: return 0.0;
        }
        const unsigned ratio = ad9510_ratio_ ? ad9510_ratio_() : ad9510_->division_ratio();
        return source > 0 && ratio > 0 ? source / ratio : 0.0;
    });
}

}  // namespace zentu::sim
