/*
 * Turns format names and path endings into an OutputFormat and back, and builds the names of
 * numbered files. A path is judged by its extension alone, which goes through the same lookup as a
 * format name, so both accept the same spellings in any case and give nullopt for the rest.
 */
#include "output_format.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace zentu::tools {
namespace {

std::string lower(std::string s)
{
    // The unsigned char keeps bytes above 0x7F from reaching tolower as negative values, which is
    // undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

std::optional<OutputFormat> format_named(const std::string &name)
{
    const std::string n = lower(name.starts_with('.') ? name.substr(1) : name);
    if (n == "h5" || n == "hdf5")
        return OutputFormat::Hdf5;
    if (n == "npy")
        return OutputFormat::Npy;
    if (n == "csv")
        return OutputFormat::Csv;
    if (n == "bin")
        return OutputFormat::Bin;
    return std::nullopt;
}

std::optional<OutputFormat> format_of_path(const std::string &path)
{
    const std::string ext = std::filesystem::path(path).extension().string();
    // Catches a path without an ending and one that ends in a bare dot; a file called just .npy
    // has no extension either.
    if (ext.size() < 2)
        return std::nullopt;
    return format_named(ext);
}

const char *format_ending(OutputFormat f)
{
    switch (f) {
    case OutputFormat::Hdf5: return ".h5";
    case OutputFormat::Npy: return ".npy";
    case OutputFormat::Csv: return ".csv";
    case OutputFormat::Bin: return ".bin";
    }
    return "";
}

std::string numbered_path(const std::string &path, std::size_t number)
{
    namespace fs = std::filesystem;
    const fs::path p(path);
    char digits[32];
    std::snprintf(digits, sizeof digits, "-%04zu", number);
    // Only the last extension is split off, so a.b.npy becomes a.b-0001.npy; number 12345 gives
    // -12345, uncut.
    return (p.parent_path() / (p.stem().string() + digits + p.extension().string())).string();
}

}  // namespace zentu::tools
