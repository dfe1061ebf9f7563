// The analysis of a ten-channel capture of 1 Mi samples (a tone plus
// Gaussian noise per channel) through analyse(), against a plain FFTW
// program doing the same work: the window applied while the samples are
// converted, the real-to-complex transform in place, the bin powers and
// the strongest bin.  The reference's plan is made once by FFTW_MEASURE
// before the library plans, so both run the same plan: the rows compare
// what the analysis adds to the transform.  What FFTW_ESTIMATE's plan (the
// tools', without wisdom) costs against it is a row of its own.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/spectrum.h"
#include "counting.h"
#include "figures.h"
#include "measure.h"
#include "script_child.h"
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

constexpr double kBh7[] = {0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
                           0.01081174209837, 0.00077658482522, 0.00001388721735};

// The plain program: a window table, one in-place plan, and per thread a
// buffer for the transform and one for the powers, all made beforehand.
class Reference {
public:
    Reference(const kit::Capture &c, unsigned flags) : c_(c), n_(c.samples), w_(n_)
    {
        for (size_t i = 0; i < n_; ++i) {
            double v = 0, sign = 1;
            for (size_t k = 0; k < std::size(kBh7); ++k, sign = -sign)
                v += sign * kBh7[k] *
                     std::cos(2 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(n_));
            w_[i] = v;
        }
        // FFTW_MEASURE overwrites its array while planning: plan on a scratch one.
        double *scratch = fftw_alloc_real(n_ + 2);
        plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(n_), scratch, reinterpret_cast<fftw_complex *>(scratch),
                                     flags);
        fftw_free(scratch);
        if (!plan_)
            die("no FFTW plan");
    }
    ~Reference()
    {
        fftw_destroy_plan(plan_);
        for (auto &t : threads_) {
            fftw_free(t.buf);
            fftw_free(t.power);
        }
    }
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;

    // The buffers of `threads` threads, touched once.
    void prepare(unsigned threads)
    {
        while (threads_.size() < threads) {
            Thread t{fftw_alloc_real(n_ + 2), fftw_alloc_real(n_ / 2 + 1)};
            std::fill(t.buf, t.buf + n_ + 2, 0.0);
            std::fill(t.power, t.power + n_ / 2 + 1, 0.0);
            threads_.push_back(t);
        }
    }

    // Every channel on `threads` threads, each taking the next channel.
    void run(unsigned threads)
    {
        std::atomic<size_t> next{0};
        auto work = [&](const Thread &t) {
            for (size_t k; (k = next.fetch_add(1)) < c_.channels.size();)
                peaks_[k] = one(c_.row(k), t);
        };
        peaks_.resize(c_.channels.size());
        std::vector<std::thread> pool;
        for (unsigned i = 1; i < threads; ++i)
            pool.emplace_back(work, threads_[i]);
        work(threads_[0]);
        for (std::thread &t : pool)
            t.join();
    }

    size_t peak(size_t k) const { return peaks_[k]; }

    // The transform alone, as timed against another plan.
    void transform(const Reference &with)
    {
        fftw_execute_dft_r2c(with.plan_, threads_[0].buf, reinterpret_cast<fftw_complex *>(threads_[0].buf));
    }

private:
    struct Thread {
        double *buf, *power;
    };

    size_t one(const int16_t *x, const Thread &t) const
    {
        for (size_t i = 0; i < n_; ++i)
            t.buf[i] = x[i] * w_[i];
        fftw_execute_dft_r2c(plan_, t.buf, reinterpret_cast<fftw_complex *>(t.buf));
        size_t best = 0;
        for (size_t k = 0; k <= n_ / 2; ++k) {
            t.power[k] = t.buf[2 * k] * t.buf[2 * k] + t.buf[2 * k + 1] * t.buf[2 * k + 1];
            if (t.power[k] > t.power[best])
                best = k;
        }
        return best;
    }

    const kit::Capture &c_;
    size_t n_;
    std::vector<double> w_;
    fftw_plan plan_ = nullptr;
    std::vector<Thread> threads_;
    std::vector<size_t> peaks_;
};

