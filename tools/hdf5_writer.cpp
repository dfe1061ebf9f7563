/*
 * Appends captures to an HDF5 file, opening and closing it within each call, so no state is kept
 * between calls. A write checks the capture, opens or creates the file, grows the samples and
 * time_utc datasets by one row each, rewrites the attributes and flushes. Row i of one dataset
 * belongs to row i of the other. Identifiers are held in Id objects, which close them on every
 * return path. Without ZENTU_HAVE_HDF5 the same functions exist but only return an error text.
 */
#include "hdf5_writer.h"

#ifdef ZENTU_HAVE_HDF5
#include <hdf5.h>

#include <cstring>
#include <utility>
#include <vector>
#endif

namespace zentu::tools {

#ifndef ZENTU_HAVE_HDF5

bool have_hdf5() { return false; }

// Touches no file; callers can ask have_hdf5() first.
std::string write_hdf5(const std::string &path, const Capture &, const CaptureMeta &, Hdf5Mode)
{
    return "cannot write " + path + ": this build has no HDF5 support";
}

std::string update_hdf5_meta(const std::string &path, const CaptureMeta &)
{
    return "cannot write " + path + ": this build has no HDF5 support";
}

#else

namespace {

// 10 characters of date, the T, 12 of time and the Z: 24, with no room for a terminating NUL.
constexpr std::size_t kTimeLength = 24;  // "YYYY-MM-DDThh:mm:ss.mmmZ"

// An HDF5 identifier closed by its own call when it goes.
class Id {
public:
    // Takes ownership of id; close must be the call for its kind, such as H5Sclose for a
    // dataspace. A failed, negative id may be passed in and is never closed, so callers test ok()
    // afterwards.
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    // A copy would close the same identifier twice.
    Id(const Id &) = delete;
    Id &operator=(const Id &) = delete;
    ~Id()
    {
        if (id_ >= 0)
            close_(id_);
    }
    // Lends the identifier to HDF5 calls; this object still closes it.
    operator hid_t() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// HDF5 prints its error stack by default; the caller gets a text instead.
class QuietErrors {
public:
    QuietErrors()
    {
        // The handler in force is saved and put back by the destructor, so the caller's own error
        // reporting survives.
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }

private:
    H5E_auto2_t func_ = nullptr;
    void *data_ = nullptr;
};

// Writes an attribute whether or not it exists. H5Acreate2 refuses a name in use, and the new
// value may differ in length, so the old one is deleted first.
bool replace_attr(hid_t obj, const char *name, hid_t type, const void *value, hsize_t count, bool scalar)
{
    if (H5Aexists(obj, name) > 0 && H5Adelete(obj, name) < 0)
        return false;
    // An empty list has the null dataspace: HDF5 refuses zero-sized attributes.
    Id space(scalar ? H5Screate(H5S_SCALAR) : count ? H5Screate_simple(1, &count, nullptr) : H5Screate(H5S_NULL),
             H5Sclose);
    if (!space.ok())
        return false;
    Id attr(H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    // An empty list is complete once created: there is nothing to write, and value may be null.
    return attr.ok() && (!scalar && count == 0 ? true : H5Awrite(attr, type, value) >= 0);
}

bool put(hid_t obj, const char *name, const std::string &s)
{
    Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!type.ok() || H5Tset_size(type, H5T_VARIABLE) < 0 || H5Tset_cset(type, H5T_CSET_UTF8) < 0)
        return false;
    // A variable-length string is written from a pointer to its char pointer, hence &p below. The
    // text ends at the first NUL.
    const char *p = s.c_str();
    return replace_attr(obj, name, type, &p, 1, true);
}

// Callers convert with uint64_t{...} or int64_t{...}, since a plain int would fit these three
// overloads equally well and not compile. The braces also refuse a narrowing conversion.
bool put(hid_t obj, const char *name, uint64_t v) { return replace_attr(obj, name, H5T_NATIVE_UINT64, &v, 1, true); }
bool put(hid_t obj, const char *name, int64_t v) { return replace_attr(obj, name, H5T_NATIVE_INT64, &v, 1, true); }
bool put(hid_t obj, const char *name, double v) { return replace_attr(obj, name, H5T_NATIVE_DOUBLE, &v, 1, true); }

template <class T>
bool put_list(hid_t obj, const char *name, const std::vector<T> &v)
{
    // Widened to 64 bits, so one memory type serves every element type.
    std::vector<uint64_t> u(v.begin(), v.end());
    return replace_attr(obj, name, H5T_NATIVE_UINT64, u.data(), u.size(), false);
}

// Stops at the first attribute that fails, leaving those before it written.
bool put_meta(hid_t file, const CaptureMeta &m)
{
    bool ok = put(file, "meta_json", meta_json(m)) && put(file, "sample_rate_hz", m.rate_hz()) &&
              put(file, "sample_rate_num", m.rate_num) && put(file, "sample_rate_den", m.rate_den) &&
              put_list(file, "channels", m.channels) && put(file, "clock_source", m.clock_source) &&
              put(file, "ad9510_ratio", uint64_t{m.ad9510_ratio}) && put(file, "trigger", m.trigger) &&
              put(file, "library_version", m.library_version) && put(file, "tool_version", m.tool_version) &&
              put(file, "simulated", uint64_t{m.simulated}) && put_list(file, "missing_captures", m.missing_captures);
    if (ok && m.si5326) {
        const Si5326Parms_ &p = *m.si5326;
        ok = put(file, "si5326_fin", uint64_t{p.fin}) && put(file, "si5326_n3", uint64_t{p.n3}) &&
             put(file, "si5326_n2h", uint64_t{p.n2h}) && put(file, "si5326_n2l", uint64_t{p.n2l}) &&
             put(file, "si5326_n1h", uint64_t{p.n1h}) && put(file, "si5326_nc", uint64_t{p.nc}) &&
             put(file, "si5326_bw", uint64_t{p.bw}) && put(file, "si5326_bwsel", int64_t{p.bwsel}) &&
             put(file, "si5326_wb", uint64_t{p.wb != 0});
    }
    // An absent optional writes no attribute, so a value that is not known is not mistaken for 0.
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

// The caller owns the type and must close it. Null padding lets all 24 bytes hold text; a
// null-terminated type would give one up.
hid_t time_type()
{
    hid_t t = H5Tcopy(H5T_C_S1);
    if (t >= 0 && (H5Tset_size(t, kTimeLength) < 0 || H5Tset_strpad(t, H5T_STR_NULLPAD) < 0)) {
        H5Tclose(t);
        return -1;
    }
    return t;
}

// An empty extendable dataset of rank dims.size(), the first dimension growing.
hid_t create_growing(hid_t file, const char *name, hid_t type, std::vector<hsize_t> dims, std::vector<hsize_t> chunk)
{
    // For dims {0, 2, 1000} the limits become {unlimited, 2, 1000}: only the first dimension can
    // grow. HDF5 allows that only for chunked datasets, so the chunk setting is required.
    std::vector<hsize_t> max = dims;
    max[0] = H5S_UNLIMITED;
    dims[0] = 0;
    Id space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), max.data()), H5Sclose);
    Id plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space.ok() || !plist.ok() || H5Pset_chunk(plist, static_cast<int>(chunk.size()), chunk.data()) < 0)
        return -1;
    return H5Dcreate2(file, name, type, space, H5P_DEFAULT, plist, H5P_DEFAULT);
}

