// One capture session on an open board: sets the sample count when the
// channels or the samples change, arms, and reads each capture in one
// kernel AIO request into memory that stays alive until the kernel has
// answered the read.  Every front end captures through it.
//
// The rules a caller relies on:
//
// Board lock.  Setting the count, arming and setting the board up are
// serial-interface and register work: a session refuses them (EPERM) unless
// it runs under the board's exclusive lock (board_lock.h).  The caller says
// which lock its descriptor holds.
//
// Sample count.  zentuSetCount runs only when the channels or the samples
// differ from the last ones this session set.  Any zentuSetup clears the
// layout on the board: use setup() here, or call forget_count() after a
// setup (or any other count) done behind the session's back.
//
// Reads in flight.  A capture is one read of the whole sample block (the
// device may answer in parts; the rest is then asked for).  A device that
// serves a read in parts may hold the submission itself while earlier parts
// wait (a FUSE device takes 12 parts of up to 1 MiB at once): a timeout or
// stop then acts once the submission has returned.  When a capture
// times out or is stopped with its read in flight, the read is cancelled;
// most devices refuse that, and the read may then still complete into its
// buffer.  A buffer is therefore never given up while the kernel may write
// into it: its owner token is kept until the read is answered.  What
// happens to such a read is the session's InFlight policy:
//  - Wait: the call calls the wait hook (once: it may make the device
//    answer, or tell the user that the program waits), then waits without
//    limit for the answer before it returns.  Nothing is left in flight.
//  - HandOver: the call returns at once; the read stays in one of the
//    session's kMaxReadsInFlight slots with its owner token.  Later calls
//    collect its answer; a capture whose buffer overlaps it waits for it
//    first (within its own timeout).  With every slot taken (max_in_flight)
//    a capture fails with EBUSY.  A session destroyed with reads in flight hands its AIO
//    context and their tokens to a process-wide list: reap_abandoned_reads()
//    releases what has been answered since, without waiting;
//    drain_abandoned_reads() waits for all of it.  It also runs at exit, as
//    static objects go: a caller whose tokens need more than that (an
//    interpreter still running) drains before then.
//
// Owner tokens are released on the thread of the call that finds their read
// answered (capture, reap, the destructor, reap_abandoned_reads), never on
// another one.  With TokenRelease::OnReap they are not released inside
// capture() at all but only by reap(), the destructor and the process-wide
// calls, so that a caller whose deleters need a lock of their own (Python's
// GIL) can run capture() without it.
//
// Threads.  One thread at a time calls capture, prepare, setup, reap and
// run.  stop(), resume(), stopping(), bytes_in_hand() and
// captures_completed() may be called from any thread; stop() is also
// async-signal-safe (an eventfd write).
//
// Byte order: sample memory holds little-endian words; the samples are
// returned in the host's order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/board_lock.h"
#include "zentu.h"

namespace zentu::kit {

// Reads one session may have in flight: the one of its capture and those
// that earlier captures gave up on.
inline constexpr unsigned kMaxReadsInFlight = 16;

struct CaptureRequest {
    std::vector<unsigned> channels{};  // 1 to 16 channel numbers, in memory order
    std::size_t samples = 0;           // per channel: a positive multiple of 16
    // The longest wait for a capture, from its arm (none: for ever).
    std::optional<std::chrono::nanoseconds> timeout = std::chrono::seconds(10);
    std::size_t count = 1;  // captures of run(); 0: until stopped

    std::size_t bytes() const { return channels.size() * samples * sizeof(int16_t); }
};

enum class CaptureEnd { Complete, TimedOut, Stopped, Failed };

struct CaptureResult {
    CaptureEnd end = CaptureEnd::Complete;
    std::size_t bytes = 0;  // bytes of this capture in hand
    int error = 0;          // errno, for Failed
    // For Failed, what failed: "arming the acquisition failed: <system
    // text>", "setting the sample count failed", "reading the samples
    // failed: <system text>", "reading the samples failed: read failed:
    // <system text>", "capture ended early: the device gave N bytes"; for
    // TimedOut "timed out after N bytes"; empty otherwise.
    std::string message;

