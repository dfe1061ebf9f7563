// Serving a capture of ten channels of 1 Mi samples: the sample generation
// alone, and read back through the device file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "ad9510.h"
#include "simulated_board.h"
#include "zentu.h"

namespace {

constexpr unsigned kSamples = 1u << 20;
// Ten channels at two bytes a sample: 10 * 1048576 * 2 = 20971520 bytes, or 20 MiB. The size_t
// cast keeps the product out of unsigned int arithmetic.
constexpr size_t kCaptureBytes = 10 * size_t{kSamples} * 2;
// Must divide kCaptureBytes evenly, since the generating loop asks for a full chunk each time: 20
// MiB gives 20 chunks and ends exactly at the capture's end.
constexpr size_t kChunk = 1 << 20;

// The simulator is declared before fd because its path is needed to open the descriptor; the
// destructor body closes fd before the simulator is destroyed.
struct Armed {
    zentu::sim::SimulatedBoard sim;
    int fd;
    explicit Armed(double noise_rms)
        : sim([&] {
              zentu::sim::BoardSettings s;
              for (auto &t : s.acquisition.tones)
                  t.noise_rms = noise_rms;
              return s;
          }()),
          fd(open(sim.path().c_str(), O_RDWR))
    {
        // The AD9510s halve the oscillator: a 125 MHz digitizer clock.
        ad9510_setup(fd, 0, 0x00);
        ad9510_setup(fd, 1, 0x00);
        // Comes after both setups, so that the sync acts on the dividers they programmed.
        ad9510_synch(fd);
        zentuWriteReg(fd, 0x40, 0x3F);
        zentuWriteReg(fd, 0x11, 0x3FF);
        zentuSetCount(fd, sis8300BuildChannelSel(1, 10), kSamples);
        zentuArm(fd, 0);
    }
    ~Armed() { close(fd); }
};

void BM_GenerateCapture(benchmark::State &state)
{
    Armed a(static_cast<double>(state.range(0)));
    std::vector<std::byte> buf(kChunk);
    for (auto _ : state) {
        for (size_t off = 0; off < kCaptureBytes; off += kChunk)
            benchmark::DoNotOptimize(a.sim.acquisition().read(off, buf));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCaptureBytes));
}
BENCHMARK(BM_GenerateCapture)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ReadCaptureThroughDevice(benchmark::State &state)
{
    Armed a(0);
    std::vector<char> buf(kCaptureBytes);
    for (auto _ : state) {
        size_t got = 0;
        while (got < kCaptureBytes) {
            // A pread may return fewer bytes than asked, so each call resumes at offset got, in
            // both the buffer and the device.
            ssize_t n = pread(a.fd, buf.data() + got, kCaptureBytes - got, static_cast<off_t>(got));
            if (n <= 0) {
                state.SkipWithError("pread failed");
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCaptureBytes));
}
BENCHMARK(BM_ReadCaptureThroughDevice)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
