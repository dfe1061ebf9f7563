/* Driver interface of the SIS8300 kernel driver: request record and codes. */
#ifndef SIS8300_DEFS_H
#define SIS8300_DEFS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

/* Register request: register number, then the value read or to be written. */
typedef struct t_sis8300_reg {
    uint32_t offset;
    uint32_t data;
} sis8300_reg;

/* Four simulation amplitudes, the argument of the simulation request. */
typedef int32_t Ampl_t;
typedef Ampl_t Ampl[4];

#define SIS8300_MAGIC 's'

#define SIS8300_REG_READ _IOWR(SIS8300_MAGIC, 0, sis8300_reg)
#define SIS8300_REG_WRITE _IOWR(SIS8300_MAGIC, 1, sis8300_reg)
#define SIS8300_ARM _IOWR(SIS8300_MAGIC, 3, int32_t)
#define SIS8300_SET_SIM _IOW(SIS8300_MAGIC, 17, Ampl)

#ifdef __cplusplus
static_assert(sizeof(sis8300_reg) == 8, "register request is 8 bytes");
static_assert(offsetof(sis8300_reg, offset) == 0, "offset at byte 0");
static_assert(offsetof(sis8300_reg, data) == 4, "data at byte 4");
static_assert(sizeof(Ampl) == 16, "simulation request carries 16 bytes");
static_assert(SIS8300_REG_READ == 0xC0087300u, "register read request code");
static_assert(SIS8300_REG_WRITE == 0xC0087301u, "register write request code");
static_assert(SIS8300_ARM == 0xC0047303u, "arm request code");
static_assert(SIS8300_SET_SIM == 0x40107311u, "simulation request code");
#endif

#endif /* SIS8300_DEFS_H */
