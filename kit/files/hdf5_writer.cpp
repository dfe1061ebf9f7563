#include "files/hdf5_writer.h"

#ifdef ZENTU_HAVE_HDF5
#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "files/hdf5_parts.h"
#include "files/nexus_entry.h"
#endif

namespace zentu::kit {

#ifndef ZENTU_HAVE_HDF5

bool have_hdf5()
{
    return false;
}

// Empty but complete, as the destructor below needs it to be in order to delete what impl_ holds.
struct Hdf5File::Impl {};

Hdf5File::Hdf5File() = default;
Hdf5File::~Hdf5File() = default;

std::string Hdf5File::create(const std::string &, const std::string &shown, const Capture &,
                             const CaptureMeta &, bool, const Hdf5Layout &, const CaptureFigures *)
{
    return "cannot write " + shown + ": this build has no HDF5 support";
}

std::string Hdf5File::open(const std::string &, const std::string &shown, bool)
{
    return "cannot write " + shown + ": this build has no HDF5 support";
}

bool Hdf5File::is_open() const
{
    return false;
}
int Hdf5File::descriptor() const
{
    return -1;
}
std::string Hdf5File::append(const Capture &, const CaptureFigures *)
{
    return "this build has no HDF5 support";
}
std::string Hdf5File::record_missing(const std::vector<std::size_t> &)
{
    return "this build has no HDF5 support";
}
std::string Hdf5File::close()
{
    return "";
}

std::string write_hdf5(const std::string &path, const Capture &, const CaptureMeta &, Hdf5Mode)
{
    return "cannot write " + path + ": this build has no HDF5 support";
}

#else

namespace {

using h5::append_one;
using h5::close_id;
using h5::create_growing;
using h5::Id;
using h5::kTimeLength;
using h5::put;
using h5::QuietErrors;

template <class T> bool put_list(hid_t obj, const char *name, const std::vector<T> &v)
{
    return h5::put_list(obj, name, std::vector<uint64_t>(v.begin(), v.end()));
}

bool put_meta(hid_t file, const CaptureMeta &m)
{
    // The uint64_t{...} forms choose an overload of put: a narrower integer would convert equally
    // well to each of the three number types and be ambiguous. The chain stops at the first
    // attribute that fails.
    bool ok = put(file, "meta_json", run_meta_json(m)) && put(file, "sample_rate_hz", m.rate_hz()) &&
              put(file, "sample_rate_num", m.rate_num) && put(file, "sample_rate_den", m.rate_den) &&
              put_list(file, "channels", m.channels) && put(file, "clock_source", m.clock_source) &&
              put(file, "ad9510_ratio", uint64_t{m.ad9510_ratio}) && put(file, "trigger", m.trigger) &&
              put(file, "library_version", m.library_version) && put(file, "tool_version", m.tool_version) &&
              put(file, "simulated", uint64_t{m.simulated});
    // From here on the values are optional. One that is not set gets no attribute at all, rather
    // than a zero that could pass for a reading.
    if (ok && m.si5326) {
        const Si5326Parms_ &p = *m.si5326;
        ok = put(file, "si5326_fin", uint64_t{p.fin}) && put(file, "si5326_n3", uint64_t{p.n3}) &&
             put(file, "si5326_n2h", uint64_t{p.n2h}) && put(file, "si5326_n2l", uint64_t{p.n2l}) &&
             put(file, "si5326_n1h", uint64_t{p.n1h}) && put(file, "si5326_nc", uint64_t{p.nc}) &&
             put(file, "si5326_bw", uint64_t{p.bw}) && put(file, "si5326_bwsel", int64_t{p.bwsel}) &&
             put(file, "si5326_wb", uint64_t{p.wb != 0});
    }
    if (ok && m.firmware_version)
        ok = put(file, "firmware_version", uint64_t{*m.firmware_version});
    if (ok && m.firmware_options)
        ok = put(file, "firmware_options", uint64_t{*m.firmware_options});
    if (ok && m.adc_chip_id)
        ok = put(file, "adc_chip_id", uint64_t{*m.adc_chip_id});
    if (ok && m.adc_grade)
        ok = put(file, "adc_grade", uint64_t{*m.adc_grade});
    return ok;
}

// The chunk of /samples: one capture up to kChunkBytes; above, pieces
// that are each one run of the capture's memory (and so one write): whole
// rows, as many as divide the channels evenly, or where one row is larger,
// equal pieces of a row.  Nothing is wasted but a few samples at the end of
// a row split unevenly (pieces of a fixed length, or of rows that do not
// divide the channels, would waste up to nearly half the file).  Never more
// than one capture: an append writes chunks of its own and nothing already
// written.
constexpr hsize_t kChunkBytes = hsize_t{1} << 20;

std::vector<hsize_t> samples_chunk(hsize_t channels, hsize_t length)
{
    const hsize_t row = 2 * length;
    if (channels * row <= kChunkBytes)
        return {1, channels, length};
    if (row <= kChunkBytes) {
        hsize_t rows = kChunkBytes / row;
        while (channels % rows)
            --rows;
        return {1, rows, length};
    }
    const hsize_t pieces = (row + kChunkBytes - 1) / kChunkBytes;
    return {1, 1, (length + pieces - 1) / pieces};
}

// Access to /samples without a chunk cache: each write covers chunks of its
// own, which then go from the capture's buffer to the file with no copy.
hid_t samples_access()
{
    hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
    if (dapl >= 0 &&
        H5Pset_chunk_cache(dapl, H5D_CHUNK_CACHE_NSLOTS_DEFAULT, 0, H5D_CHUNK_CACHE_W0_DEFAULT) < 0) {
        H5Pclose(dapl);
        return -1;
    }
    return dapl;
}

// A file access list for capture files: the latest format (SWMR needs its
// checksummed metadata), and no lock of HDF5's own, since the file being
// written is held and locked by its writer already.
// A file with no name of its own (opened through /proc/self/fd/N) goes
// through the stdio driver: the default one wants the real path of a name
// that is a symbolic link, and there is none.
// Each dataset's chunk cache holds one small chunk: the one being filled.
// A flush walks every chunk a cache holds, and HDF5's default of 1 MiB
// keeps every chunk of times and figures a run has filled, so each append
// of a long run would cost more than the one before.  Larger chunks (those
// of the samples, the spectra) go to the file as they are written.
hid_t capture_fapl(bool unnamed = false)
{
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    int elements = 0;
    size_t slots = 0, bytes = 0;
    double w0 = 0;
    if (fapl >= 0 &&
        (H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0 ||
         H5Pset_file_locking(fapl, false, true) < 0 || (unnamed && H5Pset_fapl_stdio(fapl) < 0) ||
         H5Pget_cache(fapl, &elements, &slots, &bytes, &w0) < 0 ||
         H5Pset_cache(fapl, elements, slots, h5::kRowChunkBytes, w0) < 0)) {
        H5Pclose(fapl);
        return -1;
    }
    return fapl;
}

}  // namespace

bool have_hdf5()
{
    return true;
}

struct Hdf5File::Impl {
    hid_t file = -1, samples = -1, times = -1, missing = -1, count = -1, ttype = -1;
    NexusEntry entry;
    std::string shown;
    hsize_t channels = 0, length = 0;  // of each capture
    // How many entries at the front of the caller's list are already in the missing_captures
    // dataset.
    std::size_t missing_written = 0;
    uint64_t complete = 0;

