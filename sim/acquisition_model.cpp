#include "acquisition_model.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

namespace zentu::sim {
namespace {

static_assert(std::endian::native == std::endian::little, "sample memory is served in host byte order");

constexpr uint32_t kRegFirmwareVersion = 0x00;
constexpr uint32_t kRegSampleControl = 0x11;
constexpr uint32_t kRegChannelStartBase = 0x11F; // + channel 1..10
constexpr uint32_t kRegSampleLength = 0x12A;
constexpr uint32_t kExternalTriggerBit = 1u << 11;
constexpr uint32_t kRegExternalTriggerSetup = 0x13;
constexpr uint32_t kExternalTriggerRouted = 1u << 8;
constexpr uint64_t kSamplesPerBlock = 16;

// The tone is stepped by rotation between anchors, where it is computed
// afresh; a sample's value thus depends only on its index, never on where a
// read starts.
constexpr uint64_t kAnchor = 256;
// Oldest regions beyond this many are forgotten (read as cleared memory).
constexpr size_t kMaxLayers = 256;
constexpr size_t kMaxArmCommands = 1024;
// Captures longer than this never end (and keep time points in range).
constexpr double kMaxCaptureSeconds = 1e6;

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

bool eight_channel_firmware(uint32_t version)
{
    return (version & 0xFF00) >= 0x2400;
}

// A level in dBc as a ratio of amplitudes; none: 0.
double dbc(const std::optional<double> &level)
{
    return level && std::isfinite(*level) ? std::pow(10.0, *level / 20) : 0;
}

bool covers(const AcquisitionModel::Region &outer, const AcquisitionModel::Region &inner)
{
    return outer.begin <= inner.begin && inner.end <= outer.end;
}

} // namespace

std::array<Tone, 10> AcquisitionSettings::default_tones()
{
    std::array<Tone, 10> t{};
    for (unsigned i = 0; i < t.size(); ++i)
        t[i].frequency_hz = 1e6 * (i + 1);
    return t;
}

namespace {

// The recorded values of samples n_lo..n_hi-1 of region r, as two's
// complement, into out[0..].
template <bool kNoise, bool kShaped>
void paint_values(const AcquisitionModel::Region &r, uint64_t n_lo, uint64_t n_hi, int16_t *out)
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
                if (r.jitter_rad > 0) { // jitter holds the variates only then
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

} // namespace

void paint(const AcquisitionModel::Region &r, uint64_t first, std::span<int16_t> dst)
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
        shaped ? paint_values<false, true>(r, n_lo, n_hi, out) : paint_values<false, false>(r, n_lo, n_hi, out);
    if (r.coding != AdcOutput{})
        for (uint64_t i = 0; i < n_hi - n_lo; ++i)
            out[i] = static_cast<int16_t>(encode(r.coding, out[i]));
}

AcquisitionModel::AcquisitionModel(Board &board, ClockSource clock, const AcquisitionSettings &settings,
                                   OutputSource output)
    : board_(board), clock_(std::move(clock)), output_(std::move(output)), settings_(settings),
      layers_(std::make_shared<const std::vector<Region>>())
{
}

AcquisitionModel::~AcquisitionModel() = default;

std::optional<AcquisitionModel::Clock::time_point> AcquisitionModel::done_at(const Pending &p)
{
    if (!p.trigger || !p.capture)
        return std::nullopt;
    return *p.trigger + *p.capture;
}

void AcquisitionModel::settle(Clock::time_point now)
{
    if (!pending_)
        return;
    auto done = done_at(*pending_);
    if (!done || now < *done)
        return;
    commit(std::move(pending_->regions));
    pending_.reset();
    ++completed_;
}

void AcquisitionModel::commit(std::vector<Region> regions)
{
    if (regions.empty())
        return;
    std::vector<Region> next;
    next.reserve(layers_->size() + regions.size());
    for (const Region &old : *layers_) {
        bool hidden =
            std::any_of(regions.begin(), regions.end(), [&](const Region &r) { return covers(r, old); });
        if (!hidden)
            next.push_back(old);
    }
    next.insert(next.end(), regions.begin(), regions.end());
    if (next.size() > kMaxLayers)
        next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(next.size() - kMaxLayers));
    layers_ = std::make_shared<const std::vector<Region>>(std::move(next));
}

