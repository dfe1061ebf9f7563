#include "si5326.h"

#include <cstdio>

#include "zentu.h"

namespace {

/* Interface word: command bits, and the busy flag of the status word. */
constexpr uint32_t SI5326_WRITE = 0x4000;
constexpr uint32_t SI5326_READ = 0x8000;
constexpr uint32_t SI5326_BUSY = 0x80000000u;
constexpr int SI5326_POLLS = 10;
constexpr unsigned int SI5326_POLL_US = 10;

/* Chip registers. */
enum : unsigned int {
    SI5326_FREE_RUN_REG = 0, /* bit 6 FREE_RUN */
    SI5326_LOS_REG = 129,    /* bit 0 LOSX_INT, bit 1 LOS1_INT, bit 2 LOS2_INT */
    SI5326_LOL_REG = 130,    /* bit 0 LOL_INT */
    SI5326_RST_REG = 136,    /* bit 7 RST_REG, bit 6 ICAL */
};

constexpr uint32_t SI5326_FREE_RUN = 0x40;
constexpr uint32_t SI5326_LOSX = 0x01;
constexpr uint32_t SI5326_LOS2 = 0x04;
constexpr uint32_t SI5326_LOL = 0x01;
constexpr uint32_t SI5326_RESET = 0x80;

/* Waits after a reset and after switching FREE_RUN during detection. */
constexpr unsigned int SI5326_DETECT_US = 200000;

void cmd(int fd, uint32_t word)
{
    si5326_xact(rwr_p, fd, REG_SI5326_SPI, &word);
}

} // namespace

void si5326_xact(reg_op op, int fd, unsigned int off, uint32_t *v_p)
{
    for (int i = 0; i < SI5326_POLLS; ++i) {
        if (!(rrd(fd, off) & SI5326_BUSY)) {
            op(fd, off, v_p);
            return;
        }
        us_sleep(SI5326_POLL_US);
    }
    std::fputs("si5326_xact: Too many retries -- unable to program the Si5326!\n", stderr);
}

/*
 * The address word is the register number alone; masking keeps a stray
 * number from turning into a write or read command.
 */
void si5326_wr(int fd, unsigned int addr, uint32_t val)
{
    cmd(fd, addr & 0xFF);
    cmd(fd, SI5326_WRITE | (val & 0xFF));
}

/*
 * The read command goes out twice before the status word is fetched.  When
 * that last transaction times out the result is the read command word.
 */
uint32_t si5326_rd(int fd, unsigned int addr)
{
    uint32_t v = addr & 0xFF;
    si5326_xact(rwr_p, fd, REG_SI5326_SPI, &v);
    v = SI5326_READ;
    si5326_xact(rwr_p, fd, REG_SI5326_SPI, &v);
    si5326_xact(rwr_p, fd, REG_SI5326_SPI, &v);
    si5326_xact(rrd_p, fd, REG_SI5326_SPI, &v);
    return v;
}

int si5326_status(int fd)
{
    uint32_t los = si5326_rd(fd, SI5326_LOS_REG);
    uint32_t lol = si5326_rd(fd, SI5326_LOL_REG);
    int st = static_cast<int>(los & 7);
    if (lol & SI5326_LOL)
        st |= 0x100;
    return st;
}

/*
 * With FREE_RUN set a narrowband Si5326 feeds its free-running reference to
 * the second input, so LOS2 clears; a wideband part has no free-run path and
 * LOS2 stays set.
 */
Si5326Mode sis8300ClkDetect(int fd)
{
    si5326_wr(fd, SI5326_RST_REG, SI5326_RESET);
    us_sleep(SI5326_DETECT_US);
    if (si5326_rd(fd, SI5326_LOS_REG) & SI5326_LOSX)
        return Si5326_NoReference;

    uint32_t reg0 = si5326_rd(fd, SI5326_FREE_RUN_REG);
    si5326_wr(fd, SI5326_FREE_RUN_REG, reg0 | SI5326_FREE_RUN);
    us_sleep(SI5326_DETECT_US);
    Si5326Mode mode =
        (si5326_rd(fd, SI5326_LOS_REG) & SI5326_LOS2) ? Si5326_WidebandMode : Si5326_NarrowbandMode;

    si5326_wr(fd, SI5326_FREE_RUN_REG, reg0);
    us_sleep(SI5326_DETECT_US);
    return mode;
}
