// The SVG picture of a capture: one lane per channel with three panels, the
// overview (the whole capture, as its min/max envelope when denser than the
// pixels), a detail (the first periods of the tone at full resolution) and
// the spectrum (dBFS against MHz, tone and harmonics marked, figures of merit).
#pragma once

#include <string>
#include <vector>

#include "analysis/spectrum.h"
#include "capture/capture.h"
#include "capture/capture_meta.h"

namespace zentu::kit {

// analyses: analyse(c), one per row.
std::string svg_picture(const Capture &c, const CaptureMeta &meta,
                        const std::vector<ChannelAnalysis> &analyses);
std::string write_svg(const std::string &path, const Capture &c, const CaptureMeta &meta,
                      const std::vector<ChannelAnalysis> &analyses);

}  // namespace zentu::kit
