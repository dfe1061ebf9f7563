// Timed asynchronous reads on a regular file and on the board's device file:
// the request block, the wrappers, every result and its texts, reads given
// up on that end later, and the buffers the kernel writes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "aligned_buffer.h"
#include "board_fixture.h"
#include "pattern_memory.h"
#include "read_releaser.h"
#include "saio.h"

namespace zentu::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMemory = PatternMemory::kBytes;  // the device's sample memory
constexpr uint64_t kFileSize = (1u << 20) + 123;     // the regular file, holding the pattern too
constexpr std::byte kFill = AlignedBuffer::kFill;

std::string report(const char *prefix, int err)
{
    return std::string(prefix) + ": " + std::strerror(err) + "\n";
}

const std::string kTimeout = "saio_getevents TIMEOUT\n";
const std::string kCancelFailed = report("saio_cancel ERROR", EINVAL);

timespec after(std::chrono::nanoseconds d)
{
    return {static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
}

// A context that lets every held read go before it is destroyed (the
// destruction waits for them).
class Context {
public:
    explicit Context(sim::Board &board, unsigned n_events = 8) : board_(board)
    {
        EXPECT_EQ(saio_ctx_create(n_events, &ctx_), 0) << std::strerror(errno);
    }
    ~Context()
    {
        board_.release_all_reads();
        EXPECT_EQ(saio_ctx_destroy(ctx_), 0) << std::strerror(errno);
    }
    operator aio_context_t() const { return ctx_; }

    // No completion is left queued on the context.
    bool drained() const
    {
        io_event ev;
        timespec zero{0, 0};
        return saio_getevents(ctx_, 0, 1, &ev, &zero) == 0;
    }

private:
    sim::Board &board_;
    aio_context_t ctx_ = 0;
};

class Saio : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        if (HasFatalFailure())
            return;
        board().set_acquisition(memory);
        dev = open(simboard().path().c_str(), O_RDONLY | O_DIRECT);
        ASSERT_GE(dev, 0) << std::strerror(errno);

        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentu-saio-XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        file = mkstemp(name.data());
        ASSERT_GE(file, 0) << std::strerror(errno);
        file_path = name.data();
        std::vector<std::byte> bytes(kFileSize);
        for (uint64_t i = 0; i < kFileSize; ++i)
            bytes[i] = pattern_at(i);
        ASSERT_EQ(pwrite(file, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    void TearDown() override
    {
        board().release_all_reads();
        if (dev >= 0)
            close(dev);
        if (file >= 0)
            close(file);
        if (!file_path.empty())
            unlink(file_path.c_str());
        BoardTest::TearDown();
    }

    std::shared_ptr<PatternMemory> memory = std::make_shared<PatternMemory>();
    int dev = -1;   // the device file, opened with O_DIRECT
    int file = -1;  // a regular file holding the pattern
    std::string file_path;
    timespec zero{0, 0};
    timespec ten_seconds{10, 0};
};

TEST(SaioRequest, ReadBlockHasOnlyTheReadFieldsSet)
{
    char buf[16];
    struct Case {
        int fd;
        void *buf;
        size_t count;
        off_t off;
        uint32_t fildes;
        uint64_t nbytes;
        int64_t offset;
    };
    const Case cases[] = {
        {3, buf, sizeof buf, 4096, 3, 16, 4096},
        {0, nullptr, 0, 0, 0, 0, 0},
        {-1, buf, SIZE_MAX, -1, 0xFFFFFFFFu, uint64_t{SIZE_MAX}, -1},  // count widened with zeros
        {7, buf, 1, -4096, 7, 1, -4096},                               // offset widened with its sign
        {7, buf, 1, std::numeric_limits<off_t>::min(), 7, 1, std::numeric_limits<off_t>::min()},
    };
    for (const Case &c : cases) {
        struct iocb block;
        std::memset(&block, 0xA5, sizeof block);
        saio_setup_for_read(&block, c.fd, c.buf, c.count, c.off);

        struct iocb want;
        std::memset(&want, 0, sizeof want);
        want.aio_lio_opcode = IOCB_CMD_PREAD;
        want.aio_fildes = c.fildes;
        want.aio_buf = reinterpret_cast<uintptr_t>(c.buf);
        want.aio_nbytes = c.nbytes;
        want.aio_offset = c.offset;
        EXPECT_EQ(block.aio_lio_opcode, 0);
        EXPECT_EQ(block.aio_offset, c.offset) << "offset " << c.off;
        EXPECT_EQ(block.aio_data, 0u);
        EXPECT_EQ(std::memcmp(&block, &want, sizeof block), 0) << "fd " << c.fd << ", offset " << c.off;
    }
}

TEST(SaioContext, CreationClearsAStaleHandleVariable)
{
    for (aio_context_t stale :
         {aio_context_t{0}, aio_context_t{1}, aio_context_t{0xDEADBEEF}, ~aio_context_t{0}}) {
        aio_context_t ctx = stale;
        Capture cap;
        ASSERT_EQ(saio_ctx_create(4, &ctx), 0)
            << "handle variable 0x" << std::hex << stale << ": " << std::strerror(errno);
        EXPECT_NE(ctx, 0u);
        io_event ev;
        timespec zero{0, 0};
        EXPECT_EQ(saio_getevents(ctx, 0, 1, &ev, &zero), 0) << std::strerror(errno);  // a working context
        EXPECT_EQ(saio_ctx_destroy(ctx), 0);
        EXPECT_EQ(cap.err(), "");
        EXPECT_EQ(cap.out(), "");
    }
}

TEST(SaioContext, RefusedCreationLeavesTheHandleZero)
{
    struct Case {
        unsigned n_events;
        int err;
    };
    for (Case c : {Case{0, EINVAL}, Case{UINT_MAX, EINVAL}}) {
        aio_context_t ctx = 0xDEADBEEF;
        Capture cap;
        errno = 0;
        EXPECT_EQ(saio_ctx_create(c.n_events, &ctx), -1) << "n_events " << c.n_events;
        EXPECT_EQ(errno, c.err) << "n_events " << c.n_events;
        EXPECT_EQ(ctx, 0u);
        EXPECT_EQ(cap.err(), "");
    }
}

TEST(SaioContext, WrappersPassFailuresThroughSilently)
{
    aio_context_t ctx = 0;
    ASSERT_EQ(saio_ctx_create(4, &ctx), 0);
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    char buf[16];
    struct iocb block;
    saio_setup_for_read(&block, -1, buf, sizeof buf, 0);
    struct iocb *blocks[1] = {&block};
    io_event ev;
    timespec zero{0, 0};
    struct Case {
        const char *call;
        std::function<int()> run;
        int err;
    };
    const Case cases[] = {
        {"destroy, no context", [&] { return saio_ctx_destroy(0); }, EINVAL},
        {"submit, no context", [&] { return saio_submit(0, 1, blocks); }, EINVAL},
        {"submit, closed descriptor", [&] { return saio_submit(ctx, 1, blocks); }, EBADF},
        {"submit, negative count", [&] { return saio_submit(ctx, -1, blocks); }, EINVAL},
        {"getevents, no context", [&] { return saio_getevents(0, 1, 1, &ev, &zero); }, EINVAL},
        {"getevents, min_nr above nr", [&] { return saio_getevents(ctx, 2, 1, &ev, &zero); }, EINVAL},
        {"getevents, unreadable timeout",
         [&] { return saio_getevents(ctx, 1, 1, &ev, static_cast<timespec *>(page)); }, EFAULT},
        {"cancel, never submitted", [&] { return saio_cancel(ctx, &block, &ev); }, EINVAL},
    };
    for (const Case &c : cases) {
        Capture cap;
        errno = 0;
        EXPECT_EQ(c.run(), -1) << c.call;
        EXPECT_EQ(errno, c.err) << c.call;
        EXPECT_EQ(cap.err(), "") << c.call;
        EXPECT_EQ(cap.out(), "") << c.call;
    }
    munmap(page, 4096);
    EXPECT_EQ(saio_ctx_destroy(ctx), 0);
}

// Reads that complete in time, on the regular file (whose buffered reads
// complete inside the submission, so even a zero timeout finds them done)
// and on the device file.
TEST_F(Saio, ReadsInTimeReturnTheBytesRead)
{
    struct Case {
        const char *name;
        bool on_device;
        uint64_t off;
        size_t count;
        timespec *timeout;
        size_t result;
    };
    const Case cases[] = {
        {"file, start", false, 0, 4096, &ten_seconds, 4096},
        {"file, odd offset, no timeout", false, 12345, 65536, nullptr, 65536},
        {"file, zero timeout", false, 4096, 100000, &zero, 100000},
        {"file, whole", false, 0, kFileSize, &ten_seconds, kFileSize},
        {"file, tail", false, kFileSize - 100, 4096, &ten_seconds, 100},
        {"file, end", false, kFileSize, 4096, &ten_seconds, 0},
        {"file, past the end", false, kFileSize + (1u << 20), 4096, nullptr, 0},
        {"file, nothing", false, 10, 0, &ten_seconds, 0},
        {"device, 1 MiB", true, 0, 1u << 20, &ten_seconds, 1u << 20},
        {"device, odd offset and count", true, 4097, 65541, &ten_seconds, 65541},
        {"device, no timeout", true, 3u << 20, 8192, nullptr, 8192},
        {"device, tail", true, kMemory - 100, 4096, &ten_seconds, 100},
        {"device, end", true, kMemory, 4096, &ten_seconds, 0},
    };
    Context ctx(board());
    for (const Case &c : cases) {
        for (bool own_context : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (own_context ? ", saio_pread_test" : ", saio_pread"));
            AlignedBuffer buf(std::max<size_t>(c.count, 1));
            int fd = c.on_device ? dev : file;
            Capture cap;
            ssize_t r = own_context ? saio_pread_test(fd, buf.data(), c.count, c.off, c.timeout)
                                    : saio_pread(ctx, fd, buf.data(), c.count, c.off, c.timeout);
            EXPECT_EQ(r, static_cast<ssize_t>(c.result));
            EXPECT_EQ(cap.err(), "");
            EXPECT_EQ(cap.out(), "");
            EXPECT_TRUE(buf.holds(c.off, c.result));
        }
    }
    EXPECT_TRUE(ctx.drained());
}

TEST_F(Saio, ReadFailingInTheDriverReturnsItsNegatedErrorSilently)
{
    Context ctx(board());
    for (int err : {EIO, ENODATA}) {
        memory->fail = err;
        for (bool own_context : {false, true}) {
            AlignedBuffer buf(4096);
            Capture cap;
            ssize_t r = own_context ? saio_pread_test(dev, buf.data(), 4096, 0, &ten_seconds)
                                    : saio_pread(ctx, dev, buf.data(), 4096, 0, &ten_seconds);
            EXPECT_EQ(r, -err) << std::strerror(err);
            EXPECT_EQ(cap.err(), "");
            EXPECT_TRUE(buf.holds(0, 0));
        }
    }
}

// The kernel refuses the request: the report with the system's text, -1 and
// errno, and neither a wait (whose zero timeout would print its line) nor a
// cancellation.  A negative offset reaches the kernel as that negative
// offset (widened without its sign it would be a read far past the end).
TEST_F(Saio, RefusedSubmissionIsReportedWithoutWaiting)
{
    std::string dir = file_path.substr(0, file_path.rfind('/'));
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    int write_only = open(file_path.c_str(), O_WRONLY);
    ASSERT_GE(write_only, 0);
    struct Case {
        const char *name;
        int fd;
        off_t off;
        int err;
    };
    const Case cases[] = {
        {"closed descriptor", -1, 0, EBADF},
        {"write-only descriptor", write_only, 0, EBADF},
        {"directory", dir_fd, 0, EINVAL},
        {"file, negative offset", file, -1, EINVAL},
        {"file, offset -4096", file, -4096, EINVAL},
        {"device, negative offset", dev, -4096, EINVAL},
    };
    Context ctx(board());
    for (const Case &c : cases) {
        for (bool own_context : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (own_context ? ", saio_pread_test" : ", saio_pread"));
            AlignedBuffer buf(4096);
            Capture cap;
            errno = 0;
            ssize_t r = own_context ? saio_pread_test(c.fd, buf.data(), 4096, c.off, &zero)
                                    : saio_pread(ctx, c.fd, buf.data(), 4096, c.off, &zero);
            int err = errno;
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(cap.err(), report("saio_submit ERROR", c.err));
            EXPECT_EQ(cap.out(), "");
            EXPECT_TRUE(buf.holds(0, 0));
        }
    }
    // A context that is none.
    AlignedBuffer buf(4096);
    Capture cap;
    EXPECT_EQ(saio_pread(0, file, buf.data(), 4096, 0, &zero), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cap.err(), report("saio_submit ERROR", EINVAL));
    EXPECT_EQ(memory->reads, 0u);
    EXPECT_TRUE(ctx.drained());
    close(dir_fd);
    close(write_only);
}

