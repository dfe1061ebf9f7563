/* Register helpers shared by every board module. */
#ifndef ZENTU_REGACCESS_H
#define ZENTU_REGACCESS_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/ioctl.h>

#include "board_regs.h"
#include "fault.h"
#include "message.h"
#include "sis8300_defs.h"

/*
 * Read a register.  A failed request is reported, noted as a fault of the
 * call and yields 0, so that a dead descriptor reads as an idle interface
 * rather than a busy one.
 */
inline uint32_t rrd(int fd, unsigned int off)
{
    sis8300_reg r;
    r.offset = off;
    r.data = 0;
    if (ioctl(fd, SIS8300_REG_READ, &r) != 0) {
        const int err = errno;
        emit(ZENTU_STDERR, "ERROR: ioctl(SIS8300_REG_READ) failed: %s\n", std::strerror(err));
        fault_request(err);
    }
    return r.data;
}

inline void rwr(int fd, unsigned int off, uint32_t val)
{
    sis8300_reg r;
    r.offset = off;
    r.data = val;
    if (ioctl(fd, SIS8300_REG_WRITE, &r) != 0) {
        const int err = errno;
        emit(ZENTU_STDERR, "ERROR: ioctl(SIS8300_REG_WRITE) failed: %s\n", std::strerror(err));
        fault_request(err);
    }
}

/* The register operation a serial transaction takes as a parameter. */
using reg_op = void (*)(int fd, unsigned int off, uint32_t *val_p);

void rrd_p(int fd, unsigned int off, uint32_t *val_p);
void rwr_p(int fd, unsigned int off, uint32_t *val_p);

/* Sleep us microseconds (below one second), resuming after signals. */
void us_sleep(unsigned int us);

/* 1 on 8-channel firmware (version bits 15..8 at 0x24 or above), else 0. */
int is_8_channel_firmware(int fd);

#endif /* ZENTU_REGACCESS_H */