    std::string fail(const char *what) const { return "cannot write " + shown + ": " + what; }

    bool flush() const { return H5Fflush(file, H5F_SCOPE_LOCAL) >= 0; }

    // The counter, once what it counts is on its way to the file.
    bool count_complete(uint64_t n)
    {
        // The first flush sends the appended rows ahead of the counter, the second sends the
        // counter itself. complete changes only when all three calls have succeeded.
        if (!flush() || H5Dwrite(count, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, &n) < 0 || !flush())
            return false;
        complete = n;
        return true;
    }

    std::string add(const Capture &c, const CaptureFigures *figures)
    {
        if (c.channels.size() != channels || c.samples != length || c.data.size() != channels * length)
            return fail("its captures have another number of channels or samples");
        char stamp[kTimeLength] = {};
        const std::string t = c.time_utc.empty() ? utc_now_iso8601() : c.time_utc;
        std::memcpy(stamp, t.data(), std::min(t.size(), kTimeLength));
        const hsize_t n = append_one(samples, H5T_NATIVE_INT16, c.data.data());
        if (n == 0 || append_one(times, ttype, stamp) != n || !entry.add(t, figures))
            return fail("appending the capture failed");
        if (!count_complete(n))
            return fail("flushing failed");
        return "";
    }

    std::string note_missing(const std::vector<std::size_t> &list)
    {
        // The list is cumulative: callers pass all of it each time and only the tail is written.
        // With missing_written at 2, the list {3, 7, 9} adds just 9; a list no longer than 2 adds
        // nothing and succeeds.
        if (list.size() <= missing_written)
            return "";
        for (std::size_t i = missing_written; i < list.size(); ++i) {
            const uint64_t v = list[i];
            if (append_one(missing, H5T_NATIVE_UINT64, &v) == 0)
                return fail("recording a missing capture failed");
        }
        missing_written = list.size();
        return flush() ? "" : fail("flushing failed");
    }

