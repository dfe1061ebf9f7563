#include "analysis/spectrum.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <numbers>
#include <system_error>
#include <thread>

#include "analysis/fft/lanes.h"
#include "common/json.h"

#ifdef ZENTU_HAVE_FFTW
#include "analysis/fft/plans.h"
#include "analysis/fft/tone_peak.h"
#endif

namespace zentu::kit {
namespace {

// Minimum, maximum, sums and clipped samples of a record, in blocks of 4096
// samples on 32-bit sums (a square split at bit 16), so that the loop runs
// on vectors; the sums are exact to 2^33 samples.
struct Stats {
    int16_t lo = INT16_MAX, hi = INT16_MIN;
    int64_t sum = 0, sq = 0;
    std::size_t clipped = 0;
};

void add_stats(Stats &s, const int16_t *x, std::size_t n)
{
    constexpr std::size_t B = 4096;
    for (std::size_t b = 0; b < n; b += B) {
        const std::size_t m = std::min(B, n - b);
        const int16_t *y = x + b;
        int16_t lo = s.lo, hi = s.hi;
        int32_t sum = 0;
        uint32_t sq_hi = 0, sq_lo = 0, clipped = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const int16_t v = y[i];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum += v;
            const auto q = static_cast<uint32_t>(int32_t{v} * v);
            sq_hi += q >> 16;
            sq_lo += q & 0xFFFF;
            clipped += static_cast<uint32_t>(v == INT16_MIN) | static_cast<uint32_t>(v == INT16_MAX);
        }
        s.lo = lo, s.hi = hi;
        s.sum += sum;
        s.sq += (int64_t{sq_hi} << 16) + sq_lo;
        s.clipped += clipped;
    }
}

[[maybe_unused]] double db(double ratio)
{
    return 10 * std::log10(ratio);
}

// dBFS from bin powers times scale (enbw / full scale's power): -300 for
// none, and below -300.
constexpr double kFullScalePower = kFullScale * kFullScale / 2;

void dbfs_of(double *out, const double *power, std::size_t n, double scale)
{
    std::size_t k = 0;
    for (; k + 2 <= n; k += 2)
        fft::store2(out + k, fft::ten_log10(fft::load2(power + k) * scale));
    if (k < n)
        out[k] = fft::ten_log10(fft::V2d{power[k], power[k]} * scale)[0];
}

constexpr std::size_t index(Figure f)
{
    return static_cast<std::size_t>(f);
}

// Figures from `from` to the last that are not given, for this reason where
// none is named yet.
void leave_out(ChannelAnalysis &r, Figure from, const std::string &why)
{
    for (std::size_t i = index(from); i < kFigures; ++i)
        if (!r.figure(static_cast<Figure>(i)) && r.missing[i].empty())
            r.missing[i] = why;
}

#ifdef ZENTU_HAVE_FFTW
// The reason for a tone at f bins of an n-sample record, whose lobe meets
// DC's: the record, in multiples of 16 samples, that puts it at bin 16.
std::string within_dc(double f, std::size_t n)
{
    const std::string head = "the tone lies within " + std::to_string(kMainLobeBins) + " bins of DC";
    const double want =
        std::ceil(static_cast<double>(kMainLobeBins + 1) * static_cast<double>(n) / f / 16) * 16;
    if (!(want <= static_cast<double>(kMaxSpectrumSamples)))
        return head + ", even in the longest record analysed (" + std::to_string(kMaxSpectrumSamples) +
               " samples)";
    return head + ": take at least " + std::to_string(static_cast<std::size_t>(want)) + " samples";
}

// The frequency in bins (cycles in the record) of a tone below DC's lobe's
// edge, where its lobe and DC's are one: the least-squares fit of a constant
// and a sine to the means of 256 blocks of the record.  With fewer than eight
// cycles in the record a block holds a small part of one, and the fit keeps
// DC apart from the tone where the spectrum cannot.
double low_tone_bins(const int16_t *x, std::size_t n)
{
    const std::size_t m = std::min<std::size_t>(n, 256);
    std::vector<double> t(m), y(m), cos_t(m), sin_t(m);
    double y_mean = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t a = j * n / m, b = (j + 1) * n / m;
        int64_t sum = 0;
        for (std::size_t i = a; i < b; ++i)
            sum += x[i];
        y[j] = static_cast<double>(sum) / static_cast<double>(b - a);
        t[j] = 2 * std::numbers::pi * (static_cast<double>(a + b) - 1) / 2 / static_cast<double>(n);
        y_mean += y[j] / static_cast<double>(m);
    }
    // What a sine of f cycles explains beyond the constant.
    auto explained = [&](double f) {
        double cm = 0, sm = 0;
        for (std::size_t j = 0; j < m; ++j) {
            cos_t[j] = std::cos(f * t[j]), sin_t[j] = std::sin(f * t[j]);
            cm += cos_t[j], sm += sin_t[j];
        }
        cm /= static_cast<double>(m), sm /= static_cast<double>(m);
        double cc = 0, cs = 0, ss = 0, cy = 0, sy = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const double u = cos_t[j] - cm, v = sin_t[j] - sm, w = y[j] - y_mean;
            cc += u * u, cs += u * v, ss += v * v, cy += u * w, sy += v * w;
        }
        const double det = cc * ss - cs * cs;
        if (!(det > 0))
            return 0.0;
        return (cy * (ss * cy - cs * sy) + sy * (cc * sy - cs * cy)) / det;
    };
    constexpr double kStep = 0.02;
    double best = kStep, best_e = -1;
    for (double f = kStep; f <= static_cast<double>(kMainLobeHalfWidth + 1); f += kStep)
        if (double e = explained(f); e > best_e)
            best = f, best_e = e;
    // Golden-section search for the maximum within a step of the best.
    const double g = (std::sqrt(5.0) - 1) / 2;
    double a = best - kStep, b = best + kStep, c = b - g * (b - a), d = a + g * (b - a);
    double ec = explained(c), ed = explained(d);
    for (int i = 0; i < 30; ++i) {
        if (ec > ed)
            b = d, d = c, ed = ec, c = b - g * (b - a), ec = explained(c);
        else
            a = c, c = d, ec = ed, d = a + g * (b - a), ed = explained(d);
    }
    return std::max((a + b) / 2, kStep);
}

