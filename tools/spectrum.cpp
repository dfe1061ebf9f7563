#include "spectrum.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>

#include "json_text.h"

#ifdef ZENTU_HAVE_FFTW
#include <fftw3.h>
#endif

namespace zentu::tools {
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
// One FFTW plan per transform size, made with FFTW_ESTIMATE (planning in
// microseconds, no trial runs over the caller's data) and kept for the
// program's life.  FFTW's planner is not thread-safe: one lock guards it and
// the plans' buffers.
class Plans {
public:
    ~Plans()
    {
        for (auto &[n, e] : plans_) {
            fftw_destroy_plan(e.plan);
            fftw_free(e.in);
            fftw_free(e.out);
        }
        fftw_cleanup();
    }

    // |X[k]|^2 for k = 0..n/2 of the real sequence in.
    std::vector<double> power(const std::vector<double> &in)
    {
        std::lock_guard lock(mutex_);
        const std::size_t n = in.size();
        auto it = plans_.find(n);
        if (it == plans_.end()) {
            Entry e;
            e.in = fftw_alloc_real(n);
            e.out = fftw_alloc_complex(n / 2 + 1);
            e.plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), e.in, e.out, FFTW_ESTIMATE);
            it = plans_.emplace(n, e).first;
        }
        Entry &e = it->second;
        std::copy(in.begin(), in.end(), e.in);
        fftw_execute(e.plan);
        std::vector<double> p(n / 2 + 1);
        for (std::size_t k = 0; k < p.size(); ++k)
            p[k] = e.out[k][0] * e.out[k][0] + e.out[k][1] * e.out[k][1];
        return p;
    }

    const std::vector<double> &window_of(std::size_t n)
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(n);
        if (it == windows_.end())
            it = windows_.emplace(n, window(n)).first;
        return it->second;
    }

private:
    struct Entry {
        fftw_plan plan;
        double *in;
        fftw_complex *out;
    };
    std::mutex mutex_;
    std::map<std::size_t, Entry> plans_;
    std::map<std::size_t, std::vector<double>> windows_;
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

Dtft dtft(const std::vector<double> &xw, double f, bool moments)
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
                    const double y0 = x[j + v], y1 = y0 * static_cast<double>(j + v), y2 = y1 * static_cast<double>(j + v);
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
            const std::complex<double> a1((r1[0] + r1[1]) + (r1[2] + r1[3]), (i1[0] + i1[1]) + (i1[2] + i1[3]));
            const std::complex<double> a2((r2[0] + r2[1]) + (r2[2] + r2[3]), (i2[0] + i2[1]) + (i2[2] + i2[3]));
            const double bd = static_cast<double>(b);
            d.s1 += at * (bd * a0 + a1);
            d.s2 += at * (bd * bd * a0 + 2 * bd * a1 + a2);
        }
    }
    return d;
}

double dtft_magnitude(const std::vector<double> &xw, double f) { return std::abs(dtft(xw, f, false).s0); }

// Golden-section search for the maximum of the windowed spectrum in [a, b].
double golden_peak(const std::vector<double> &xw, double a, double b)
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
double refine_peak(const std::vector<double> &xw, const std::vector<double> &p, std::size_t k)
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
        const double slope = std::real(x1 * std::conj(d.s0)), curve = std::norm(x1) + std::real(x2 * std::conj(d.s0));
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

double db(double ratio) { return 10 * std::log10(ratio); }

