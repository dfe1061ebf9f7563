// Timed reads on the kernel's asynchronous I/O system calls.
#include "saio.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "message.h"

namespace {

constexpr long kNsPerSec = 1000000000L;

// The value each saio_pread request carries in aio_data, so that its
// completion is told from those of earlier reads that are still in flight.
// Never 0, the value of a block as saio_setup_for_read leaves it.
uint64_t next_tag()
{
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// perror, leaving errno as it was.
void report(const char *prefix)
{
    int err = errno;
    emit_perror(prefix);
    errno = err;
}

// What remains of timeout (as the kernel reads it: seconds plus nanoseconds,
// whatever their range) when start, on the monotonic clock, is that long ago.
timespec time_left(const timespec &timeout, const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long nsec = timeout.tv_nsec % kNsPerSec;
    long carry = timeout.tv_nsec / kNsPerSec;
    if (nsec < 0) {
        nsec += kNsPerSec;
        --carry;
    }
    time_t sec;
    if (__builtin_add_overflow(timeout.tv_sec, carry, &sec))
        return carry > 0 ? timeout : timespec{0, 0};  // no end in sight, or long past
    if (sec < 0)
        return timespec{0, 0};
    time_t elapsed_sec = now.tv_sec - start.tv_sec;
    long elapsed_nsec = now.tv_nsec - start.tv_nsec;
    if (elapsed_nsec < 0) {
        elapsed_nsec += kNsPerSec;
        --elapsed_sec;
    }
    sec -= elapsed_sec;
    nsec -= elapsed_nsec;
    if (nsec < 0) {
        nsec += kNsPerSec;
        --sec;
    }
    return sec < 0 ? timespec{0, 0} : timespec{sec, nsec};
}

}  // namespace

extern "C" {

int saio_ctx_create(unsigned int n_events, aio_context_t *ctxp)
{
    *ctxp = 0;
    return static_cast<int>(syscall(SYS_io_setup, static_cast<unsigned long>(n_events), ctxp));
}

int saio_ctx_destroy(aio_context_t ctx)
{
    return static_cast<int>(syscall(SYS_io_destroy, ctx));
}

int saio_submit(aio_context_t ctx, long n_iocbs, struct iocb **iocbparr)
{
    return static_cast<int>(syscall(SYS_io_submit, ctx, n_iocbs, iocbparr));
}

int saio_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *events, struct timespec *timeout)
{
    return static_cast<int>(syscall(SYS_io_getevents, ctx, min_nr, nr, events, timeout));
}

int saio_cancel(aio_context_t ctx, struct iocb *iocb, struct io_event *result)
{
    return static_cast<int>(syscall(SYS_io_cancel, ctx, iocb, result));
}

void saio_setup_for_read(struct iocb *iocb, int fd, void *buf, size_t count, off_t off)
{
    std::memset(iocb, 0, sizeof *iocb);
    iocb->aio_lio_opcode = IOCB_CMD_PREAD;
    iocb->aio_fildes = static_cast<uint32_t>(fd);
    iocb->aio_buf = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf));
    iocb->aio_nbytes = static_cast<uint64_t>(count);
    iocb->aio_offset = static_cast<int64_t>(off);
}

ssize_t saio_pread(aio_context_t ctx, int fd, void *buf, size_t count, off_t off, struct timespec *timeout)
{
    struct iocb block;
    saio_setup_for_read(&block, fd, buf, count, off);
    block.aio_data = next_tag();
    struct iocb *blocks[1] = {&block};
    int queued = saio_submit(ctx, 1, blocks);
    if (queued < 0) {
        report("saio_submit ERROR");
        return queued;
    }

    // The wait starts now; a completion of an earlier read given up on is
    // collected and dropped, and the wait goes on for what is left.
    timespec start;
    if (timeout)
        clock_gettime(CLOCK_MONOTONIC, &start);
    struct timespec left;
    struct timespec *wait = timeout;
    struct io_event done;
    int got;
    while ((got = saio_getevents(ctx, 1, 1, &done, wait)) > 0 && done.data != block.aio_data)
        if (timeout) {
            left = time_left(*timeout, start);
            wait = &left;
        }
    if (got > 0)
        return static_cast<ssize_t>(done.res);

    int wait_err = errno;
    if (got == 0)
        emit(ZENTU_STDERR, "saio_getevents TIMEOUT\n");
    else
        report("saio_getevents ERROR");
    if (saio_cancel(ctx, &block, &done) != 0)
        report("saio_cancel ERROR");
    errno = got == 0 ? ETIMEDOUT : wait_err;
    return got;
}

ssize_t saio_pread_test(int fd, void *buf, size_t count, off_t off, struct timespec *timeout)
{
    aio_context_t ctx = 0;
    if (saio_ctx_create(1, &ctx) != 0) {
        report("saio_ctx_create ERROR");
        return -1;
    }
    ssize_t result = saio_pread(ctx, fd, buf, count, off, timeout);
    int err = errno;
    // Waits for a read left in flight, so that buf is the caller's again.
    if (saio_ctx_destroy(ctx) != 0)
        report("saio_ctx_destroy ERROR");
    errno = err;
    return result;
}

}  // extern "C"