// The first n samples of x into buf with the window applied, and their
// statistics, block by block while the block is in the cache: the window's
// first half forwards, its second half the first read backwards.
void window_with_stats(Stats &s, double *buf, const int16_t *x, std::size_t n, const double *w)
{
    constexpr std::size_t B = 4096;
    const std::size_t mid = n / 2 + 1;  // w[i] for i < mid, w[n - i] beyond
    for (std::size_t b = 0; b < n; b += B) {
        const std::size_t e = std::min(b + B, n);
        add_stats(s, x + b, e - b);
        const std::size_t f = std::clamp(mid, b, e);
        for (std::size_t i = b; i < f; ++i)
            buf[i] = x[i] * w[i];
        for (std::size_t i = f; i < e; ++i)
            buf[i] = x[i] * w[n - i];
    }
}

// Whether bin power p0 stands kToneThresholdDb above the noise floor: the
// median bin above DC's lobe, and never below an ideal 16-bit converter's
// (quantisation noise 1/12).  p0 > median * t holds when more than half of
// the bins lie below p0 / t, so a count of them decides it: no sort.
bool stands_out(std::size_t below, std::size_t half, double p0)
{
    const double t = std::pow(10, kToneThresholdDb / 10);
    return below >= (half - kMainLobeHalfWidth) / 2 + 1 && p0 > 1.0 / 12 / static_cast<double>(half) * t;
}

// The bins of a transform of n points, in place in the buffer: bin k's
// one-sided power.  A sine of amplitude A sums to A^2 / 2 over its lobe,
// white noise of variance s^2 to s^2 over bins 0..n/2.
struct Bins {
    const double *X;
    std::size_t n, half;
    double edge, inner;

    double norm(std::size_t k) const { return X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1]; }
    double power(std::size_t k) const { return norm(k) * (k == 0 || k == half ? edge : inner); }
};

