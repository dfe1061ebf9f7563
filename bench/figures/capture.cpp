// A ten-channel capture of 1 Mi samples from the simulated board: zentu-acq's
// read loop against plain preads; the board's sample generation alone; and
// what an AIO context of its own per capture would add.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "counting.h"
#include "figures.h"
#include "measure.h"
#include "table.h"

namespace zentu::bench {
namespace {
constexpr size_t kPiece = 1 << 20;
}

ArmedBoard::ArmedBoard() : fd(open(sim.path().c_str(), O_RDWR))
{
    if (fd < 0)
        die_errno("opening the simulated board");
    Quiet q;
    if (zentuSetup(fd, nullptr, 0xFFFFFFFFu, 0) != 0 ||
        zentuSetCount(fd, sis8300BuildChannelSel(1, 10), kCaptureSamples) != 0 || zentuArm(fd, 0) != 0)
        die("arming the simulated board failed");
}

ArmedBoard::~ArmedBoard()
{
    close(fd);
}

// 1 MiB pieces through the C++ layer, each a timed read against the one
// deadline.  The AIO context is made beforehand, as zentu-acq does:
// destroying one waits for the kernel (tens of ms).
long capture_timed(AioContext &ctx, int fd, std::byte *buf)
{
    auto deadline = Clock::now() + std::chrono::seconds(10);
    size_t done = 0;
    long allocs = 0;
    while (done < kCaptureBytes) {
        auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
        size_t n = std::min(kPiece, kCaptureBytes - done);
        Counting counting;
        auto r = timed_read(ctx, fd, {buf + done, n}, static_cast<off_t>(done),
                            std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        allocs += counting.stop().allocs;
        if (r.timed_out || r.bytes == 0)
            die(fmt("the capture stopped at %zu bytes", done).c_str());
        done += r.bytes;
    }
    return allocs;
}

void capture_pread(int fd, std::byte *buf)
{
    size_t done = 0;
    while (done < kCaptureBytes) {
        ssize_t r = pread(fd, buf + done, std::min(kPiece, kCaptureBytes - done), static_cast<off_t>(done));
        if (r <= 0)
            die_errno("pread of the capture");
        done += static_cast<size_t>(r);
    }
}

void figure_capture()
{
    ArmedBoard b;
    AioContext ctx(1);
    std::vector<std::byte> buf(kCaptureBytes), ref(kCaptureBytes);
    long capture_allocs = 0;
    capture_timed(ctx, b.fd, buf.data());
    capture_pread(b.fd, ref.data());
    if (buf != ref)
        die("the two reads of the capture differ");
    Paired p = alternate(
        3 * opt.scale + 1, [&] { capture_allocs = capture_timed(ctx, b.fd, buf.data()); },
        [&] { capture_pread(b.fd, ref.data()); });
    add_ratio("capture 10 x 1 Mi samples: zentu-acq's read loop (timed reads of 1 MiB) against pread of 1 MiB",
              median(p.a), median(p.b), median(p.ratio), 1.2);
    add_memory("allocations per timed read of the capture (20 reads)", fmt("%ld", capture_allocs));

    // The board's side alone: generating the samples, no device file.
    std::vector<double> gen;
    for (int round = 0; round < 3 * opt.scale; ++round)
        gen.push_back(static_cast<double>(time_ns([&] {
            for (size_t off = 0; off < kCaptureBytes; off += kPiece)
                if (b.sim.acquisition().read(off, {buf.data() + off, kPiece}) <= 0)
                    die("the simulated board gave no samples");
        })));
    add_info("simulated board: generating the 10 x 1 Mi samples alone", dur(median(gen)));

    std::vector<double> life;
    for (int i = 0; i < 3 * opt.scale; ++i)
        life.push_back(static_cast<double>(time_ns([] { AioContext once(1); })));
    add_info("AIO context created and destroyed (io_setup + io_destroy)", dur(median(life)));
}

}  // namespace zentu::bench
