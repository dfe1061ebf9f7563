// The NeXus side of a capture file (the layout in hdf5_writer.h): the root's
// NeXus attributes, /entry with its instrument, the NXdata of the samples
// with their axes, and the analysis, figures per capture and spectra.
// Within the HDF5 module only.
#pragma once

#include <hdf5.h>

#include <array>
#include <cstdint>
#include <string>

#include "capture/capture.h"
#include "capture/capture_meta.h"
#include "files/capture_figures.h"
#include "files/hdf5_output.h"

namespace zentu::kit {

// Where the samples are made, and linked from the root.
inline constexpr const char *kNexusSamples = "entry/data/samples";

class NexusEntry {
public:
    NexusEntry() { figures_.fill(-1); }
    ~NexusEntry() { close(); }
    NexusEntry(const NexusEntry &) = delete;
    NexusEntry &operator=(const NexusEntry &) = delete;

    // Everything but the samples, /time_utc, /missing_captures and
    // /complete_captures, for captures like `first` (its time the run's
    // start).  file_name: the file as its user named it.
    bool create(hid_t file, const Capture &first, const CaptureMeta &meta, const Hdf5Layout &layout,
                const std::string &file_name);
    // Once the samples and /missing_captures exist: the samples' units, and
    // the names that earlier readers know linked to the entry's objects.
    bool link(hid_t file);
    // The datasets of an existing file.
    bool open(hid_t file);
    void close();

    // The next capture's rows of what grows, taken at time_utc, and what is
    // rewritten in place for it (end_time, the last spectra).
    bool add(const std::string &time_utc, const CaptureFigures *figures);

private:
    bool open_sets(hid_t file);

    hid_t capture_time_ = -1, end_time_ = -1, clipped_ = -1, spectrum_ = -1, spectra_ = -1, time_type_ = -1;
    std::array<hid_t, kFigureColumns.size()> figures_;
    std::size_t channels_ = 0, bins_ = 0;
    int64_t start_ms_ = 0;  // the first capture's time, ms since 1970
};

}  // namespace zentu::kit
