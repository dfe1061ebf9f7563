/*
 * saio: a read of any file descriptor at an offset that gives up after a
 * timeout, on the Linux kernel's asynchronous I/O system calls (io_setup,
 * io_destroy, io_submit, io_getevents, io_cancel), called through syscall()
 * with the kernel's own types.  No AIO library, no allocation.
 *
 * The five wrappers return what the system call returns: its non-negative
 * result, or -1 with errno.  They print nothing.
 *
 * saio_pread reports system-call failures on the standard error stream as
 * perror() prints them ("saio_submit ERROR: <system text>\n" and so on) and
 * a timeout as the line "saio_getevents TIMEOUT\n".
 *
 * Requests left in flight.  Most drivers and file systems cannot cancel a
 * read (io_cancel fails with EINVAL, or starts a cancellation and answers
 * EINPROGRESS), so a read that saio_pread gives up on after a timeout or a
 * failed wait stays in flight: the kernel may still write into its buffer
 * after saio_pread has returned, and its completion arrives on the context
 * later.  Therefore:
 *  - saio_pread tags each request with a value of its own in the request
 *    block's aio_data and takes only the completion carrying that tag as its
 *    result.  A completion of an earlier read that arrives while it waits is
 *    collected and discarded, and the wait goes on for what remains of the
 *    timeout.  A context must thus carry nothing but saio_pread's requests
 *    while a saio_pread runs on it.
 *  - A read given up on belongs to the kernel and the driver until it
 *    completes; closing the descriptor does not end it.  Its buffer must
 *    stay valid and untouched until then.  saio_ctx_destroy waits for every
 *    request in flight on the context, and so does process exit, so once
 *    saio_ctx_destroy has returned no buffer of any read on that context is
 *    written any more.  Collecting the late completion (a later
 *    saio_pread on the context does so as it passes) also shows the read has
 *    ended, but saio_pread does not tell when that happens.
 *  - saio_pread_test destroys its context before returning, so when it
 *    returns the kernel no longer uses its buffer, whatever the result.
 *
 * Threads.  A context serves one thread at a time.  Two threads sharing one
 * context lose each other's completions: each collects the other's as a
 * stray and drops it, so a read that finished in time reports a timeout.
 * Give each thread a context of its own.
 *
 * Pointer arguments.  What the wrappers pass on (iocbparr and the blocks it
 * lists, events, timeout, iocb of saio_cancel) reaches only the kernel, which
 * checks it: a bad pointer gives -1 with EFAULT.  The library itself writes
 * through ctxp (saio_ctx_create) and iocb (saio_setup_for_read), and reads
 * *timeout in saio_pread and saio_pread_test: these must be valid, except
 * that timeout may be null (no limit).  buf must hold count writable bytes;
 * only the kernel writes it, and a bad one makes the read fail with -EFAULT.
 *
 * 32-bit targets.  The library takes off_t and struct timespec as the
 * platform defines them by default: 32-bit offsets and times.  A caller
 * built with _FILE_OFFSET_BITS=64 (or _TIME_BITS=64) would pass other
 * layouts, so this header refuses such a build there.
 */
#ifndef SAIO_H
#define SAIO_H

#include <linux/aio_abi.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#if !defined(__LP64__) && defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
#error "saio takes the 32-bit off_t of this platform: build without _FILE_OFFSET_BITS=64"
#endif

/* Calls exported by the shared library; everything else in it is hidden. */
#ifndef ZENTU_API
#if defined(__GNUC__)
#define ZENTU_API __attribute__((visibility("default")))
#else
#define ZENTU_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct timespec;

/*
 * io_setup: a context for n_events requests.  *ctxp is cleared first (the
 * kernel refuses a handle variable that is not 0), so it may hold anything;
 * on success it holds the new context, on failure it is 0.  The caller owns
 * the context until saio_ctx_destroy.
 */
ZENTU_API int saio_ctx_create(unsigned int n_events, aio_context_t *ctxp);

/*
 * io_destroy: cancels what the kernel can cancel, then waits for the
 * context's requests still in flight, so that afterwards the kernel writes
 * into none of their buffers.  Their completions are dropped with the context.
 */
ZENTU_API int saio_ctx_destroy(aio_context_t ctx);

/* io_submit: returns the number of requests queued. */
ZENTU_API int saio_submit(aio_context_t ctx, long n_iocbs, struct iocb **iocbparr);

/*
 * io_getevents: waits for at least min_nr completions, at most timeout (a
 * relative time; null waits without limit), stores up to nr of them in
 * events and returns how many it stored, 0 when the timeout passed first.
 */
ZENTU_API int saio_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *events,
                             struct timespec *timeout);

/* io_cancel of the request submitted from the block at iocb. */
ZENTU_API int saio_cancel(aio_context_t ctx, struct iocb *iocb, struct io_event *result);

/*
 * Fill iocb as a read (IOCB_CMD_PREAD) of count bytes at file offset off of
 * fd into buf: the whole block is cleared, then aio_fildes, aio_buf and
 * aio_nbytes (widened with zeros) and aio_offset (widened with its sign) are
 * set.  Every other field, aio_data included, stays 0.
 */
ZENTU_API void saio_setup_for_read(struct iocb *iocb, int fd, void *buf, size_t count, off_t off);

/*
 * Read count bytes at offset off of fd into buf through context ctx, waiting
 * at most timeout for the read to complete (null: without limit; the
 * timeout is not changed).  The results, and what they mean for buf:
 *  - bytes read (0 at the end of the file), or the negated error number of a
 *    read that failed inside the kernel, without text: the read has ended,
 *    buf is the caller's again;
 *  - -1 when the submission failed, errno from it, after the report
 *    "saio_submit ERROR": nothing was queued, buf is untouched;
 *  - 0 when the timeout passed first, errno ETIMEDOUT, after the line
 *    "saio_getevents TIMEOUT" (a timeout is told from an empty read by errno
 *    or by that line);
 *  - -1 when the wait failed, errno from the wait, after the report
 *    "saio_getevents ERROR".
 * In both of the last two cases the read is then cancelled, and a failed
 * cancellation is reported under "saio_cancel ERROR"; the read may still be
 * in flight, and the kernel may write into buf until it ends (see above:
 * saio_ctx_destroy waits for it).
 * Makes two system calls when the read completes in time, three at most,
 * and one wait more for each completion of an earlier read it passes over.
 */
ZENTU_API ssize_t saio_pread(aio_context_t ctx, int fd, void *buf, size_t count, off_t off,
                             struct timespec *timeout);

/*
 * saio_pread on a context of its own for one request, created before the
 * read and destroyed after it.  Returns -1 after the report
 * "saio_ctx_create ERROR" when no context could be had (no read is made,
 * buf is untouched), otherwise saio_pread's result; a failed destruction is
 * reported under "saio_ctx_destroy ERROR" and changes nothing of the result.
 * When it returns, the kernel no longer uses buf, whatever the result: the
 * destruction waits for a read left in flight (only a failed destruction,
 * which a context of one's own does not meet, would leave it in flight).
 */
ZENTU_API ssize_t saio_pread_test(int fd, void *buf, size_t count, off_t off, struct timespec *timeout);

#ifdef __cplusplus
}
#endif

#endif /* SAIO_H */
