/*
 * Turns each channel's analysis into one row of plain numbers, keeping the order of the analyses
 * given.
 */
#include "files/capture_figures.h"

#include <limits>

namespace zentu::kit {

static_assert(kFigureColumns.size() == kFigures + 2, "the figures, then mean and rms");

CaptureFigures capture_figures(const std::vector<ChannelAnalysis> &analyses)
{
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    CaptureFigures rows(analyses.size());
    for (std::size_t k = 0; k < analyses.size(); ++k) {
        const ChannelAnalysis &a = analyses[k];
        RowFigures &r = rows[k];
        // Column f takes the Figure of the same numeric value, so reordering only the enum or only
        // the columns files numbers under wrong names.
        for (std::size_t f = 0; f < kFigures; ++f)
            r.values[f] = a.figure(static_cast<Figure>(f)).value_or(none);
        r.values[kFigures] = a.mean;
        r.values[kFigures + 1] = a.rms;
        r.clipped = static_cast<int64_t>(a.clipped);
        r.spectrum_dbfs.assign(a.spectrum_dbfs.begin(), a.spectrum_dbfs.end());
    }
    return rows;
}

}  // namespace zentu::kit
