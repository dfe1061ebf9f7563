// The simulated inputs as the tools write them on the command line:
// "CH:HZ[:AMPL[:OFFSET[:NOISE[:PHASE]]]]", channel 1..10, frequency, peak
// amplitude, offset and noise rms in LSB, phase in radians.  zentu-sim
// applies them; zentu-acq checks them before handing them to its zentu-sim.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "units.h"

namespace zentu::tools {

inline constexpr const char *kToneSyntax = "CH:HZ[:AMPL[:OFFSET[:NOISE[:PHASE]]]]";

struct ToneText {
    unsigned channel = 0;
    double frequency_hz = 0;
    std::vector<double> amplitude_offset_noise_phase;  // amplitude, offset, noise rms, phase: those given
};

// Nothing on a syntax error.
inline std::optional<ToneText> parse_tone(const std::string &item)
{
    auto f = split_colons(item);
    auto ch = parse_u32(f[0]);
    auto hz = f.size() > 1 ? parse_frequency(f[1]) : std::nullopt;
    if (!ch || *ch < 1 || *ch > 10 || !hz || f.size() > 6)
        return std::nullopt;
    ToneText t{*ch, static_cast<double>(*hz), {}};
    for (std::size_t k = 2; k < f.size(); ++k) {
        auto v = parse_real(f[k]);
        if (!v)
            return std::nullopt;
        t.amplitude_offset_noise_phase.push_back(*v);
    }
    return t;
}

}  // namespace zentu::tools
