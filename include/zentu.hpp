// zentu.hpp: a small C++ layer over the zentu C interface.
//
// RAII owners for the device descriptor and the AIO context, a timed read
// into a span that tells a timeout from an empty read, a clock plan call that
// returns the plan or nothing, and errors as std::system_error.  The board
// calls themselves are the C ones, unchanged: pass Device::fd() to them.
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

#include "ratapp.h"
#include "saio.h"
#include "zentu.h"

namespace zentu {

[[noreturn]] inline void throw_errno(int err, const std::string &what)
{
    throw std::system_error(err, std::generic_category(), what);
}

// An open descriptor of the board's device file, closed by the destructor.
class Device {
public:
    Device() = default;
    explicit Device(const std::string &path, int flags = O_RDWR | O_CLOEXEC) : path_(path)
    {
        fd_ = ::open(path.c_str(), flags);
        if (fd_ < 0)
            throw_errno(errno, "cannot open " + path);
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

    int fd() const noexcept { return fd_; }
    const std::string &path() const noexcept { return path_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    uint32_t read_reg(unsigned int reg) const
    {
        uint32_t v;
        if (zentuReadReg(fd_, reg, &v) != 0)
            throw_errno(errno, "register read " + std::to_string(reg));
        return v;
    }
    void write_reg(unsigned int reg, uint32_t value) const
    {
        if (zentuWriteReg(fd_, reg, value) != 0)
            throw_errno(errno, "register write " + std::to_string(reg));
    }

private:
    void reset() noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    std::string path_;
};

// A kernel AIO context, destroyed with its owner (which waits for reads
// still in flight, so their buffers are free again afterwards).  It serves
// one thread at a time: two threads sharing one lose each other's
// completions (each takes the other's and drops it, so a read that finished
// in time reports a timeout).  Give each thread its own.
class AioContext {
public:
    explicit AioContext(unsigned int n_events = 1)
    {
        if (saio_ctx_create(n_events, &ctx_) != 0)
            throw_errno(errno, "cannot create an AIO context");
    }
    ~AioContext()
    {
        if (ctx_)
            saio_ctx_destroy(ctx_);
    }
    AioContext(AioContext &&o) noexcept : ctx_(std::exchange(o.ctx_, 0)) {}
    AioContext &operator=(AioContext &&) = delete;
    AioContext(const AioContext &) = delete;

    aio_context_t get() const noexcept { return ctx_; }

private:
    aio_context_t ctx_ = 0;
};

struct ReadResult {
    std::size_t bytes = 0;   // bytes read; 0 at the end of the file
    bool timed_out = false;  // no completion before the timeout
};

// Read up to buf.size() bytes at off, waiting at most timeout (none: no
// limit).  A failed submission, wait or read throws std::system_error.
inline ReadResult timed_read(AioContext &ctx, int fd, std::span<std::byte> buf, off_t off,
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
        throw_errno(static_cast<int>(-n), "read failed");
    if (n == -1)
        throw_errno(errno ? errno : EPERM, "read failed");
    if (n == 0 && errno == ETIMEDOUT)
        return {0, true};
    return {static_cast<std::size_t>(n), false};
}

// Plan the Si5326 for output frequency fout from reference fin.  Returns the
// plan, or nothing when si53xx_calcParms finds none (its messages went to
// standard error).
inline std::optional<Si5326Parms_> plan_clock(uint64_t fout, unsigned long fin, unsigned int bw,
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
