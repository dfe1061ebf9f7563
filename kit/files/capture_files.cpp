/*
 * Turns a capture into .npy, .bin or .csv content, either written to a descriptor or path or
 * returned as a string, and builds the JSON that goes beside it. The ending alone picks the
 * format, and both the writing and the in-memory route use the same header, table and comment-line
 * builders, so a format change belongs there. Samples leave as little-endian words on any host.
 * The inner writers return an errno value or 0; the outer ones turn that into a message, where an
 * empty string means success.
 */
#include "files/capture_files.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "analysis/spectrum.h"

namespace zentu::kit {
namespace {

bool ends_with(const std::string &s, const char *suffix)
{
    std::string t(suffix);
    // The size check must come first: the comparison walks back from the end over the suffix's
    // length and would run past the front of a shorter string.
    return s.size() >= t.size() && std::equal(t.rbegin(), t.rend(), s.rbegin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

enum class Kind { npy, bin, csv };

Kind kind_of(const std::string &ending)
{
    // Takes a bare ending or a whole path, in any letter case; whatever is neither .csv nor .bin
    // counts as .npy.
    return ends_with(ending, ".csv") ? Kind::csv : ends_with(ending, ".bin") ? Kind::bin : Kind::npy;
}

constexpr bool kLittleHost = std::endian::native == std::endian::little;

// Samples as 16-bit little-endian words, for a host whose own are not
// (unused where they are).
[[maybe_unused]] void put_swapped(std::string &out, const int16_t *data, std::size_t n)
{
    const std::size_t at = out.size();
    out.resize(at + n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // Going through the unsigned type and shifting gives the same bytes on any host: -2
        // becomes 0xFFFE and is stored as FE, then FF.
        const auto u = static_cast<uint16_t>(data[i]);
        out[at + 2 * i] = static_cast<char>(u & 0xFF);
        out[at + 2 * i + 1] = static_cast<char>(u >> 8);
    }
}

void put_samples(std::string &out, const std::vector<int16_t> &data)
{
    if constexpr (kLittleHost)
        out.append(reinterpret_cast<const char *>(data.data()), data.size() * 2);
    else
        put_swapped(out, data.data(), data.size());
}

// Magic, version 1.0, header length and the array's description; the whole
// preamble a multiple of 64, as numpy writes it.
std::string npy_header(const Capture &c)
{
    std::string header = "{'descr': '<i2', 'fortran_order': False, 'shape': (" +
                         std::to_string(c.channels.size()) + ", " + std::to_string(c.samples) + "), }";
    // The 10 is the 8 bytes of magic and version plus the 2 length bytes, the 1 the closing
    // newline. For 2 channels of 1024 samples the text has 62 characters, total is 73, and 55
    // spaces bring the preamble to 128. The outer modulo adds nothing when total already fits.
    std::size_t total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header.push_back('\n');
    // The explicit length keeps the version's zero byte, at which a plain C string would end.
    std::string out("\x93NUMPY\x01\x00", 8);
    out.push_back(static_cast<char>(header.size() & 0xFF));
    out.push_back(static_cast<char>(header.size() >> 8));
    return out + header;
}

std::string csv(const Capture &c)
{
    std::ostringstream os;
    os << "sample";
    for (unsigned ch : c.channels)
        os << ",ch" << ch;
    os << '\n';
    // Memory holds one channel after another but the table has one line per sample, so each line
    // picks element i from every row.
    for (std::size_t i = 0; i < c.samples; ++i) {
        os << i;
        for (std::size_t k = 0; k < c.channels.size(); ++k)
            os << ',' << c.row(k)[i];
        os << '\n';
    }
    return os.str();
}

std::string csv_head(const CaptureMeta &meta)
{
    std::string head;
    // The metadata may span several lines; each gets its own mark so that none reads as table
    // data.
    std::istringstream lines(meta_json(meta));
    for (std::string line; std::getline(lines, line);)
        head += "# " + line + '\n';
    return head;
}

// All of the pieces, however many calls it takes: a file write stops short
// at 2 GiB, a signal may cut one short.  errno, or 0.
int write_all(int fd, iovec *iov, int count)
{
    while (count > 0) {
        const ssize_t n = writev(fd, iov, std::min(count, IOV_MAX));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // No progress without an error ends as EIO, since retrying could loop for ever.
        if (n == 0)
            return EIO;
        auto left = static_cast<std::size_t>(n);
        // Drops the pieces written whole, then moves the start of the one cut short. With pieces
        // of 128 and 1000 bytes and 500 written, the first goes, left is 372, and 628 bytes of the
        // second remain. The caller's iovec array is changed on the way.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

int write_all(int fd, const std::string &head, const void *data, std::size_t size)
{
    iovec iov[2] = {{const_cast<char *>(head.data()), head.size()}, {const_cast<void *>(data), size}};
    return head.empty() ? write_all(fd, iov + 1, 1) : write_all(fd, iov, 2);
}

// The samples after head: from the buffer itself on a little-endian host,
// else swapped a block at a time (never a second copy of the whole).
int write_samples(int fd, const std::string &head, const std::vector<int16_t> &data)
{
    if constexpr (kLittleHost) {
        return write_all(fd, head, data.data(), data.size() * 2);
    } else {
        constexpr std::size_t kBlock = 1 << 16;
        std::string block = head;
        // The head shares the first block. The second condition lets a head without samples still
        // be written once, and the min calls keep the pointer inside the data.
        for (std::size_t at = 0; at < data.size() || !block.empty(); at += kBlock) {
            put_swapped(block, data.data() + std::min(at, data.size()),
                        std::min(kBlock, data.size() - std::min(at, data.size())));
            if (int err = write_all(fd, {}, block.data(), block.size()))
                return err;
            block.clear();
        }
        return 0;
    }
}

}  // namespace

std::string write_file(const std::string &path, const std::string &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return "cannot create " + path + ": " + std::strerror(errno);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int err = errno;
    // fclose stands first so that the file is closed even after a short write; it also flushes
    // buffered bytes, so its failure counts as a failed write.
    ok = std::fclose(f) == 0 && ok;
    return ok ? "" : "cannot write " + path + ": " + std::strerror(err ? err : errno);
}

// The descriptor stays open for the caller to close; shown only names the file in the message.
std::string write_capture_data(int fd, const Capture &c, const CaptureMeta &meta, const std::string &ending,
                               const std::string &shown)
{
    int err = 0;
    switch (kind_of(ending)) {
    case Kind::npy: err = write_samples(fd, npy_header(c), c.data); break;
    case Kind::bin: err = write_samples(fd, {}, c.data); break;
    case Kind::csv:
        err = write_all(fd, csv_head(meta), nullptr, 0);
        if (!err) {
            const std::string text = csv(c);
            err = write_all(fd, {}, text.data(), text.size());
        }
        break;
    }
    return err ? "cannot write " + shown + ": " + std::strerror(err) : "";
}

// Without the metadata a .csv is the bare table.
std::string write_capture(const Capture &c, const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return "cannot create " + path + ": " + std::strerror(errno);
    std::string err;
    if (kind_of(path) == Kind::csv) {
        const std::string text = csv(c);
        if (int e = write_all(fd, {}, text.data(), text.size()))
            err = "cannot write " + path + ": " + std::strerror(e);
    } else {
        // The empty metadata is never looked at here, as only the .csv case uses it.
        err = write_capture_data(fd, c, {}, path, path);
    }
    // A close error is reported only when no earlier one would be hidden by it.
    if (close(fd) != 0 && err.empty())
        err = "cannot write " + path + ": " + std::strerror(errno);
    return err;
}

std::string sidecar_json(const CaptureMeta &meta, const std::vector<ChannelAnalysis> *analyses)
{
    // A null analyses pointer gives a JSON null, which keeps "not analysed" apart from an empty
    // list.
    return "{\"meta\": " + meta_json(meta) +
           ",\n\"analysis\": " + (analyses ? analyses_json(*analyses) : "null") + "}\n";
}

std::string sidecar_json(const CaptureMeta &meta, const std::vector<ChannelAnalysis> &analyses)
{
    return sidecar_json(meta, &analyses);
}

std::string write_sidecar_json(const std::string &path, const CaptureMeta &meta,
                               const std::vector<ChannelAnalysis> &analyses)
{
    return write_file(path, sidecar_json(meta, analyses));
}

std::string capture_bytes(const Capture &c, const CaptureMeta &meta, const std::string &ending)
{
    switch (kind_of(ending)) {
    case Kind::csv: return csv_head(meta) + csv(c);
    case Kind::bin: {
        std::string out;
        put_samples(out, c.data);
        return out;
    }
    case Kind::npy: break;
    }
    std::string out = npy_header(c);
    put_samples(out, c.data);
    return out;
}

std::string write_capture(const Capture &c, const CaptureMeta &meta,
                          const std::vector<ChannelAnalysis> &analyses, const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return "cannot create " + path + ": " + std::strerror(errno);
    std::string err = write_capture_data(fd, c, meta, path, path);
    if (close(fd) != 0 && err.empty())
        err = "cannot write " + path + ": " + std::strerror(errno);
    // The sidecar is written only once the data is written and closed, under the full name plus
    // .json: run.npy gets run.npy.json.
    return err.empty() ? write_sidecar_json(path + ".json", meta, analyses) : err;
}

}  // namespace zentu::kit
