// zentu.hpp: the C++ layer over the zentu C interface.
//
// Device owns the board's descriptor and offers the board calls as member
// functions that throw std::system_error on failure; AioContext owns a kernel
// AIO context; timed_read reads into a span and tells a timeout from an empty
// read; plan_clock returns a Si5326 plan or nothing.  The C calls stay
// available: pass Device::fd() to them.  Captures (the count, the arm and
// the read of a whole acquisition, with timeouts, stops and reads left in
// flight) are libzentukit's capture session (capture/session.h).
//
// Needs C++20.  On 32-bit targets the timed read (AioContext, timed_read)
// takes the platform's 32-bit off_t, as the library does: a
// program built with _FILE_OFFSET_BITS=64 there can use the rest of this
// header, but not those.
#ifndef ZENTU_HPP
#define ZENTU_HPP

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "zentu.h"

#if !(defined(__SIZEOF_LONG__) && __SIZEOF_LONG__ == 4 && defined(_FILE_OFFSET_BITS) &&                      \
      _FILE_OFFSET_BITS == 64)
#define ZENTU_HPP_TIMED_READ 1
#include "saio.h"
#endif

namespace zentu {

namespace detail {

[[noreturn]] inline void throw_errno(int err, const std::string &what)
{
    throw std::system_error(err ? err : EIO, std::generic_category(), what);
}

// The errno of a failed call, or EIO where the call left none.
inline int last_errno() noexcept
{
    return errno ? errno : EIO;
}

}  // namespace detail

// An open descriptor of the board's device file, closed by the destructor.
// Move-only: one owner per descriptor.  Like the C calls, a Device serves
// one thread at a time.
class Device final {
public:
    Device() = default;
    explicit Device(const std::string &path, int flags = O_RDWR | O_CLOEXEC) : path_(path)
    {
        fd_ = ::open(path.c_str(), flags);
        if (fd_ < 0)
            detail::throw_errno(errno, "cannot open " + path);
    }
    ~Device() { reset(); }
    Device(Device &&o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
    Device &operator=(Device &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
            path_ = std::move(o.path_);
        }
        return *this;
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] const std::string &path() const noexcept { return path_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    [[nodiscard]] uint32_t read_reg(unsigned int reg) const
    {
        uint32_t v = 0;
        errno = 0;
        if (zentuReadReg(fd_, reg, &v) != 0)
            detail::throw_errno(detail::last_errno(), "zentuReadReg " + hex(reg));
        return v;
    }
    void write_reg(unsigned int reg, uint32_t value) const
    {
        errno = 0;
        if (zentuWriteReg(fd_, reg, value) != 0)
            detail::throw_errno(detail::last_errno(), "zentuWriteReg " + hex(reg));
    }

    // zentuSetup: plan or nullptr (the on-board oscillator), the AD9510
    // divider word (zentuGet9510Clkhl), and the external trigger.
    void setup(const Si5326Parms_ *plan, unsigned int clkhl, bool exttrig) const
    {
        errno = 0;
        // zentuSetup reads the plan only; the C interface has no const.
        if (zentuSetup(fd_, const_cast<Si5326Parms>(plan), clkhl, exttrig ? 1 : 0) != 0)
            detail::throw_errno(detail::last_errno(), "zentuSetup");
    }
    void set_count(Sis8300ChannelSel sel, unsigned int samples) const
    {
        errno = 0;
        if (zentuSetCount(fd_, sel, samples) != 0)
            detail::throw_errno(errno ? errno : EINVAL, "zentuSetCount");
    }
    // zentuArm: 0 starts at once (or on the external trigger set up).
    void arm(int kind = 0) const
    {
        errno = 0;
        if (zentuArm(fd_, kind) != 0)
            detail::throw_errno(detail::last_errno(), "zentuArm");
    }
    [[nodiscard]] int adc_id() const
    {
        errno = 0;
        const int id = zentuGetADC_ID(fd_);
        if (id < 0)
            detail::throw_errno(detail::last_errno(), "zentuGetADC_ID");
        return id;
    }
    [[nodiscard]] unsigned long fclk_max() const
    {
        errno = 0;
        const unsigned long f = zentuGetFclkMax(fd_);
        if (f == 0)
            detail::throw_errno(errno ? errno : ENODEV, "zentuGetFclkMax");
        return f;
    }

private:
    static std::string hex(unsigned int reg)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string s = "0x";
        bool started = false;
        for (int shift = 28; shift >= 0; shift -= 4) {
            const unsigned d = (reg >> shift) & 0xF;
            if (d || started || shift == 0) {
                s += digits[d];
                started = true;
            }
        }
        return s;
    }
    void reset() noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    std::string path_;
};

#ifdef ZENTU_HPP_TIMED_READ

// A kernel AIO context, destroyed with its owner (which waits for reads
// still in flight, so their buffers are free again afterwards).  Move-only.
// It serves one thread at a time: two threads sharing one lose each other's
// completions (each takes the other's and drops it, so a read that finished
// in time reports a timeout).  Give each thread its own.
class AioContext final {
public:
    explicit AioContext(unsigned int n_events = 1)
    {
        if (saio_ctx_create(n_events, &ctx_) != 0)
            detail::throw_errno(errno, "saio_ctx_create");
    }
    ~AioContext() { reset(); }
    AioContext(AioContext &&o) noexcept : ctx_(std::exchange(o.ctx_, 0)) {}
    AioContext &operator=(AioContext &&o) noexcept
    {
        if (this != &o) {
            reset();
            ctx_ = std::exchange(o.ctx_, 0);
        }
        return *this;
    }
    AioContext(const AioContext &) = delete;
    AioContext &operator=(const AioContext &) = delete;