// A read still in flight when the timeout passes: the timeout line, the
// cancellation the device refuses, 0 and ETIMEDOUT.  The read goes on and
// fills the buffer once the device replies.
TEST_F(Saio, TimeoutLeavesTheReadInFlight)
{
    for (auto timeout : {0ms, 30ms}) {
        SCOPED_TRACE(std::to_string(timeout.count()) + " ms");
        AlignedBuffer buf(65536);
        Context ctx(board());
        board().hold_reads(1);
        timespec t = after(timeout);
        Capture cap;
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        ssize_t r = saio_pread(ctx, dev, buf.data(), 65536, 8192, &t);
        int err = errno;
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r, 0);
        EXPECT_EQ(err, ETIMEDOUT);
        EXPECT_EQ(cap.err(), kTimeout + kCancelFailed);
        EXPECT_EQ(cap.out(), "");
        EXPECT_GE(waited, timeout);
        EXPECT_TRUE(buf.holds(0, 0));  // nothing yet
        ASSERT_TRUE(board().release_read());
        EXPECT_TRUE(buf.holds(8192, 65536));  // the kernel wrote it after saio_pread returned
    }
}

TEST_F(Saio, NoTimeoutWaitsUntilTheReadCompletes)
{
    AlignedBuffer buf(32768);
    Context ctx(board());
    board().hold_reads(1);
    Releaser releaser(board(), SYS_io_getevents, 1, 1);
    Capture cap;
    ssize_t r = saio_pread(ctx, dev, buf.data(), 32768, 1000, nullptr);
    EXPECT_EQ(cap.err(), "");  // the capture ends: failures below are seen
    EXPECT_TRUE(releaser.done());
    EXPECT_EQ(r, 32768);
    EXPECT_TRUE(buf.holds(1000, 32768));
}