// One pass over the bins above DC's lobe (L + 1 .. half - 1) on vectors, in
// blocks of 16: each block's least, largest and summed |X|^2, and the first
// of the strongest bins.  What is asked of the bins afterwards (how many
// lie below a level, the noise between the lobes) is answered from the
// blocks, bin by bin only in the blocks a level or a lobe cuts.
class Survey {
public:
    static constexpr std::size_t kBlock = 16;
    // The doubles of scratch a survey of a transform of n points takes.
    static constexpr std::size_t scratch(std::size_t n) { return 3 * (n / 2 / kBlock + 1); }

    Survey(const Bins &bins, double *scratch) : b_(bins), first_(kMainLobeHalfWidth + 1), end_(bins.half)
    {
        blocks_ = (end_ - first_ + kBlock - 1) / kBlock;
        lo_ = scratch, hi_ = lo_ + blocks_, sum_ = hi_ + blocks_;
        const double *X = b_.X;
        double top = b_.norm(first_);
        strongest_ = first_;
        for (std::size_t j = 0; j < blocks_; ++j) {
            const std::size_t a = first_ + j * kBlock, e = std::min(a + kBlock, end_);
            double l = b_.norm(a), h = l, s = 0;
            std::size_t k = a;
            if (e - a >= 2) {
                fft::V2d lo = fft::powers2(X + 2 * a), hi = lo, sum = {0, 0};
                for (; k + 2 <= e; k += 2) {
                    const fft::V2d p = fft::powers2(X + 2 * k);
                    lo = fft::min2(lo, p), hi = fft::max2(hi, p), sum += p;
                }
                l = std::min(lo[0], lo[1]), h = std::max(hi[0], hi[1]), s = sum[0] + sum[1];
            }
            if (k < e) {
                const double p = b_.norm(k);
                l = std::min(l, p), h = std::max(h, p), s += p;
            }
            lo_[j] = l, hi_[j] = h, sum_[j] = s;
            if (h > top)
                for (k = a; k < e; ++k)
                    if (const double v = b_.norm(k); v > top)
                        top = v, strongest_ = k;
        }
        if (b_.power(b_.half) > b_.power(strongest_))
            strongest_ = b_.half;
    }

    std::size_t strongest() const { return strongest_; }

    // The bins of L + 1 .. half whose power p has p * t < level.
    std::size_t below(double level, double t) const
    {
        const double scale = b_.inner;
        std::size_t count = b_.power(b_.half) * t < level;
        for (std::size_t j = 0; j < blocks_; ++j) {
            const std::size_t a = first_ + j * kBlock, e = std::min(a + kBlock, end_);
            if (hi_[j] * scale * t < level)
                count += e - a;
            else if (lo_[j] * scale * t < level)
                for (std::size_t k = a; k < e; ++k)
                    count += b_.norm(k) * scale * t < level;
        }
        return count;
    }

    // Adds the sum, number and largest of the powers of bins a..e - 1.
    void noise(std::size_t a, std::size_t e, double &sum, std::size_t &bins, double &top) const
    {
        if (e > a && e - 1 == b_.half) {  // the last bin has a scale of its own
            const double p = b_.power(b_.half);
            sum += p, top = std::max(top, p), ++bins;
            --e;
        }
        if (e <= a)
            return;
        bins += e - a;
        double s = 0, h = 0;
        for (std::size_t k = a; k < e;) {
            const std::size_t j = (k - first_) / kBlock, start = first_ + j * kBlock,
                              stop = std::min(start + kBlock, end_);
            if (k == start && stop <= e) {
                s += sum_[j], h = std::max(h, hi_[j]);
                k = stop;
                continue;
            }
            for (const std::size_t to = std::min(stop, e); k < to; ++k) {
                const double p = b_.norm(k);
                s += p, h = std::max(h, p);
            }
        }
        sum += s * b_.inner, top = std::max(top, h * b_.inner);
    }

private:
    const Bins &b_;
    std::size_t first_, end_, blocks_ = 0, strongest_ = 0;
    double *lo_ = nullptr, *hi_ = nullptr, *sum_ = nullptr;
};

