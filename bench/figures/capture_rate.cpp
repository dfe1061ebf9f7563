// Repeated captures of 10 channels x 64 Ki samples on the simulated board,
// as zentu-acq -n takes them (set up and count set once, then arm, wait and
// read each time through the timed read), against the board's own limit
// measured in the same run: the acquisition itself, count / fclk, plus a
// pread of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "figures.h"
#include "measure.h"
#include "table.h"

namespace zentu::bench {
namespace {

constexpr unsigned kSamples = 64 * 1024;
constexpr std::size_t kBytes = 10 * std::size_t{kSamples} * 2;
constexpr double kFclkHz = 250e6;  // the on-board oscillator, ratio 1
constexpr int kCapturesPerRound = 20;
constexpr std::size_t kPiece = 1 << 20;  // zentu-acq's read size

// Arm, then read the whole capture in zentu-acq's pieces against one deadline.
bool capture_once(AioContext &ctx, const Device &dev, std::byte *buf)
{
    dev.arm(0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::size_t done = 0;
    while (done < kBytes) {
        const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
        const auto got =
            timed_read(ctx, dev.fd(), {buf + done, std::min(kPiece, kBytes - done)}, static_cast<off_t>(done),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        if (got.timed_out || got.bytes == 0)
            return false;
        done += got.bytes;
    }
    return true;
}

void pread_all(int fd, std::byte *buf)
{
    std::size_t done = 0;
    while (done < kBytes) {
        ssize_t r = pread(fd, buf + done, kBytes - done, static_cast<off_t>(done));
        if (r <= 0)
            die_errno("pread of the capture");
        done += static_cast<std::size_t>(r);
    }
}

}  // namespace

void figure_capture_rate()
{
    sim::SimulatedBoard board;
    Device dev(board.path());
    {
        Quiet q;
        if (zentuSetup(dev.fd(), nullptr, zentuGet9510Clkhl(1), 0) != 0 ||
            zentuSetCount(dev.fd(), sis8300BuildChannelSel(1, 10), kSamples) != 0)
            die("setting the simulated board up failed");
    }
    AioContext ctx(1);
    std::vector<std::byte> samples(kBytes), ref(kBytes);

    auto captures = [&] {
        for (int k = 0; k < kCapturesPerRound; ++k)
            if (!capture_once(ctx, dev, samples.data()))
                die("a capture of the simulated board did not complete");
    };
    auto preads = [&] {
        for (int k = 0; k < kCapturesPerRound; ++k)
            pread_all(dev.fd(), ref.data());
    };
    captures();
    preads();
    if (std::memcmp(samples.data(), ref.data(), kBytes) != 0)
        die("a capture and a pread of the same memory differ");

    // The limit of one capture: its acquisition and a plain read of its bytes.
    const double acquisition_ns = kSamples / kFclkHz * 1e9;
    Paired p = alternate(3 * opt.scale + 1, captures, preads);
    std::vector<double> per_capture, limit, ratio;
    for (std::size_t i = 0; i < p.a.size(); ++i) {
        per_capture.push_back(p.a[i] / kCapturesPerRound);
        limit.push_back(p.b[i] / kCapturesPerRound + acquisition_ns);
        ratio.push_back(per_capture.back() / limit.back());
    }
    add_ratio("repeated captures 10 x 64 Ki: time per capture (arm, wait, timed reads) against the limit "
              "(count / fclk + pread of 1.25 MiB); <= 1.11: >= 0.9 of the limit's rate",
              median(per_capture), median(limit), median(ratio), 1.11);
    add_info("repeated captures 10 x 64 Ki: captures per second (the limit's in brackets)",
             fmt("%.0f/s (%.0f/s)", 1e9 / median(per_capture), 1e9 / median(limit)));
}

}  // namespace zentu::bench
