// The analysis of a ten-channel capture of 1 Mi samples (a tone plus
// Gaussian noise per channel) through analyse(), against the FFTW transforms
// it rests on alone: the same ten real-to-complex transforms of 1 Mi points
// on buffers made beforehand, with plans made once by FFTW_MEASURE.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>

#include "analysis/spectrum.h"
#include "counting.h"
#include "figures.h"
#include "measure.h"
#include "table.h"

#ifdef ZENTU_HAVE_FFTW
#include <fftw3.h>
#endif

namespace zentu::bench {

kit::Capture synthetic_capture()
{
    kit::Capture c;
    c.samples = kCaptureSamples;
    c.clock_hz = 125e6;
    c.time_utc = "2026-12-24T00:00:00.000Z";
    c.data.resize(10 * c.samples);
    std::mt19937_64 rng(20261224);
    std::normal_distribution<double> noise(0, 4);
    for (unsigned ch = 0; ch < 10; ++ch) {
        c.channels.push_back(ch + 1);
        // Between bins, so that the peak search has work to do; -1 dBFS.
        const double hz = 1.1e6 + 4.3e6 * ch + 37.25, amplitude = 32768 * 0.891;
        int16_t *row = c.data.data() + ch * c.samples;
        for (size_t i = 0; i < c.samples; ++i)
            row[i] = static_cast<int16_t>(std::lround(
                amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / c.clock_hz) +
                noise(rng)));
    }
    return c;
}

#ifdef ZENTU_HAVE_FFTW
namespace {

class Transforms {
public:
    explicit Transforms(const kit::Capture &c) : n_(c.samples), out_(fftw_alloc_complex(n_ / 2 + 1))
    {
        for (size_t k = 0; k < c.channels.size(); ++k) {
            double *in = fftw_alloc_real(n_);
            for (size_t i = 0; i < n_; ++i)
                in[i] = c.row(k)[i];
            in_.push_back(in);
        }
        // FFTW_MEASURE overwrites its arrays while planning: plan on a scratch one.
        double *scratch = fftw_alloc_real(n_);
        plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(n_), scratch, out_, FFTW_MEASURE);
        fftw_free(scratch);
        if (!plan_)
            die("no FFTW plan");
    }
    ~Transforms()
    {
        fftw_destroy_plan(plan_);
        for (double *in : in_)
            fftw_free(in);
        fftw_free(out_);
    }
    Transforms(const Transforms &) = delete;
    Transforms &operator=(const Transforms &) = delete;

    void run()
    {
        for (double *in : in_)
            fftw_execute_dft_r2c(plan_, in, out_);
    }

private:
    size_t n_;
    fftw_complex *out_;
    std::vector<double *> in_;
    fftw_plan plan_ = nullptr;
};

}  // namespace

void figure_analysis()
{
    const kit::Capture c = synthetic_capture();
    // The library's plan first, so that it is made as in the tools: from
    // FFTW_ESTIMATE, without the wisdom the reference's planning leaves.
    std::vector<kit::ChannelAnalysis> a = kit::analyse(c);
    for (const auto &ch : a)
        if (!ch.tone_hz || !ch.snr_db)
            die("the analysis found no tone in the synthetic capture");
    Transforms t(c);
    t.run();

    // analyse() runs the channels side by side, one thread per core; the
    // reference is one thread.  The single-threaded row is for information.
    const unsigned threads = static_cast<unsigned>(
        std::min<size_t>(c.channels.size(), std::max(1u, std::thread::hardware_concurrency())));
    Paired p = alternate(
        3 * opt.scale + 1, [&] { a = kit::analyse(c); }, [&] { t.run(); });
    add_ratio(
        fmt("analyse() on %u threads of 10 x 1 Mi samples against FFTW's 10 r2c transforms of 1 Mi points "
            "(FFTW_MEASURE, 1 thread)",
            threads),
        median(p.a), median(p.b), median(p.ratio), 1.3);
    long allocs = 0;
    Paired q = alternate(
        3 * opt.scale + 1,
        [&] {
            Counting counting;
            a = kit::analyse(c, 1);
            allocs = counting.stop().allocs;
        },
        [&] { t.run(); });
    add_ratio("analyse() on 1 thread of 10 x 1 Mi samples against the same transforms", median(q.a),
              median(q.b), median(q.ratio), 0);
    add_memory("allocations per analyse() call on 1 thread, 10 x 1 Mi samples", fmt("%ld", allocs));
}
#else
void figure_analysis()
{
    add_info("analyse() of 10 x 1 Mi samples", "not built (no FFTW)");
}
#endif

}  // namespace zentu::bench
