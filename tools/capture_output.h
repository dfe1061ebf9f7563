// Where the captures of a zentu-acq run go: one HDF5 file that grows by a
// capture at a time, one file (and its JSON sidecar) per capture, or the
// samples on standard output; and the picture of the last capture.  Every
// file is written as a PendingFile and put in place once complete; a
// repeated run's HDF5 file once its first capture is.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acq_options.h"
#include "analysis/spectrum.h"
#include "capture/capture.h"
#include "capture/capture_meta.h"
#include "files/hdf5_output.h"
#include "files/pending_file.h"

namespace zentu::tools {

// The analysis of a capture for its summary or its sidecar, with the
// transforms' working set bounded (four threads at 1 Mi samples) so that a
// capture's peak stays near its own buffer.
inline constexpr std::size_t kAnalysisBudget = std::size_t{36} << 20;
kit::AnalysisOptions capture_analysis(bool keep_spectrum);

class CaptureOutput {
public:
    // Reserves the first files beside their paths, before any board is
    // touched; error() says why that failed.
    explicit CaptureOutput(const AcqOptions &o);
    const std::string &error() const { return error_; }

    // kit::Capture `attempt` (from 0; numbered files take attempt + 1) is
    // complete: write it.  "" or an error text.
    std::string add(const kit::Capture &c, const kit::CaptureMeta &meta, std::size_t attempt);

    // Record meta's missing captures now where the file can take them at
    // once (HDF5), rather than with the next capture or at the end.
    std::string record_missing(const kit::CaptureMeta &meta);

    // The run is over: record meta's missing captures where the last write
    // did not, draw `last` (the last complete capture; none: no picture) and
    // put the files in place.  "" or an error text.
    std::string finish(const kit::CaptureMeta &meta, const kit::Capture *last,
                       const std::vector<kit::ChannelAnalysis> &analyses);

    // The analysis of the last capture written, where it was analysed for
    // its file (with its spectra) and is the complete-th; else null.
    const std::vector<kit::ChannelAnalysis> *analyses_of_last(std::size_t complete) const
    {
        return analysed_last_ && captures_written_ == complete ? &last_analyses_ : nullptr;
    }

private:
    std::string write_separate(const kit::Capture &c, const kit::CaptureMeta &meta, std::size_t attempt);

    const AcqOptions &options_;
    std::string error_;
    std::unique_ptr<kit::PendingFile> data_file_, sidecar_file_, picture_file_, picture_svg_file_;
    std::unique_ptr<kit::Hdf5Output> hdf5_file_;
    // An HDF5 file gets every capture's figures where the run analyses at
    // all (a summary or a picture).
    bool analyse_each_ = false, analysed_last_ = false;
    kit::Hdf5Layout layout_;
    std::vector<kit::ChannelAnalysis> last_analyses_;
    std::size_t captures_written_ = 0;
    std::size_t missing_written_ = 0;  // missing captures the last write recorded
    // The last separate file's sidecar, to be rewritten at the end.
    std::string last_sidecar_path_, first_path_, last_path_;
    kit::CaptureMeta last_sidecar_meta_;
    std::vector<kit::ChannelAnalysis> last_sidecar_analyses_;
};

}  // namespace zentu::tools
