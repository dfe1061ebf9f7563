// The capture file types zentu-acq writes, told by a file's ending or named
// with --format, and the names of the files of a repeated capture.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zentu::tools {

enum class OutputFormat { Hdf5, Npy, Csv, Bin };

// What a usage error lists.
inline constexpr const char *kKnownEndings = ".h5, .hdf5, .npy, .csv, .bin";
inline constexpr const char *kKnownFormats = "h5, hdf5, npy, csv, bin";

// By the path's ending, in any case: .h5 and .hdf5, .npy, .csv, .bin.
std::optional<OutputFormat> format_of_path(const std::string &path);
// "h5", "hdf5", "npy", "csv", "bin" (a leading dot allowed).
std::optional<OutputFormat> format_named(const std::string &name);
// The ending that capture_bytes takes for the format: ".npy", ".csv", ".bin" (".h5").
const char *format_ending(OutputFormat f);

// "dir/name.npy", 1 -> "dir/name-0001.npy": capture number (from 1) in at
// least four digits.
std::string numbered_path(const std::string &path, std::size_t number);

}  // namespace zentu::tools
