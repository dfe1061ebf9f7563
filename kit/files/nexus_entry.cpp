/*
 * Lays out and fills the NeXus view of a capture file, compiled only when ZENTU_HAVE_HDF5 is
 * defined. create() writes the fixed parts (root attributes, instrument, axes, start time) and
 * makes the growing datasets with zero rows, then open_sets() reopens by path the datasets that
 * later change. open() takes that same last step on an existing file, so add() works alike after
 * either. add() appends a row per capture and rewrites end_time and the last spectra in place.
 * link() has to wait until the samples and /missing_captures exist. Failure is reported as false,
 * and the ids held so far are released by close().
 */
#ifdef ZENTU_HAVE_HDF5
#include "files/nexus_entry.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "files/hdf5_parts.h"

namespace zentu::kit {

namespace {

using h5::Id;
using h5::put;
using h5::put_value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// a / b, correctly rounded while both are integers a double holds exactly.
double ratio(unsigned __int128 a, unsigned __int128 b)
{
    // A double holds each integer up to 2^53 exactly, so below that bound both casts lose nothing
    // and the single division is the only rounding.
    constexpr unsigned __int128 exact = uint64_t{1} << 53;
    if (a < exact && b < exact)
        return static_cast<double>(static_cast<uint64_t>(a)) / static_cast<double>(static_cast<uint64_t>(b));
    // For larger operands the quotient is rounded to long double and then again to double, so the
    // last bit may differ from the correctly rounded result.
    return static_cast<double>(static_cast<long double>(a) / static_cast<long double>(b));
}

// "YYYY-MM-DDThh:mm:ss.mmmZ" as ms since 1970; 0 for another text.
int64_t ms_of(const std::string &iso)
{
    std::tm t{};
    int ms = 0;
    // All seven numbers must be read: "2024-01-01T00:00:00Z" has no milliseconds, gives six and so
    // returns 0. The closing Z comes after the last conversion and does not affect the count.
    if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
        return 0;
    // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm reads the fields as UTC, whatever the local time zone is. The cast comes before the
    // multiplication so that the product is 64-bit: 1970-01-01T00:00:01.500Z gives 1 * 1000 + 500
    // = 1500.
    return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}

std::string capture_time_text(const Capture &c)
{
    return c.time_utc.empty() ? utc_now_iso8601() : c.time_utc;
}

bool put_time(hid_t set, hid_t type, const std::string &iso)
{
    // The buffer starts as zeros, so a shorter text is padded with NUL bytes and a longer one is
    // cut at kTimeLength. No terminator is added, as the HDF5 type has a fixed length.
    char stamp[h5::kTimeLength] = {};
    std::memcpy(stamp, iso.data(), std::min(iso.size(), h5::kTimeLength));
    return H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, stamp) >= 0;
}

bool put_long_name(hid_t set, const char *units, const char *long_name)
{
    // A null units leaves the attribute out, as for channel numbers, which have no unit.
    return (!units || put(set, "units", units)) && put(set, "long_name", long_name);
}

// "125 MHz", "124.99994 MHz"
std::string mhz_text(const CaptureMeta &m)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.10g MHz", m.rate_hz() / 1e6);
    return buf;
}

std::string hdf5_version()
{
    unsigned major = 0, minor = 0, release = 0;
    H5get_libversion(&major, &minor, &release);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}

bool put_root(hid_t file, const CaptureMeta &m, const std::string &file_name)
{
    // The "default" attributes form a chain for NeXus viewers: the root names entry, entry names
    // data, and the signal attribute of data names the samples to plot.
    return put(file, "NX_class", "NXroot") && put(file, "default", "entry") &&
           put(file, "file_name", file_name) && put(file, "file_time", utc_now_iso8601()) &&
           put(file, "creator", "zentu-acq " + m.tool_version) && put(file, "HDF5_Version", hdf5_version());
}