    bool complete() const { return end == CaptureEnd::Complete; }
};

// Memory for one capture and the owner that keeps it alive.  The session
// holds owner until the kernel has answered the read into bytes; owner may
// be null when the caller guarantees that itself (the Wait policy does).
struct CaptureBuffer {
    std::span<std::byte> bytes;
    std::shared_ptr<void> owner;
};

// A capture into one of the session's own buffers; data is null unless the
// capture completed.  The buffer goes back to the pool when the last copy
// of data goes, from any thread.
struct PooledCapture {
    CaptureResult result;
    std::shared_ptr<const std::vector<int16_t>> data;  // channels x samples
};

struct CaptureProgress {
    std::size_t bytes = 0;     // of the capture in hand
    std::size_t total = 0;     // bytes of the capture in hand when complete
    std::size_t captures = 0;  // completed by this session
};

enum class InFlight { Wait, HandOver };
enum class TokenRelease { WhereAnswered, OnReap };

struct SessionOptions {
    BoardLock lock = BoardLock::None;  // the lock the descriptor holds
    InFlight in_flight = InFlight::Wait;
    TokenRelease tokens = TokenRelease::WhereAnswered;
    // Wait policy: called once, on the capturing thread, before the wait
    // for a read that could not be cancelled.
    std::function<void()> on_wait{};
    // Called on the capturing thread when a read is answered and when a
    // capture completes; no lock is held.
    std::function<void(const CaptureProgress &)> on_progress{};
    // Called on the capturing thread at least every tick while a capture
    // waits for its read (0: never); returning false ends the capture as
    // Stopped.  Where a stop must come from something that is no
    // descriptor (Python's pending signals).
    std::chrono::milliseconds tick{0};
    std::function<bool()> on_tick{};
    unsigned pool = 2;  // the session's own buffers, for capture(request) and run()
    // Reads this session keeps in flight at most (up to kMaxReadsInFlight).
    // A FUSE device takes only so many requests at once (12 by default):
    // beyond that a submission waits in the kernel for the device.
    unsigned max_in_flight = kMaxReadsInFlight;
};

class CaptureSession {
public:
    // fd stays the caller's; the session neither closes it nor needs it
    // after its last call.
    CaptureSession(int fd, SessionOptions options);
    ~CaptureSession();
    CaptureSession(const CaptureSession &) = delete;
    CaptureSession &operator=(const CaptureSession &) = delete;

    // zentuSetup (plan: null for the on-board oscillator), which forgets
    // the count.  Failed with "board setup failed" and errno when refused.
    CaptureResult setup(const Si5326Parms_ *plan, unsigned clkhl, bool exttrig);
    // Check the request and set the count if it differs from the last one.
    CaptureResult prepare(const CaptureRequest &request);
    // The board's layout is no longer the one this session set.
    void forget_count();

    // One capture (request.count is not looked at) into buf, which holds at
    // least request.bytes().  The timeout counts from since when given
    // (else from the arm).  A request the session refuses (bad channels,
    // samples, buffer, lock) fails with EINVAL or EPERM before the board is
    // touched.
    CaptureResult capture(const CaptureRequest &request, CaptureBuffer buf,
                          std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);
    // One capture into a buffer of the pool; EBUSY when all are in use.
    PooledCapture capture(const CaptureRequest &request);
    // request.count captures (0: until stopped) into the pool; each complete
    // one goes to on_capture with its index, and the run goes on while it
    // returns true.  Ends at the first capture that does not complete and
    // returns its result, or the last one's.
    CaptureResult run(const CaptureRequest &request,
                      const std::function<bool(std::size_t index, PooledCapture &)> &on_capture);

    // From any thread: the capture in hand, and every later one until
    // resume(), ends as Stopped.  Async-signal-safe.
    void stop() noexcept;
    void resume() noexcept;
    bool stopping() const noexcept;
    // A descriptor whose readability also stops the capture in hand (a
    // stop-signal pipe); -1 for none.  It is only watched, never read.
    void watch(int fd) noexcept { extra_stop_fd_ = fd; }
    // Replace SessionOptions::on_wait (the hook may then know the capture
    // in hand).
    void on_wait(std::function<void()> hook) { options_.on_wait = std::move(hook); }

    // Collect answers of reads given up on, without waiting, and release
    // their tokens on this thread.  How many reads are still in flight.
    unsigned reap();

    std::size_t bytes_in_hand() const noexcept { return bytes_.load(std::memory_order_relaxed); }
    std::size_t captures_completed() const noexcept { return captures_.load(std::memory_order_relaxed); }

    struct Reads;  // the AIO context and its slots (session.cpp)
    struct Pool;   // the session's own buffers (session.cpp)

private:
    CaptureResult check(const CaptureRequest &request, std::size_t have) const;
    bool stop_asked() const;
    void give_up(std::size_t slot);

    int fd_;
    SessionOptions options_;
    std::unique_ptr<Reads> reads_;
    int stop_fd_ = -1;
    int extra_stop_fd_ = -1;
    std::optional<std::pair<Sis8300ChannelSel, std::size_t>> counted_;
    std::atomic<bool> stopped_{false};  // stop() without resume() since
    std::atomic<std::size_t> bytes_{0}, captures_{0};
    std::shared_ptr<Pool> pool_;
};

// The process-wide list of reads left in flight by sessions destroyed under
// the HandOver policy.  Each releases the tokens on the calling thread;
// reap returns how many reads are still in flight, drain waits for all.
unsigned reap_abandoned_reads();
void drain_abandoned_reads();

}  // namespace zentu::kit
