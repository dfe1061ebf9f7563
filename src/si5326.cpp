#include "si5326.h"

#include "message.h"
#include "si53xx.h"
#include "zentu.h"
#include "zentu_ext.h"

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
    SI5326_BWSEL_REG = 2,    /* BWSEL_REG in bits 7..4 */
    SI5326_AUTOSEL_REG = 4,  /* AUTOSEL_REG, HIST_DEL */
    SI5326_N1_HS_REG = 25,   /* N1_HS in bits 7..5 */
    SI5326_NC1_LS_REG = 31,  /* 31..33: NC1_LS, 20 bits */
    SI5326_NC2_LS_REG = 34,  /* 34..36: NC2_LS, 20 bits */
    SI5326_N2_REG = 40,      /* 40..42: N2_HS and N2_LS, 24 bits */
    SI5326_N31_REG = 43,     /* 43..45: N31 */
    SI5326_N32_REG = 46,     /* 46..48: N32 */
    SI5326_LOS_REG = 129,    /* bit 0 LOSX_INT, bit 1 LOS1_INT, bit 2 LOS2_INT */
    SI5326_LOL_REG = 130,    /* bit 0 LOL_INT */
    SI5326_RST_REG = 136,    /* bit 7 RST_REG, bit 6 ICAL */
};

constexpr uint32_t SI5326_FREE_RUN = 0x40;
constexpr uint32_t SI5326_LOSX = 0x01;
constexpr uint32_t SI5326_LOS2 = 0x04;
constexpr uint32_t SI5326_LOL = 0x01;
constexpr uint32_t SI5326_RESET = 0x80;
constexpr uint32_t SI5326_ICAL = 0x40;
constexpr uint32_t SI5326_AUTOSEL = 0x92;
constexpr uint32_t SI5326_WB_N2 = 0xC00000;

/* Waits after the reset and after the calibration, and between lock checks. */
constexpr unsigned int SI5326_RESET_US = 20000;
constexpr unsigned int SI5326_ICAL_US = 500000;
constexpr unsigned int SI5326_LOCK_US = 500000;
constexpr int SI5326_LOCK_WAITS = 11;

/* Waits after a reset and after switching FREE_RUN during detection. */
constexpr unsigned int SI5326_DETECT_US = 200000;

void cmd(int fd, uint32_t word)
{
    si5326_xact(rwr_p, fd, REG_SI5326_SPI, &word);
}

/* A divider split over three registers, most significant byte first. */
void wr3(int fd, unsigned int first, uint32_t v)
{
    si5326_wr(fd, first, v >> 16);
    si5326_wr(fd, first + 1, v >> 8);
    si5326_wr(fd, first + 2, v);
}

/* N2_HS and N2_LS of the narrowband loop, or the wideband loop's N2. */
uint32_t n2_word(Si5326Parms p, const Si53xxLim *l)
{
    if (p->wb)
        return p->n2l | SI5326_WB_N2;
    return ((p->n2h - l->n2hmin) << 21) | (p->n2l - 1);
}

void program(int fd, Si5326Parms p, const Si53xxLim *l)
{
    si5326_wr(fd, SI5326_BWSEL_REG, ((p->bwsel & 0xF) << 4) | 0x2);
    si5326_wr(fd, SI5326_AUTOSEL_REG, SI5326_AUTOSEL);
    si5326_wr(fd, SI5326_N1_HS_REG, (p->n1h - l->n1hmin) << 5);
    /* Registers 31 and 34 hold only bits 19..16 of NCn_LS. */
    wr3(fd, SI5326_NC1_LS_REG, (p->nc - 1) & 0xFFFFF);
    wr3(fd, SI5326_NC2_LS_REG, (p->nc - 1) & 0xFFFFF);
    wr3(fd, SI5326_N2_REG, n2_word(p, l));
    wr3(fd, SI5326_N31_REG, p->n3 - 1);
    wr3(fd, SI5326_N32_REG, p->n3 - 1);
}

/* 0 once LOL_INT clears, -1 after the twelfth check finds it set. */
int wait_for_lock(int fd)
{
    int waits = 0;
    while (si5326_rd(fd, SI5326_LOL_REG) & SI5326_LOL) {
        if (waits == SI5326_LOCK_WAITS) {
            emit(ZENTU_STDERR, "si5326_setup(): ERROR -- Si5326 won't lock\n");
            return -1;
        }
        ++waits;
        emit(ZENTU_STDERR, "... still waiting for Si5326 to lock\n");
        us_sleep(SI5326_LOCK_US);
    }
    if (waits)
        emit(ZENTU_STDERR, "OK, it did lock.\n");
    return 0;
}

}  // namespace

void si5326_xact(reg_op op, int fd, unsigned int off, uint32_t *v_p)
{
    for (int i = 0; i < SI5326_POLLS; ++i) {
        if (!(rrd(fd, off) & SI5326_BUSY)) {
            op(fd, off, v_p);
            return;
        }
        us_sleep(SI5326_POLL_US);
    }
    emit(ZENTU_STDERR, "si5326_xact: Too many retries -- unable to program the Si5326!\n");
    fault_dropped();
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

Si5326Output si5326_output(const Si5326Parms_ &p)
{
    const zentu::u128 num = zentu::u128(static_cast<uint64_t>(p.fin)) * p.n2h * p.n2l;
    return {num, uint64_t{p.n3} * p.n1h * p.nc};
}

namespace {

int64_t setup_and_lock(int fd, Si5326Parms p)
{
    Si53xxLim *l = si53xx_getLims(p->wb);
    if (si5326_checkParms("si5326_setup", p, l))
        return -1;
    p->bw = fbw(l, p);

    si5326_wr(fd, SI5326_RST_REG, SI5326_RESET);
    us_sleep(SI5326_RESET_US);
    program(fd, p, l);
    si5326_wr(fd, SI5326_RST_REG, SI5326_ICAL);
    us_sleep(SI5326_ICAL_US);

    if (si5326_rd(fd, SI5326_LOS_REG) & SI5326_LOSX) {
        emit(ZENTU_STDERR, "si5326_setup(): ERROR -- missing reference\n");
        return -1;
    }
    if (wait_for_lock(fd))
        return -1;

    // Rounded down once, at the end: rounding F3 first would put the result
    // up to 500 ppm low and hide a clock above the ADCs' maximum.
    const Si5326Output out = si5326_output(*p);
    return static_cast<int64_t>(static_cast<uint64_t>(out.num / out.den));
}

int status(int fd)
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
 * the second input, so LOS2 reads clear; a wideband part has no free-run
 * path and reports LOS2.
 */
Si5326Mode detect(int fd)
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

}  // namespace

int64_t si5326_setup(int fd, Si5326Parms p)
{
    FaultScope faults;
    return faults.result(setup_and_lock(fd, p), int64_t{-1});
}

int si5326_status(int fd)
{
    FaultScope faults;
    return faults.result(status(fd), -1);
}

Si5326Mode sis8300ClkDetect(int fd)
{
    FaultScope faults;
    return faults.result(detect(fd), Si5326_Error);
}

int zentuReadSi5326Reg(int fd, unsigned int addr)
{
    if (addr > 0xFF) {
        errno = EINVAL;
        return -1;
    }
    FaultScope faults;
    return faults.result(static_cast<int>(si5326_rd(fd, addr) & 0xFF), -1);
}