void spectral(ChannelAnalysis &r, const int16_t *x, std::size_t n, double rate_hz)
{
#ifdef ZENTU_HAVE_FFTW
    const std::size_t L = kMainLobeHalfWidth;
    const std::vector<double> &w = plans().window_of(n);
    std::vector<double> xw(n);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        xw[i] = x[i] * w[i];
        s1 += w[i];
        s2 += w[i] * w[i];
    }
    std::vector<double> p = plans().power(xw);
    // One-sided power per bin: a sine of amplitude A sums to A^2 / 2 over its
    // lobe, white noise of variance s^2 to s^2 over bins 0..n/2.
    const std::size_t half = n / 2;
    for (std::size_t k = 0; k <= half; ++k)
        p[k] *= (k == 0 || k == half ? 1 : 2) / (static_cast<double>(n) * s2);
    const double enbw = static_cast<double>(n) * s2 / (s1 * s1);  // bins
    const double fs_power = kFullScale * kFullScale / 2;
    r.fft_samples = n;
    r.bin_hz = rate_hz / static_cast<double>(n);
    r.spectrum_dbfs.resize(half + 1);
    for (std::size_t k = 0; k <= half; ++k)
        r.spectrum_dbfs[k] = p[k] > 0 ? std::max(db(p[k] * enbw / fs_power), -300.0) : -300.0;

    // The fundamental: the strongest bin above DC's lobe, if it stands out of
    // the noise floor by the threshold.  The floor is the median bin, and
    // never below an ideal 16-bit converter's (quantisation noise 1/12).
    std::size_t k0 = L + 1;
    for (std::size_t k = k0; k <= half; ++k)
        if (p[k] > p[k0])
            k0 = k;
    std::vector<double> rest(p.begin() + L + 1, p.end());
    std::nth_element(rest.begin(), rest.begin() + rest.size() / 2, rest.end());
    const double median = std::max(rest[rest.size() / 2], 1.0 / 12 / static_cast<double>(half));
    // The slope of a lobe below (at DC's edge) is no tone: the peak must be one.
    if (k0 > half || p[k0 - 1] > p[k0] || !(p[k0] > median * std::pow(10, kToneThresholdDb / 10)))
        return;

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
    if (k0 <= 2 * L)
        return;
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
    if (noise_bins < L)  // too few bins left to know the noise
        return;
    // The left-out bins hold noise too: the zone's noise from the mean of the rest.
    const double noise = noise_sum / static_cast<double>(noise_bins) * static_cast<double>(half);
    r.snr_db = db(p1 / noise);
    r.sinad_db = db(p1 / (noise + harmonics));
    r.enob = (*r.sinad_db - 1.76) / 6.02;
    if (spur > 0)
        r.sfdr_db = db(p1 / spur);
    if (any_harmonic)
        r.thd_db = db(std::max(harmonics, 1e-300) / p1);
#else
    (void)r, (void)x, (void)n, (void)rate_hz;  // built without FFTW: no spectral claims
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

ChannelAnalysis analyse_channel(const int16_t *x, std::size_t n, double rate_hz)
{
    ChannelAnalysis r;
    if (n == 0)
        return r;
    r.min = r.max = x[0];
    double sum = 0, sq = 0;
    for (std::size_t i = 0; i < n; ++i) {
        r.min = std::min(r.min, x[i]);
        r.max = std::max(r.max, x[i]);
        sum += x[i];
        sq += static_cast<double>(x[i]) * x[i];
        r.clipped += x[i] == INT16_MIN || x[i] == INT16_MAX;
    }
    r.mean = sum / static_cast<double>(n);
    r.rms = std::sqrt(sq / static_cast<double>(n));
    if (n >= kMinSpectrumSamples && rate_hz > 0)
        spectral(r, x, std::min(n, kMaxSpectrumSamples), rate_hz);
    return r;
}

std::vector<ChannelAnalysis> analyse(const Capture &c)
{
    std::vector<ChannelAnalysis> out;
    for (std::size_t k = 0; k < c.channels.size(); ++k) {
        out.push_back(analyse_channel(c.row(k), c.samples, c.clock_hz));
        out.back().channel = c.channels[k];
    }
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
             ", \"enob\": " + number(c.enob) + "}";
    }
    return s + (a.empty() ? "]}" : "\n]}");
}

std::string analyses_table(const std::vector<ChannelAnalysis> &a)
{
    char line[512];
    std::snprintf(line, sizeof line, "%7s %7s %7s %9s %9s %13s %7s %7s %8s %7s %7s %6s %s\n", "channel", "min",
                  "max", "mean", "rms", "tone_hz", "dbfs", "snr_db", "sinad_db", "sfdr_db", "thd_db", "enob",
                  "clipped");
    std::string s = line;
    for (const ChannelAnalysis &c : a) {
        std::snprintf(line, sizeof line, "%7u %7d %7d %9.2f %9.2f %s %s %s %s %s %s %s %s\n", c.channel, c.min,
                      c.max, c.mean, c.rms, opt(c.tone_hz, 13, 1).c_str(), opt(c.dbfs, 7, 2).c_str(),
                      opt(c.snr_db, 7, 2).c_str(), opt(c.sinad_db, 8, 2).c_str(), opt(c.sfdr_db, 7, 2).c_str(),
                      opt(c.thd_db, 7, 2).c_str(), opt(c.enob, 6, 2).c_str(),
                      c.clipped ? ("yes (" + std::to_string(c.clipped) + ")").c_str() : "no");
        s += line;
    }
    return s;
}

}  // namespace zentu::tools