    std::string close()
    {
        entry.close();
        close_id(samples, H5Dclose);
        close_id(times, H5Dclose);
        close_id(missing, H5Dclose);
        close_id(count, H5Dclose);
        close_id(ttype, H5Tclose);
        if (file < 0)
            return "";
        const herr_t rc = H5Fclose(file);
        file = -1;
        return rc < 0 ? fail("closing failed") : "";
    }

    // Clears only the bookkeeping, not the handles, so close must have run before it.
    void reset(const std::string &name)
    {
        shown = name;
        channels = length = 0;
        missing_written = 0;
        complete = 0;
    }

    // The error text is lost here; a caller that needs to know whether closing worked must call
    // close itself.
    ~Impl() { close(); }
};

Hdf5File::Hdf5File() : impl_(std::make_unique<Impl>()) {}
Hdf5File::~Hdf5File() = default;

bool Hdf5File::is_open() const
{
    return impl_->file >= 0;
}

std::string Hdf5File::create(const std::string &path, const std::string &shown, const Capture &c,
                             const CaptureMeta &meta, bool unnamed, const Hdf5Layout &layout,
                             const CaptureFigures *figures)
{
    QuietErrors quiet;
    Impl &f = *impl_;
    f.close();
    f.reset(shown);
    f.channels = c.channels.size();
    f.length = c.samples;
    if (f.channels == 0 || f.length == 0 || c.data.size() != f.channels * f.length)
        return f.fail("the capture holds no samples");
    Id fapl(capture_fapl(unnamed), H5Pclose);
    if (!fapl.ok())
        return f.fail("no file access list");
    f.file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    if (f.file < 0)
        return "cannot create " + shown;
    f.ttype = h5::time_type();
    if (f.ttype < 0)
        return f.fail("no string type");
    Id access(samples_access(), H5Pclose);
    if (!access.ok())
        return f.fail("no dataset access list");
    if (!f.entry.create(f.file, c, meta, layout, shown))
        return f.fail("cannot create the NeXus entry");
    f.samples = create_growing(f.file, kNexusSamples, H5T_STD_I16LE, {0, f.channels, f.length},
                               samples_chunk(f.channels, f.length), access);
    f.times = create_growing(f.file, "time_utc", f.ttype, {0}, {64});
    f.missing = create_growing(f.file, "missing_captures", H5T_STD_U64LE, {0}, {64});
    {
        Id space(H5Screate(H5S_SCALAR), H5Sclose);
        Id plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        if (space.ok() && plist.ok() && H5Pset_alloc_time(plist, H5D_ALLOC_TIME_EARLY) >= 0)
            f.count = H5Dcreate2(f.file, "complete_captures", H5T_STD_U64LE, space, H5P_DEFAULT, plist,
                                 H5P_DEFAULT);
    }
    if (f.samples < 0 || f.times < 0 || f.missing < 0 || f.count < 0 || !f.entry.link(f.file))
        return f.fail("cannot create the datasets");
    if (!put_meta(f.file, meta))
        return f.fail("writing the attributes failed");
    if (auto err = f.note_missing(meta.missing_captures); !err.empty())
        return err;
    return f.add(c, figures);
}

std::string Hdf5File::open(const std::string &path, const std::string &shown, bool swmr)
{
    QuietErrors quiet;
    Impl &f = *impl_;
    f.close();
    f.reset(shown);
    Id fapl(capture_fapl(), H5Pclose);
    f.file = fapl.ok() ? H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl) : -1;
    if (f.file < 0)
        return f.fail("not an HDF5 file that can be opened for writing");
    Id access(samples_access(), H5Pclose);
    f.samples = access.ok() ? H5Dopen2(f.file, "samples", access) : -1;
    f.times = H5Dopen2(f.file, "time_utc", H5P_DEFAULT);
    f.missing = H5Dopen2(f.file, "missing_captures", H5P_DEFAULT);
    f.count = H5Dopen2(f.file, "complete_captures", H5P_DEFAULT);
    f.ttype = h5::time_type();
    if (f.samples < 0 || f.times < 0 || f.missing < 0 || f.count < 0 || f.ttype < 0 || !f.entry.open(f.file))
        return f.fail("not a file of captures (a dataset is missing)");
    Id space(H5Dget_space(f.samples), H5Sclose);
    Id mspace(H5Dget_space(f.missing), H5Sclose);
    hsize_t dims[3] = {0, 0, 0}, m = 0;
    if (!space.ok() || !mspace.ok() || H5Sget_simple_extent_ndims(space) != 3 ||
        H5Sget_simple_extent_dims(space, dims, nullptr) < 0 ||
        H5Sget_simple_extent_dims(mspace, &m, nullptr) < 0 ||
        H5Dread(f.count, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, &f.complete) < 0)
        return f.fail("not a file of captures (a dataset is missing)");
    f.channels = dims[1];
    f.length = dims[2];
    f.missing_written = static_cast<std::size_t>(m);
    if (swmr && H5Fstart_swmr_write(f.file) < 0)
        return f.fail("cannot start writing for readers that follow it (SWMR)");
    return "";
}