// The frequency of the peak at bin k, in bins: from the log-parabola
// through the bins around it, then the maximum of the windowed spectrum
// within a bin.  The window's main lobe is smooth and single-peaked there,
// so this is exact for a pure tone.
double refine_peak(const Bins &bins, const fft::TonePeak &peak, std::size_t k)
{
    double start = 0;
    if (k + 1 <= bins.half) {
        const double pl = bins.power(k - 1), pc = bins.power(k), pr = bins.power(k + 1);
        if (pl > 0 && pr > 0) {
            const double l = std::log(pl), c = std::log(pc), r = std::log(pr);
            if (l - 2 * c + r < 0)
                start = std::clamp(0.5 * (l - r) / (l - 2 * c + r), -0.5, 0.5);
        }
    }
    return peak.peak(start);
}

// The spectral figures of the first n samples of x, whose sum is `sum`,
// windowed in buf: the transform in place there.
void spectral(ChannelAnalysis &r, const int16_t *x, std::size_t n, double rate_hz, int64_t sum, double *buf,
              const fft::Plan &plan, bool keep_spectrum, bool dbfs_now)
{
    const std::size_t L = kMainLobeHalfWidth, half = n / 2;
    fftw_execute_dft_r2c(plan.plan, buf, reinterpret_cast<fftw_complex *>(buf));
    const Bins bins{buf, n, half, 1 / (static_cast<double>(n) * plan.s2),
                    2 / (static_cast<double>(n) * plan.s2)};
    const double enbw = static_cast<double>(n) * plan.s2 / (plan.s1 * plan.s1);  // bins
    r.fft_samples = n;
    r.bin_hz = rate_hz / static_cast<double>(n);

    // DC's lobe with the record's mean taken out, for a tone hidden in it: the
    // window's transform is n (-1)^m a_m / 2 at bin m (n a_0 at 0), none
    // beyond bin 6.
    const double mean = static_cast<double>(sum) / static_cast<double>(n);
    double low = 0;
    for (std::size_t m = 0; m <= L; ++m) {
        const double wm = m == 0 ? plan.s1
                          : m < std::size(fft::kBh7)
                              ? static_cast<double>(n) * (m % 2 ? -fft::kBh7[m] : fft::kBh7[m]) / 2
                              : 0;
        const double re = buf[2 * m] - mean * wm, im = buf[2 * m + 1];
        low = std::max(low, (re * re + im * im) * (m == 0 ? bins.edge : bins.inner));
    }

    // The fundamental: the strongest bin above DC's lobe, if it stands out of
    // the noise floor.  The slope of a lobe below (at DC's edge) is no tone:
    // the peak must be one.
    const Survey survey(bins, buf + n + 2);
    const std::size_t k0 = survey.strongest();
    const double p0 = bins.power(k0);
    const bool peak = !(bins.power(k0 - 1) > p0);

    // The lobes left out of the noise: DC's, the tone's and those of the
    // harmonics that fall on none of them, in the order they are claimed.
    struct Lobe {
        std::size_t a, b;  // bins a..b
    };
    std::vector<Lobe> lobes;
    lobes.reserve(2 + kLastHarmonic);
    auto lobe_of = [&](std::size_t k) { return Lobe{k > L ? k - L : 0, std::min(k + L, half)}; };
    auto power_of = [&](Lobe l) {
        double s = 0;
        for (std::size_t j = l.a; j <= l.b; ++j)
            s += bins.power(j);
        return s;
    };
    double f0 = 0, p1 = 0, harmonics = 0, spur = 0;
    bool any_harmonic = false;
    std::vector<double> harmonic_bins;
    harmonic_bins.reserve(kLastHarmonic);
    const bool ratios = peak && k0 > 2 * L;
    if (peak) {
        const fft::TonePeak tone(buf, n, k0);
        f0 = refine_peak(bins, tone, k0);
        // The amplitude from the windowed spectrum at the tone: exact between bins.
        r.dbfs = 20 * std::log10(2 * tone.magnitude(f0 - static_cast<double>(k0)) / plan.s1 / kFullScale);
    }
    if (ratios) {
        lobes.push_back(lobe_of(0));
        lobes.push_back(lobe_of(k0));
        p1 = power_of(lobes.back());
        for (int h = 2; h <= kLastHarmonic; ++h) {
            double fh = std::fmod(h * f0, static_cast<double>(n));
            if (fh > static_cast<double>(half))
                fh = static_cast<double>(n) - fh;
            harmonic_bins.push_back(fh);
            const Lobe l = lobe_of(static_cast<std::size_t>(std::llround(fh)));
            // On DC, the fundamental or a lower harmonic: not separable.
            if (std::any_of(lobes.begin(), lobes.end(), [&](Lobe u) { return l.a <= u.b && u.a <= l.b; }))
                continue;
            const double ph = power_of(l);
            harmonics += ph;
            spur = std::max(spur, ph);
            any_harmonic = true;
            lobes.push_back(l);
        }
    }

    // The noise between the lobes.
    std::sort(lobes.begin(), lobes.end(), [](Lobe u, Lobe v) { return u.a < v.a; });
    double noise_sum = 0, noise_max = 0;
    std::size_t noise_bins = 0;
    if (ratios) {
        std::size_t k = L + 1;
        for (const Lobe &l : lobes) {
            if (l.b < k)
                continue;
            survey.noise(k, std::max(k, l.a), noise_sum, noise_bins, noise_max);
            k = l.b + 1;
        }
        survey.noise(k, half + 1, noise_sum, noise_bins, noise_max);
    }
    const double t = std::pow(10, kToneThresholdDb / 10);

    if (keep_spectrum) {
        std::vector<double> p(half + 1);
        p[0] = bins.power(0), p[half] = bins.power(half);
        for (std::size_t j = 1; j < half; ++j)
            p[j] = (buf[2 * j] * buf[2 * j] + buf[2 * j + 1] * buf[2 * j + 1]) * bins.inner;
        if (dbfs_now) {
            dbfs_of(p.data(), p.data(), p.size(), enbw / kFullScalePower);
            r.spectrum_dbfs = DbfsSpectrum::of_dbfs(std::move(p));
        } else {
            r.spectrum_dbfs = DbfsSpectrum(std::move(p), enbw);
        }
    }

    if (!peak || !stands_out(survey.below(p0, t), half, p0)) {
        r.dbfs.reset();
        leave_out(r, Figure::ToneHz,
                  stands_out(survey.below(low, t), half, low)
                      ? within_dc(low_tone_bins(x, n), n)
                      : "no tone stands " + std::to_string(static_cast<int>(kToneThresholdDb)) +
                            " dB above the noise floor");
        return;
    }
    r.tone_hz = f0 * r.bin_hz;
    // A lobe that meets DC's shares bins with it: the tone's power is not
    // separable there, so no ratio is claimed.
    if (!ratios) {
        leave_out(r, Figure::Snr, within_dc(f0, n));
        return;
    }
    r.harmonic_hz.reserve(harmonic_bins.size());
    for (double fh : harmonic_bins)
        r.harmonic_hz.push_back(fh * r.bin_hz);
    spur = std::max(spur, noise_max * enbw);
    if (noise_bins < L) {
        leave_out(
            r, Figure::Snr,
            "too few bins lie outside the lobes of DC, the tone and its harmonics to know the noise: take "
            "more samples");
        return;
    }
    // The left-out bins hold noise too: the zone's noise from the mean of the rest.
    const double noise = noise_sum / static_cast<double>(noise_bins) * static_cast<double>(half);
    r.snr_db = db(p1 / noise);
    r.sinad_db = db(p1 / (noise + harmonics));
    r.enob = (*r.sinad_db - 1.76) / 6.02;
    if (spur > 0)
        r.sfdr_db = db(p1 / spur);
    else
        r.missing[index(Figure::Sfdr)] = "nothing but the tone is in the spectrum";
    if (any_harmonic)
        r.thd_db = db(std::max(harmonics, 1e-300) / p1);
    else
        r.missing[index(Figure::Thd)] =
            "every harmonic up to the 6th falls on DC, the tone or a lower harmonic";
}
#endif

