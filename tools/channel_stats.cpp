/*
 * Reduces analyse_channel's result to extremes, mean, RMS and tone frequency, with 0 for no tone.
 */
#include "capture.h"
#include "spectrum.h"

namespace zentu::tools {

ChannelStats channel_stats(const int16_t *x, std::size_t n, double clock_hz)
{
    ChannelAnalysis a = analyse_channel(x, n, clock_hz);
    return {a.min, a.max, a.mean, a.rms, a.tone_hz.value_or(0)};
}

}  // namespace zentu::tools
