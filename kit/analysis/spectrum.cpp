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

double db(double ratio)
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

    double power(std::size_t k) const
    {
        return (X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1]) * (k == 0 || k == half ? edge : inner);
    }
    // The first of the strongest bins in from..to (to < half): the largest
    // power of each block first, so that the search runs on vectors.
    std::size_t strongest(std::size_t from, std::size_t to) const
    {
        constexpr std::size_t B = 512;
        std::size_t best = from;
        double top = X[2 * from] * X[2 * from] + X[2 * from + 1] * X[2 * from + 1];
        for (std::size_t a = from; a <= to; a += B) {
            const std::size_t b = std::min(a + B, to + 1);
            fft::V2d m = {0, 0};
            std::size_t k = a;
            for (; k + 2 <= b; k += 2)
                m = fft::max2(m, fft::powers2(X + 2 * k));
            double block = std::max(m[0], m[1]);
            if (k < b)
                block = std::max(block, X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1]);
            if (!(block > top))
                continue;
            for (k = a; k < b; ++k)
                if (const double v = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1]; v > top)
                    top = v, best = k;
        }
        return best;
    }
};

// Over the bins of a stretch: how many lie kToneThresholdDb below the
// tone's bin and below DC's strongest, and, for bins of noise, their sum,
// number and largest power.
struct Tally {
    std::size_t below_tone = 0, below_low = 0;
    double noise_sum = 0, noise_max = 0;
    std::size_t noise_bins = 0;
};

template <bool Noise>
void tally(const Bins &bins, std::size_t a, std::size_t b, double p_tone, double p_low, Tally &s)
{
    const double t = std::pow(10, kToneThresholdDb / 10);
    const double *X = bins.X;
    if (b > a && b - 1 == bins.half) {  // the last bin has a scale of its own
        const double p = bins.power(bins.half);
        s.below_tone += p * t < p_tone;
        s.below_low += p * t < p_low;
        if (Noise) {
            s.noise_sum += p, s.noise_max = std::max(s.noise_max, p);
            ++s.noise_bins;
        }
        --b;
    }
    const double scale = bins.inner;
    fft::V2i below_tone = {0, 0}, below_low = {0, 0};
    fft::V2d sum = {0, 0}, top = {0, 0};
    std::size_t k = a;
    for (; k + 2 <= b; k += 2) {
        const fft::V2d p = fft::powers2(X + 2 * k) * scale, pt = p * t;
        below_tone -= pt < p_tone;  // a true comparison is -1
        below_low -= pt < p_low;
        if (Noise) {
            sum += p;
            top = fft::max2(top, p);
        }
    }
    std::size_t below_t = static_cast<std::size_t>(below_tone[0] + below_tone[1]),
                below_l = static_cast<std::size_t>(below_low[0] + below_low[1]);
    double sum1 = sum[0] + sum[1], top1 = std::max(top[0], top[1]);
    if (k < b) {
        const double p = (X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1]) * scale;
        below_t += p * t < p_tone;
        below_l += p * t < p_low;
        sum1 += p, top1 = std::max(top1, p);
    }
    s.below_tone += below_t, s.below_low += below_l;
    if (Noise && b > a) {
        s.noise_sum += sum1, s.noise_max = std::max(s.noise_max, top1);
        s.noise_bins += b - a;
    }
}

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

// The spectral figures of the first n samples of x, of which the first
// `sum` is the sum: the window and the transform in the caller's buffer.
void spectral(ChannelAnalysis &r, const int16_t *x, std::size_t n, double rate_hz, int64_t sum, double *buf,
              bool keep_spectrum, bool dbfs_now)
{
    const std::size_t L = kMainLobeHalfWidth, half = n / 2;
    const fft::Plan &plan = fft::plan_of(n);
    const double *w = plan.w.data();
    for (std::size_t i = 0; i < n; ++i)
        buf[i] = x[i] * w[i];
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
    std::size_t k0 = bins.strongest(L + 1, half - 1);
    if (bins.power(half) > bins.power(k0))
        k0 = half;
    const double p0 = bins.power(k0);
    const bool peak = !(bins.power(k0 - 1) > p0);

    // The lobes left out of the noise: DC's, the tone's and those of the
    // harmonics that fall on none of them, in the order they are claimed.
    struct Lobe {
        std::size_t a, b;  // bins a..b
    };
    std::vector<Lobe> lobes;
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

    // One pass over the bins above DC's lobe: the counts against the
    // noise floor, and the noise between the lobes.
    std::sort(lobes.begin(), lobes.end(), [](Lobe u, Lobe v) { return u.a < v.a; });
    Tally t;
    const double p_tone = peak ? p0 : 0;
    std::size_t k = L + 1;
    for (const Lobe &l : lobes) {
        if (l.b < k)
            continue;
        tally<true>(bins, k, std::max(k, l.a), p_tone, low, t);
        tally<false>(bins, std::max(k, l.a), l.b + 1, p_tone, low, t);
        k = l.b + 1;
    }
    if (ratios)
        tally<true>(bins, k, half + 1, p_tone, low, t);
    else
        tally<false>(bins, k, half + 1, p_tone, low, t);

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

    if (!peak || !stands_out(t.below_tone, half, p0)) {
        r.dbfs.reset();
        leave_out(r, Figure::ToneHz,
                  stands_out(t.below_low, half, low)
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
    for (double fh : harmonic_bins)
        r.harmonic_hz.push_back(fh * r.bin_hz);
    spur = std::max(spur, t.noise_max * enbw);
    if (t.noise_bins < L) {
        leave_out(
            r, Figure::Snr,
            "too few bins lie outside the lobes of DC, the tone and its harmonics to know the noise: take "
            "more samples");
        return;
    }
    // The left-out bins hold noise too: the zone's noise from the mean of the rest.
    const double noise = t.noise_sum / static_cast<double>(t.noise_bins) * static_cast<double>(half);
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
    add_stats(s, x, m);
    const int64_t transformed_sum = s.sum;
    add_stats(s, x + m, n - m);
    r.min = s.lo, r.max = s.hi, r.clipped = s.clipped;
    r.mean = static_cast<double>(s.sum) / static_cast<double>(n);
    r.rms = std::sqrt(static_cast<double>(s.sq) / static_cast<double>(n));
    if (spectrum) {
#ifdef ZENTU_HAVE_FFTW
        spectral(r, x, m, rate_hz, transformed_sum, buf.get(m), keep_spectrum, dbfs_now);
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

std::size_t analysis_bytes_per_thread(std::size_t n)
{
    return n < kMinSpectrumSamples ? 0 : (std::min(n, kMaxSpectrumSamples) + 2) * sizeof(double);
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
