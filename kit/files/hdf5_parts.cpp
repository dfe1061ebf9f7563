/*
 * Builds attributes, groups and datasets from HDF5's C calls for the capture file writer, and
 * compiles to nothing without ZENTU_HAVE_HDF5. Attributes go through replace_attr and scalar
 * datasets through scalar_value, so the typed overloads only choose types. Growing datasets start
 * empty in create_growing and gain one row per append_one. Failures come back as false, a negative
 * identifier or a length of 0, with no error text. Temporary identifiers close themselves through
 * Id, but a returned one belongs to the caller.
 */
#ifdef ZENTU_HAVE_HDF5
#include "files/hdf5_parts.h"

namespace zentu::kit::h5 {

namespace {

// The old attribute is deleted first because H5Acreate2 refuses a name that exists, so a failure
// after that leaves the object without it. scalar is separate from count because a list of one is
// still a one-dimensional array.
bool replace_attr(hid_t obj, const char *name, hid_t type, const void *value, hsize_t count, bool scalar)
{
    if (H5Aexists(obj, name) > 0 && H5Adelete(obj, name) < 0)
        return false;
    // An empty list has the null dataspace: HDF5 refuses zero-sized attributes.
    Id space(scalar  ? H5Screate(H5S_SCALAR)
             : count ? H5Screate_simple(1, &count, nullptr)
                     : H5Screate(H5S_NULL),
             H5Sclose);
    if (!space.ok())
        return false;
    Id attr(H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    // An empty list ends here without a write, so value may be null then.
    return attr.ok() && (!scalar && count == 0 ? true : H5Awrite(attr, type, value) >= 0);
}

// Null units mean no attribute and count as success.
bool units_of(hid_t set, const char *units)
{
    return !units || put(set, "units", units);
}

bool scalar_value(hid_t at, const char *name, hid_t file_type, hid_t mem, const void *v, const char *units)
{
    Id space(H5Screate(H5S_SCALAR), H5Sclose);
    Id set(space.ok() ? H5Dcreate2(at, name, file_type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT) : -1,
           H5Dclose);
    return set.ok() && H5Dwrite(set, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, v) >= 0 && units_of(set, units);
}

}  // namespace

// Resetting the caller's variable to -1 makes a second call do nothing, so Impl::close can run
// again from the destructor.
void close_id(hid_t &id, herr_t (*close)(hid_t))
{
    if (id >= 0)
        close(id);
    id = -1;
}

// H5T_C_S1 itself cannot be modified, hence the copy, which the caller must close with H5Tclose.
hid_t text_type()
{
    hid_t t = H5Tcopy(H5T_C_S1);
    if (t >= 0 && (H5Tset_size(t, H5T_VARIABLE) < 0 || H5Tset_cset(t, H5T_CSET_UTF8) < 0)) {
        H5Tclose(t);
        return -1;
    }
    return t;
}

hid_t time_type()
{
    hid_t t = H5Tcopy(H5T_C_S1);
    // Null padding lets all kTimeLength bytes hold characters, with no room kept for a terminator.
    if (t >= 0 && (H5Tset_size(t, kTimeLength) < 0 || H5Tset_strpad(t, H5T_STR_NULLPAD) < 0)) {
        H5Tclose(t);
        return -1;
    }
    return t;
}

bool put(hid_t obj, const char *name, const std::string &s)
{
    Id type(text_type(), H5Tclose);
    // A variable-length string is passed as the address of a char pointer, hence &p below. The
    // text ends at its first NUL byte.
    const char *p = s.c_str();
    return type.ok() && replace_attr(obj, name, type, &p, 1, true);
}

// s must not be null, since it becomes a std::string.
bool put(hid_t obj, const char *name, const char *s)
{
    return put(obj, name, std::string(s));
}

bool put(hid_t obj, const char *name, uint64_t v)
{
    return replace_attr(obj, name, H5T_NATIVE_UINT64, &v, 1, true);
}
bool put(hid_t obj, const char *name, int64_t v)
{
    return replace_attr(obj, name, H5T_NATIVE_INT64, &v, 1, true);
}
bool put(hid_t obj, const char *name, double v)
{
    return replace_attr(obj, name, H5T_NATIVE_DOUBLE, &v, 1, true);
}

bool put_list(hid_t obj, const char *name, const std::vector<uint64_t> &v)
{
    return replace_attr(obj, name, H5T_NATIVE_UINT64, v.data(), v.size(), false);
}

bool put_texts(hid_t obj, const char *name, const std::vector<std::string> &v)
{
    // These pointers borrow from v's strings, which must stay unchanged until the write is done.
    std::vector<const char *> p;
    for (const auto &s : v)
        p.push_back(s.c_str());
    Id type(text_type(), H5Tclose);
    return type.ok() && replace_attr(obj, name, type, p.data(), p.size(), false);
}

// Parent groups are not created along the way, so they must exist already.
hid_t create_group(hid_t at, const char *path, const char *nx_class)
{
    hid_t g = H5Gcreate2(at, path, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (g >= 0 && !put(g, "NX_class", nx_class)) {
        H5Gclose(g);
        return -1;
    }
    return g;
}

bool put_value(hid_t at, const char *name, const std::string &s, const char *units)
{
    Id type(text_type(), H5Tclose);
    const char *p = s.c_str();
    return type.ok() && scalar_value(at, name, type, type, &p, units);
}
bool put_value(hid_t at, const char *name, uint64_t v, const char *units)
{
    return scalar_value(at, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, &v, units);
}
bool put_value(hid_t at, const char *name, int64_t v, const char *units)
{
    return scalar_value(at, name, H5T_STD_I64LE, H5T_NATIVE_INT64, &v, units);
}
bool put_value(hid_t at, const char *name, double v, const char *units)
{
    return scalar_value(at, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &v, units);
}

hid_t create_fixed(hid_t at, const char *name, hid_t file_type, const std::vector<hsize_t> &dims, hid_t mem,
                   const void *data, const void *fill)
{
    // Empty dims give a scalar dataset.
    Id space(dims.empty() ? H5Screate(H5S_SCALAR)
                          : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
             H5Sclose);
    Id plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space.ok() || !plist.ok() || H5Pset_alloc_time(plist, H5D_ALLOC_TIME_EARLY) < 0 ||
        (fill && H5Pset_fill_value(plist, mem, fill) < 0))
        return -1;
    hid_t set = H5Dcreate2(at, name, file_type, space, H5P_DEFAULT, plist, H5P_DEFAULT);
    if (set >= 0 && data && H5Dwrite(set, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) {
        H5Dclose(set);
        return -1;
    }
    return set;
}

hid_t create_growing(hid_t at, const char *name, hid_t type, std::vector<hsize_t> dims,
                     std::vector<hsize_t> chunk, hid_t access, const void *fill)
{
    std::vector<hsize_t> max = dims;
    // Whatever the caller gave as dims[0] is dropped: {7, 4, 1000} becomes a current size of {0,
    // 4, 1000} with only the first dimension unlimited. HDF5 allows such growth only in chunked
    // datasets, so chunk needs the same rank as dims.
    max[0] = H5S_UNLIMITED;
    dims[0] = 0;
    Id space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), max.data()), H5Sclose);
    Id plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space.ok() || !plist.ok() || H5Pset_chunk(plist, static_cast<int>(chunk.size()), chunk.data()) < 0 ||
        (fill && H5Pset_fill_value(plist, type, fill) < 0))
        return -1;
    return H5Dcreate2(at, name, type, space, H5P_DEFAULT, plist, access);
}

