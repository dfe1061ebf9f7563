// Capture files that carry their own description: the data as write_capture
// writes it, and beside it FILE.json with the metadata and the analysis.
#pragma once

#include <string>
#include <vector>

#include "analysis/spectrum.h"
#include "capture/capture.h"
#include "capture/capture_meta.h"

namespace zentu::kit {

// The data as write_capture writes it for a file of this ending (".csv",
// ".bin", else .npy), whatever the path: for standard output and --format.
std::string capture_bytes(const Capture &c, const CaptureMeta &meta, const std::string &ending);

// The same bytes written to fd from where it stands.  NPY and raw samples
// leave straight from the capture's buffer (the header and the samples in
// one writev), with no copy of their own on a little-endian host.  Messages
// name the file `shown`.  "" or an error text.
std::string write_capture_data(int fd, const Capture &c, const CaptureMeta &meta, const std::string &ending,
                               const std::string &shown);

// {"meta": meta_json, "analysis": analyses_json}, as text and written to
// path.  Without analyses (null) "analysis" is null: a capture nobody asked
// to analyse.
std::string sidecar_json(const CaptureMeta &meta, const std::vector<ChannelAnalysis> *analyses);
std::string sidecar_json(const CaptureMeta &meta, const std::vector<ChannelAnalysis> &analyses);
std::string write_sidecar_json(const std::string &path, const CaptureMeta &meta,
                               const std::vector<ChannelAnalysis> &analyses);

// The data by the file's ending as write_capture(c, path) writes it (a .csv
// opens with the metadata JSON as "# " lines, which numpy.loadtxt skips), then
// the sidecar path + ".json".  Returns an error text or "".
std::string write_capture(const Capture &c, const CaptureMeta &meta,
                          const std::vector<ChannelAnalysis> &analyses, const std::string &path);

}  // namespace zentu::kit