// The wait itself fails (here on a timeout the kernel cannot read): its
// report, the cancellation attempt, -1 with the wait's errno.  The read had
// completed in the submission: its completion stays queued, and the next
// read on the context passes over it.
TEST_F(Saio, FailedWaitIsReportedAndItsCompletionPassedOver)
{
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto *unreadable = static_cast<timespec *>(page);
    AlignedBuffer first(8192), second(4096);
    Context ctx(board());
    {
        Capture cap;
        errno = 0;
        EXPECT_EQ(saio_pread(ctx, file, first.data(), 8192, 0, unreadable), -1);
        EXPECT_EQ(errno, EFAULT);
        EXPECT_EQ(cap.err(), report("saio_getevents ERROR", EFAULT) + kCancelFailed);
        EXPECT_TRUE(first.holds(0, 8192));
    }
    for (timespec *timeout : {&zero, static_cast<timespec *>(nullptr)}) {
        Capture cap;
        EXPECT_EQ(saio_pread(ctx, file, second.data(), 4096, 100, timeout), 4096);
        EXPECT_EQ(cap.err(), "");
        EXPECT_TRUE(second.holds(100, 4096));
    }
    EXPECT_TRUE(ctx.drained());
    munmap(page, 4096);
}

// Reads given up on end while a later read on the context waits: the later
// read passes over their completions and returns its own result, and every
// buffer ends up holding what its own read asked for.
TEST_F(Saio, LaterReadNeverTakesAnEarlierReadsCompletion)
{
    struct Case {
        unsigned given_up;
        bool with_timeout;
    };
    for (Case c : {Case{1, true}, Case{1, false}, Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE(std::to_string(c.given_up) + " reads given up on, " +
                     (c.with_timeout ? "timeout" : "no timeout"));
        std::vector<std::unique_ptr<AlignedBuffer>> early;
        AlignedBuffer later(12288);
        Context ctx(board());
        board().hold_reads(c.given_up + 1);
        for (unsigned i = 0; i < c.given_up; ++i) {
            size_t count = 65536 - 4096 * i;
            early.push_back(std::make_unique<AlignedBuffer>(count));
            Capture cap;
            EXPECT_EQ(saio_pread(ctx, dev, early[i]->data(), count, 100000 * i, &zero), 0);
            EXPECT_EQ(cap.err(), kTimeout + kCancelFailed);
            ASSERT_TRUE(board().await_held_reads(i + 1));  // held in the order of the reads
        }
        // Once the later read waits, the early ones end, then the later one.
        Releaser releaser(board(), SYS_io_getevents, c.given_up + 1, c.given_up + 1);
        Capture cap;
        ssize_t r =
            saio_pread(ctx, dev, later.data(), 12288, 3000000, c.with_timeout ? &ten_seconds : nullptr);
        EXPECT_EQ(cap.err(), "");  // the capture ends: failures below are seen
        EXPECT_TRUE(releaser.done());
        EXPECT_EQ(r, 12288);
        EXPECT_TRUE(later.holds(3000000, 12288));
        for (unsigned i = 0; i < c.given_up; ++i)
            EXPECT_TRUE(early[i]->holds(100000 * i, 65536 - 4096 * i)) << "early read " << i;
        EXPECT_TRUE(ctx.drained());
    }
}

// An earlier read ends during a later read that then times out itself: the
// earlier completion does not end the wait, which lasts its whole timeout.
// A third read passes over the second's completion, queued by then.
TEST_F(Saio, EarlierCompletionDoesNotCutALaterWaitShort)
{
    AlignedBuffer first(65536), second(32768), third(16384);
    Context ctx(board());
    board().hold_reads(2);
    {
        Capture cap;
        EXPECT_EQ(saio_pread(ctx, dev, first.data(), 65536, 0, &zero), 0);
        EXPECT_EQ(cap.err(), kTimeout + kCancelFailed);
        ASSERT_TRUE(board().await_held_reads(1));  // held before the second read
    }
    {
        Releaser releaser(board(), SYS_io_getevents, 2, 1);  // the first read only
        timespec t = after(200ms);
        Capture cap;
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        ssize_t r = saio_pread(ctx, dev, second.data(), 32768, 65536, &t);
        int err = errno;
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(cap.err(), kTimeout + kCancelFailed);  // the capture ends: failures below are seen
        EXPECT_TRUE(releaser.done());
        EXPECT_EQ(r, 0);
        EXPECT_EQ(err, ETIMEDOUT);
        EXPECT_GE(waited, 200ms);
        EXPECT_TRUE(first.holds(0, 65536));
        EXPECT_TRUE(second.holds(0, 0));
    }
    ASSERT_TRUE(board().release_read());  // the second read ends between the calls
    EXPECT_TRUE(second.holds(65536, 32768));
    Capture cap;
    EXPECT_EQ(saio_pread(ctx, dev, third.data(), 16384, 2u << 20, &ten_seconds), 16384);
    EXPECT_EQ(cap.err(), "");
    EXPECT_TRUE(third.holds(2u << 20, 16384));
    EXPECT_TRUE(ctx.drained());
}

// saio_pread_test gives up on the read like saio_pread, but returns only
// once the read has ended: the buffer is filled when it returns.
TEST_F(Saio, PreadTestReturnsOnlyWhenTheBufferIsFree)
{
    AlignedBuffer buf(65536);
    board().hold_reads(1);
    Releaser releaser(board(), SYS_io_destroy, 1, 1);
    Capture cap;
    errno = 0;
    ssize_t r = saio_pread_test(dev, buf.data(), 65536, 4096, &zero);
    int err = errno;
    EXPECT_EQ(cap.err(), kTimeout + kCancelFailed);  // the capture ends: failures below are seen
    EXPECT_TRUE(releaser.done());
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_TRUE(buf.holds(4096, 65536));
}

// No context can be had: a child process that may map no more memory (the
// kernel maps a context's completion ring into the process) calls
// saio_pread_test, which reports the failure and reads nothing.
TEST_F(Saio, PreadTestWithoutContextReadsNothing)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    struct Outcome {
        ssize_t result;
        int err;
        bool untouched;
    } outcome{};
    Capture cap;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alignas(4096) static std::byte buf[4096];
        std::fill_n(buf, sizeof buf, kFill);
        // The address space's size now, as its limit.
        char status[8192];
        int sfd = open("/proc/self/status", O_RDONLY);
        ssize_t n = sfd < 0 ? -1 : read(sfd, status, sizeof status - 1);
        status[n < 0 ? 0 : n] = '\0';
        const char *vm = std::strstr(status, "VmSize:");
        rlimit lim;
        getrlimit(RLIMIT_AS, &lim);
        lim.rlim_cur = vm ? std::strtoull(vm + 7, nullptr, 10) * 1024 : 0;
        if (!vm || setrlimit(RLIMIT_AS, &lim) != 0)
            _exit(2);
        timespec t{10, 0};
        errno = 0;
        Outcome out{saio_pread_test(dev, buf, sizeof buf, 0, &t), errno, true};
        for (std::byte b : buf)
            out.untouched = out.untouched && b == kFill;
        _exit(write(pipe_fds[1], &out, sizeof out) == sizeof out ? 0 : 3);
    }
    close(pipe_fds[1]);
    ASSERT_EQ(read(pipe_fds[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.err, ENOMEM);
    EXPECT_TRUE(outcome.untouched);
    EXPECT_EQ(cap.err(), report("saio_ctx_create ERROR", ENOMEM));
    EXPECT_EQ(memory->reads, 0u);
}

}  // namespace
}  // namespace zentu::test
