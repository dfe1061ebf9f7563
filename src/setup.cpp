// Bring-up of the digitizer: firmware check, clock source, clock tree, ADCs,
// trigger and sample registers, in the order the board needs them.
#include <cinttypes>

#include "ad9510.h"
#include "adc.h"
#include "message.h"
#include "regaccess.h"
#include "si5326.h"
#include "zentu.h"
#include "zentu_ext.h"

namespace {

constexpr uint32_t kClockMuxOnboard = 0x3F;
constexpr uint32_t kClockMuxSi5326 = 0x53F;
constexpr uint32_t kSampleControlAll = 0x3FF;
constexpr uint32_t kSampleControlExtTrigger = 0xBFF;
constexpr uint32_t kExtTriggerSetup = 0x100;
constexpr uint32_t kAcqControl = 4;
constexpr uint32_t kFirmwareNoSingleChannel = 0x4;
constexpr uint32_t kFirmwareShiftAbove = 0x2401;
constexpr int kAdcNeedsShift = 0x82;
// The front-end firmware's identification words, registers 0x4FC and 0x4FD.
constexpr uint32_t kFrontEndId0 = 0x69727453;
constexpr uint32_t kFrontEndId1 = 0x4D504270;
constexpr uint32_t kRtmTriggerEnable = 0x10;

// Newer firmware with the 0x82 ADC needs the ADC data shifted: bits 5..4 of
// the bit-shift register to 01.
void shift_adc_bits(int fd)
{
    if ((rrd(fd, REG_FIRMWARE_VERSION) & 0xFFFF) <= kFirmwareShiftAbove)
        return;
    if (adc_rd(fd, 0, 0x01) != kAdcNeedsShift)
        return;
    uint32_t v = rrd(fd, REG_ADC_BIT_SHIFT);
    rwr(fd, REG_ADC_BIT_SHIFT, (v & ~0x30u) | 0x10u);
}

int bring_up(int fd, Si5326Parms si5326_parms, unsigned int clkhl, int exttrig)
{
    const int is_8_ch_fw = is_8_channel_firmware(fd);

    if (rrd(fd, REG_FIRMWARE_OPTIONS) & kFirmwareNoSingleChannel) {
        emit(ZENTU_STDERR, "ERROR: firmware does not support single-channel mode\n");
        return -1;
    }

    // Clock tree quiet while the source changes.
    ad9510_setup(fd, 0, AD9510_DIVIDER_DISABLED);
    ad9510_setup(fd, 1, AD9510_DIVIDER_DISABLED);
    rwr(fd, REG_CLOCK_MUX, kClockMuxOnboard);

    int32_t fout;
    if (si5326_parms) {
        fout = static_cast<int32_t>(si5326_setup(fd, si5326_parms));
        if (fout < 0) {
            emit(ZENTU_STDERR, "Si5326_setup FAILED\n");
            return -1;
        }
        emit(ZENTU_STDERR, "Si5326 clock in use:   %9ldHz\n", static_cast<long>(fout));
    } else {
        fout = static_cast<int32_t>(ONBOARD_CLOCK_HZ);
        emit(ZENTU_STDERR, "On-board clock in use: %9ldHz\n", static_cast<long>(fout));
    }

    uint32_t fclk;
    // The clock is whole hertz only when the source is; a plan's fraction
    // of a hertz above the maximum must not pass for the maximum.
    bool fclk_inexact = false;
    if (clkhl == AD9510_DIVIDER_DISABLED) {
        emit(ZENTU_STDERR, "AD9510 divider ratio:  DISABLED\n");
        fclk = 0;
    } else {
        const unsigned int rat = zentuGet9510Ratio(clkhl);
        fclk = static_cast<uint32_t>(fout) / rat;
        if (si5326_parms) {
            const Si5326Output out = si5326_output(*si5326_parms);
            fclk_inexact = out.num != zentu::u128(fclk) * out.den * rat;
        }
        emit(ZENTU_STDERR, "AD9510 divider ratio:  %9u\n", rat);
    }
    emit(ZENTU_STDERR, "Digitizer clock:       %9ldHz\n", static_cast<long>(fclk));

    const uint32_t fmax = static_cast<uint32_t>(zentuGetFclkMax(fd));
    if (fmax == 0) {
        emit(ZENTU_STDERR, "Unable to determine max. digitizer clock frequency!\n");
        return -1;
    }
    emit(ZENTU_STDERR, "Max. digitizer clock:  %9luHz\n", static_cast<unsigned long>(fmax));
    if (fclk > fmax || (fclk == fmax && fclk_inexact)) {
        emit(ZENTU_STDERR, "Selected clock frequency too high!\n");
        return -1;
    }

    sis8300_set_tap_delay(fd, is_8_ch_fw ? 0xF00 : 0x1F00, fclk);
    for (unsigned int i = 0; i < (is_8_ch_fw ? 4u : 5u); ++i)
        adc_setup(fd, i);
    shift_adc_bits(fd);

    rwr(fd, REG_CLOCK_MUX, si5326_parms ? kClockMuxSi5326 : kClockMuxOnboard);
    ad9510_setup(fd, 0, clkhl);
    ad9510_setup(fd, 1, clkhl);
    ad9510_synch(fd);

    rwr(fd, REG_SAMPLE_PARAM, 0);
    if (exttrig)
        rwr(fd, REG_EXT_TRIGGER_SETUP, kExtTriggerSetup);
    rwr(fd, REG_SAMPLE_CONTROL, exttrig ? kSampleControlExtTrigger : kSampleControlAll);
    rwr(fd, REG_ACQ_CONTROL, kAcqControl);

    if (rrd(fd, REG_FIRMWARE_ID_0) == kFrontEndId0 && rrd(fd, REG_FIRMWARE_ID_1) == kFrontEndId1) {
        emit(ZENTU_STDOUT, "VORN AFE Firmware found; enabling RTM Trigger\n");
        rwr(fd, REG_RTM_TRIGGER_CONTROL, kRtmTriggerEnable);
    }
    return 0;
}

}  // namespace

int zentuSetup(int fd, Si5326Parms si5326_parms, unsigned int clkhl, int exttrig)
{
    FaultScope faults;
    return faults.result(bring_up(fd, si5326_parms, clkhl, exttrig), -1);
}