    [[nodiscard]] aio_context_t get() const noexcept { return ctx_; }

private:
    void reset() noexcept
    {
        if (ctx_)
            saio_ctx_destroy(ctx_);
        ctx_ = 0;
    }
    aio_context_t ctx_ = 0;
};

struct ReadResult {
    std::size_t bytes = 0;   // bytes read; 0 at the end of the file
    bool timed_out = false;  // no completion before the timeout
};

// Read up to buf.size() bytes at off, waiting at most timeout (none: no
// limit).  A failed submission, wait or read throws std::system_error.
[[nodiscard]] inline ReadResult timed_read(AioContext &ctx, int fd, std::span<std::byte> buf, off_t off,
                                           std::optional<std::chrono::nanoseconds> timeout)
{
    struct timespec ts;
    struct timespec *tsp = nullptr;
    if (timeout) {
        auto ns = timeout->count() < 0 ? 0 : timeout->count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        tsp = &ts;
    }
    errno = 0;
    ssize_t n = saio_pread(ctx.get(), fd, buf.data(), buf.size(), off, tsp);
    // A read that failed inside the kernel returns its negated error number;
    // -1 is also a failed submission or wait, which set errno (a read
    // failing with EPERM leaves it at 0).
    if (n < -1)
        detail::throw_errno(static_cast<int>(-n), "saio_pread");
    if (n == -1)
        detail::throw_errno(errno ? errno : EPERM, "saio_pread");
    if (n == 0 && errno == ETIMEDOUT)
        return {0, true};
    return {static_cast<std::size_t>(n), false};
}

#endif  // ZENTU_HPP_TIMED_READ

// Plan the Si5326 for output frequency fout from reference fin.  Returns the
// plan, or nothing when si53xx_calcParms finds none (its messages went to
// standard error).
[[nodiscard]] inline std::optional<Si5326Parms_> plan_clock(uint64_t fout, unsigned long fin, unsigned int bw,
                                                            bool wideband, bool verbose = false)
{
    Si5326Parms_ p{};
    p.fin = fin;
    p.bw = bw;
    p.wb = wideband ? 1 : 0;
    if (si53xx_calcParms(fout, &p, verbose ? 1 : 0) != 0)
        return std::nullopt;
    return p;
}

}  // namespace zentu

#endif  // ZENTU_HPP