std::string opt(const std::optional<double> &v, int width, int prec)
{
    char buf[40];
    if (v)
        std::snprintf(buf, sizeof buf, "%*.*f", width, prec, *v);
    else  // the dash is three bytes but one column
        std::snprintf(buf, sizeof buf, "%*s\xE2\x80\x93", width - 1, "");
    return buf;
}

#ifdef ZENTU_HAVE_FFTW
using BufferSlot = fft::Buffer;
#else
struct BufferSlot {};
#endif

// One channel, its transform in buf's buffer (taken on first need).
ChannelAnalysis analyse_one(const int16_t *x, std::size_t n, double rate_hz, [[maybe_unused]] BufferSlot &buf,
                            [[maybe_unused]] bool keep_spectrum, [[maybe_unused]] bool dbfs_now)
{
    ChannelAnalysis r;
    if (n < kMinSpectrumSamples)
        leave_out(r, Figure::ToneHz,
                  "a record of " + std::to_string(n) +
                      " samples is too short for a spectrum: take at least " +
                      std::to_string(kMinSpectrumSamples));
    else if (!(rate_hz > 0))
        leave_out(r, Figure::ToneHz, "the sample rate is not known");
    if (n == 0)
        return r;
    const bool spectrum = n >= kMinSpectrumSamples && rate_hz > 0;
    const std::size_t m = std::min(n, kMaxSpectrumSamples);
    Stats s;
#ifdef ZENTU_HAVE_FFTW
    const fft::Plan *plan = spectrum ? &fft::plan_of(m) : nullptr;
    double *windowed = spectrum ? buf.get(m, Survey::scratch(m)) : nullptr;
    if (spectrum)
        window_with_stats(s, windowed, x, m, plan->w.data());
    else
        add_stats(s, x, m);
#else
    add_stats(s, x, m);
#endif
    const int64_t transformed_sum = s.sum;
    add_stats(s, x + m, n - m);
    r.min = s.lo, r.max = s.hi, r.clipped = s.clipped;
    r.mean = static_cast<double>(s.sum) / static_cast<double>(n);
    r.rms = std::sqrt(static_cast<double>(s.sq) / static_cast<double>(n));
    if (spectrum) {
#ifdef ZENTU_HAVE_FFTW
        spectral(r, x, m, rate_hz, transformed_sum, windowed, *plan, keep_spectrum, dbfs_now);
#else
        (void)transformed_sum;
        leave_out(r, Figure::ToneHz, "this build has no FFT (it was built without FFTW)");
#endif
    }
    return r;
}

