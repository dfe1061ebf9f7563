// A ten-channel capture of 1 Mi samples from the simulated board: the kit's
// capture session (arm, one AIO read of the whole capture), as zentu-acq and
// the Python package take it, against an arm and a plain pread of it; the
// board's sample generation alone; and what an AIO context of its own per
// capture would add.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <span>

#include "board/board_lock.h"
#include "counting.h"
#include "figures.h"
#include "measure.h"
#include "table.h"

namespace zentu::bench {
namespace {
constexpr size_t kPiece = 1 << 20;
}

kit::CaptureRequest ten_channels()
{
    return {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, kCaptureSamples, std::chrono::seconds(10)};
}

SessionBoard::SessionBoard()
{
    if (auto err = kit::open_board(sim.path(), kit::BoardLock::Exclusive, dev); !err.empty())
        die(("opening the simulated board: " + err).c_str());
    session = std::make_unique<kit::CaptureSession>(dev.fd(), kit::SessionOptions{kit::BoardLock::Exclusive});
    Quiet q;
    if (!session->setup(nullptr, 0xFFFFFFFFu, false).complete() ||
        !session->prepare(ten_channels()).complete())
        die("setting the simulated board up failed");
}

long capture_session(SessionBoard &b, std::byte *buf)
{
    static const kit::CaptureRequest request = ten_channels();
    Counting counting;
    const auto got = b.session->capture(request, {std::span(buf, kCaptureBytes), {}});
    const long allocs = counting.stop().allocs;
    if (!got.complete())
        die(("the capture did not complete: " + got.message).c_str());
    return allocs;
}

void capture_pread(SessionBoard &b, std::byte *buf)
{
    if (zentuArm(b.dev.fd(), 0) != 0)
        die_errno("arming the simulated board");
    size_t done = 0;
    while (done < kCaptureBytes) {
        ssize_t r = pread(b.dev.fd(), buf + done, kCaptureBytes - done, static_cast<off_t>(done));
        if (r <= 0)
            die_errno("pread of the capture");
        done += static_cast<size_t>(r);
    }
}

void figure_capture()
{
    SessionBoard b;
    std::vector<std::byte> buf(kCaptureBytes), ref(kCaptureBytes);
    long capture_allocs = 0;
    capture_session(b, buf.data());
    capture_pread(b, ref.data());
    if (buf != ref)
        die("the two reads of the capture differ");
    Paired p = alternate(
        3 * opt.scale + 1, [&] { capture_allocs = capture_session(b, buf.data()); },
        [&] { capture_pread(b, ref.data()); });
    add_ratio("capture 10 x 1 Mi samples: the capture session (arm, one AIO read) against arm + pread of the "
              "whole capture",
              median(p.a), median(p.b), median(p.ratio), 1.2);
    add_memory("allocations per capture through the session", fmt("%ld", capture_allocs));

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