bool put_digitizer(hid_t instrument, const CaptureMeta &m)
{
    Id d(h5::create_group(instrument, "digitizer", "NXcollection"), H5Gclose);
    // The rate is stored as a double and also as numerator and denominator, so that a reader can
    // recover the exact fraction.
    bool ok = d.ok() && put_value(d, "clock_source", m.clock_source) &&
              put_value(d, "sample_rate", m.rate_hz(), "Hz") &&
              put_value(d, "sample_rate_numerator", m.rate_num, "Hz") &&
              put_value(d, "sample_rate_denominator", m.rate_den) &&
              put_value(d, "ad9510_ratio", uint64_t{m.ad9510_ratio}) && put_value(d, "trigger", m.trigger) &&
              put_value(d, "simulated", uint64_t{m.simulated}) &&
              put_value(d, "library_version", m.library_version);
    // From here on the fields are optional: one that is not known gets no dataset at all, so a
    // reader must test for its presence rather than for a special value.
    if (ok && m.firmware_version)
        ok = put_value(d, "firmware_version", uint64_t{*m.firmware_version});
    if (ok && m.firmware_options)
        ok = put_value(d, "firmware_options", uint64_t{*m.firmware_options});
    if (ok && m.adc_chip_id)
        ok = put_value(d, "adc_chip_id", uint64_t{*m.adc_chip_id});
    if (ok && m.adc_grade)
        ok = put_value(d, "adc_grade", uint64_t{*m.adc_grade});
    if (ok && m.si5326) {
        const Si5326Parms_ &p = *m.si5326;
        Id s(h5::create_group(d, "si5326", "NXcollection"), H5Gclose);
        ok = s.ok() && put_value(s, "fin", uint64_t{p.fin}, "Hz") && put_value(s, "n3", uint64_t{p.n3}) &&
             put_value(s, "n2h", uint64_t{p.n2h}) && put_value(s, "n2l", uint64_t{p.n2l}) &&
             put_value(s, "n1h", uint64_t{p.n1h}) && put_value(s, "nc", uint64_t{p.nc}) &&
             put_value(s, "bw", uint64_t{p.bw}, "Hz") && put_value(s, "bwsel", int64_t{p.bwsel}) &&
             put_value(s, "wideband", uint64_t{p.wb != 0});
    }
    return ok;
}

// The channel numbers of the rows, as an axis.
bool put_channels(hid_t at, const std::vector<unsigned> &channels)
{
    std::vector<int32_t> v(channels.begin(), channels.end());
    Id set(h5::create_fixed(at, "channel", H5T_STD_I32LE, {v.size()}, H5T_NATIVE_INT32, v.data()), H5Dclose);
    return set.ok() && put_long_name(set, nullptr, "channel");
}

bool put_axes(hid_t group, const char *signal, const std::vector<std::string> &axes)
{
    // Each axis also gets an attribute with the dimension it describes: {"channel", "frequency"}
    // gives channel_indices = 0 and frequency_indices = 1. The order of axes must therefore be the
    // order of the signal's dimensions.
    bool ok = put(group, "signal", signal) && h5::put_texts(group, "axes", axes);
    for (std::size_t k = 0; ok && k < axes.size(); ++k)
        ok = put(group, (axes[k] + "_indices").c_str(), static_cast<int64_t>(k));
    return ok;
}

bool put_data(hid_t entry, const Capture &c, const CaptureMeta &m, const std::string &start)
{
    // The signal attribute names "samples" before that dataset exists; it is made later at
    // kNexusSamples, inside this group.
    Id data(h5::create_group(entry, "data", "NXdata"), H5Gclose);
    if (!data.ok() || !put_axes(data, "samples", {"capture_time", "channel", "time"}) ||
        !put_channels(data, c.channels))
        return false;
    {
        // Starts with no rows; add() appends one value per capture, in seconds from the time kept
        // in the start attribute.
        Id set(h5::create_growing(data, "capture_time", H5T_IEEE_F64LE, {0}, {h5::kRowChunkBytes / 8}),
               H5Dclose);
        if (!set.ok() || !put_long_name(set, "s", "time since start_time (s)") || !put(set, "start", start))
            return false;
    }
    // k / rate from the exact rate, each on its own: no error adds up.
    std::vector<double> t(c.samples);
    // The 128-bit product keeps k * rate_den from overflowing. At 125000000 / 1 Hz, k = 125 gives
    // 1e-6 s. A numerator of 0 means there is no rate to divide by, and the axis is NaN.
    for (std::size_t k = 0; k < t.size(); ++k)
        t[k] = m.rate_num ? ratio(static_cast<unsigned __int128>(k) * m.rate_den, m.rate_num) : kNaN;
    Id set(h5::create_fixed(data, "time", H5T_IEEE_F64LE, {t.size()}, H5T_NATIVE_DOUBLE, t.data()), H5Dclose);
    return set.ok() && put_long_name(set, "s", "time (s)");
}

