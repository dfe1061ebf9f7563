#include "analysis/spectrum.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <system_error>
#include <thread>

#include "common/json.h"

#ifdef ZENTU_HAVE_FFTW
#include <fftw3.h>
#endif

namespace zentu::kit {
namespace {

// 7-term Blackman-Harris coefficients, alternating signs applied in window().
constexpr double kBh7[] = {0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
                           0.01081174209837, 0.00077658482522, 0.00001388721735};

std::vector<double> window(std::size_t n)
{
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = 0, sign = 1;
        for (std::size_t k = 0; k < std::size(kBh7); ++k, sign = -sign)
            v += sign * kBh7[k] *
                 std::cos(2 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(n));
        w[i] = v;
    }
    return w;
}

#ifdef ZENTU_HAVE_FFTW
struct FftwFree {
    void operator()(double *p) const { fftw_free(p); }
};
// From FFTW's allocator: every buffer has the alignment the plan was made for.
using FftBuffer = std::unique_ptr<double[], FftwFree>;
FftBuffer fft_buffer(std::size_t n)
{
    return FftBuffer(fftw_alloc_real(2 * (n / 2 + 1)));
}

// Per transform size, made once and kept for the program's life: the window,
// its sums and an in-place r2c plan from FFTW_ESTIMATE (planning in
// microseconds, no trial runs; in place it runs in about two thirds of the
// out-of-place plan's time).  FFTW's planner is not thread-safe: one lock
// guards it and the map.  The plans then run on each caller's own buffer,
// which FFTW allows from several threads at once.
class Plans {
public:
    struct Size {
        std::vector<double> w;
        double s1 = 0, s2 = 0;
        fftw_plan plan = nullptr;
    };

    ~Plans()
    {
        for (auto &[n, e] : sizes_)
            fftw_destroy_plan(e.plan);
        fftw_cleanup();
    }

    const Size &of(std::size_t n)
    {
        std::lock_guard lock(mutex_);
        auto it = sizes_.find(n);
        if (it == sizes_.end()) {
            Size e;
            e.w = window(n);
            for (double v : e.w) {
                e.s1 += v;
                e.s2 += v * v;
            }
            // FFTW_ESTIMATE leaves the array alone: only its alignment counts.
            FftBuffer scratch = fft_buffer(n);
            e.plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), scratch.get(),
                                          reinterpret_cast<fftw_complex *>(scratch.get()), FFTW_ESTIMATE);
            it = sizes_.emplace(n, std::move(e)).first;
        }
        return it->second;
    }

private:
    std::mutex mutex_;
    std::map<std::size_t, Size> sizes_;
};

Plans &plans()
{
    static Plans p;
    return p;
}
#endif

// sum_i i^m xw[i] e^(-j 2 pi f i / n) for m = 0, 1, 2 at f bins (m = 0 only
// unless moments): the windowed spectrum between bins and its derivatives.
// In blocks of 1024 samples: the phasors within a block from a table, each
// block's start exact from std::polar, so nothing drifts; four accumulators
// per sum keep the additions independent.
struct Dtft {
    std::complex<double> s0, s1, s2;
};

Dtft dtft(std::span<const double> xw, double f, bool moments)
{
    constexpr std::size_t B = 1024, V = 4;
    const std::size_t n = xw.size();
    const double th = -2 * std::numbers::pi * f / static_cast<double>(n);
    double tc[B], ts[B];
    for (std::size_t j = 0; j < B; ++j) {
        tc[j] = std::cos(th * static_cast<double>(j));
        ts[j] = std::sin(th * static_cast<double>(j));
    }
    Dtft d{};
    for (std::size_t b = 0; b < n; b += B) {
        const std::size_t m = std::min(B, n - b);
        const double *x = xw.data() + b;
        double r0[V] = {}, i0[V] = {}, r1[V] = {}, i1[V] = {}, r2[V] = {}, i2[V] = {};
        std::size_t j = 0;
        if (moments) {
            for (; j + V <= m; j += V)
                for (std::size_t v = 0; v < V; ++v) {
                    const double y0 = x[j + v], y1 = y0 * static_cast<double>(j + v),
                                 y2 = y1 * static_cast<double>(j + v);
                    r0[v] += y0 * tc[j + v], i0[v] += y0 * ts[j + v];
                    r1[v] += y1 * tc[j + v], i1[v] += y1 * ts[j + v];
                    r2[v] += y2 * tc[j + v], i2[v] += y2 * ts[j + v];
                }
        } else {
            for (; j + V <= m; j += V)
                for (std::size_t v = 0; v < V; ++v)
                    r0[v] += x[j + v] * tc[j + v], i0[v] += x[j + v] * ts[j + v];
        }
        for (; j < m; ++j) {
            const double y0 = x[j], y1 = y0 * static_cast<double>(j), y2 = y1 * static_cast<double>(j);
            r0[0] += y0 * tc[j], i0[0] += y0 * ts[j];
            r1[0] += y1 * tc[j], i1[0] += y1 * ts[j];
            r2[0] += y2 * tc[j], i2[0] += y2 * ts[j];
        }
        const std::complex<double> a0((r0[0] + r0[1]) + (r0[2] + r0[3]), (i0[0] + i0[1]) + (i0[2] + i0[3]));
        const std::complex<double> at = std::polar(1.0, th * static_cast<double>(b));
        d.s0 += at * a0;
        if (moments) {
            // sum (b + j)^m ... from the block's sums over j^0, j^1, j^2.
            const std::complex<double> a1((r1[0] + r1[1]) + (r1[2] + r1[3]),
                                          (i1[0] + i1[1]) + (i1[2] + i1[3]));
            const std::complex<double> a2((r2[0] + r2[1]) + (r2[2] + r2[3]),
                                          (i2[0] + i2[1]) + (i2[2] + i2[3]));
            const double bd = static_cast<double>(b);
            d.s1 += at * (bd * a0 + a1);
            d.s2 += at * (bd * bd * a0 + 2 * bd * a1 + a2);
        }
    }
    return d;
}

