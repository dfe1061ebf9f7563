// Captures in an HDF5 file, one after the other:
//   /samples   int16 (captures, channels, samples), chunked, extendable
//              along captures; row k of capture i is channel meta.channels[k]
//   /time_utc  fixed 24-byte ASCII strings (captures), capture i's ISO 8601 time
//   attributes of the root group: the metadata, each field as its own
//              attribute (sample_rate_hz, sample_rate_num, sample_rate_den,
//              channels, clock_source, si5326_fin .. si5326_wb, ad9510_ratio,
//              firmware_version, adc_chip_id, adc_grade, trigger,
//              library_version, tool_version, simulated, missing_captures)
//              and the whole as the JSON text meta_json.  Fields not known are
//              left out; simulated is 0 or 1.
#pragma once

#include <string>

#include "capture.h"
#include "capture_meta.h"

namespace zentu::tools {

enum class Hdf5Mode {
    create,  // a new file (replacing any) holding c as capture 0
    append,  // c as the next capture of an existing file of the same shape
};

// c.time_utc (now, when empty) becomes the capture's time; the attributes are
// rewritten from meta on every call.  Returns an error text or "".  Without
// HDF5 in the build it writes nothing and says so.
std::string write_hdf5(const std::string &path, const Capture &c, const CaptureMeta &meta, Hdf5Mode mode);

// Rewrite the attributes of a file written above from meta, adding no capture
// (a capture found missing after the last one written).
std::string update_hdf5_meta(const std::string &path, const CaptureMeta &meta);

// Whether this build can write HDF5 files.
bool have_hdf5();

}  // namespace zentu::tools