bool put_analysis(hid_t entry, const Capture &c, const CaptureMeta &m, const Hdf5Layout &layout)
{
    Id a(h5::create_group(entry, "analysis", "NXprocess"), H5Gclose);
    if (!a.ok() || !put_value(a, "program", std::string("zentu-acq")) ||
        !put_value(a, "version", m.tool_version) || !put_value(a, "window", std::string(kWindowName)) ||
        !put_value(a, "main_lobe_bins", uint64_t{kMainLobeBins}))
        return false;
    const hsize_t rows = c.channels.size();
    // A row takes 8 bytes per channel, so 10 channels make 80-byte rows and chunks of
    // kRowChunkBytes / 80 rows. The lower bound of 1 is needed because HDF5 refuses a chunk
    // dimension of 0. There must be at least one channel, since rows is a divisor.
    const hsize_t chunk = std::max<hsize_t>(1, h5::kRowChunkBytes / (8 * rows));
    for (const FigureColumn &f : kFigureColumns) {
        Id set(h5::create_growing(a, f.name, H5T_IEEE_F64LE, {0, rows}, {chunk, rows}, H5P_DEFAULT, &kNaN),
               H5Dclose);
        if (!set.ok() || !put_long_name(set, f.units, f.long_name))
            return false;
    }
    {
        // A separate fill value keeps "not analysed" apart from a true count of 0 clipped samples.
        const int64_t fill = kClippedNotAnalysed;
        Id set(h5::create_growing(a, "clipped", H5T_STD_I64LE, {0, rows}, {chunk, rows}, H5P_DEFAULT, &fill),
               H5Dclose);
        if (!set.ok() || !put_long_name(set, "counts", "samples at -32768 or 32767 (-1: not analysed)"))
            return false;
    }
    // Without spectrum samples the spectrum group is not made; open_sets() sees that it is absent,
    // and add() then skips the spectra.
    const std::size_t n = layout.spectrum_samples;
    if (n == 0)
        return true;
    // The spectrum of n real samples runs from 0 to half the rate: n = 8 gives 5 bins, and at 125
    // MHz bin 4 lies at 4 * 125 / 8 = 62.5 MHz.
    const hsize_t bins = n / 2 + 1;
    Id s(h5::create_group(a, "spectrum", "NXdata"), H5Gclose);
    if (!s.ok() || !put_axes(s, "dbfs", {"channel", "frequency"}) || !put_channels(s, c.channels))
        return false;
    std::vector<double> f(bins);
    for (std::size_t k = 0; k < f.size(); ++k)
        f[k] = m.rate_num ? ratio(static_cast<unsigned __int128>(k) * m.rate_num,
                                  static_cast<unsigned __int128>(m.rate_den) * n)
                          : kNaN;
    {
        Id set(h5::create_fixed(s, "frequency", H5T_IEEE_F64LE, {bins}, H5T_NATIVE_DOUBLE, f.data()),
               H5Dclose);
        if (!set.ok() || !put_long_name(set, "Hz", "frequency (Hz)"))
            return false;
    }
    {
        // Has a fixed size, as it holds one capture's spectra only. It is made without data, so it
        // reads as NaN until add() writes the first analysed capture.
        Id set(h5::create_fixed(s, "dbfs", H5T_IEEE_F32LE, {rows, bins}, H5T_NATIVE_FLOAT, nullptr, &kNaNf),
               H5Dclose);
        if (!set.ok() || !put_long_name(set, "dB", "level of the last capture (dB relative to full scale)") ||
            !put(set, "interpretation", "spectrum"))
            return false;
    }
    if (!layout.every_spectrum)
        return true;
    // One chunk holds the spectra of one capture, so an append fills a whole chunk and leaves
    // earlier ones alone.
    Id set(h5::create_growing(a, "spectra", H5T_IEEE_F32LE, {0, rows, bins}, {1, rows, bins}, H5P_DEFAULT,
                              &kNaNf),
           H5Dclose);
    return set.ok() && put_long_name(set, "dB", "level of each capture (dB relative to full scale)");
}

}  // namespace

