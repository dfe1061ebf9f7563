// Captures in an HDF5 file, one after the other:
//   /samples            int16 (captures, channels, samples), extendable
//                       along captures, a chunk per capture (above 1 MiB,
//                       pieces of whole rows, or of one row); row k of
//                       capture i is channel meta.channels[k]
//   /time_utc           fixed 24-byte ASCII strings (captures), capture i's
//                       ISO 8601 time
//   /missing_captures   uint64 (n), extendable: the attempts (from 0) that
//                       timed out
//   /complete_captures  uint64 scalar: how many rows of /samples are
//                       complete; written after the rows are flushed, so a
//                       writer killed while it adds one never counts it
//   attributes of the root group: the metadata that holds for the whole run,
//                       each field as its own attribute (sample_rate_hz,
//                       sample_rate_num, sample_rate_den, channels,
//                       clock_source, si5326_fin .. si5326_wb, ad9510_ratio,
//                       firmware_version, firmware_options, adc_chip_id,
//                       adc_grade, trigger, library_version, tool_version,
//                       simulated) and the whole as the JSON text meta_json
//                       (without times_utc and missing_captures, which are
//                       the datasets above).  Written once, at create: an
//                       append writes no attribute.  Fields not known are
//                       left out; simulated is 0 or 1.
// Every object exists from the first capture on and only datasets change
// after it, so that the file can be followed by readers while it grows
// (single-writer/multiple-reader mode, HDF5 1.10).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_meta.h"
#include "files/hdf5_output.h"

namespace zentu::kit {

class Hdf5File : public Hdf5Output {
public:
    Hdf5File();
    ~Hdf5File() override;  // closes the file
    Hdf5File(const Hdf5File &) = delete;
    Hdf5File &operator=(const Hdf5File &) = delete;

    // Create the file at path (replacing any) holding c as capture 0 (its
    // time c.time_utc, now when empty), meta's attributes and its missing
    // captures, flushed.  unnamed: path is /proc/self/fd/N of a file that
    // has no name.  Messages name the file `shown`.  "" or an error text.
    // layout: what it keeps of the analysis; figures: c's (none: NaN).
    std::string create(const std::string &path, const std::string &shown, const Capture &c,
                       const CaptureMeta &meta, bool unnamed, const Hdf5Layout &layout = {},
                       const CaptureFigures *figures = nullptr) override;
    // Open an existing file of these captures to add more.  With swmr it
    // is then in SWMR writing mode: readers that open it for SWMR reading
    // follow it as it grows.
    std::string open(const std::string &path, const std::string &shown, bool swmr) override;
    bool is_open() const override;
    // The descriptor HDF5 writes the open file through, or -1.
    int descriptor() const override;

    // c as the next capture with its figures (none: NaN), flushed, then
    // counted.
    std::string append(const Capture &c, const CaptureFigures *figures = nullptr) override;
    // The run's missing captures so far (a list that only grows), flushed.
    std::string record_missing(const std::vector<std::size_t> &missing) override;
    // Close the file; "" or an error text.
    std::string close() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

enum class Hdf5Mode {
    create,  // a new file (replacing any) holding c as capture 0
    append,  // c as the next capture of an existing file of the same shape
};

// One capture into a file, opened and closed again; in append mode meta's
// missing captures are recorded too.  Returns an error text or "".  Without
// HDF5 in the build it writes nothing and says so.
std::string write_hdf5(const std::string &path, const Capture &c, const CaptureMeta &meta, Hdf5Mode mode);

// Whether this build can write HDF5 files.
bool have_hdf5();

}  // namespace zentu::kit
