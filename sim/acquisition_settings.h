// The acquisition model's settings: each channel's input and the timing of
// triggers and read waits.  acquisition_model.h says how they are used.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace zentu::sim {

// The signal at one ADC input, in LSB.
struct Tone {
    double frequency_hz = 1e6;
    double amplitude = 10000;  // peak
    double offset = 0;
    double noise_rms = 0;
    double phase_rad = 0;
};

struct AcquisitionSettings {
    // Arm to trigger with the internal trigger.
    std::chrono::nanoseconds trigger_delay{0};
    // Arm to trigger with the external trigger; empty: it never comes by
    // itself (fire_external_trigger() brings it).
    std::optional<std::chrono::nanoseconds> external_trigger{std::chrono::nanoseconds{0}};
    // Longest time a read waits for an acquisition in progress.
    std::chrono::milliseconds read_wait_limit{10000};
    // Channel ch's input is tones[ch - 1]; by default ch MHz, 10000 LSB.
    std::array<Tone, 10> tones = default_tones();
    uint64_t noise_seed = 1;
    // Harmonic distortion of every channel, in dBc (relative to the
    // fundamental's amplitude); empty: none.
    std::optional<double> hd2_dbc, hd3_dbc;
    // Aperture jitter, seconds rms: each sampling instant is displaced by it.
    double jitter_s = 0;

    static std::array<Tone, 10> default_tones();
};

}  // namespace zentu::sim
