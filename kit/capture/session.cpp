#include "capture/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "saio.h"

namespace zentu::kit {

using Clock = std::chrono::steady_clock;

// stop() sets it from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

std::string system_text(int err)
{
    return std::strerror(err);
}

CaptureResult failed(int err, std::string message)
{
    return {CaptureEnd::Failed, 0, err ? err : EIO, std::move(message)};
}

void from_little_endian(std::byte *p, std::size_t bytes)
{
    // On a little-endian host the samples are already in order; elsewhere the bytes of each pair
    // are swapped, and an odd last byte is left alone.
    if constexpr (std::endian::native == std::endian::little)
        return;
    for (std::size_t k = 0; k + 1 < bytes; k += 2)
        std::swap(p[k], p[k + 1]);
}

// An eventfd that is readable while its count is above 0.
int new_eventfd()
{
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

bool readable(int fd)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

// The AIO context and the reads in flight on it.  A completion counts up
// efd, which the waits watch beside the stop descriptors.
struct CaptureSession::Reads {
    // One read from submission to answer. The slot is free when busy is false; current tells
    // collect whether to leave the token for the next part of the same capture or to queue it for
    // release.
    struct Slot {
        // Kept in the slot because a cancellation names the request by the address of the iocb it
        // was submitted with.
        iocb cb{};
        std::shared_ptr<void> owner;
        const std::byte *lo = nullptr, *hi = nullptr;
        uint64_t tag = 0;
        long long res = 0;
        bool busy = false;
        bool current = false;  // the capture in hand still writes through it
    };

    aio_context_t ctx = 0;
    int efd = -1;
    std::array<Slot, kMaxReadsInFlight> slots{};
    uint64_t generation = 0;
    std::vector<std::shared_ptr<void>> answered;  // tokens not yet released

    Reads() = default;
    Reads(const Reads &) = delete;
    Reads &operator=(const Reads &) = delete;
    // io_destroy waits for every read still in flight, so the tokens go
    // only once the kernel writes into none of their buffers.
    ~Reads()
    {
        if (ctx)
            saio_ctx_destroy(ctx);
        if (efd >= 0)
            close(efd);
    }

    // 0 or the errno of what failed.
    int open()
    {
        if (ctx)
            return 0;
        // Both are made on first use, and what succeeded is kept: after a failed context the next
        // call reuses efd and tries again.
        if (efd < 0 && (efd = new_eventfd()) < 0)
            return errno;
        if (saio_ctx_create(kMaxReadsInFlight, &ctx) != 0) {
            const int err = errno;
            ctx = 0;
            return err;
        }
        return 0;
    }

    unsigned in_flight() const
    {
        unsigned n = 0;
        for (const auto &s : slots)
            n += s.busy;
        return n;
    }

    // Take every answer that has come in, without waiting.  With nothing in
    // flight there is none to take: no system call between two captures.
    // (A count left on efd only makes the next wait look once more.)
    void collect()
    {
        if (!ctx || in_flight() == 0)
            return;
        uint64_t count;
        (void)!read(efd, &count, sizeof count);
        std::array<io_event, kMaxReadsInFlight> ev;
        timespec zero{0, 0};
        int got;
        while ((got = saio_getevents(ctx, 0, static_cast<long>(ev.size()), ev.data(), &zero)) > 0) {
            for (int i = 0; i < got; ++i) {
                Slot &s = slots[ev[i].data % kMaxReadsInFlight];
                if (!s.busy || s.tag != ev[i].data)
                    continue;
                s.busy = false;
                s.res = static_cast<long long>(ev[i].res);
                if (!s.current)
                    answered.push_back(std::move(s.owner));
            }
            if (got < static_cast<int>(ev.size()))
                break;
        }
    }

    Slot *free_slot(unsigned limit)
    {
        if (in_flight() >= limit)
            return nullptr;
        for (auto &s : slots)
            if (!s.busy)
                return &s;
        return nullptr;
    }

    bool overlaps_busy(const std::byte *lo, const std::byte *hi) const
    {
        for (const auto &s : slots)
            if (s.busy && s.lo < hi && lo < s.hi)
                return true;
        return false;
    }

    // The capture in hand is done with s: its token goes with the answered
    // ones, or stays in the slot while the read is in flight.
    void finish(Slot &s)
    {
        s.current = false;
        // With current false, collect queues the token of a slot that is still busy once its
        // answer comes. A null owner has a use count of 0 and is not queued.
        if (!s.busy && s.owner.use_count() > 0)
            answered.push_back(std::move(s.owner));
    }
};

namespace {

// Sessions' contexts whose reads were still in flight when they went.
struct Abandoned {
    std::mutex mu;
    std::vector<std::unique_ptr<CaptureSession::Reads>> reads;
};

// Never destroyed before the sessions of static objects, and drained at
// exit: process exit would wait for the reads all the same.
Abandoned &abandoned()
{
    static Abandoned a;
    return a;
}

}  // namespace

unsigned reap_abandoned_reads()
{
    std::vector<std::unique_ptr<CaptureSession::Reads>> done;
    std::vector<std::shared_ptr<void>> tokens;
    unsigned left = 0;
    {
        Abandoned &a = abandoned();
        std::lock_guard lock(a.mu);
        for (auto it = a.reads.begin(); it != a.reads.end();) {
            (*it)->collect();
            // Tokens are moved out under the lock, not released: a deleter may run any code, even
            // the destruction of a session, which can take this lock.
            for (auto &t : (*it)->answered)
                tokens.push_back(std::move(t));
            (*it)->answered.clear();
            const unsigned n = (*it)->in_flight();
            left += n;
            // With no read in flight, destroying the context later has nothing to wait for.
            if (n == 0) {
                done.push_back(std::move(*it));
                it = a.reads.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed here, on this thread, without the list's lock.
    done.clear();
    tokens.clear();
    return left;
}

void drain_abandoned_reads()
{
    std::vector<std::unique_ptr<CaptureSession::Reads>> all;
    {
        Abandoned &a = abandoned();
        std::lock_guard lock(a.mu);
        // Only the swap is locked. Destroying the contexts waits for their reads, and sessions
        // destroyed meanwhile can still add to the list.
        all.swap(a.reads);
    }
    all.clear();
}

// Buffers are made on demand until made reaches limit, then only reused; made never goes down. mu
// guards free and made, since the last copy of a buffer may be dropped on another thread.
struct CaptureSession::Pool {
    std::mutex mu;
    std::vector<std::unique_ptr<std::vector<int16_t>>> free;
    unsigned made = 0;
    unsigned limit = 0;
};

namespace {

// A pool buffer of n samples that goes back to the pool with its last copy.
std::shared_ptr<std::vector<int16_t>> lease(const std::shared_ptr<CaptureSession::Pool> &pool, std::size_t n)
{
    std::unique_ptr<std::vector<int16_t>> v;
    {
        std::lock_guard lock(pool->mu);
        if (!pool->free.empty()) {
            v = std::move(pool->free.back());
            pool->free.pop_back();
        } else if (pool->made < pool->limit) {
            v = std::make_unique<std::vector<int16_t>>();
            ++pool->made;
        } else {
            return nullptr;
        }
    }
    v->resize(n);
    // The deleter holds the pool itself, so data handed out may outlive the session: the buffer
    // then returns to a pool that goes with its last user.
    return std::shared_ptr<std::vector<int16_t>>(v.release(), [pool](std::vector<int16_t> *p) {
        std::lock_guard lock(pool->mu);
        pool->free.emplace_back(p);
    });
}

}  // namespace

CaptureSession::CaptureSession(int fd, SessionOptions options)
    : fd_(fd), options_(std::move(options)), reads_(std::make_unique<Reads>()), stop_fd_(new_eventfd()),
      pool_(std::make_shared<Pool>())
{
    pool_->limit = options_.pool;
}

CaptureSession::~CaptureSession()
{
    reads_->collect();
    std::vector<std::shared_ptr<void>> tokens;
    tokens.swap(reads_->answered);
    tokens.clear();
    if (reads_->in_flight()) {
        Abandoned &a = abandoned();
        std::lock_guard lock(a.mu);
        a.reads.push_back(std::move(reads_));
    }
    reads_.reset();
    if (stop_fd_ >= 0)
        close(stop_fd_);
}

// The flag answers stopping() without a system call; the eventfd wakes a
// wait.  Set after the write and cleared before the read, the flag is never
// down while the eventfd still counts.
void CaptureSession::stop() noexcept
{
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    stopped_.store(true, std::memory_order_release);
}

void CaptureSession::resume() noexcept
{
    stopped_.store(false, std::memory_order_release);
    uint64_t count;
    (void)!read(stop_fd_, &count, sizeof count);
}

bool CaptureSession::stopping() const noexcept
{
    return stopped_.load(std::memory_order_acquire);
}

bool CaptureSession::stop_asked() const
{
    return stopping() || readable(extra_stop_fd_);
}

unsigned CaptureSession::reap()
{
    reads_->collect();
    std::vector<std::shared_ptr<void>> tokens;
    tokens.swap(reads_->answered);
    tokens.clear();
    return reads_->in_flight();
}

void CaptureSession::forget_count()
{
    counted_.reset();
}

CaptureResult CaptureSession::check(const CaptureRequest &r, std::size_t have) const
{
    if (options_.lock != BoardLock::Exclusive)
        return failed(EPERM, std::string("a capture needs the board's exclusive lock; this session holds ") +
                                 (options_.lock == BoardLock::Shared ? "a shared lock" : "no lock"));
    if (r.channels.empty() || r.channels.size() > 16)
        return failed(EINVAL, "a capture takes 1 to 16 channels, not " + std::to_string(r.channels.size()));
    for (unsigned ch : r.channels)
        if (ch < 1 || ch > 15)
            return failed(EINVAL,
                          "channel " + std::to_string(ch) + " cannot be named (channels are 1 to 15)");
    constexpr std::size_t kMaxSamples = 0xFFFFFFF0u;
    if (r.samples == 0 || r.samples % 16 || r.samples > kMaxSamples ||
        r.samples > std::numeric_limits<std::size_t>::max() / 32)
        return failed(EINVAL, "samples per channel must be a positive multiple of 16, not " +
                                  std::to_string(r.samples));
    if (have < r.bytes())
        return failed(EINVAL, "the buffer holds " + std::to_string(have) +
                                  " bytes, fewer than the capture's " + std::to_string(r.bytes()));
    return {};
}

CaptureResult CaptureSession::setup(const Si5326Parms_ *plan, unsigned clkhl, bool exttrig)
{
    if (options_.lock != BoardLock::Exclusive)
        return check({}, 0);
    // Cleared before the call, so that a failed setup also makes the next prepare set the count
    // again.
    counted_.reset();
    errno = 0;
    // zentuSetup reads the plan only; the C interface has no const.
    if (zentuSetup(fd_, const_cast<Si5326Parms>(plan), clkhl, exttrig ? 1 : 0) != 0)
        return failed(errno, "board setup failed");
    return {};
}

CaptureResult CaptureSession::prepare(const CaptureRequest &r)
{
    if (auto c = check(r, std::numeric_limits<std::size_t>::max()); !c.complete())
        return c;
    Sis8300ChannelSel sel = 0;
    // Four bits a channel, the first one lowest: channels 1, 2, 3 give 0x321. The limit of 15 in
    // check keeps each number inside its four bits.
    for (std::size_t k = 0; k < r.channels.size(); ++k)
        sel |= static_cast<Sis8300ChannelSel>(r.channels[k]) << (4 * k);
    if (counted_ && counted_->first == sel && counted_->second == r.samples)
        return {};
    // Forgotten until the call succeeds, so that a retry after a failure does not take the count
    // as already set.
    counted_.reset();
    errno = 0;
    if (zentuSetCount(fd_, sel, static_cast<unsigned>(r.samples)) != 0)
        return failed(errno ? errno : EINVAL, "setting the sample count failed");
    counted_.emplace(sel, r.samples);
    return {};
}

namespace {

enum class Wake { Answered, TimedOut, Stopped, Failed };

struct WaitEnd {
    Wake wake;
    int err = 0;
};

// ppoll refuses negative times, so a deadline already past becomes a zero wait. 1.5 s gives 1 and
// 500000000.
timespec to_timespec(Clock::duration d)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns <= 0)
        return {0, 0};
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

CaptureResult CaptureSession::capture(const CaptureRequest &request, CaptureBuffer buf,
                                      std::optional<Clock::time_point> since)
{
    if (auto c = check(request, buf.bytes.size()); !c.complete())
        return c;
    bytes_.store(0, std::memory_order_relaxed);
    Reads &reads = *reads_;
    auto release_answered = [&] {
        if (options_.tokens == TokenRelease::WhereAnswered) {
            std::vector<std::shared_ptr<void>> tokens;
            tokens.swap(reads.answered);
        }
    };
    if (stop_asked())
        return {CaptureEnd::Stopped, 0, 0, ""};
    if (const int err = reads.open())
        return failed(err, "reading the samples failed: saio_ctx_create: " + system_text(err));
    reads.collect();
    release_answered();
    const unsigned limit = std::min(std::max(options_.max_in_flight, 1u), kMaxReadsInFlight);
    Reads::Slot *slot = reads.free_slot(limit);
    if (!slot)
        return failed(EBUSY, "reading the samples failed: " + std::to_string(limit) +
                                 " earlier reads are still in flight");
    if (auto c = prepare(request); !c.complete())
        return c;

    std::byte *const base = buf.bytes.data();
    const std::size_t len = request.bytes();
    errno = 0;
    const auto armed = Clock::now();
    if (zentuArm(fd_, 0) != 0) {
        const int err = errno ? errno : EIO;
        return failed(err, "arming the acquisition failed: " + system_text(err));
    }
    std::optional<Clock::time_point> deadline;
    if (request.timeout)
        deadline = since.value_or(armed) + std::chrono::duration_cast<Clock::duration>(*request.timeout);

    const Clock::duration tick = options_.tick;
    const bool ticking = options_.on_tick && tick > Clock::duration::zero();
    // Until the read in hand is answered, the deadline passes or a stop comes.
    auto wait = [&](auto answered) -> WaitEnd {
        for (;;) {
            if (answered())
                return {Wake::Answered};
            pollfd p[3] = {{reads.efd, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {extra_stop_fd_, POLLIN, 0}};
            std::optional<Clock::duration> wait_for;
            if (deadline)
                wait_for = *deadline - Clock::now();
            if (ticking && (!wait_for || *wait_for > tick))
                wait_for = tick;
            timespec left;
            if (wait_for)
                left = to_timespec(*wait_for);
            const int r = ppoll(p, extra_stop_fd_ >= 0 ? 3 : 2, wait_for ? &left : nullptr, nullptr);
            if (r < 0 && errno != EINTR)
                return {Wake::Failed, errno};
            if (p[0].revents) {
                reads.collect();
                if (answered())
                    return {Wake::Answered};
            }
            if ((p[1].revents | p[2].revents) & (POLLIN | POLLHUP | POLLERR))
                return {Wake::Stopped};
            if (deadline && Clock::now() >= *deadline)
                return {Wake::TimedOut};
            if (ticking && !options_.on_tick())
                return {Wake::Stopped};
        }
    };
    auto ended = [&](const WaitEnd &w, std::size_t done, const char *why) -> CaptureResult {
        if (w.wake == Wake::Stopped)
            return {CaptureEnd::Stopped, done, 0, ""};
        if (w.wake == Wake::Failed)
            return failed(w.err, "reading the samples failed: " + system_text(w.err));
        return {CaptureEnd::TimedOut, done, ETIMEDOUT,
                "timed out after " + std::to_string(done) + " bytes" + why};
    };

    // A read given up on earlier may still be writing into this buffer; the
    // arm above makes the board answer it.
    if (reads.overlaps_busy(base, base + len)) {
        const auto w = wait([&] { return !reads.overlaps_busy(base, base + len); });
        if (w.wake != Wake::Answered)
            return ended(w, 0, ": an earlier read into this buffer is still in flight");
    }

    Reads::Slot &s = *slot;
    s.owner = std::move(buf.owner);
    s.lo = base;
    s.hi = base + len;
    s.current = true;
    std::size_t done = 0;
    CaptureResult result;
    while (done < len) {
        s.tag = (++reads.generation << 4) | static_cast<uint64_t>(&s - reads.slots.data());
        saio_setup_for_read(&s.cb, fd_, base + done, len - done, static_cast<off_t>(done));
        s.cb.aio_data = s.tag;
        s.cb.aio_flags = IOCB_FLAG_RESFD;
        s.cb.aio_resfd = static_cast<uint32_t>(reads.efd);
        iocb *list[] = {&s.cb};
        if (saio_submit(reads.ctx, 1, list) != 1) {
            const int err = errno ? errno : EIO;
            result = failed(err, "reading the samples failed: " + system_text(err));
            break;
        }
        s.busy = true;
        const auto w = wait([&] { return !s.busy; });
        if (w.wake != Wake::Answered) {
            result = ended(w, done, "");
            give_up(static_cast<std::size_t>(&s - reads.slots.data()));
            break;
        }
        if (s.res < 0) {
            result = failed(static_cast<int>(-s.res), "reading the samples failed: read failed: " +
                                                          system_text(static_cast<int>(-s.res)));
            break;
        }
        if (s.res == 0) {
            result = failed(EIO, "capture ended early: the device gave " + std::to_string(done) + " bytes");
            break;
        }
        done += static_cast<std::size_t>(s.res);
        bytes_.store(done, std::memory_order_relaxed);
        if (options_.on_progress)
            options_.on_progress({done, len, captures_completed()});
    }
    from_little_endian(base, s.busy ? 0 : done);
    reads.finish(s);
    release_answered();
    if (done < len || !result.complete()) {
        result.bytes = done;
        return result;
    }
    captures_.fetch_add(1, std::memory_order_relaxed);
    if (options_.on_progress)
        options_.on_progress({done, len, captures_completed()});
    return {CaptureEnd::Complete, len, 0, ""};
}

// The one rule for a read still in flight after a timeout or a stop: ask
// the device to cancel it (most refuse); if it is still not answered, it
// may yet complete into its buffer, so either wait for it (Wait) or leave
// it in its slot with its owner token (HandOver).
void CaptureSession::give_up(std::size_t slot)
{
    Reads &reads = *reads_;
    Reads::Slot &s = reads.slots[slot];
    io_event ev{};
    saio_cancel(reads.ctx, &s.cb, &ev);
    reads.collect();
    if (!s.busy || options_.in_flight == InFlight::HandOver)
        return;
    if (options_.on_wait)
        options_.on_wait();
    // collect clears efd, so the next poll sleeps until another completion; an answer for a
    // different slot only sends the loop round again.
    while (s.busy) {
        pollfd p{reads.efd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
            // Nothing to watch: take the answers as they come.
            timespec one{0, 100000000};
            nanosleep(&one, nullptr);
        }
        reads.collect();
    }
}

PooledCapture CaptureSession::capture(const CaptureRequest &request)
{
    if (auto c = check(request, std::numeric_limits<std::size_t>::max()); !c.complete())
        return {c, nullptr};
    auto buf = lease(pool_, request.channels.size() * request.samples);
    if (!buf)
        return {failed(EBUSY, "every buffer of the session's pool is in use"), nullptr};
    auto bytes = std::as_writable_bytes(std::span(*buf));
    // The session gets its own copy of buf as the token. If the read is left in flight, dropping
    // buf here does not return the buffer to the pool; that happens when the answered token is
    // released.
    PooledCapture pc{capture(request, {bytes, buf}), nullptr};
    if (pc.result.complete())
        pc.data = std::move(buf);
    return pc;
}

CaptureResult CaptureSession::run(const CaptureRequest &request,
                                  const std::function<bool(std::size_t, PooledCapture &)> &on_capture)
{
    CaptureResult last;
    for (std::size_t i = 0; request.count == 0 || i < request.count; ++i) {
        PooledCapture pc = capture(request);
        if (!pc.result.complete())
            return pc.result;
        last = pc.result;
        // A callback that keeps pc.data keeps a pool buffer: with a pool of 2 and both kept, the
        // third capture ends the run with EBUSY.
        if (!on_capture(i, pc))
            break;
    }
    return last;
}

}  // namespace zentu::kit
