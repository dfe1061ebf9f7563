#include "capture/sample_read.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "saio.h"

namespace zentu::kit {
namespace {

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point t)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

class EventFd {
public:
    EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Wait for the one request of ctx, for ever; its completion result.
long long await_completion(aio_context_t ctx, int efd)
{
    pollfd w{efd, POLLIN, 0};
    while (poll(&w, 1, -1) < 0 && errno == EINTR) {
    }
    io_event ev{};
    timespec none{0, 0};
    uint64_t count;
    (void)!read(efd, &count, sizeof count);
    if (saio_getevents(ctx, 1, 1, &ev, &none) != 1)
        return -EIO;
    return static_cast<long long>(ev.res);
}

}  // namespace

ReadOutcome read_samples(aio_context_t ctx, int fd, std::byte *buf, std::size_t len, Clock::time_point deadline,
                         int stop_fd, std::atomic<std::size_t> &done, const std::function<void()> &let_go)
{
    // Pieces, so that the progress line can count them.
    constexpr std::size_t kPiece = 1 << 20;
    EventFd efd;
    if (efd.fd() < 0)
        return {ReadEnd::Failed, std::string("reading the samples failed: ") + std::strerror(errno)};
    while (done < len) {
        const std::size_t n = std::min(kPiece, len - done);
        iocb cb;
        saio_setup_for_read(&cb, fd, buf + done, n, static_cast<off_t>(done));
        // The completion also counts up the event descriptor, which poll
        // watches beside the stop signals.
        cb.aio_flags = IOCB_FLAG_RESFD;
        cb.aio_resfd = static_cast<uint32_t>(efd.fd());
        iocb *list[] = {&cb};
        if (saio_submit(ctx, 1, list) != 1)
            return {ReadEnd::Failed, std::string("reading the samples failed: ") + std::strerror(errno)};

        pollfd w[2] = {{efd.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int r;
        while ((r = poll(w, 2, ms_until(deadline))) < 0 && errno == EINTR) {
        }
        if (w[0].revents == 0) {
            // Timed out or stopped with the read in flight.  A cancellation
            // the device does not support fails; the read then ends when the
            // device answers it.
            io_event ignored{};
            saio_cancel(ctx, &cb, &ignored);
            let_go();
            await_completion(ctx, efd.fd());
            return {r > 0 && w[1].revents ? ReadEnd::Stopped : ReadEnd::TimedOut, ""};
        }
        long long res = await_completion(ctx, efd.fd());
        if (res < 0)
            return {ReadEnd::Failed,
                    std::string("reading the samples failed: read failed: ") + std::strerror(static_cast<int>(-res))};
        if (res == 0)
            return {ReadEnd::Failed, "capture ended early: the device gave " + std::to_string(done.load()) + " bytes"};
        done += static_cast<std::size_t>(res);
        if (w[1].revents)
            return {ReadEnd::Stopped, ""};
    }
    return {};
}

}  // namespace zentu::kit
