// saio_pread against a plain pread of the same regular file, whose pages are
// in the page cache, for reads of 4 KiB to 16 MiB.  At exit the program
// prints how many reads each side made, to set against a system-call count
// (strace -f -c).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "saio.h"

namespace {

// Equals the largest size in sizes(), so a read from offset 0 can always be filled and a smaller
// count means failure.
constexpr size_t kFileSize = 16u << 20;

// Both counters add up full-length reads over every run of a benchmark function, including the
// library's trial runs to settle an iteration count, so they can exceed the iterations reported.
long saio_reads = 0;
long pread_reads = 0;

// A temporary file of kFileSize bytes, read once so that it is cached.
class CachedFile {
  public:
    CachedFile()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentu-saio-bench-XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        // mkstemp writes the final name over the X's, so it needs a writable, terminated array;
        // the string's iterators leave the terminator out.
        name.push_back('\0');
        fd_ = mkstemp(name.data());
        if (fd_ < 0) {
            std::perror("saio_bench: mkstemp");
            std::exit(1);
        }
        // With the name gone, the file lives only as long as the descriptor, so no exit path
        // leaves it behind.
        unlink(name.data());
        std::vector<char> bytes(kFileSize);
        for (size_t i = 0; i < kFileSize; ++i)
            bytes[i] = static_cast<char>(i * 131);
        if (pwrite(fd_, bytes.data(), kFileSize, 0) != static_cast<ssize_t>(kFileSize) ||
            pread(fd_, bytes.data(), kFileSize, 0) != static_cast<ssize_t>(kFileSize)) {
            std::perror("saio_bench: writing the file");
            std::exit(1);
        }
    }
    ~CachedFile() { close(fd_); }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

int cached_fd()
{
    // Built on the first call and shared by both benchmarks; they call this before their loops,
    // which keeps the setup untimed.
    static CachedFile file;
    return file.fd();
}

struct AlignedBuffer {
    // aligned_alloc wants a multiple of the alignment, so n is rounded up: 5000 becomes 2 * 4096 =
    // 8192.
    explicit AlignedBuffer(size_t n) : p(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096)) {}
    ~AlignedBuffer() { std::free(p); }
    void *p;
};

void BM_pread(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const int fd = cached_fd();
    AlignedBuffer buf(n);
    for (auto _ : state) {
        if (pread(fd, buf.p, n, 0) != static_cast<ssize_t>(n)) {
            state.SkipWithError("short pread");
            break;
        }
        ++pread_reads;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_saio_pread(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const int fd = cached_fd();
    AlignedBuffer buf(n);
    aio_context_t ctx = 0;
    if (saio_ctx_create(8, &ctx) != 0) {
        state.SkipWithError("no AIO context");
        return;
    }
    // One second per read; saio_pread leaves it unchanged, so one object serves all iterations. A
    // timeout returns 0, which differs from n and ends the run.
    timespec timeout{1, 0};
    for (auto _ : state) {
        if (saio_pread(ctx, fd, buf.p, n, 0, &timeout) != static_cast<ssize_t>(n)) {
            state.SkipWithError("short saio_pread");
            break;
        }
        ++saio_reads;
        benchmark::ClobberMemory();
    }
    // Must come before buf is freed at scope exit: after a timeout the kernel may still write
    // there, and the destruction waits for that read.
    saio_ctx_destroy(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (long n : {4l << 10, 64l << 10, 1l << 20, 16l << 20})
        b->Arg(n);
}

BENCHMARK(BM_pread)->Apply(sizes);
BENCHMARK(BM_saio_pread)->Apply(sizes);

} // namespace

int main(int argc, char **argv)
{
    // Takes the library's own flags out of argv, so whatever remains is reported as unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fprintf(stderr, "reads made: pread %ld, saio_pread %ld\n", pread_reads, saio_reads);
    return 0;
}
