// The transforms of the analysis: per record length, the window and an
// in-place real-to-complex plan, made once for the program's life; and the
// buffers they run on, kept between calls so that no analysis pays for
// fresh pages.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace zentu::kit::fft {

// The window of n points: side lobes below -180 dB, its transform n (-1)^m
// a_m / 2 at bin m for m = 1..6 (n a_0 at bin 0) and nothing beyond.
inline constexpr double kBh7[] = {0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
                                  0.01081174209837, 0.00077658482522, 0.00001388721735};

struct Plan {
    // The window's first n / 2 + 1 points: it is symmetric, w[n - i] = w[i],
    // and half a table is half the memory to read per record.
    std::vector<double> w;
    double s1 = 0, s2 = 0;  // sum w, sum w^2 over all n points
    fftw_plan plan = nullptr;
};
// The plan of n points, made on first use.  FFTW's planner is not
// thread-safe: one lock guards it; the plans then run on any buffer from
// Buffer, from several threads at once.  Wisdom in the system's file
// (fftw-wisdom -o /etc/fftw/wisdom rof1048576) gives a measured plan.
const Plan &plan_of(std::size_t n);

struct FftwFree {
    void operator()(double *p) const { fftw_free(p); }
};

// A transform's buffer: n + 2 doubles, the record, then its n / 2 + 1 bins
// in place, and scratch doubles beyond.  Taken from a pool on first use, given back on destruction;
// the pool keeps what it is given for the next call.
class Buffer {
public:
    Buffer() = default;
    ~Buffer();
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    // Room for a record of n points and `scratch` doubles after it.
    double *get(std::size_t n, std::size_t scratch);
    static std::size_t bytes(std::size_t n, std::size_t scratch)
    {
        return (n + 2 + scratch) * sizeof(double);
    }

private:
    std::unique_ptr<double[], FftwFree> p_;
    std::size_t size_ = 0;
};

}  // namespace zentu::kit::fft
