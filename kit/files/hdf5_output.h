// The HDF5 writer as a program reaches it: a module of its own
// (zentukit-hdf5.so), loaded when a run writes HDF5, so that the program
// starts without HDF5's shared libraries (some forty with their own
// dependencies, milliseconds to map) and handles its stop signals from its
// first moments.  The methods are those of Hdf5File (hdf5_writer.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_meta.h"
#include "files/capture_figures.h"

namespace zentu::kit {

// What a file keeps of the analysis beside each capture's figures, fixed
// at its creation.
struct Hdf5Layout {
    // The samples each row's spectrum is transformed over (spectrum_samples):
    // the last analysed capture's spectra are kept, (that / 2 + 1) bins a
    // row; 0: no spectra.
    std::size_t spectrum_samples = 0;
    // Every capture's spectra, not only the last one's.
    bool every_spectrum = false;
};

class Hdf5Output {
public:
    virtual ~Hdf5Output() = default;
    // figures: the capture's analysis, a row per channel; none: not analysed.
    virtual std::string create(const std::string &path, const std::string &shown, const Capture &c,
                               const CaptureMeta &meta, bool unnamed, const Hdf5Layout &layout = {},
                               const CaptureFigures *figures = nullptr) = 0;
    virtual std::string open(const std::string &path, const std::string &shown, bool swmr) = 0;
    virtual bool is_open() const = 0;
    virtual int descriptor() const = 0;
    virtual std::string append(const Capture &c, const CaptureFigures *figures = nullptr) = 0;
    virtual std::string record_missing(const std::vector<std::size_t> &missing) = 0;
    virtual std::string close() = 0;
};

// A writer from the module, which is found from the program's own folder;
// null, and error saying why, where it cannot be loaded.
std::unique_ptr<Hdf5Output> load_hdf5_output(std::string &error);

}  // namespace zentu::kit