int Hdf5File::descriptor() const
{
    void *handle = nullptr;
    if (impl_->file < 0 || H5Fget_vfd_handle(impl_->file, H5P_DEFAULT, &handle) < 0 || !handle)
        return -1;
    return *static_cast<int *>(handle);
}

std::string Hdf5File::append(const Capture &c, const CaptureFigures *figures)
{
    QuietErrors quiet;
    return impl_->file < 0 ? "no HDF5 file is open" : impl_->add(c, figures);
}

std::string Hdf5File::record_missing(const std::vector<std::size_t> &missing)
{
    QuietErrors quiet;
    return impl_->file < 0 ? "no HDF5 file is open" : impl_->note_missing(missing);
}

std::string Hdf5File::close()
{
    QuietErrors quiet;
    return impl_->close();
}

std::string write_hdf5(const std::string &path, const Capture &c, const CaptureMeta &meta, Hdf5Mode mode)
{
    Hdf5File f;
    std::string err =
        mode == Hdf5Mode::create ? f.create(path, path, c, meta, false) : f.open(path, path, false);
    // create has already stored the capture and the missing list, so these two steps are for
    // append mode alone.
    if (err.empty() && mode == Hdf5Mode::append)
        err = f.append(c);
    if (err.empty() && mode == Hdf5Mode::append)
        err = f.record_missing(meta.missing_captures);
    // Closed after a failure too. The first error is the one reported; the result of closing
    // matters only when all before it went well, as buffered data may reach the file only then.
    const std::string closed = f.close();
    return err.empty() ? closed : err;
}

#endif

}  // namespace zentu::kit
