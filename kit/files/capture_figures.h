// What a capture file keeps of each capture's analysis: per row, the
// figures as plain numbers (NaN where none is claimed) and its dBFS
// spectrum.  Plain data, so that the HDF5 module takes it without the
// analysis's code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/spectrum.h"

namespace zentu::kit {

// A figure as the file names it.
struct FigureColumn {
    const char *name, *units, *long_name;
};
inline constexpr std::array<FigureColumn, 9> kFigureColumns = {{
    {"tone_hz", "Hz", "tone frequency"},
    {"tone_dbfs", "dB", "tone level (dB relative to full scale)"},
    {"snr_db", "dB", "signal to noise ratio"},
    {"sinad_db", "dB", "signal to noise and distortion ratio"},
    {"sfdr_db", "dB", "spurious-free dynamic range"},
    {"thd_db", "dB", "total harmonic distortion"},
    {"enob_bits", "bit", "effective number of bits"},
    {"mean", "counts", "mean ADC code"},
    {"rms", "counts", "rms ADC code"},
}};
// clipped's value for a row not analysed.
inline constexpr int64_t kClippedNotAnalysed = -1;

struct RowFigures {
    std::array<double, kFigureColumns.size()> values{};  // NaN: not claimed
    int64_t clipped = kClippedNotAnalysed;               // samples at -32768 or 32767
    std::vector<float> spectrum_dbfs;                    // empty: none
};
using CaptureFigures = std::vector<RowFigures>;

// The rows of a capture's analysis (their spectra where kept).
CaptureFigures capture_figures(const std::vector<ChannelAnalysis> &analyses);

}  // namespace zentu::kit