double dtft_magnitude(std::span<const double> xw, double f)
{
    return std::abs(dtft(xw, f, false).s0);
}

// Golden-section search for the maximum of the windowed spectrum in [a, b].
double golden_peak(std::span<const double> xw, double a, double b)
{
    const double g = (std::sqrt(5.0) - 1) / 2;
    double c = b - g * (b - a), d = a + g * (b - a);
    double fc = dtft_magnitude(xw, c), fd = dtft_magnitude(xw, d);
    for (int i = 0; i < 48; ++i) {
        if (fc > fd) {
            b = d, d = c, fd = fc;
            c = b - g * (b - a);
            fc = dtft_magnitude(xw, c);
        } else {
            a = c, c = d, fc = fd;
            d = a + g * (b - a);
            fd = dtft_magnitude(xw, d);
        }
    }
    return (a + b) / 2;
}

// The tone's frequency in bins: the maximum of the windowed spectrum within a
// bin of the peak bin k.  The window's main lobe is smooth and single-peaked
// there, so this is exact for a pure tone.  Newton's method on the slope of
// |X(f)|^2 (a few passes over the record) from the log-parabola through the
// bins around k; golden-section search (fifty passes) should it leave the
// bracket or meet no maximum.
double refine_peak(std::span<const double> xw, const std::vector<double> &p, std::size_t k)
{
    const double lo = static_cast<double>(k) - 1, hi = static_cast<double>(k) + 1;
    double f = static_cast<double>(k);
    if (k + 1 < p.size() && p[k - 1] > 0 && p[k + 1] > 0) {
        const double l = std::log(p[k - 1]), c = std::log(p[k]), r = std::log(p[k + 1]);
        if (l - 2 * c + r < 0)
            f += std::clamp(0.5 * (l - r) / (l - 2 * c + r), -0.5, 0.5);
    }
    const double w = 2 * std::numbers::pi / static_cast<double>(xw.size());
    for (int i = 0; i < 12; ++i) {
        const Dtft d = dtft(xw, f, true);
        // X' = -j w s1, X'' = -w^2 s2; (|X|^2)' = 2 Re(X' X*), (|X|^2)'' = 2 (|X'|^2 + Re(X'' X*)).
        const std::complex<double> x1 = std::complex<double>(0, -w) * d.s1, x2 = -w * w * d.s2;
        const double slope = std::real(x1 * std::conj(d.s0)),
                     curve = std::norm(x1) + std::real(x2 * std::conj(d.s0));
        if (!(curve < 0))
            break;
        const double step = -slope / curve;
        f += step;
        if (!(f > lo && f < hi))
            break;
        if (std::abs(step) < 1e-7)
            return f;
    }
    return golden_peak(xw, lo, hi);
}