unsigned usable_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The Python row; what kept it from being measured, or "".
std::string python_row()
{
#if defined(ZENTU_PYTHON) && defined(ZENTU_PYTHONPATH) && defined(ZENTU_PY_BENCH)
    std::string script = ZENTU_PY_BENCH;
    script = script.substr(0, script.rfind('/') + 1) + "analysis_bench.py";
    const char *row = "zentu.analyse of 10 x 1 Mi samples on one CPU, against numpy on the same CPU: rfft of "
                      "each row x the window, powers |X|^2";
    // A Python side that cannot start fails the figure once its other rows are in.
    try {
        ScriptChild py("Python", {ZENTU_PYTHON, "-B", script, std::to_string(kCaptureSamples)},
                       {{"PYTHONPATH", ZENTU_PYTHONPATH}}, "is the package built, python3-numpy installed?");
        Paired p = alternate_reported(
            2 * opt.scale + 1, [&] { return py.ask("zentu", 1); }, [&] { return py.ask("numpy", 1); });
        add_ratio(row, median(p.a), median(p.b), median(p.ratio), 1.0);
    } catch (const FigureFailed &e) {
        return std::string(row) + ": " + e.what();
    }
    return "";
#else
    add_info("zentu.analyse against numpy", "not built (needs pybind11-dev, python3-dev and python3-numpy)");
    return "";
#endif
}

}  // namespace

void figure_analysis()
{
    const kit::Capture c = synthetic_capture();
    const unsigned threads = std::min<unsigned>(static_cast<unsigned>(c.channels.size()), usable_cpus());
    // The transform as the tools plan it, before any measured plan leaves wisdom.
    Reference estimated(c, FFTW_ESTIMATE);
    Reference ref(c, FFTW_MEASURE);
    ref.prepare(threads);
    estimated.prepare(1);

    kit::AnalysisOptions one;
    one.threads = 1;
    std::vector<kit::ChannelAnalysis> a = kit::analyse(c, one);
    ref.run(1);
    for (size_t k = 0; k < a.size(); ++k)
        if (!a[k].tone_hz || !a[k].snr_db ||
            std::llround(*a[k].tone_hz / a[k].bin_hz) != static_cast<long long>(ref.peak(k)))
            die("the analysis and the reference disagree on the synthetic capture's tones");

    const int rounds = 3 * opt.scale + 1;
    Paired p = alternate(
        rounds, [&] { a = kit::analyse(c, one); }, [&] { ref.run(1); });
    add_ratio("analyse() of 10 x 1 Mi samples on 1 thread, against FFTW on 1 thread: window, in-place r2c "
              "(the same measured plan), powers and peak",
              median(p.a), median(p.b), median(p.ratio), 1.3);

    kit::AnalysisOptions many;
    many.threads = threads;
    a = kit::analyse(c, many);
    ref.run(threads);
    p = alternate(
        rounds, [&] { a = kit::analyse(c, many); }, [&] { ref.run(threads); });
    add_ratio(fmt("analyse() of 10 x 1 Mi samples on %u threads, against the same FFTW work on %u threads",
                  threads, threads),
              median(p.a), median(p.b), median(p.ratio), 1.3);

    p = alternate(
        rounds, [&] { estimated.transform(estimated); }, [&] { estimated.transform(ref); });
    add_ratio("an r2c transform of 1 Mi points planned by FFTW_ESTIMATE (the tools' plan without system "
              "wisdom) against the measured plan",
              median(p.a), median(p.b), median(p.ratio), 0);

    const std::string python_failed = python_row();

    long allocs = 0;
    {
        Counting counting;
        a = kit::analyse(c, one);
        allocs = counting.stop().allocs;
    }
    add_memory("allocations per analyse() call on 1 thread, 10 x 1 Mi samples", fmt("%ld", allocs));
    add_memory("transform buffer per analysis thread, rows of 1 Mi samples",
               fmt("%zu KiB", kit::analysis_bytes_per_thread(c.samples) / 1024));
    if (!python_failed.empty())
        throw FigureFailed(python_failed);
}
#else
void figure_analysis()
{
    add_info("analyse() of 10 x 1 Mi samples", "not built (no FFTW)");
}
#endif

}  // namespace zentu::bench
