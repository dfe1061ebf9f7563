/*
 * Drives the ADC chips through one shared serial register and sets the input tap delay through
 * another. Every chip access writes a command word and then polls until the busy bit clears, so
 * commands never overlap. A poll that runs out does not stop the sequence: it notes a fault in the
 * innermost open FaultScope, and exported calls with a scope turn that into their failure value
 * and errno. Chip ID and speed grade read this way select the maximum clock from a fixed table.
 */
#include "adc.h"

#include "regaccess.h"
#include "zentu.h"
#include "zentu_ext.h"

namespace {

// ADC serial interface register.
constexpr uint32_t kAdcBusy = 1u << 27;     // read back: the last command is in progress
constexpr uint32_t kAdcReadCmd = 1u << 23;  // command word: read instead of write
constexpr unsigned int kAdcInstances = 5;
constexpr unsigned int kDrainRounds = 100;
constexpr unsigned int kDrainPeriodUs = 10;

// ADC registers.
enum : unsigned int {
    ADC_CHIP_ID = 0x01,
    ADC_CHIP_GRADE = 0x02,  // bits 5..4: speed grade
    ADC_OUTPUT_MODE = 0x14,
    ADC_CLOCK_PHASE = 0x16,
    ADC_DCO_DELAY = 0x17,
    ADC_INPUT_SPAN = 0x18,
    ADC_TRANSFER = 0xFF,  // bit 0: take over the registers written before
};

// ADC input tap delay register.
constexpr uint32_t kTapBusy = 1u << 31;
constexpr unsigned int kTapPolls = 10000;
constexpr unsigned long kTapThresholdHz = 130000000;
constexpr unsigned int kTapsAboveThreshold = 11;
constexpr unsigned int kMaskTenChannels = 0x1F00;    // ADC chips 0..4
constexpr unsigned int kMaskEightChannels = 0x0F00;  // ADC chips 0..3

// Maximum digitizer clock in Hz by chip ID and speed grade; 0: not known.
struct FclkMaxRow {
    unsigned int chip_id;
    unsigned long by_grade[4];
};
constexpr FclkMaxRow kFclkMax[] = {
    {0x32, {0, 125000000, 105000000, 80000000}},
    {0x82, {250000000, 210000000, 0, 170000000}},
};

// Instance from bit 24 up, register in bits 15..8, value in bits 7..0: instance 2, register 0x14,
// value 0x41 gives 0x02001441.
uint32_t adc_word(unsigned int inst, unsigned int a, unsigned int v)
{
    return (inst << 24) | ((a & 0xFF) << 8) | (v & 0xFF);
}

}  // namespace

void adc_drain(int fd)
{
    // Sleeps before each poll, including the first, so a drain takes at least 10 us and gives up
    // after about 1 ms of sleeping.
    for (unsigned int round = 0; round < kDrainRounds; ++round) {
        us_sleep(kDrainPeriodUs);
        if ((rrd(fd, REG_ADC_SPI) & kAdcBusy) == 0)
            return;
    }
    fault_dropped();
}

void adc_wr(int fd, unsigned int inst, unsigned int a, unsigned int v)
{
    if (inst >= kAdcInstances)
        return;
    rwr(fd, REG_ADC_SPI, adc_word(inst, a, v));
    adc_drain(fd);
}

// inst is not checked here, unlike in adc_wr: zentuReadAdcReg and zentuGetAdcFacts check it before
// they call. After a drain that gave up, the byte is still read and returned, and only the fault
// scope tells that it may be stale.
int adc_rd(int fd, unsigned int inst, unsigned int a)
{
    rwr(fd, REG_ADC_SPI, adc_word(inst, a, 0) | kAdcReadCmd);
    adc_drain(fd);
    return static_cast<int>(rrd(fd, REG_ADC_SPI) & 0xFF);
}