double db(double ratio)
{
    return 10 * std::log10(ratio);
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

// Whether bin power p0 stands kToneThresholdDb above the noise floor: the
// median bin above DC's lobe, and never below an ideal 16-bit converter's
// (quantisation noise 1/12).  p0 > median * t holds when more than half of
// the bins lie below p0 / t, so a count decides it: no sort, no copy.
bool stands_out(const std::vector<double> &p, double p0)
{
    const std::size_t L = kMainLobeHalfWidth, half = p.size() - 1;
    const double t = std::pow(10, kToneThresholdDb / 10);
    std::size_t below = 0;
    for (std::size_t k = L + 1; k <= half; ++k)
        below += p[k] * t < p0;
    return below >= (half - L) / 2 + 1 && p0 > 1.0 / 12 / static_cast<double>(half) * t;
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

// The tone and its figures from the one-sided bin powers p of the windowed
// record xw (window sums s1, equivalent noise bandwidth enbw in bins); false
// when no tone stands out above DC's lobe.
bool tone_figures(ChannelAnalysis &r, std::span<const double> xw, const std::vector<double> &p,
                  std::size_t k0, double s1, double enbw)
{
    const std::size_t L = kMainLobeHalfWidth, n = xw.size(), half = n / 2;
    // The fundamental: the strongest bin above DC's lobe, if it stands out of
    // the noise floor.  The slope of a lobe below (at DC's edge) is no tone:
    // the peak must be one.
    const double p0 = p[k0];
    if (k0 > half || p[k0 - 1] > p0 || !stands_out(p, p0))
        return false;

    std::vector<char> used(half + 1, 0);
    auto lobe = [&](std::size_t k) {
        double sum = 0;
        for (std::size_t j = k > L ? k - L : 0; j <= std::min(k + L, half); ++j) {
            sum += p[j];
            used[j] = 1;
        }
        return sum;
    };
    auto overlaps = [&](std::size_t k) {
        for (std::size_t j = k > L ? k - L : 0; j <= std::min(k + L, half); ++j)
            if (used[j])
                return true;
        return false;
    };
    lobe(0);
    const double f0 = refine_peak(xw, p, k0);
    r.tone_hz = f0 * r.bin_hz;
    // The amplitude from the windowed spectrum at the tone: exact between bins.
    r.dbfs = 20 * std::log10(2 * dtft_magnitude(xw, f0) / s1 / kFullScale);
    // A lobe that meets DC's shares bins with it: the tone's power is not
    // separable there, so no ratio is claimed.
    if (k0 <= 2 * L) {
        leave_out(r, Figure::Snr, within_dc(f0, n));
        return true;
    }
    const double p1 = lobe(k0);

    double harmonics = 0, spur = 0;
    bool any_harmonic = false;
    for (int h = 2; h <= kLastHarmonic; ++h) {
        double fh = std::fmod(h * f0, static_cast<double>(n));
        if (fh > static_cast<double>(half))
            fh = static_cast<double>(n) - fh;
        r.harmonic_hz.push_back(fh * r.bin_hz);
        auto kh = static_cast<std::size_t>(std::llround(fh));
        if (overlaps(kh))  // on DC, the fundamental or a lower harmonic: not separable
            continue;
        double ph = lobe(kh);
        harmonics += ph;
        spur = std::max(spur, ph);
        any_harmonic = true;
    }
    double noise_sum = 0;
    std::size_t noise_bins = 0;
    for (std::size_t k = 0; k <= half; ++k)
        if (!used[k]) {
            noise_sum += p[k];
            ++noise_bins;
            spur = std::max(spur, p[k] * enbw);
        }
    if (noise_bins < L) {
        leave_out(
            r, Figure::Snr,
            "too few bins lie outside the lobes of DC, the tone and its harmonics to know the noise: take "
            "more samples");
        return true;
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
    return true;
}
#endif

void spectral(ChannelAnalysis &r, const int16_t *x, std::size_t n, double rate_hz)
{
#ifdef ZENTU_HAVE_FFTW
    const std::size_t L = kMainLobeHalfWidth, half = n / 2;
    const Plans::Size &size = plans().of(n);
    const double *w = size.w.data();
    FftBuffer buffer = fft_buffer(n);
    double *xw = buffer.get();
    int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        xw[i] = x[i] * w[i];
        sum += x[i];
    }
    fftw_execute_dft_r2c(size.plan, xw, reinterpret_cast<fftw_complex *>(xw));
    // One-sided power per bin: a sine of amplitude A sums to A^2 / 2 over its
    // lobe, white noise of variance s^2 to s^2 over bins 0..n/2.  The
    // strongest bin above DC's lobe found on the way.
    const double edge = 1 / (static_cast<double>(n) * size.s2),
                 inner = 2 / (static_cast<double>(n) * size.s2);
    std::vector<double> p(half + 1);
    std::size_t k0 = L + 1;
    auto power = [&](std::size_t k, double scale) {
        const double re = xw[2 * k], im = xw[2 * k + 1];
        return (re * re + im * im) * scale;
    };
    p[0] = power(0, edge);
    for (std::size_t k = 1; k < half; ++k)
        p[k] = power(k, inner);
    p[half] = power(half, edge);
    for (std::size_t k = L + 2; k <= half; ++k)
        if (p[k] > p[k0])
            k0 = k;
    // DC's lobe with the record's mean taken out, for a tone hidden in it: the
    // window's transform is n (-1)^m a_m / 2 at bin m (n a_0 at 0), none
    // beyond bin 6.
    const double mean = static_cast<double>(sum) / static_cast<double>(n);
    double low = 0;
    for (std::size_t m = 0; m <= L; ++m) {
        const double wm = m == 0                ? size.s1
                          : m < std::size(kBh7) ? static_cast<double>(n) * (m % 2 ? -kBh7[m] : kBh7[m]) / 2
                                                : 0;
        const double re = xw[2 * m] - mean * wm, im = xw[2 * m + 1];
        low = std::max(low, (re * re + im * im) * (m == 0 ? edge : inner));
    }
    const double enbw = static_cast<double>(n) * size.s2 / (size.s1 * size.s1);  // bins
    r.fft_samples = n;
    r.bin_hz = rate_hz / static_cast<double>(n);
    // The transform took the windowed record's place: again for the peak search.
    for (std::size_t i = 0; i < n; ++i)
        xw[i] = x[i] * w[i];
    if (!tone_figures(r, std::span<const double>(xw, n), p, k0, size.s1, enbw))
        leave_out(r, Figure::ToneHz,
                  stands_out(p, low)
                      ? within_dc(low_tone_bins(x, n), n)
                      : "no tone stands " + std::to_string(static_cast<int>(kToneThresholdDb)) +
                            " dB above the noise floor");
    r.spectrum_dbfs = DbfsSpectrum(std::move(p), enbw);
#else
    (void)x, (void)n, (void)rate_hz;
    leave_out(r, Figure::ToneHz, "this build has no FFT (it was built without FFTW)");
#endif
}

std::string opt(const std::optional<double> &v, int width, int prec)
{
    char buf[40];
    if (v)
        std::snprintf(buf, sizeof buf, "%*.*f", width, prec, *v);
    else  // the dash is three bytes but one column
        std::snprintf(buf, sizeof buf, "%*s\xE2\x80\x93", width - 1, "");
    return buf;
}

}  // namespace

struct DbfsSpectrum::State {
    std::vector<double> power;
    double enbw = 0;
    std::once_flag once;
    std::vector<double> dbfs;
};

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
    std::call_once(state_->once, [s = state_.get()] {
        const double fs_power = kFullScale * kFullScale / 2;
        s->dbfs.resize(s->power.size());
        for (std::size_t k = 0; k < s->power.size(); ++k)
            s->dbfs[k] = s->power[k] > 0 ? std::max(db(s->power[k] * s->enbw / fs_power), -300.0) : -300.0;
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
    // In locals and integers, so that the loop vectorises: the sums are exact
    // (squares below 2^30, so up to 2^33 samples), as a double's were up to
    // 2^23 samples.
    int16_t lo = x[0], hi = x[0];
    int64_t sum = 0, sq = 0;
    std::size_t clipped = 0;
    for (std::size_t i = 0; i < n; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
        sum += x[i];
        sq += int32_t{x[i]} * x[i];
        clipped += x[i] == INT16_MIN || x[i] == INT16_MAX;
    }
    r.min = lo, r.max = hi, r.clipped = clipped;
    r.mean = static_cast<double>(sum) / static_cast<double>(n);
    r.rms = std::sqrt(static_cast<double>(sq) / static_cast<double>(n));
    if (n >= kMinSpectrumSamples && rate_hz > 0)
        spectral(r, x, std::min(n, kMaxSpectrumSamples), rate_hz);
    return r;
}

std::vector<ChannelAnalysis> analyse(const Capture &c, unsigned threads)
{
    return analyse_rows(c.data.data(), c.samples, c.channels, c.clock_hz, threads);
}

std::vector<ChannelAnalysis> analyse_rows(const int16_t *data, std::size_t n,
                                          std::span<const unsigned> channels, double rate_hz,
                                          unsigned threads, bool dbfs)
{
    const std::size_t m = channels.size();
    std::vector<ChannelAnalysis> out(m);
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr error;
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < m;) {
            try {
                out[k] = analyse_channel(data + k * n, n, rate_hz);
                out[k].channel = channels[k];
                if (dbfs)
                    (void)out[k].spectrum_dbfs.begin();
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error)
                    error = std::current_exception();
            }
        }
    };
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < std::min<std::size_t>(threads, m); ++t) {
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
