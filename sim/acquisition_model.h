// The board's acquisition engine as the driver presents it: the arm request
// starts an acquisition, the channels record their inputs into sample
// memory at the digitizer clock, and reads of the device file return sample
// memory.
//
// Sample memory (sample_memory.h) is 512 MiB of 16-bit samples and starts
// cleared.  A read at byte offset off returns memory from that byte on;
// reads past the end return 0 bytes.  The device file's size is the memory
// size.
//
// What an arm request does (every command word does the same; the words are
// kept in arm_commands()):
//   - it takes the layout from the registers: channel ch (1..10, 1..8 on
//     firmware whose version bits 15..8 are 0x24 or above) is recorded when
//     bit ch-1 of the sample control register 0x11 is clear; its samples go
//     to sample (start register 0x11F+ch) * 16 on, (length register 0x12A
//     + 1) * 16 of them.  Samples beyond the end of memory are dropped; where
//     channels overlap the higher channel number wins.
//   - it asks the clock source for the digitizer clock once.
//   - the trigger comes trigger_delay after the arm; with bit 11 of register
//     0x11 set (external trigger) it comes external_trigger after the arm,
//     or, when that is empty, only from fire_external_trigger().  The
//     external trigger reaches the engine only while bit 8 (0x100) of the
//     external trigger setup register 0x13 routes it there, as the arm finds
//     that bit: unrouted, the trigger never comes and the acquisition never
//     completes.  The other bits of 0x13 play no part.
//   - the acquisition completes sample count / digitizer clock after the
//     trigger; with no clock (0 Hz) it never completes.  Only then does its
//     data appear in memory; memory it does not cover keeps what it held
//     (the last 256 channel recordings are kept; older ones read as 0).
//   - an arm while an acquisition is in progress abandons that one.
// A read that comes while an acquisition is in progress waits until it has
// completed, at most read_wait_limit; then it fails with EIO.  After
// shutdown() such a read fails at once with ENODEV.
//
// What channel ch records is its tone as signal_synthesis.h describes it,
// coded as chip (ch - 1) / 2 of the board delivers it (asked at the arm;
// without an output source, two's complement).  Once a simulation request
// has been received, its amplitude k (0..3) replaces the tone amplitude of
// the channels with (ch - 1) mod 4 == k: a for 1, 5, 9; b for 2, 6, 10; c
// for 3, 7; d for 4, 8.  Tones, amplitudes, the clock, the ADCs' coding and
// the external trigger's routing are taken at the arm.
//
// Locking: the model has a mutex of its own, a leaf under the board's lock
// (board.h).  The arm comes with the board's lock held: it reads the layout
// registers and asks the clock and output sources (chip models) under that
// lock, then takes its own mutex to start the acquisition.  A sample read
// comes without the board's lock and waits for the acquisition on the
// model's mutex alone, so registers are served meanwhile.  The model calls
// nothing outside itself while it holds its mutex; its state (settings,
// pending acquisition, sample memory, waiting reads) is guarded by it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "acquisition_settings.h"
#include "adc_model.h"
#include "board.h"
#include "sample_memory.h"
#include "signal_synthesis.h"

namespace zentu::sim {

class AcquisitionModel : public AcquisitionDevice {
public:
    static constexpr uint64_t kMemoryBytes = SampleMemory::kBytes;
    static constexpr uint64_t kMemorySamples = SampleMemory::kSamples;
    static constexpr unsigned kChannels = 10;

    // Digitizer clock in Hz, asked at each arm, with the board's lock held;
    // 0 (or less) means no clock.
    using ClockSource = std::function<double()>;
    // The coding of channel ch's samples at the digitizer clock fclk (Hz),
    // asked at each arm for each channel, with the board's lock held.
    using OutputSource = std::function<AdcOutput(unsigned ch, double fclk)>;

    AcquisitionModel(Board &board, ClockSource clock, const AcquisitionSettings &settings = {},
                     OutputSource output = {});
    ~AcquisitionModel() override;

    // ---- the driver's side (Board calls these) ----
    int arm(uint32_t command) override;  // board lock held
    void set_sim(const std::array<int32_t, 4> &amplitudes) override;
    uint64_t memory_size() const override { return kMemoryBytes; }
    long read(uint64_t off, std::span<std::byte> out) override;  // no board lock

    // ---- for tests and tools ----
    AcquisitionSettings settings() const;
    void set_settings(const AcquisitionSettings &s);  // applies from the next arm
    std::vector<uint32_t> arm_commands() const;       // the last 1024, oldest first
    std::optional<std::array<int32_t, 4>> sim_amplitudes() const;
    bool in_progress();
    unsigned completed();            // acquisitions that reached memory
    double last_clock_hz() const;    // the clock the last arm took
    unsigned waiting_reads() const;  // reads waiting for the acquisition now
    // Bring the external trigger now to an acquisition waiting for it;
    // false when none is waiting.
    bool fire_external_trigger();
    // Wake every waiting read, let none wait any more, and return when the
    // woken reads have stopped waiting.
    void shutdown();

    // One channel's samples in memory, with the signal they hold.
    using Region = SignalRegion;

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        std::vector<Region> regions;
        std::optional<Clock::time_point> trigger;  // empty: waiting for the external trigger
        std::optional<Clock::duration> capture;    // empty: no clock, never ends
        bool external = false;
        bool routed = false;  // the external trigger reaches the engine
    };

    static std::optional<Clock::time_point> done_at(const Pending &p);
    void settle(Clock::time_point now);                 // mu_ held
    int wait_idle(std::unique_lock<std::mutex> &lock);  // 0 or an errno

    Board &board_;
    ClockSource clock_;
    OutputSource output_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    AcquisitionSettings settings_;
    std::optional<Pending> pending_;
    SampleMemory memory_;
    std::vector<uint32_t> arm_commands_;
    std::optional<std::array<int32_t, 4>> sim_;
    unsigned completed_ = 0;
    unsigned waiting_ = 0;
    double last_clock_ = 0;
    bool shutdown_ = false;
};

}  // namespace zentu::sim
