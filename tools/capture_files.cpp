/*
 * Writes a capture as .csv, .bin or .npy, chosen by the path's ending, or draws it as an SVG
 * picture. Each writer builds the whole output in memory and hands it to write_file, which returns
 * "" or an error text. The binary forms copy c.data in its stored order, while the CSV and the
 * picture go through c.row(k) to reach one channel's samples.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "capture.h"

namespace zentu::tools {
namespace {

// Compares from the back, ignoring case; the size test comes first so that the reversed walk
// cannot run past the start of a shorter s.
bool ends_with(const std::string &s, const char *suffix)
{
    std::string t(suffix);
    return s.size() >= t.size() && std::equal(t.rbegin(), t.rend(), s.rbegin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Splits the value by shifts, so the bytes are little-endian on any host: -2 is 0xFFFE and goes
// out as FE FF.
void put_le16(std::string &out, int16_t v)
{
    auto u = static_cast<uint16_t>(v);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
}

std::string npy(const Capture &c)
{
    std::string header = "{'descr': '<i2', 'fortran_order': False, 'shape': (" +
                         std::to_string(c.channels.size()) + ", " + std::to_string(c.samples) + "), }";
    // Magic, version 1.0, header length; the whole preamble a multiple of 64.
    std::size_t total = 10 + header.size() + 1;
    // For 4 channels of 16384 samples the header text is 63 characters, so total is 74 and 54
    // spaces are added. With the newline the header is 118 bytes, and the 10 bytes before it make
    // 128. The outer % 64 avoids a full extra block when total already fits.
    header.append((64 - total % 64) % 64, ' ');
    header.push_back('\n');
    // The explicit length keeps the version's zero byte, at which a plain C string would end.
    std::string out("\x93NUMPY\x01\x00", 8);
    out.push_back(static_cast<char>(header.size() & 0xFF));
    out.push_back(static_cast<char>(header.size() >> 8));
    out += header;
    out.reserve(out.size() + c.data.size() * 2);
    for (int16_t v : c.data)
        put_le16(out, v);
    return out;
}

std::string raw(const Capture &c)
{
    std::string out;
    out.reserve(c.data.size() * 2);
    for (int16_t v : c.data)
        put_le16(out, v);
    return out;
}

std::string csv(const Capture &c)
{
    std::ostringstream os;
    os << "sample";
    for (unsigned ch : c.channels)
        os << ",ch" << ch;
    os << '\n';
    // One line per sample with a column per channel, so this walks across the rows.
    for (std::size_t i = 0; i < c.samples; ++i) {
        os << i;
        for (std::size_t k = 0; k < c.channels.size(); ++k)
            os << ',' << c.row(k)[i];
        os << '\n';
    }
    return os.str();
}

std::string write_file(const std::string &path, const std::string &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return "cannot create " + path + ": " + std::strerror(errno);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int err = errno;
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, because buffered bytes may fail to be written only then.
    ok = std::fclose(f) == 0 && ok;
    return ok ? "" : "cannot write " + path + ": " + std::strerror(err ? err : errno);
}

const char *const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

// Axis ticks at 1, 2 or 5 times a power of ten covering lo..hi.
struct Ticks {
    double lo, hi, step;
};

Ticks nice_ticks(double lo, double hi)
{
    // Integer samples differ by less than 1 only when all are equal; widening the range keeps
    // log10 away from 0 and the lane's height scale finite.
    if (hi - lo < 1) {
        lo -= 1;
        hi += 1;
    }
    const double raw = (hi - lo) / 4;
    const double mag = std::pow(10, std::floor(std::log10(raw)));
    double step = mag;
    // Takes the smallest round step that spans the range in about four parts. For 0..730, raw is
    // 182.5 and mag 100, so the step is 200 and the axis runs 0..800. The 10.0 covers a raw above
    // 5 * mag.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

}  // namespace

// Endings match in any case, and every ending other than .csv and .bin gets the npy form.
std::string write_capture(const Capture &c, const std::string &path)
{
    if (ends_with(path, ".csv"))
        return write_file(path, csv(c));
    if (ends_with(path, ".bin"))
        return write_file(path, raw(c));
    return write_file(path, npy(c));
}

std::string write_svg(const Capture &c, const std::string &path)
{
    // One lane per channel, each scaled to its own samples, over a shared
    // sample axis; the legend names each lane's channel beside it.
    const double W = 1000, left = 80, right = 130, top = 40, bottom = 50, lane_h = 120, gap = 22;
    // At least one lane, as lanes - 1 is unsigned and would wrap for an empty capture. Four lanes
    // give a height of 40 + 50 + 480 + 66 = 636.
    const std::size_t lanes = std::max<std::size_t>(c.channels.size(), 1);
    const double H = top + bottom + lanes * lane_h + (lanes - 1) * gap;
    const double pw = W - left - right;
    // At least 2, because X divides by n - 1.
    const std::size_t n = std::max<std::size_t>(c.samples, 2);
    auto X = [&](double i) { return left + pw * i / static_cast<double>(n - 1); };

    std::ostringstream os;
    os.setf(std::ios::fixed);
    os.precision(1);
    os << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
       << "\" viewBox=\"0 0 " << W << ' ' << H << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
       << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
       << "<text x=\"" << left << "\" y=\"24\" font-size=\"15\">SIS8300 capture: " << c.channels.size()
       << " channels, " << c.samples << " samples";
    if (c.clock_hz > 0)
        os << " at " << c.clock_hz / 1e6 << " MHz";
    os << "</text>\n";
    os << "<text transform=\"translate(16," << top + (H - top - bottom) / 2
       << ") rotate(-90)\" text-anchor=\"middle\">ADC counts</text>\n";

    const std::size_t cols = static_cast<std::size_t>(pw);
    for (std::size_t k = 0; k < c.channels.size(); ++k) {
        const double y0 = top + static_cast<double>(k) * (lane_h + gap);
        const int16_t *x = c.row(k);
        auto [mn_it, mx_it] = std::minmax_element(x, x + c.samples);
        Ticks t = nice_ticks(c.samples ? *mn_it : 0, c.samples ? *mx_it : 0);
        // SVG's y grows downwards, so the highest tick maps to the lane's top edge and the lowest
        // to its bottom.
        auto Y = [&](double v) { return y0 + lane_h * (t.hi - v) / (t.hi - t.lo); };
        const char *colour = kColours[k % 10];
        os << "<g>\n<rect x=\"" << left << "\" y=\"" << y0 << "\" width=\"" << pw << "\" height=\"" << lane_h
           << "\" fill=\"none\" stroke=\"black\"/>\n";
        // The half step absorbs rounding in the repeated addition, so the top tick is not lost:
        // with steps of 5000 up to 10000 the limit is 12500.
        for (double v = t.lo; v <= t.hi + t.step / 2; v += t.step) {
            os << "<line x1=\"" << left << "\" y1=\"" << Y(v) << "\" x2=\"" << left + pw << "\" y2=\"" << Y(v)
               << "\" stroke=\"#e0e0e0\"/>"
               << "<text x=\"" << left - 6 << "\" y=\"" << Y(v) + 4 << "\" text-anchor=\"end\">"
               << static_cast<long long>(std::llround(v)) << "</text>\n";
        }
        // The trace: every sample, or the minimum and maximum of each pixel column.
        os << "<polyline fill=\"none\" stroke-width=\"1\" stroke=\"" << colour << "\" points=\"";
        // The plot is 790 units wide, so up to 1580 samples are drawn one by one.
        if (c.samples <= cols * 2) {
            for (std::size_t i = 0; i < c.samples; ++i)
                os << X(static_cast<double>(i)) << ',' << Y(x[i]) << ' ';
        } else {
            for (std::size_t col = 0; col < cols; ++col) {
                // Each block ends where the next begins, so no sample is skipped or counted twice:
                // 16384 samples over 790 columns give 0..20, then 20..41, with the end excluded.
                std::size_t a = col * c.samples / cols, b = (col + 1) * c.samples / cols;
                // Both extremes at the column's place, in the order they came, so
                // that a dense signal draws as its envelope rather than a moire.
                auto [mn, mx] = std::minmax_element(x + a, x + b);
                const double xc = X(static_cast<double>(a + b - 1) / 2);
                // These are iterators, so < compares positions in the data, not sample values.
                auto first = mn < mx ? mn : mx, second = mn < mx ? mx : mn;
                os << xc << ',' << Y(*first) << ' ' << xc << ',' << Y(*second) << ' ';
            }
        }
        os << "\"/>\n";
        os << "<line x1=\"" << W - right + 12 << "\" y1=\"" << y0 + 14 << "\" x2=\"" << W - right + 36
           << "\" y2=\"" << y0 + 14 << "\" stroke=\"" << colour << "\" stroke-width=\"2\"/>"
           << "<text x=\"" << W - right + 42 << "\" y=\"" << y0 + 18 << "\">channel " << c.channels[k]
           << "</text>\n</g>\n";
    }
    // The shared sample axis under the last lane.
    const double base = H - bottom;
    for (int i = 0; i <= 5; ++i) {
        // Positions stay fractional and only the label is rounded: for 16384 samples the second
        // label sits at 3276.6 and reads 3277.
        double sx = static_cast<double>(n - 1) * i / 5;
        os << "<text x=\"" << X(sx) << "\" y=\"" << base + 18 << "\" text-anchor=\"middle\">"
           << static_cast<long long>(std::llround(sx)) << "</text>\n";
    }
    os << "<text x=\"" << left + pw / 2 << "\" y=\"" << H - 10 << "\" text-anchor=\"middle\">sample</text>\n";
    os << "</svg>\n";
    return write_file(path, os.str());
}

}  // namespace zentu::tools