void adc_setup(int fd, unsigned int inst)
{
    adc_wr(fd, inst, ADC_OUTPUT_MODE, 0x41);
    adc_wr(fd, inst, ADC_CLOCK_PHASE, 0x00);
    adc_wr(fd, inst, ADC_DCO_DELAY, 0x00);
    adc_wr(fd, inst, ADC_INPUT_SPAN, 0x00);
    // Must come last, since it makes the chip take over the four registers written above.
    adc_wr(fd, inst, ADC_TRANSFER, 0x01);
}

int zentuGetADC_ID(int fd)
{
    FaultScope faults;
    return faults.result(adc_rd(fd, 0, ADC_CHIP_ID), -1);
}

// A zero means not known, either because the chip is missing from the table or because its row has
// no figure for that grade.
unsigned long zentuLookupFclkMax(unsigned int chip_id, unsigned int speed_grade)
{
    if (speed_grade > 3)
        return 0;
    for (const FclkMaxRow &row : kFclkMax)
        if (row.chip_id == chip_id)
            return row.by_grade[speed_grade];
    return 0;
}

namespace {

// Chip ID first, then the grade register: the order the setup's check reads them in.
ZentuAdcFacts adc_facts(int fd, unsigned int inst)
{
    ZentuAdcFacts a{};
    a.instance = inst;
    a.chip_id = static_cast<unsigned int>(adc_rd(fd, inst, ADC_CHIP_ID));
    a.grade_reg = static_cast<unsigned int>(adc_rd(fd, inst, ADC_CHIP_GRADE));
    // A grade register of 0x10 gives speed grade 1, which for chip ID 0x82 means 210 MHz.
    a.speed_grade = (a.grade_reg >> 4) & 3;
    a.fclk_max = zentuLookupFclkMax(a.chip_id, a.speed_grade);
    return a;
}

}  // namespace

// Only chip 0 is asked. A result of 0 can mean an unknown chip or a failed read; errno is set here
// only for the latter.
unsigned long zentuGetFclkMax(int fd)
{
    FaultScope faults;
    return faults.result(adc_facts(fd, 0).fclk_max, 0ul);
}

int zentuReadAdcReg(int fd, unsigned int inst, unsigned int reg)
{
    if (inst >= kAdcInstances || reg > 0xFF) {
        errno = EINVAL;
        return -1;
    }
    FaultScope faults;
    return faults.result(adc_rd(fd, inst, reg), -1);
}

int zentuGetAdcFacts(int fd, unsigned int inst, ZentuAdcFacts *facts)
{
    if (inst >= kAdcInstances || !facts) {
        errno = EINVAL;
        return -1;
    }
    FaultScope faults;
    const ZentuAdcFacts a = adc_facts(fd, inst);
    // On a fault the caller's record stays untouched rather than half filled.
    if (faults.faulted())
        return faults.result(0, -1);
    *facts = a;
    return 0;
}

unsigned int sis8300_tap_delay(unsigned long adc_clk)
{
    // Exactly 130 MHz still gets 0 taps.
    return adc_clk > kTapThresholdHz ? kTapsAboveThreshold : 0;
}

void sis8300_set_tap_delay(int fd, unsigned int ch_mask, unsigned long fclk)
{
    // Chip mask and tap count share one word: ten-channel firmware at 250 MHz gets 0x1F00 | 11 =
    // 0x1F0B. The polls that follow have no pause, so the limit is a count, not a time.
    rwr(fd, REG_ADC_TAP_DELAY, ch_mask | sis8300_tap_delay(fclk));
    for (unsigned int poll = 0; poll < kTapPolls; ++poll)
        if ((rrd(fd, REG_ADC_TAP_DELAY) & kTapBusy) == 0)
            return;
    fault_dropped();
}

void zentuSetTapDelay(int fd, unsigned long fclk)
{
    sis8300_set_tap_delay(fd, is_8_channel_firmware(fd) ? kMaskEightChannels : kMaskTenChannels, fclk);
}
