// Repeated captures of 10 channels x 64 Ki samples on the simulated board,
// as zentu-acq -n takes them through the kit's capture session (set up and
// count set once, then arm, wait and one AIO read per capture), against the
// board's own limit measured in the same run: the acquisition itself,
// count / fclk, plus a pread of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "board/board_lock.h"
#include "figures.h"
#include "measure.h"
#include "table.h"

namespace zentu::bench {
namespace {

constexpr unsigned kSamples = 64 * 1024;
constexpr std::size_t kBytes = 10 * std::size_t{kSamples} * 2;
constexpr double kFclkHz = 250e6;  // the on-board oscillator, ratio 1
constexpr int kCapturesPerRound = 20;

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
    Device dev;
    if (auto err = kit::open_board(board.path(), kit::BoardLock::Exclusive, dev); !err.empty())
        die(("opening the simulated board: " + err).c_str());
    kit::CaptureSession session(dev.fd(), {kit::BoardLock::Exclusive});
    const kit::CaptureRequest request{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, kSamples, std::chrono::seconds(10)};
    {
        Quiet q;
        if (!session.setup(nullptr, zentuGet9510Clkhl(1), false).complete() ||
            !session.prepare(request).complete())
            die("setting the simulated board up failed");
    }
    std::vector<std::byte> samples(kBytes), ref(kBytes);

    auto captures = [&] {
        for (int k = 0; k < kCapturesPerRound; ++k)
            if (!session.capture(request, {std::span(samples), {}}).complete())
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
    add_ratio("repeated captures 10 x 64 Ki: time per capture (the capture session: arm, wait, one read) "
              "against the limit "
              "(count / fclk + pread of 1.25 MiB); <= 1.11: >= 0.9 of the limit's rate",
              median(per_capture), median(limit), median(ratio), 1.11);
    add_info("repeated captures 10 x 64 Ki: captures per second (the limit's in brackets)",
             fmt("%.0f/s (%.0f/s)", 1e9 / median(per_capture), 1e9 / median(limit)));
}

}  // namespace zentu::bench
