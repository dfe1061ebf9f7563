/*
 * Keeps two process-wide stores, each behind its own mutex: plans with their window tables, keyed
 * by record length, and idle aligned buffers, keyed by size. A caller looks up the plan for n,
 * gets room from a Buffer and runs the transform there. The Buffer draws on the pool when it must
 * grow and hands its memory back when destroyed.
 */
#include "analysis/fft/plans.h"

#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <utility>

namespace zentu::kit::fft {
namespace {

std::vector<double> window(std::size_t n)
{
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = 0, sign = 1;
        // Dividing by n, not n - 1, makes the window periodic: for n = 8, w[5] equals w[3] and
        // w[0] has no partner.
        for (std::size_t k = 0; k < std::size(kBh7); ++k, sign = -sign)
            v += sign * kBh7[k] *
                 std::cos(2 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(n));
        w[i] = v;
    }
    return w;
}

// In place from FFTW_ESTIMATE: planning in microseconds, no trial runs, and
// in place it runs in about two thirds of the out-of-place plan's time.
class Plans {
public:
    ~Plans()
    {
        for (auto &[n, e] : sizes_)
            fftw_destroy_plan(e.plan);
        fftw_cleanup();
    }

    const Plan &of(std::size_t n)
    {
        std::lock_guard lock(mutex_);
        if (!wisdom_) {
            wisdom_ = true;
            fftw_import_system_wisdom();
        }
        auto it = sizes_.find(n);
        if (it == sizes_.end()) {
            Plan e;
            e.w = window(n);
            // The sums need all n points, so they are taken before the table is cut to its first
            // half.
            for (double v : e.w) {
                e.s1 += v;
                e.s2 += v * v;
            }
            e.w.resize(n / 2 + 1);
            e.w.shrink_to_fit();
            // FFTW_ESTIMATE leaves the array alone: only its alignment counts.
            double *scratch = fftw_alloc_real(n + 2);
            if (!scratch)
                throw std::bad_alloc();
            e.plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), scratch,
                                          reinterpret_cast<fftw_complex *>(scratch), FFTW_ESTIMATE);
            // The plan outlives this array: it is executed on other buffers, which must be as
            // aligned as this one.
            fftw_free(scratch);
            it = sizes_.emplace(n, std::move(e)).first;
        }
        // Map nodes stay put on later inserts, so the reference holds after the lock is released.
        return it->second;
    }

private:
    std::mutex mutex_;
    bool wisdom_ = false;
    std::map<std::size_t, Plan> sizes_;
};

// The buffers given back, by size (in doubles).
class Pool {
public:
    std::pair<double *, std::size_t> take(std::size_t size)
    {
        {
            std::lock_guard lock(mutex_);
            auto it = free_.lower_bound(size);
            // The smallest buffer that fits, returned with its real size: asked for 100 with 64
            // and 128 free, it gives 128.
            if (it != free_.end()) {
                std::pair<double *, std::size_t> b{it->second, it->first};
                free_.erase(it);
                return b;
            }
        }
        double *p = fftw_alloc_real(size);
        if (!p)
            throw std::bad_alloc();
        return {p, size};
    }
    void give(double *p, std::size_t size)
    {
        std::lock_guard lock(mutex_);
        free_.emplace(size, p);
    }
    ~Pool()
    {
        for (auto &[size, p] : free_)
            fftw_free(p);
    }

private:
    std::mutex mutex_;
    std::multimap<std::size_t, double *> free_;
};

Plans &plans()
{
    static Plans p;
    return p;
}

Pool &pool()
{
    static Pool p;
    return p;
}

}  // namespace

const Plan &plan_of(std::size_t n)
{
    return plans().of(n);
}

Buffer::~Buffer()
{
    if (p_)
        pool().give(p_.release(), size_);
}

double *Buffer::get(std::size_t n, std::size_t scratch)
{
    // Growing swaps the buffer without copying, so earlier contents and pointers are lost; a
    // smaller request keeps the present one.
    if (n + 2 + scratch > size_) {
        if (p_)
            pool().give(p_.release(), size_);
        auto [p, size] = pool().take(n + 2 + scratch);
        p_.reset(p);
        size_ = size;
    }
    return p_.get();
}

}  // namespace zentu::kit::fft
