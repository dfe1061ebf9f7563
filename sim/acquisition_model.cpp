/*
 * Models a board's sample capture in real time. Arming reads the registers and the clock once and
 * freezes them into a pending capture, whose regions reach the readable memory when the trigger
 * time plus the capture length has passed. No thread drives this: the state moves on only when a
 * call runs settle() with the current time. One mutex guards the pending capture, memory, settings
 * and counters, and its condition variable serves both the waiting reads and shutdown().
 */
#include "acquisition_model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace zentu::sim {
namespace {

constexpr uint32_t kRegFirmwareVersion = 0x00;
constexpr uint32_t kRegSampleControl = 0x11;
constexpr uint32_t kRegChannelStartBase = 0x11F;  // + channel 1..10
constexpr uint32_t kRegSampleLength = 0x12A;
constexpr uint32_t kExternalTriggerBit = 1u << 11;
constexpr uint32_t kRegExternalTriggerSetup = 0x13;
constexpr uint32_t kExternalTriggerRouted = 1u << 8;
constexpr uint64_t kSamplesPerBlock = 16;

constexpr size_t kMaxArmCommands = 1024;
// Captures longer than this never end (and keep time points in range).
constexpr double kMaxCaptureSeconds = 1e6;

bool eight_channel_firmware(uint32_t version)
{
    // Only bits 8 to 15 count: 0x2405 masks to 0x2400 and passes, 0x23FF masks to 0x2300 and does
    // not.
    return (version & 0xFF00) >= 0x2400;
}

}  // namespace

AcquisitionModel::AcquisitionModel(Board &board, ClockSource clock, const AcquisitionSettings &settings,
                                   OutputSource output)
    : board_(board), clock_(std::move(clock)), output_(std::move(output)), settings_(settings)
{
}

AcquisitionModel::~AcquisitionModel() = default;

std::optional<AcquisitionModel::Clock::time_point> AcquisitionModel::done_at(const Pending &p)
{
    // Without a trigger or a finite length the capture has no end, and stays pending until the
    // next arm or a fired trigger changes that.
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
    memory_.commit(std::move(pending_->regions));
    pending_.reset();
    ++completed_;
}

int AcquisitionModel::arm(uint32_t command)
{
    // The layout and the clock come from the board (its lock is held).
    const uint32_t ctl = board_.peek(kRegSampleControl);
    const unsigned channels = eight_channel_firmware(board_.peek(kRegFirmwareVersion)) ? 8 : kChannels;
    // The register holds blocks less one: 0 gives 16 samples, 9 gives 160. Widening before the
    // addition keeps the largest value from wrapping to 0.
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
    // Commits a capture that has already ended; one still running is replaced below and never
    // counted as completed.
    settle(now);
    if (arm_commands_.size() == kMaxArmCommands)
        arm_commands_.erase(arm_commands_.begin());
    arm_commands_.push_back(command);
    last_clock_ = have_clock ? fclk : 0.0;

    Pending p;
    for (unsigned ch = 1; ch <= channels; ++ch) {
        // A set bit turns its channel off: 0x2 skips channel 2.
        if (ctl & (1u << (ch - 1)))
            continue;
        const uint64_t begin = std::min(start[ch], kMemorySamples);
        // Regions are clipped to the memory, but the capture time below still follows the full
        // count.
        const uint64_t end = std::min(start[ch] + count, kMemorySamples);
        if (begin == end || !have_clock)
            continue;
        // The four simulated amplitudes repeat over the channels, so 1, 5 and 9 share the first.
        const double amplitude = sim_ ? (*sim_)[(ch - 1) % 4] : settings_.tones[ch - 1].amplitude;
        Region r = channel_signal(ch, settings_, amplitude, fclk, coding[ch]);
        r.begin = begin;
        r.end = end;
        p.regions.push_back(r);
    }
    p.external = (ctl & kExternalTriggerBit) != 0;
    p.routed = trigger_routed;
    if (!p.external)
        p.trigger = now + settings_.trigger_delay;
    else if (settings_.external_trigger && p.routed)
        p.trigger = now + *settings_.external_trigger;
    // 1600 samples at 100 MHz last 16 µs. Without a clock the infinite value fails the next test
    // and leaves the length unset.
    const double seconds = have_clock ? static_cast<double>(count) / fclk : INFINITY;
    if (seconds < kMaxCaptureSeconds)
        p.capture = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    pending_ = std::move(p);
    // Waiting reads sleep until the old capture's end, so they must work out a new one.
    cv_.notify_all();
    return 0;
}

void AcquisitionModel::set_sim(const std::array<int32_t, 4> &amplitudes)
{
    std::lock_guard lock(mu_);
    sim_ = amplitudes;
}

int AcquisitionModel::wait_idle(std::unique_lock<std::mutex> &lock)
{
    // The cap keeps a huge limit from overflowing the deadline.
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
        // The last read to leave wakes shutdown(), which waits for the count to reach 0.
        if (--waiting_ == 0 && shutdown_)
            cv_.notify_all();
    }
}

long AcquisitionModel::read(uint64_t off, std::span<std::byte> out)
{
    if (off >= kMemoryBytes || out.empty())
        return 0;
    SampleMemory::Snapshot memory;
    {
        std::unique_lock lock(mu_);
        if (int err = wait_idle(lock))
            return -err;
        // The copying below works on this snapshot, after the mutex is released.
        memory = memory_.snapshot();
    }
    return SampleMemory::read(memory, off, out);
}

AcquisitionSettings AcquisitionModel::settings() const
{
    std::lock_guard lock(mu_);
    return settings_;
}

void AcquisitionModel::set_settings(const AcquisitionSettings &s)
{
    std::lock_guard lock(mu_);
    // Regions already armed keep their signal, and reads already waiting keep their deadline.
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
    // A trigger still due in the future is brought forward to now; one already past is refused.
    if (!pending_ || !pending_->external || !pending_->routed ||
        (pending_->trigger && *pending_->trigger <= now))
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

}  // namespace zentu::sim
