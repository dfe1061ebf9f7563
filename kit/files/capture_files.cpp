/*
 * Turns a capture into bytes in one of three formats and writes them out whole. The ending of the
 * path picks the format: CSV text, bare little-endian samples, or NumPy's .npy for everything
 * else. Each format is built in memory as one string and handed to write_file, whose error text,
 * empty on success, is passed up unchanged. The overloads that take metadata also put it at the
 * head of a CSV and write the JSON sidecar.
 */
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "analysis/spectrum.h"
#include "files/capture_files.h"

namespace zentu::kit {
namespace {

bool ends_with(const std::string &s, const char *suffix)
{
    // The size check comes first because the comparison runs backwards over the whole suffix and
    // would overrun a shorter s. Case is ignored, so "RUN.CSV" ends with ".csv".
    std::string t(suffix);
    return s.size() >= t.size() && std::equal(t.rbegin(), t.rend(), s.rbegin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// The samples as 16-bit little-endian words: on a little-endian host the
// memory's own bytes, copied at once (a byte at a time costs a capture of
// 20 MiB tens of milliseconds).
void put_samples(std::string &out, const std::vector<int16_t> &data)
{
    if constexpr (std::endian::native == std::endian::little) {
        out.append(reinterpret_cast<const char *>(data.data()), data.size() * 2);
    } else {
        out.reserve(out.size() + data.size() * 2);
        for (int16_t v : data) {
            const auto u = static_cast<uint16_t>(v);
            out.push_back(static_cast<char>(u & 0xFF));
            out.push_back(static_cast<char>(u >> 8));
        }
    }
}

std::string npy(const Capture &c)
{
    std::string header = "{'descr': '<i2', 'fortran_order': False, 'shape': (" +
                         std::to_string(c.channels.size()) + ", " + std::to_string(c.samples) + "), }";
    // Magic, version 1.0, header length; the whole preamble a multiple of 64.
    std::size_t total = 10 + header.size() + 1;
    // For 2 channels of 1000 samples the text has 62 characters, so total is 73 and 55 spaces are
    // added: 10 + 62 + 55 + 1 = 128. The outer remainder makes the padding 0, not 64, when total
    // already fits.
    header.append((64 - total % 64) % 64, ' ');
    header.push_back('\n');
    // The length is given because the literal holds a zero byte, at which a plain C string would
    // end.
    std::string out("\x93NUMPY\x01\x00", 8);
    out.push_back(static_cast<char>(header.size() & 0xFF));
    out.push_back(static_cast<char>(header.size() >> 8));
    out += header;
    put_samples(out, c.data);
    return out;
}

std::string raw(const Capture &c)
{
    std::string out;
    put_samples(out, c.data);
    return out;
}

std::string csv(const Capture &c)
{
    std::ostringstream os;
    os << "sample";
    for (unsigned ch : c.channels)
        os << ",ch" << ch;
    os << '\n';
    for (std::size_t i = 0; i < c.samples; ++i) {
        os << i;
        for (std::size_t k = 0; k < c.channels.size(); ++k)
            os << ',' << c.row(k)[i];
        os << '\n';
    }
    return os.str();
}

}  // namespace

std::string write_file(const std::string &path, const std::string &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return "cannot create " + path + ": " + std::strerror(errno);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int err = errno;
    // fclose writes out what stdio still buffers, so its result counts too. It stands before ok so
    // that the file is closed even after a short write.
    ok = std::fclose(f) == 0 && ok;
    return ok ? "" : "cannot write " + path + ": " + std::strerror(err ? err : errno);
}

std::string write_capture(const Capture &c, const std::string &path)
{
    if (ends_with(path, ".csv"))
        return write_file(path, csv(c));
    if (ends_with(path, ".bin"))
        return write_file(path, raw(c));
    return write_file(path, npy(c));
}

std::string sidecar_json(const CaptureMeta &meta, const std::vector<ChannelAnalysis> &analyses)
{
    return "{\"meta\": " + meta_json(meta) + ",\n\"analysis\": " + analyses_json(analyses) + "}\n";
}

std::string write_sidecar_json(const std::string &path, const CaptureMeta &meta,
                               const std::vector<ChannelAnalysis> &analyses)
{
    return write_file(path, sidecar_json(meta, analyses));
}

std::string capture_bytes(const Capture &c, const CaptureMeta &meta, const std::string &ending)
{
    if (ends_with(ending, ".csv")) {
        std::string head;
        std::istringstream lines(meta_json(meta));
        for (std::string line; std::getline(lines, line);)
            head += "# " + line + '\n';
        return head + csv(c);
    }
    return ends_with(ending, ".bin") ? raw(c) : npy(c);
}

std::string write_capture(const Capture &c, const CaptureMeta &meta,
                          const std::vector<ChannelAnalysis> &analyses, const std::string &path)
{
    // A failed data file returns its error at once, and no sidecar is written for it.
    std::string err = write_file(path, capture_bytes(c, meta, path));
    return err.empty() ? write_sidecar_json(path + ".json", meta, analyses) : err;
}

}  // namespace zentu::kit