bool NexusEntry::create(hid_t file, const Capture &first, const CaptureMeta &meta, const Hdf5Layout &layout,
                        const std::string &file_name)
{
    close();
    // Taken once, because an empty time means now: start_time, end_time and the start attribute of
    // capture_time must all get the same text.
    const std::string start = capture_time_text(first);
    if (!put_root(file, meta, file_name))
        return false;
    {
        Id entry(h5::create_group(file, "entry", "NXentry"), H5Gclose);
        Id ttype(h5::time_type(), H5Tclose);
        const std::string title = "zentu-acq capture: " + std::to_string(first.channels.size()) + " x " +
                                  std::to_string(first.samples) + " samples at " + mhz_text(meta);
        if (!entry.ok() || !ttype.ok() || !put(entry, "default", "data") ||
            !put_value(entry, "title", title) || !put_value(entry, "program_name", std::string("zentu-acq")))
            return false;
        // The version is an attribute of the program_name dataset, which put_value has just made
        // and which is reopened here to carry it.
        Id program(H5Dopen2(entry, "program_name", H5P_DEFAULT), H5Dclose);
        Id s(h5::create_fixed(entry, "start_time", ttype, {}, ttype, nullptr), H5Dclose);
        // Begins equal to start_time, so the entry has a valid end before the first add() moves it
        // on.
        Id e(h5::create_fixed(entry, "end_time", ttype, {}, ttype, nullptr), H5Dclose);
        if (!program.ok() || !put(program, "version", meta.tool_version) || !s.ok() || !e.ok() ||
            !put_time(s, ttype, start) || !put_time(e, ttype, start))
            return false;
        Id instrument(h5::create_group(entry, "instrument", "NXinstrument"), H5Gclose);
        if (!instrument.ok() || !put_digitizer(instrument, meta) || !put_data(entry, first, meta, start) ||
            !put_analysis(entry, first, meta, layout))
            return false;
    }
    // The members are read back from the file rather than set from the arguments, so a new file
    // and a reopened one leave the object in the same state.
    return open_sets(file);
}

bool NexusEntry::link(hid_t file)
{
    // Hard links give a second name to the same object, so no data is copied and both names show
    // the same growth. HDF5 refuses a link name that is already taken, so this can succeed only
    // once per file.
    Id samples(H5Dopen2(file, kNexusSamples, H5P_DEFAULT), H5Dclose);
    // A stack of curves, one per channel and capture, for the viewers.
    return samples.ok() && put_long_name(samples, "counts", "ADC code") &&
           put(samples, "interpretation", "spectrum") &&
           H5Lcreate_hard(file, kNexusSamples, file, "samples", H5P_DEFAULT, H5P_DEFAULT) >= 0 &&
           H5Lcreate_hard(file, "missing_captures", file, "entry/missing_captures", H5P_DEFAULT,
                          H5P_DEFAULT) >= 0;
}

bool NexusEntry::open(hid_t file)
{
    close();
    return open_sets(file);
}