// The CPUs this process may run on (its affinity, as taskset sets it).
unsigned usable_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        if (const int n = CPU_COUNT(&set); n > 0)
            return static_cast<unsigned>(n);
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t spectrum_samples(std::size_t n)
{
#ifdef ZENTU_HAVE_FFTW
    return n < kMinSpectrumSamples ? 0 : std::min(n, kMaxSpectrumSamples);
#else
    (void)n;
    return 0;
#endif
}

std::size_t analysis_bytes_per_thread(std::size_t n)
{
#ifdef ZENTU_HAVE_FFTW
    const std::size_t m = std::min(n, kMaxSpectrumSamples);
    return n < kMinSpectrumSamples ? 0 : fft::Buffer::bytes(m, Survey::scratch(m));
#else
    (void)n;
    return 0;
#endif
}

unsigned analysis_threads(std::size_t rows, std::size_t n, const AnalysisOptions &o)
{
    std::size_t threads = o.threads ? o.threads : usable_cpus();
    threads = std::min<std::size_t>(threads, std::max<std::size_t>(rows, 1));
    if (const std::size_t each = analysis_bytes_per_thread(n); o.memory_budget && each)
        threads = std::min(threads, std::max<std::size_t>(1, o.memory_budget / each));
    return static_cast<unsigned>(threads);
}

