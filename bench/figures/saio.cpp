// saio_pread against pread of the same regular file, its pages cached, for
// reads of 4 KiB to 16 MiB.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "counting.h"
#include "figures.h"
#include "measure.h"
#include "saio.h"
#include "table.h"

namespace zentu::bench {

void figure_saio()
{
    // As large as the largest read below, so a read of any size from offset 0 can be filled.
    constexpr size_t kFileSize = 16u << 20;
    const char *tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/zentu-ratios-XXXXXX";
    // mkstemp writes the chosen name over the X's in place, so name then holds the path that
    // unlink needs.
    int fd = mkstemp(name.data());
    if (fd < 0)
        die_errno("mkstemp");
    // The open descriptor keeps the file alive without a name, so nothing is left in the directory
    // even if the figure ends early.
    unlink(name.c_str());
    void *buf = std::aligned_alloc(4096, kFileSize);
    auto *bytes = static_cast<unsigned char *>(buf);
    // Writing the whole buffer also touches its pages, so their first page faults don't fall into
    // a timed read.
    for (size_t i = 0; i < kFileSize; ++i)
        bytes[i] = static_cast<unsigned char>(i * 131);
    if (pwrite(fd, buf, kFileSize, 0) != static_cast<ssize_t>(kFileSize))
        die_errno("writing the file");
    aio_context_t ctx = 0;
    if (saio_ctx_create(8, &ctx) != 0)
        die_errno("saio_ctx_create");
    timespec timeout{1, 0};
    long total_allocs = 0, calls = 0;
    for (size_t n : {size_t{4} << 10, size_t{64} << 10, size_t{256} << 10, size_t{1} << 20, size_t{4} << 20,
                     size_t{16} << 20}) {
        std::vector<double> a, b;
        // Aims at 64 MiB per side, with at least 32 pairs at scale 4: 4 KiB gives 16384 pairs, 16
        // MiB gives 4, raised to 32. With --quick a quarter of that runs, so 8 for 16 MiB.
        // Multiplying by the scale before dividing by 4 keeps scale 1 from giving zero.
        const int pairs = static_cast<int>(std::max<size_t>(32, (size_t{64} << 20) / n)) * opt.scale / 4;
        for (int i = 0; i < 10; ++i) {  // warm up
            (void)pread(fd, buf, n, 0);
            saio_pread(ctx, fd, buf, n, 0, &timeout);
        }
        // Times go into this size's vector, but allocations and calls add up over all sizes for
        // the one memory row at the end.
        auto one_saio = [&] {
            Counting counting;
            auto t0 = Clock::now();
            ssize_t r = saio_pread(ctx, fd, buf, n, 0, &timeout);
            int64_t t = ns_since(t0);
            total_allocs += counting.stop().allocs;
            a.push_back(static_cast<double>(t));
            ++calls;
            // A short read fails the figure too, since it would time less work than the other
            // side.
            if (r != static_cast<ssize_t>(n))
                die_errno("saio_pread");
        };
        auto one_pread = [&] {
            auto t0 = Clock::now();
            ssize_t r = pread(fd, buf, n, 0);
            b.push_back(static_cast<double>(ns_since(t0)));
            if (r != static_cast<ssize_t>(n))
                die_errno("pread");
        };
        for (int i = 0; i < pairs; ++i) {
            if (i % 2) {
                one_saio();
                one_pread();
            } else {
                one_pread();
                one_saio();
            }
        }
        // Only the 4 KiB row gets goal 0, which add_ratio reports without judging; from 64 KiB up
        // the goal is 1.05.
        double ma = median(a), mb = median(b);
        // Below 64 KiB the second system call dominates: reported only.
        add_ratio(n < (1u << 20) ? fmt("saio_pread against pread, %zu KiB, cached regular file", n >> 10)
                                 : fmt("saio_pread against pread, %zu MiB, cached regular file", n >> 20),
                  ma, mb, ma / mb, n < (64u << 10) ? 0 : 1.05);
    }
    saio_ctx_destroy(ctx);
    close(fd);
    std::free(buf);
    add_memory("allocations per saio_pread call",
               fmt("%.3f (%ld in %ld calls)", double(total_allocs) / double(calls), total_allocs, calls));
}

}  // namespace zentu::bench