int AcquisitionModel::arm(uint32_t command)
{
    // The layout and the clock come from the board (its lock is held).
    const uint32_t ctl = board_.peek(kRegSampleControl);
    const unsigned channels = eight_channel_firmware(board_.peek(kRegFirmwareVersion)) ? 8 : kChannels;
    const uint64_t count = (uint64_t{board_.peek(kRegSampleLength)} + 1) * kSamplesPerBlock;
    std::array<uint64_t, kChannels + 1> start{};
    for (unsigned ch = 1; ch <= channels; ++ch)
        start[ch] = uint64_t{board_.peek(kRegChannelStartBase + ch)} * kSamplesPerBlock;
    const double fclk = clock_ ? clock_() : 0.0;
    const bool have_clock = fclk > 0 && std::isfinite(fclk);
    std::array<AdcOutput, kChannels + 1> coding{};
    for (unsigned ch = 1; ch <= channels && output_; ++ch)
        coding[ch] = output_(ch, fclk);
    const bool trigger_routed = (board_.peek(kRegExternalTriggerSetup) & kExternalTriggerRouted) != 0;

    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    settle(now);
    if (arm_commands_.size() == kMaxArmCommands)
        arm_commands_.erase(arm_commands_.begin());
    arm_commands_.push_back(command);
    last_clock_ = have_clock ? fclk : 0.0;

    Pending p;
    for (unsigned ch = 1; ch <= channels; ++ch) {
        if (ctl & (1u << (ch - 1)))
            continue;
        Region r;
        r.begin = std::min(start[ch], kMemorySamples);
        r.end = std::min(start[ch] + count, kMemorySamples);
        if (r.begin == r.end || !have_clock)
            continue;
        const Tone &t = settings_.tones[ch - 1];
        r.channel = ch;
        r.amplitude = sim_ ? (*sim_)[(ch - 1) % 4] : t.amplitude;
        r.offset = t.offset;
        r.noise_rms = t.noise_rms;
        r.phase = t.phase_rad;
        r.step = 2 * std::numbers::pi * t.frequency_hz / fclk;
        r.noise_key = splitmix64(settings_.noise_seed ^ (uint64_t{ch} << 56));
        r.hd2 = r.amplitude * dbc(settings_.hd2_dbc);
        r.hd3 = r.amplitude * dbc(settings_.hd3_dbc);
        r.jitter_rad = settings_.jitter_s > 0 ? 2 * std::numbers::pi * t.frequency_hz * settings_.jitter_s : 0;
        r.jitter_key = splitmix64(r.noise_key ^ 0x6A09E667F3BCC909ull);
        r.coding = coding[ch];
        r.garbage_key = splitmix64(r.noise_key ^ 0xBB67AE8584CAA73Bull);
        p.regions.push_back(r);
    }
    p.external = (ctl & kExternalTriggerBit) != 0;
    p.routed = trigger_routed;
    if (!p.external)
        p.trigger = now + settings_.trigger_delay;
    else if (settings_.external_trigger && p.routed)
        p.trigger = now + *settings_.external_trigger;
    const double seconds = have_clock ? static_cast<double>(count) / fclk : INFINITY;
    if (seconds < kMaxCaptureSeconds)
        p.capture = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    pending_ = std::move(p);
    cv_.notify_all();
    return 0;
}

void AcquisitionModel::set_sim(const std::array<int32_t, 4> &ampl)
{
    std::lock_guard lock(mu_);
    sim_ = ampl;
}

int AcquisitionModel::wait_idle(std::unique_lock<std::mutex> &lock)
{
    const auto limit = std::min<Clock::duration>(settings_.read_wait_limit, std::chrono::hours(24 * 365));
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        settle(now);
        if (!pending_)
            return 0;
        if (shutdown_)
            return ENODEV;
        if (now >= deadline)
            return EIO;
        auto until = deadline;
        if (auto done = done_at(*pending_))
            until = std::min(until, *done);
        ++waiting_;
        cv_.wait_until(lock, until);
        if (--waiting_ == 0 && shutdown_)
            cv_.notify_all();
    }
}

long AcquisitionModel::read(uint64_t off, std::span<std::byte> out)
{
    if (off >= kMemoryBytes || out.empty())
        return 0;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(out.size(), kMemoryBytes - off));
    Layers layers;
    {
        std::unique_lock lock(mu_);
        if (int err = wait_idle(lock))
            return -err;
        layers = layers_;
    }
    // Generate whole samples, then hand out the bytes asked for.
    const uint64_t first = off / 2;
    const uint64_t last = (off + len + 1) / 2;
    std::vector<int16_t> samples(last - first, 0);
    for (const Region &r : *layers)
        paint(r, first, samples);
    std::memcpy(out.data(), reinterpret_cast<const std::byte *>(samples.data()) + off % 2, len);
    return static_cast<long>(len);
}

AcquisitionSettings AcquisitionModel::settings() const
{
    std::lock_guard lock(mu_);
    return settings_;
}

void AcquisitionModel::set_settings(const AcquisitionSettings &s)
{
    std::lock_guard lock(mu_);
    settings_ = s;
}

std::vector<uint32_t> AcquisitionModel::arm_commands() const
{
    std::lock_guard lock(mu_);
    return arm_commands_;
}

std::optional<std::array<int32_t, 4>> AcquisitionModel::sim_amplitudes() const
{
    std::lock_guard lock(mu_);
    return sim_;
}

bool AcquisitionModel::in_progress()
{
    std::lock_guard lock(mu_);
    settle(Clock::now());
    return pending_.has_value();
}

unsigned AcquisitionModel::completed()
{
    std::lock_guard lock(mu_);
    settle(Clock::now());
    return completed_;
}

double AcquisitionModel::last_clock_hz() const
{
    std::lock_guard lock(mu_);
    return last_clock_;
}

unsigned AcquisitionModel::waiting_reads() const
{
    std::lock_guard lock(mu_);
    return waiting_;
}

bool AcquisitionModel::fire_external_trigger()
{
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    settle(now);
    if (!pending_ || !pending_->external || !pending_->routed || (pending_->trigger && *pending_->trigger <= now))
        return false;
    pending_->trigger = now;
    cv_.notify_all();
    return true;
}

void AcquisitionModel::shutdown()
{
    std::unique_lock lock(mu_);
    shutdown_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return waiting_ == 0; });
}

} // namespace zentu::sim
