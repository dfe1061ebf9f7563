/*
 * Channel selection and acquisition control: channel selectors, the sample
 * count and the channels' places in sample memory, arming, the simulation
 * amplitudes and the QSPI word.
 */
#include <cstdint>
#include <sys/ioctl.h>

#include "message.h"
#include "regaccess.h"
#include "zentu.h"

namespace {

constexpr unsigned kSelEntries = 16;
constexpr unsigned kSamplesPerBlock = 16;

unsigned sel_entry(Sis8300ChannelSel sel, unsigned pos)
{
    // Position 0 is the lowest four bits, so 0x21 holds channel 1 first and channel 2 second.
    return static_cast<unsigned>(sel >> (4 * pos)) & 0xF;
}

int32_t arm_command(int kind)
{
    switch (kind) {
    case 0: return 2;
    case 1: return 0x10;
    case 2: return 0x11;
    default: return 1;
    }
}

// Returns 0 for a usable selector. Otherwise prints the first problem found and returns -1.
int validate_sel(int fd, Sis8300ChannelSel sel)
{
    const unsigned max = is_8_channel_firmware(fd) ? 8 : 10;
    for (unsigned p = 0; p < kSelEntries; ++p) {
        const unsigned ch = sel_entry(sel, p);
        // A zero entry ends the list, so an empty selector is valid and anything above the gap is
        // ignored: 0x3021 selects channels 1 and 2 only. set_count stops at the same place.
        if (ch == 0)
            return 0;
        if (ch > max) {
            emit(ZENTU_STDERR, "channel # %i in selector pos %i too big (1..%i)\n", static_cast<int>(ch),
                 static_cast<int>(p), static_cast<int>(max));
            return -1;
        }
        // Looking at later positions is enough, since earlier pairs have already been compared.
        // For 0x121 the repeat of channel 1 is reported at position 2.
        for (unsigned q = p + 1; q < kSelEntries && sel_entry(sel, q) != 0; ++q) {
            if (sel_entry(sel, q) == ch) {
                emit(ZENTU_STDERR, "channel # %i duplicated in selector pos %i\n", static_cast<int>(ch),
                     static_cast<int>(q));
                return -1;
            }
        }
    }
    return 0;
}

/* Valid selector and count: the sample length and each channel's start block. */
int set_count(int fd, Sis8300ChannelSel channel_selector, unsigned int nsmpl)
{
    // Relies on zentuSetCount having refused a zero count and any count that is not a multiple of
    // 16. The register takes the number of blocks less one: 48 samples are 3 blocks, written as 2.
    const uint32_t nblks = nsmpl / kSamplesPerBlock;
    rwr(fd, REG_SAMPLE_LENGTH, nblks - 1);

    // The low ten bits are one per channel, and a cleared bit selects the channel. All ten are set
    // first so that channels from an earlier selection drop out, while the higher bits keep their
    // value.
    uint32_t ctl = rrd(fd, REG_SAMPLE_CONTROL) | 0x3FF;
    uint32_t start = 0;
    for (unsigned p = 0; p < kSelEntries; ++p) {
        const unsigned ch = sel_entry(channel_selector, p);
        if (ch == 0)
            break;
        // Channels lie back to back in selector order, not channel order: with 3 blocks each, 0x12
        // puts channel 2 at block 0 and channel 1 at block 3.
        rwr(fd, REG_CHANNEL_START_BASE + ch, start);
        ctl &= ~(1u << (ch - 1));
        start += nblks;
    }
    rwr(fd, REG_SAMPLE_CONTROL, ctl);
    return 0;
}

}  // namespace

Sis8300ChannelSel sis8300BuildChannelSel(unsigned int start, unsigned int end)
{
    start &= 0xF;
    end &= 0xF;
    if (start == 0 || start > end)
        return 0;
    Sis8300ChannelSel sel = 0;
    // Built from the last channel down so that start ends up in position 0: 1 to 3 gives 0x321. As
    // start is at least 1 here, the unsigned counter cannot wrap below zero.
    for (unsigned int ch = end; ch >= start; --ch)
        sel = (sel << 4) | ch;
    return sel;
}

int zentuValidateSel(int fd, Sis8300ChannelSel sel)
{
    if (fd < 0) {
        emit(ZENTU_STDERR, "zentuValidateSel(): invalid file descriptor\n");
        return -1;
    }
    FaultScope faults;
    return faults.result(validate_sel(fd, sel), -1);
}

int zentuSetCount(int fd, Sis8300ChannelSel channel_selector, unsigned int nsmpl)
{
    /* A count of 0 would program a length of 0xFFFFFFFF blocks. */
    if (nsmpl == 0 || nsmpl % kSamplesPerBlock != 0)
        return -1;
    // zentuValidateSel opens a nested scope, whose faults pass to this one when it closes.
    FaultScope faults;
    if (zentuValidateSel(fd, channel_selector) != 0)
        return -1;
    return faults.result(set_count(fd, channel_selector, nsmpl), -1);
}

int zentuArm(int fd, int kind)
{
    int32_t cmd = arm_command(kind);
    // No fault scope here: the result and errno are those of the ioctl itself.
    return ioctl(fd, SIS8300_ARM, &cmd);
}

void zentuSetSim(int fd, int32_t a, int32_t b, int32_t c, int32_t d, int quiet)
{
    if (!quiet)
        emit(ZENTU_STDOUT, "Setting SIM: %5d %5d %5d %5d\n", static_cast<int>(a), static_cast<int>(b),
             static_cast<int>(c), static_cast<int>(d));
    Ampl ampl = {a, b, c, d};
    (void)ioctl(fd, SIS8300_SET_SIM, ampl);
}

int zentuQspiWriteRead(const void *device, int data_out, uint16_t *data_in)
{
    // The pointer is not an address but carries the file descriptor as its value.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(device));
    sis8300_reg r;
    r.offset = REG_QSPI;
    r.data = 0;
    // A negative data_out skips the write and makes the call read only; a null data_in skips the
    // read.
    if (data_out >= 0) {
        r.data = static_cast<uint32_t>(data_out);
        if (ioctl(fd, SIS8300_REG_WRITE, &r) != 0)
            return -1;
        us_sleep(2);
    }
    if (!data_in)
        return 0;
    if (ioctl(fd, SIS8300_REG_READ, &r) != 0)
        return -1;
    *data_in = static_cast<uint16_t>(r.data & 0xFFFF);
    return 0;
}
