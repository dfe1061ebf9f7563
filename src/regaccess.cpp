/*
 * Adapts rrd and rwr to one signature so a serial transaction can take either, and offers register
 * calls that return ioctl failures without printing.
 */
#include "regaccess.h"

#include <ctime>

#include "zentu.h"
#include "zentu_ext.h"

void rrd_p(int fd, unsigned int off, uint32_t *val_p)
{
    *val_p = rrd(fd, off);
}

void rwr_p(int fd, unsigned int off, uint32_t *val_p)
{
    rwr(fd, off, *val_p);
}

void us_sleep(unsigned int us)
{
    struct timespec req;
    req.tv_sec = static_cast<time_t>(us / 1000000u);
    // 1500000 us becomes 1 s plus 500000000 ns, as nanosleep rejects a tv_nsec of 1e9 or more.
    req.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0) {
        if (errno != EINTR)
            return;
        req = rem;
    }
}

int is_8_channel_firmware(int fd)
{
    return (rrd(fd, REG_FIRMWARE_VERSION) & 0xFF00) >= 0x2400 ? 1 : 0;
}

int zentuReadReg(int fd, unsigned int reg, uint32_t *val_p)
{
    sis8300_reg r;
    r.offset = reg;
    r.data = 0;
    // On failure *val_p keeps its old value.
    if (ioctl(fd, SIS8300_REG_READ, &r) != 0)
        return -1;
    *val_p = r.data;
    return 0;
}

int zentuWriteReg(int fd, unsigned int reg, uint32_t val)
{
    sis8300_reg r;
    r.offset = reg;
    r.data = val;
    return ioctl(fd, SIS8300_REG_WRITE, &r);
}

int zentuGetChannelCount(int fd)
{
    // A failed version read yields 0, which by itself would count as 10 channels.
    FaultScope faults;
    return faults.result(is_8_channel_firmware(fd) ? 8 : 10, -1);
}