struct DbfsSpectrum::State {
    std::vector<double> power;
    double enbw = 0;
    bool made = false;  // dbfs made from the start, read without the flag
    std::once_flag once;
    std::vector<double> dbfs;
};

DbfsSpectrum DbfsSpectrum::of_dbfs(std::vector<double> dbfs)
{
    DbfsSpectrum d;
    d.state_ = std::make_shared<State>();
    d.bins_ = dbfs.size();
    d.state_->dbfs = std::move(dbfs);
    d.state_->made = true;
    return d;
}

DbfsSpectrum::DbfsSpectrum(std::vector<double> power, double enbw)
    : state_(std::make_shared<State>()), bins_(power.size())
{
    state_->power = std::move(power);
    state_->enbw = enbw;
}

const std::vector<double> &DbfsSpectrum::values() const
{
    static const std::vector<double> none;
    if (!state_)
        return none;
    if (state_->made)
        return state_->dbfs;
    std::call_once(state_->once, [s = state_.get()] {
        s->dbfs.resize(s->power.size());
        dbfs_of(s->dbfs.data(), s->power.data(), s->power.size(), s->enbw / kFullScalePower);
        s->power = {};  // the powers are not needed again
    });
    return state_->dbfs;
}

const std::optional<double> &ChannelAnalysis::figure(Figure f) const
{
    switch (f) {
    case Figure::ToneHz: return tone_hz;
    case Figure::Dbfs: return dbfs;
    case Figure::Snr: return snr_db;
    case Figure::Sinad: return sinad_db;
    case Figure::Sfdr: return sfdr_db;
    case Figure::Thd: return thd_db;
    case Figure::Enob: break;
    }
    return enob;
}

ChannelAnalysis analyse_channel(const int16_t *x, std::size_t n, double rate_hz)
{
    BufferSlot buf;
    return analyse_one(x, n, rate_hz, buf, true, false);
}

std::vector<ChannelAnalysis> analyse(const Capture &c, unsigned threads)
{
    return analyse_rows(c.data.data(), c.samples, c.channels, c.clock_hz, threads);
}

std::vector<ChannelAnalysis> analyse(const Capture &c, const AnalysisOptions &o)
{
    return analyse_rows(c.data.data(), c.samples, c.channels, c.clock_hz, o);
}

std::vector<ChannelAnalysis> analyse_rows(const int16_t *data, std::size_t n,
                                          std::span<const unsigned> channels, double rate_hz,
                                          unsigned threads, bool dbfs)
{
    AnalysisOptions o;
    o.threads = threads, o.keep_spectrum = true, o.dbfs_now = dbfs;
    return analyse_rows(data, n, channels, rate_hz, o);
}

std::vector<ChannelAnalysis> analyse_rows(const int16_t *data, std::size_t n,
                                          std::span<const unsigned> channels, double rate_hz,
                                          const AnalysisOptions &o)
{
    const std::size_t m = channels.size();
    std::vector<ChannelAnalysis> out(m);
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr error;
    auto work = [&] {
        // One transform buffer per thread, for all the rows it takes.
        BufferSlot buf;
        for (std::size_t k; (k = next.fetch_add(1)) < m;) {
            try {
                out[k] = analyse_one(data + k * n, n, rate_hz, buf, o.keep_spectrum, o.dbfs_now);
                out[k].channel = channels[k];
                if (o.dbfs_now)
                    (void)out[k].spectrum_dbfs.begin();
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error)
                    error = std::current_exception();
            }
        }
    };
    const unsigned threads = analysis_threads(m, n, o);
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {  // no more threads to be had: fewer do it
            break;
        }
    }
    work();  // this thread takes its share
    for (std::thread &t : pool)
        t.join();
    if (error)
        std::rethrow_exception(error);
    return out;
}

