#include "signal_synthesis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace zentu::sim {
namespace {

// The tone is stepped by rotation between anchors, where it is computed
// afresh; a sample's value thus depends only on its index, never on where a
// read starts.
constexpr uint64_t kAnchor = 256;

uint64_t splitmix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Ziggurat tables for the standard normal distribution (Marsaglia and
// Tsang): 256 layers of equal area kV, layer i (1..255) spanning heights
// f[i]..f[i+1] out to x[i]; layer 0 is the base strip with the tail beyond
// x[1] = kR.
struct Ziggurat {
    static constexpr unsigned kLayers = 256;
    static constexpr double kR = 3.6541528853610088;
    static constexpr double kV = 0.00492867323399;
    std::array<double, kLayers + 1> x{}, f{};
    Ziggurat()
    {
        const auto pdf = [](double t) { return std::exp(-0.5 * t * t); };
        x[0] = kV / pdf(kR);
        x[1] = kR;
        for (unsigned i = 1; i < kLayers; ++i) {
            const double a = kV / x[i] + pdf(x[i]);
            x[i + 1] = a < 1 ? std::sqrt(-2 * std::log(a)) : 0;
        }
        x[kLayers] = 0;
        for (unsigned i = 0; i <= kLayers; ++i)
            f[i] = pdf(x[i]);
    }
};
const Ziggurat kZiggurat;

double unit_interval(uint64_t h)
{
    return static_cast<double>(h >> 11) * 0x1p-53;
}

// The first draw for variate n: half of one hash, shared by n and n ^ 1.
uint32_t first_draw(uint64_t key, uint64_t n)
{
    const uint64_t h = splitmix64(key ^ ((n >> 1) * 0xD1B54A32D192ED03ull));
    return static_cast<uint32_t>(h >> (32 * (n & 1)));
}

// A point of the ziggurat from 32 random bits: bits 7..0 pick the layer,
// bit 8 the sign, bits 31..9 the abscissa.
struct ZigguratPoint {
    unsigned layer;
    double sign, x;
};

ZigguratPoint point32(uint32_t w)
{
    return {w & 0xFF, 1.0 - 2.0 * static_cast<double>((w >> 8) & 1),
            (static_cast<double>(w >> 9) + 0.5) * 0x1p-23 * kZiggurat.x[w & 0xFF]};
}

// The first draw's variate if it lies in the part of its layer that is
// wholly under the curve, else NaN.
double first_try(uint32_t w)
{
    const ZigguratPoint p = point32(w);
    return p.x < kZiggurat.x[p.layer + 1] ? p.sign * p.x : NAN;
}

// A standard normal variate that depends only on (key, n).  Its first draw
// is accepted at once in about 99 cases in 100; what a draw in a wedge or in
// the tail needs further comes from a counter-based stream seeded by both.
double gaussian(uint64_t key, uint64_t n)
{
    const Ziggurat &z = kZiggurat;
    ZigguratPoint p = point32(first_draw(key, n));
    uint64_t state = splitmix64(key + n) ^ n;
    auto next = [&] {
        const uint64_t h = splitmix64(state);
        state += 0x9E3779B97F4A7C15ull;
        return h;
    };
    for (;;) {
        if (p.x < z.x[p.layer + 1])
            return p.sign * p.x;
        if (p.layer == 0) {
            // The tail beyond kR, by Marsaglia's exponential method, which
            // repeats until it yields.
            for (;;) {
                const uint64_t h = next();
                const double u1 = (static_cast<double>(h >> 32) + 0.5) * 0x1p-32;
                const double u2 = (static_cast<double>(h & 0xFFFFFFFFu) + 0.5) * 0x1p-32;
                const double t = -std::log(u1) / Ziggurat::kR;
                if (-2 * std::log(u2) > t * t)
                    return p.sign * (Ziggurat::kR + t);
            }
        }
        const double y = z.f[p.layer] + unit_interval(next()) * (z.f[p.layer + 1] - z.f[p.layer]);
        if (y < std::exp(-0.5 * p.x * p.x))
            return p.sign * p.x;
        // Above the curve: a new point.
        const uint64_t h = next();
        p = {static_cast<unsigned>(h & 0xFF), (h & 0x100) ? -1.0 : 1.0, unit_interval(h) * z.x[h & 0xFF]};
    }
}

// gaussian(key, n) for n = n0 .. n0 + count - 1: the first draws of all in a
// loop without branches, then the full rejection loop for the few rejected.
void fill_gaussian(uint64_t key, uint64_t n0, size_t count, double *out)
{
    size_t k = 0;
    if (n0 & 1 && count > 0) {
        out[0] = first_try(first_draw(key, n0));
        k = 1;
    }
    for (; k + 1 < count; k += 2) {
        const uint64_t h = splitmix64(key ^ (((n0 + k) >> 1) * 0xD1B54A32D192ED03ull));
        out[k] = first_try(static_cast<uint32_t>(h));
        out[k + 1] = first_try(static_cast<uint32_t>(h >> 32));
    }
    if (k < count)
        out[k] = first_try(first_draw(key, n0 + k));
    for (k = 0; k < count; ++k)
        if (std::isnan(out[k]))
            out[k] = gaussian(key, n0 + k);
}

// sin and cos of a small angle (a jitter's phase error) without libm.
void sincos_small(double e, double &s, double &c)
{
    if (std::fabs(e) > 0.5) {
        s = std::sin(e);
        c = std::cos(e);
        return;
    }
    const double e2 = e * e;
    s = e * (1 - e2 / 6 * (1 - e2 / 20 * (1 - e2 / 42 * (1 - e2 / 72))));
    c = 1 - e2 / 2 * (1 - e2 / 12 * (1 - e2 / 30 * (1 - e2 / 56 * (1 - e2 / 90))));
}

// Nearest integer (halves up), clipped to the 16-bit range.  Shifted to
// positive values so that truncation rounds, without a call into libm.
int16_t quantize(double v)
{
    if (std::isnan(v))
        return 0;
    const double shifted = std::clamp(v + 32768.5, 0.0, 65535.0);
    return static_cast<int16_t>(static_cast<int32_t>(shifted) - 32768);
}

// A level in dBc as a ratio of amplitudes; none: 0.
double dbc(const std::optional<double> &level)
{
    return level && std::isfinite(*level) ? std::pow(10.0, *level / 20) : 0;
}

// The recorded values of samples n_lo..n_hi-1 of region r, as two's
// complement, into out[0..].
template <bool kNoise, bool kShaped>
void paint_values(const SignalRegion &r, uint64_t n_lo, uint64_t n_hi, int16_t *out)
{
    const double cs = std::cos(r.step), sn = std::sin(r.step);
    for (uint64_t n = n_lo - n_lo % kAnchor; n < n_hi;) {
        const double ph = r.step * static_cast<double>(n) + r.phase;
        double s = std::sin(ph), c = std::cos(ph);
        auto rotate = [&] {
            const double s1 = s * cs + c * sn;
            c = c * cs - s * sn;
            s = s1;
        };
        for (; n < n_lo; ++n)
            rotate();
        const uint64_t end = std::min(n + kAnchor - n % kAnchor, n_hi);
        const uint64_t n0 = n;
        std::array<double, kAnchor> noise, jitter;
        if constexpr (kNoise)
            fill_gaussian(r.noise_key, n0, end - n0, noise.data());
        if constexpr (kShaped)
            fill_gaussian(r.jitter_key, n0, r.jitter_rad > 0 ? end - n0 : 0, jitter.data());
        for (; n < end; ++n, rotate()) {
            double v;
            if constexpr (kShaped) {
                // The input as sampled at the displaced instant, then the
                // converter's harmonics of it.
                double sj = s, cj = c;
                if (r.jitter_rad > 0) {  // jitter holds the variates only then
                    double se, ce;
                    sincos_small(r.jitter_rad * jitter[n - n0], se, ce);
                    sj = s * ce + c * se;
                    cj = c * ce - s * se;
                }
                v = r.amplitude * sj + r.hd2 * (2 * sj * cj) + r.hd3 * sj * (3 - 4 * sj * sj);
            } else {
                v = r.amplitude * s;
            }
            v += r.offset;
            if constexpr (kNoise)
                v += r.noise_rms * noise[n - n0];
            out[n - n_lo] = quantize(v);
        }
    }
}

}  // namespace

std::array<Tone, 10> AcquisitionSettings::default_tones()
{
    std::array<Tone, 10> t{};
    for (unsigned i = 0; i < t.size(); ++i)
        t[i].frequency_hz = 1e6 * (i + 1);
    return t;
}

SignalRegion channel_signal(unsigned ch, const AcquisitionSettings &s, double amplitude, double fclk,
                            const AdcOutput &coding)
{
    const Tone &t = s.tones[ch - 1];
    SignalRegion r;
    r.channel = ch;
    r.amplitude = amplitude;
    r.offset = t.offset;
    r.noise_rms = t.noise_rms;
    r.phase = t.phase_rad;
    r.step = 2 * std::numbers::pi * t.frequency_hz / fclk;
    r.noise_key = splitmix64(s.noise_seed ^ (uint64_t{ch} << 56));
    r.hd2 = r.amplitude * dbc(s.hd2_dbc);
    r.hd3 = r.amplitude * dbc(s.hd3_dbc);
    r.jitter_rad = s.jitter_s > 0 ? 2 * std::numbers::pi * t.frequency_hz * s.jitter_s : 0;
    r.jitter_key = splitmix64(r.noise_key ^ 0x6A09E667F3BCC909ull);
    r.coding = coding;
    r.garbage_key = splitmix64(r.noise_key ^ 0xBB67AE8584CAA73Bull);
    return r;
}

void paint(const SignalRegion &r, uint64_t first, std::span<int16_t> dst)
{
    const uint64_t lo = std::max(first, r.begin);
    const uint64_t hi = std::min(first + dst.size(), r.end);
    if (lo >= hi)
        return;
    // n counts the channel's samples from its first one.
    const uint64_t n_lo = lo - r.begin, n_hi = hi - r.begin;
    int16_t *out = dst.data() + (lo - first);
    if (r.coding.garbage) {
        for (uint64_t n = n_lo; n < n_hi; ++n)
            out[n - n_lo] = static_cast<int16_t>(splitmix64(r.garbage_key ^ (n * 0xD1B54A32D192ED03ull)));
        return;
    }
    const bool shaped = r.hd2 != 0 || r.hd3 != 0 || r.jitter_rad > 0;
    if (r.noise_rms > 0)
        shaped ? paint_values<true, true>(r, n_lo, n_hi, out) : paint_values<true, false>(r, n_lo, n_hi, out);
    else
        shaped ? paint_values<false, true>(r, n_lo, n_hi, out)
               : paint_values<false, false>(r, n_lo, n_hi, out);
    if (r.coding != AdcOutput{})
        for (uint64_t i = 0; i < n_hi - n_lo; ++i)
            out[i] = static_cast<int16_t>(encode(r.coding, out[i]));
}

}  // namespace zentu::sim
