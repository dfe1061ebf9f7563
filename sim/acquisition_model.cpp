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

// Zero mean, unit variance: the sum of four uniform variates (Irwin-Hall).
double unit_noise(uint64_t key, uint64_t n)
{
    uint64_t h = splitmix64(key ^ (n * 0xD1B54A32D192ED03ull));
    double sum = 0;
    for (int i = 0; i < 4; ++i, h >>= 16)
        sum += (static_cast<double>(h & 0xFFFF) + 0.5) / 65536.0;
    return (sum - 2.0) * std::numbers::sqrt3;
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

void paint(const AcquisitionModel::Region &r, uint64_t first, std::span<int16_t> dst)
{
    const uint64_t lo = std::max(first, r.begin);
    const uint64_t hi = std::min(first + dst.size(), r.end);
    if (lo >= hi)
        return;
    // n counts the channel's samples from its first one.
    const uint64_t n_lo = lo - r.begin, n_hi = hi - r.begin;
    int16_t *out = dst.data() + (lo - first);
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
        if (r.noise_rms > 0) {
            for (; n < end; ++n, rotate())
                out[n - n_lo] =
                    quantize(r.offset + r.amplitude * s + r.noise_rms * unit_noise(r.noise_key, n));
        } else {
            for (; n < end; ++n, rotate())
                out[n - n_lo] = quantize(r.offset + r.amplitude * s);
        }
    }
}

AcquisitionModel::AcquisitionModel(Board &board, ClockSource clock, const AcquisitionSettings &settings)
    : board_(board), clock_(std::move(clock)), settings_(settings),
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
        p.regions.push_back(r);
    }
    p.external = (ctl & kExternalTriggerBit) != 0;
    if (!p.external)
        p.trigger = now + settings_.trigger_delay;
    else if (settings_.external_trigger)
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
    if (!pending_ || !pending_->external || (pending_->trigger && *pending_->trigger <= now))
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