std::string analyses_json(const std::vector<ChannelAnalysis> &a)
{
    using json::number;
    std::string s = "{\"window\": " + json::quote(kWindowName) +
                    ", \"main_lobe_bins\": " + std::to_string(kMainLobeBins) + ", \"channels\": [";
    for (std::size_t k = 0; k < a.size(); ++k) {
        const ChannelAnalysis &c = a[k];
        s += k ? ",\n  " : "\n  ";
        s += "{\"channel\": " + std::to_string(c.channel) + ", \"min\": " + std::to_string(c.min) +
             ", \"max\": " + std::to_string(c.max) + ", \"mean\": " + number(c.mean) +
             ", \"rms\": " + number(c.rms) + ", \"tone_hz\": " + number(c.tone_hz) +
             ", \"clipped\": " + std::to_string(c.clipped) + ", \"dbfs\": " + number(c.dbfs) +
             ", \"snr_db\": " + number(c.snr_db) + ", \"sinad_db\": " + number(c.sinad_db) +
             ", \"sfdr_db\": " + number(c.sfdr_db) + ", \"thd_db\": " + number(c.thd_db) +
             ", \"enob\": " + number(c.enob) + ", \"missing\": {";
        const char *sep = "";
        for (std::size_t i = 0; i < kFigures; ++i)
            if (!c.missing[i].empty()) {
                s += sep + json::quote(kFigureNames[i]) + ": " + json::quote(c.missing[i]);
                sep = ", ";
            }
        s += "}}";
    }
    return s + (a.empty() ? "]}" : "\n]}");
}

std::string analyses_table(const std::vector<ChannelAnalysis> &a)
{
    char line[512];
    std::snprintf(line, sizeof line, "%7s %7s %7s %9s %9s %13s %7s %7s %8s %7s %7s %6s %s\n", "channel",
                  "min", "max", "mean", "rms", "tone_hz", "dbfs", "snr_db", "sinad_db", "sfdr_db", "thd_db",
                  "enob", "clipped");
    std::string s = line;
    for (const ChannelAnalysis &c : a) {
        std::snprintf(line, sizeof line, "%7u %7d %7d %9.2f %9.2f %s %s %s %s %s %s %s %s\n", c.channel,
                      c.min, c.max, c.mean, c.rms, opt(c.tone_hz, 13, 1).c_str(), opt(c.dbfs, 7, 2).c_str(),
                      opt(c.snr_db, 7, 2).c_str(), opt(c.sinad_db, 8, 2).c_str(),
                      opt(c.sfdr_db, 7, 2).c_str(), opt(c.thd_db, 7, 2).c_str(), opt(c.enob, 6, 2).c_str(),
                      c.clipped ? ("yes (" + std::to_string(c.clipped) + ")").c_str() : "no");
        s += line;
    }
    return s;
}

std::vector<std::string> missing_notes(const std::vector<ChannelAnalysis> &a)
{
    struct Note {
        std::string figures, reason;
        std::vector<unsigned> channels;
    };
    std::vector<Note> notes;
    for (const ChannelAnalysis &c : a) {
        // This channel's figures by reason, in the table's order.
        std::vector<Note> own;
        for (std::size_t i = 0; i < kFigures; ++i) {
            if (c.missing[i].empty())
                continue;
            auto it =
                std::find_if(own.begin(), own.end(), [&](const Note &o) { return o.reason == c.missing[i]; });
            if (it == own.end())
                own.push_back({kFigureNames[i], c.missing[i], {c.channel}});
            else
                it->figures += std::string(" ") + kFigureNames[i];
        }
        for (Note &o : own) {
            auto it = std::find_if(notes.begin(), notes.end(), [&](const Note &n) {
                return n.reason == o.reason && n.figures == o.figures;
            });
            if (it == notes.end())
                notes.push_back(std::move(o));
            else
                it->channels.push_back(c.channel);
        }
    }
    std::vector<std::string> lines;
    for (const Note &n : notes) {
        std::string line = "no " + n.figures + (n.channels.size() == 1 ? " for channel " : " for channels ");
        for (std::size_t k = 0; k < n.channels.size(); ++k)
            line += (k ? ", " : "") + std::to_string(n.channels[k]);
        lines.push_back(line + ": " + n.reason);
    }
    return lines;
}

}  // namespace zentu::kit
