// The simulated board's inputs as the tools write them on the command line.
#pragma once

#include <array>
#include <string>

#include "acquisition_model.h"
#include "tone_syntax.h"

namespace zentu::tools {

// Set the input of channel CH from a tone's text (tone_syntax.h); fields
// left out keep their values.  False, changing nothing, on a syntax error.
inline bool apply_tone(const std::string &item, std::array<sim::Tone, 10> &tones)
{
    auto text = parse_tone(item);
    if (!text)
        return false;
    sim::Tone t = tones[text->channel - 1];
    t.frequency_hz = text->frequency_hz;
    double *given[] = {&t.amplitude, &t.offset, &t.noise_rms, &t.phase_rad};
    for (std::size_t k = 0; k < text->amplitude_offset_noise_phase.size(); ++k)
        *given[k] = text->amplitude_offset_noise_phase[k];
    tones[text->channel - 1] = t;
    return true;
}

}  // namespace zentu::tools