// Grow set by one along its first dimension and write value there; returns
// the new length of that dimension, or 0 on failure.
hsize_t append_one(hid_t set, hid_t type, const void *value)
{
    Id space(H5Dget_space(set), H5Sclose);
    int rank = space.ok() ? H5Sget_simple_extent_ndims(space) : -1;
    // The arrays below hold three dimensions; samples has 3 and time_utc 1.
    if (rank < 1 || rank > 3)
        return 0;
    hsize_t dims[3] = {0, 0, 0};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    // With 5 captures of 2 channels and 1000 samples, grown is {6, 2, 1000}, start {5, 0, 0} and
    // count {1, 2, 1000}; the result is 6. For rank 1 HDF5 reads only the first entry of each.
    hsize_t grown[3] = {dims[0] + 1, dims[1], dims[2]};
    if (H5Dset_extent(set, grown) < 0)
        return 0;
    // Fetched again, because the earlier dataspace still describes the size before growing.
    Id file_space(H5Dget_space(set), H5Sclose);
    hsize_t start[3] = {dims[0], 0, 0}, count[3] = {1, dims[1], dims[2]};
    Id mem(H5Screate_simple(rank, count, nullptr), H5Sclose);
    if (!file_space.ok() || !mem.ok() ||
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dwrite(set, type, mem, file_space, H5P_DEFAULT, value) < 0)
        return 0;
    return grown[0];
}

}  // namespace

