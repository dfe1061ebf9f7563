// What a channel records: its tone at the digitizer clock, with noise,
// harmonics and aperture jitter, quantized and coded as its ADC delivers it.
//
// Sample n of a channel, counted from its first sample, with
// theta = 2 pi frequency_hz (n / fclk + dt_n) + phase_rad:
//   offset + amplitude * (sin theta + h2 sin 2 theta + h3 sin 3 theta) + noise
// rounded to the nearest integer (halves up) and saturated at -32768..32767.
// h2 and h3 are the harmonic levels hd2_dbc and hd3_dbc as amplitude ratios
// (none: 0).  dt_n is the aperture jitter, Gaussian with rms jitter_s, and
// the noise is Gaussian with the channel's noise rms; both are pseudo-random,
// the same for the same (noise_seed, channel, n) in every acquisition, and
// independent of each other.  The value is then coded as the channel's ADC
// delivers it (AdcOutput; two's complement is the value itself), and a chip
// that delivers garbage gives pseudo-random words.
#pragma once

#include <cstdint>
#include <span>

#include "acquisition_settings.h"
#include "adc_model.h"

namespace zentu::sim {

// One channel's samples in memory, with the signal they hold.
struct SignalRegion {
    uint64_t begin = 0, end = 0;  // memory sample indices [begin, end)
    unsigned channel = 0;
    double amplitude = 0, offset = 0, noise_rms = 0, phase = 0;
    double step = 0;  // tone phase per sample: 2 pi f / fclk
    uint64_t noise_key = 0;
    double hd2 = 0, hd3 = 0;  // harmonic amplitudes, LSB
    double jitter_rad = 0;    // rms phase error of the tone: 2 pi f jitter
    uint64_t jitter_key = 0;
    AdcOutput coding;
    uint64_t garbage_key = 0;
};

// The signal of channel ch (1..10) from settings s at the digitizer clock
// fclk (Hz, above 0), its tone at peak amplitude `amplitude`, coded as
// `coding`; begin and end are left to the caller.
SignalRegion channel_signal(unsigned ch, const AcquisitionSettings &s, double amplitude, double fclk,
                            const AdcOutput &coding);

// Fill dst, which stands for memory samples first .. first + dst.size() - 1,
// with what region r holds there; samples outside r are left alone.
void paint(const SignalRegion &r, uint64_t first, std::span<int16_t> dst);

}  // namespace zentu::sim