bool NexusEntry::open_sets(hid_t file)
{
    // An early return leaves the ids opened so far in the members, where close() or the destructor
    // releases them.
    time_type_ = h5::time_type();
    capture_time_ = H5Dopen2(file, "entry/data/capture_time", H5P_DEFAULT);
    end_time_ = H5Dopen2(file, "entry/end_time", H5P_DEFAULT);
    clipped_ = H5Dopen2(file, "entry/analysis/clipped", H5P_DEFAULT);
    for (std::size_t f = 0; f < kFigureColumns.size(); ++f) {
        const std::string path = std::string("entry/analysis/") + kFigureColumns[f].name;
        if ((figures_[f] = H5Dopen2(file, path.c_str(), H5P_DEFAULT)) < 0)
            return false;
    }
    Id start(H5Dopen2(file, "entry/start_time", H5P_DEFAULT), H5Dclose);
    // One byte more than the stored text, so that ms_of gets a terminated string even when all
    // kTimeLength bytes are used.
    char stamp[h5::kTimeLength + 1] = {};
    if (time_type_ < 0 || capture_time_ < 0 || end_time_ < 0 || clipped_ < 0 || !start.ok() ||
        H5Dread(start, time_type_, H5S_ALL, H5S_ALL, H5P_DEFAULT, stamp) < 0)
        return false;
    start_ms_ = ms_of(stamp);
    Id space(H5Dget_space(clipped_), H5Sclose);
    hsize_t dims[2] = {0, 0};
    // The call returns the number of dimensions; anything but captures x channels is refused,
    // since dims has room for two.
    if (!space.ok() || H5Sget_simple_extent_dims(space, dims, nullptr) != 2)
        return false;
    // The channel count comes from the file and sets the length of each row that add() writes.
    channels_ = dims[1];
    bins_ = 0;
    // H5Lexists gives 0 for an absent link and a negative value for an error, hence the test for >
    // 0. The presence of the group is what tells a reopened file's layout.
    if (H5Lexists(file, "entry/analysis/spectrum", H5P_DEFAULT) > 0) {
        if ((spectrum_ = H5Dopen2(file, "entry/analysis/spectrum/dbfs", H5P_DEFAULT)) < 0)
            return false;
        Id sspace(H5Dget_space(spectrum_), H5Sclose);
        if (!sspace.ok() || H5Sget_simple_extent_dims(sspace, dims, nullptr) != 2)
            return false;
        bins_ = dims[1];
        if (H5Lexists(file, "entry/analysis/spectra", H5P_DEFAULT) > 0 &&
            (spectra_ = H5Dopen2(file, "entry/analysis/spectra", H5P_DEFAULT)) < 0)
            return false;
    }
    return true;
}

void NexusEntry::close()
{
    // The list holds pointers so that close_id works on the members themselves and not on copies.
    for (hid_t *id : {&capture_time_, &end_time_, &clipped_, &spectrum_, &spectra_})
        h5::close_id(*id, H5Dclose);
    for (hid_t &id : figures_)
        h5::close_id(id, H5Dclose);
    h5::close_id(time_type_, H5Tclose);
}

bool NexusEntry::add(const std::string &time_utc, const CaptureFigures *figures)
{
    // Figures for another number of channels count as none, because the loops below index them up
    // to channels_.
    if (figures && figures->size() != channels_)
        figures = nullptr;
    // The subtraction is done in whole milliseconds before the division: 1500 ms after the start
    // gives 1.5. A clock set back gives a negative time.
    const double t = static_cast<double>(ms_of(time_utc) - start_ms_) / 1000;
    if (h5::append_one(capture_time_, H5T_NATIVE_DOUBLE, &t) == 0)
        return false;
    // Without figures the rows of NaN are still appended, so that row i of each growing dataset
    // belongs to capture i.
    std::vector<double> row(channels_, kNaN);
    for (std::size_t f = 0; f < kFigureColumns.size(); ++f) {
        for (std::size_t k = 0; figures && k < channels_; ++k)
            row[k] = (*figures)[k].values[f];
        if (h5::append_one(figures_[f], H5T_NATIVE_DOUBLE, row.data()) == 0)
            return false;
    }
    std::vector<int64_t> clipped(channels_, kClippedNotAnalysed);
    for (std::size_t k = 0; figures && k < channels_; ++k)
        clipped[k] = (*figures)[k].clipped;
    if (h5::append_one(clipped_, H5T_NATIVE_INT64, clipped.data()) == 0)
        return false;
    if (spectrum_ >= 0) {
        // Channels lie one after the other: with 5 bins, channel 1 starts at element 5. A channel
        // whose spectrum has another length keeps its NaN, which also prevents a copy past its
        // part of the buffer.
        std::vector<float> dbfs(channels_ * bins_, kNaNf);
        for (std::size_t k = 0; figures && k < channels_; ++k)
            if (const auto &s = (*figures)[k].spectrum_dbfs; s.size() == bins_)
                std::copy(s.begin(), s.end(), dbfs.begin() + static_cast<std::ptrdiff_t>(k * bins_));
        if (spectra_ >= 0 && h5::append_one(spectra_, H5T_NATIVE_FLOAT, dbfs.data()) == 0)
            return false;
        // The last spectra are those of the last capture analysed.
        if (figures && H5Dwrite(spectrum_, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, dbfs.data()) < 0)
            return false;
    }
    // Overwritten rather than appended, and done last, after the rows of this capture have been
    // written.
    return put_time(end_time_, time_type_, time_utc);
}

}  // namespace zentu::kit
#endif