bool have_hdf5() { return true; }

std::string write_hdf5(const std::string &path, const Capture &c, const CaptureMeta &meta, Hdf5Mode mode)
{
    // Declared first and so destroyed last: the closing calls of the identifiers below stay quiet
    // too.
    QuietErrors quiet;
    const auto fail = [&](const char *what) { return "cannot write " + path + ": " + what; };
    const hsize_t channels = c.channels.size(), samples = c.samples;
    // Checked before the file is opened, so a bad capture cannot truncate an existing one. The
    // size must match exactly, as H5Dwrite reads channels * samples values from the vector: 2
    // channels of 1000 need 2000.
    if (channels == 0 || samples == 0 || c.data.size() != channels * samples)
        return fail("the capture holds no samples");

    Id file(mode == Hdf5Mode::create ? H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)
                                     : H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT),
            H5Fclose);
    if (!file.ok())
        return mode == Hdf5Mode::create ? "cannot create " + path
                                        : fail("not an HDF5 file that can be opened for writing");
    Id ttype(time_type(), H5Tclose);
    if (!ttype.ok())
        return fail("no string type");
    if (mode == Hdf5Mode::create) {
        // A chunk may not exceed a fixed dimension, hence the minimum. A capture of 1000000
        // samples spans 16 chunks of up to 65536; one of 1000 fits in a single chunk.
        Id s(create_growing(file, "samples", H5T_STD_I16LE, {0, channels, samples},
                            {1, channels, std::min<hsize_t>(samples, 65536)}),
             H5Dclose);
        Id t(create_growing(file, "time_utc", ttype, {0}, {64}), H5Dclose);
        if (!s.ok() || !t.ok())
            return fail("cannot create the datasets");
    }
    // Both modes go on from here; a file just created passes the same checks as an existing one.
    Id set(H5Dopen2(file, "samples", H5P_DEFAULT), H5Dclose);
    Id times(H5Dopen2(file, "time_utc", H5P_DEFAULT), H5Dclose);
    if (!set.ok() || !times.ok())
        return fail("no samples or time_utc dataset");
    {
        Id space(H5Dget_space(set), H5Sclose);
        hsize_t dims[3] = {0, 0, 0};
        if (!space.ok() || H5Sget_simple_extent_ndims(space) != 3 ||
            H5Sget_simple_extent_dims(space, dims, nullptr) < 0 || dims[1] != channels || dims[2] != samples)
            return fail("its captures have another number of channels or samples");
    }
    // Zeroed, so a shorter time is padded with NULs; a longer one is cut to 24 bytes.
    char stamp[kTimeLength] = {};
    const std::string t = c.time_utc.empty() ? utc_now_iso8601() : c.time_utc;
    std::memcpy(stamp, t.data(), std::min(t.size(), kTimeLength));
    // The memory type is the host's int16; HDF5 converts to the little-endian type in the file.
    hsize_t n = append_one(set, H5T_NATIVE_INT16, c.data.data());
    // Both datasets must reach the same length. If samples grows to 6 but time_utc only to 5, the
    // rows no longer pair up and the call fails.
    if (n == 0 || append_one(times, ttype, stamp) != n)
        return fail("appending the capture failed");
    if (!put_meta(file, meta))
        return fail("writing the attributes failed");
    // Id ignores what the closing call returns, so flushing here is what lets a late write failure
    // reach the caller.
    if (H5Fflush(file, H5F_SCOPE_LOCAL) < 0)
        return fail("flushing failed");
    return "";
}

// Rewrites the attributes alone and leaves the datasets as they are. The file must exist, since
// H5Fopen does not create one.
std::string update_hdf5_meta(const std::string &path, const CaptureMeta &meta)
{
    QuietErrors quiet;
    Id file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), H5Fclose);
    if (!file.ok())
        return "cannot write " + path + ": not an HDF5 file that can be opened for writing";
    if (!put_meta(file, meta) || H5Fflush(file, H5F_SCOPE_LOCAL) < 0)
        return "cannot write " + path + ": writing the attributes failed";
    return "";
}

#endif

}  // namespace zentu::tools
