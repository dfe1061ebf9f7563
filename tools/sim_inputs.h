// The simulated board's inputs as the tools write them on the command line.
#pragma once

#include <array>
#include <string>

#include "acquisition_model.h"
#include "units.h"

namespace zentu::tools {

inline constexpr const char *kToneSyntax = "CH:HZ[:AMPL[:OFFSET[:NOISE[:PHASE]]]]";

// Set the input of channel CH (1..10) from "CH:HZ[:AMPL[:OFFSET[:NOISE[:PHASE]]]]":
// frequency, peak amplitude, offset and noise rms in LSB, phase in radians;
// fields left out keep their values.  False, changing nothing, on a syntax
// error.
inline bool apply_tone(const std::string &item, std::array<sim::Tone, 10> &tones)
{
    auto f = fields(item);
    auto ch = parse_u32(f[0]);
    auto hz = f.size() > 1 ? parse_frequency(f[1]) : std::nullopt;
    if (!ch || *ch < 1 || *ch > 10 || !hz || f.size() > 6)
        return false;
    sim::Tone t = tones[*ch - 1];
    t.frequency_hz = static_cast<double>(*hz);
    double *rest[] = {&t.amplitude, &t.offset, &t.noise_rms, &t.phase_rad};
    for (std::size_t k = 2; k < f.size(); ++k) {
        auto v = parse_real(f[k]);
        if (!v)
            return false;
        *rest[k - 2] = *v;
    }
    tones[*ch - 1] = t;
    return true;
}

}  // namespace zentu::tools