hsize_t append_one(hid_t set, hid_t type, const void *value)
{
    Id space(H5Dget_space(set), H5Sclose);
    int rank = space.ok() ? H5Sget_simple_extent_ndims(space) : -1;
    // The fixed arrays below hold three dimensions at most.
    if (rank < 1 || rank > 3)
        return 0;
    hsize_t dims[3] = {0, 0, 0};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    // With dims {5, 4, 1000} the set grows to {6, 4, 1000}, the write starts at {5, 0, 0} and
    // covers {1, 4, 1000}, and 6 is returned. value must therefore hold a whole row.
    hsize_t grown[3] = {dims[0] + 1, dims[1], dims[2]};
    if (H5Dset_extent(set, grown) < 0)
        return 0;
    // The dataspace is fetched again because the first one still describes the extent before
    // growth. If a later step fails, the added row stays in the dataset although 0 is returned.
    Id file_space(H5Dget_space(set), H5Sclose);
    hsize_t start[3] = {dims[0], 0, 0}, count[3] = {1, dims[1], dims[2]};
    Id mem(H5Screate_simple(rank, count, nullptr), H5Sclose);
    if (!file_space.ok() || !mem.ok() ||
        H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dwrite(set, type, mem, file_space, H5P_DEFAULT, value) < 0)
        return 0;
    return grown[0];
}

// An empty dataset also gives 0, so the result alone does not tell it from a failure.
hsize_t length_of(hid_t set)
{
    Id space(set >= 0 ? H5Dget_space(set) : -1, H5Sclose);
    hsize_t dims[3] = {0, 0, 0};
    if (!space.ok() || H5Sget_simple_extent_ndims(space) < 1 || H5Sget_simple_extent_ndims(space) > 3 ||
        H5Sget_simple_extent_dims(space, dims, nullptr) < 0)
        return 0;
    return dims[0];
}

}  // namespace zentu::kit::h5
#endif
