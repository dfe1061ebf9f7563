// The pieces of HDF5 the capture files are written with: identifiers that
// close themselves, attributes by type, datasets that grow along their
// first dimension.  Within the HDF5 module only.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zentu::kit::h5 {

inline constexpr std::size_t kTimeLength = 24;  // "YYYY-MM-DDThh:mm:ss.mmmZ"
// The chunk of a dataset that grows by a few numbers per capture (its
// times, its figures): a file of a few captures stays small.
inline constexpr std::size_t kRowChunkBytes = 4096;

// An HDF5 identifier closed by its own call when it goes.
class Id {
public:
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    Id(const Id &) = delete;
    Id &operator=(const Id &) = delete;
    ~Id()
    {
        if (id_ >= 0)
            close_(id_);
    }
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
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }

private:
    H5E_auto2_t func_ = nullptr;
    void *data_ = nullptr;
};

void close_id(hid_t &id, herr_t (*close)(hid_t));

// Scalar attributes, replacing any of the name; text as variable-length UTF-8.
bool put(hid_t obj, const char *name, const std::string &s);
bool put(hid_t obj, const char *name, const char *s);
bool put(hid_t obj, const char *name, uint64_t v);
bool put(hid_t obj, const char *name, int64_t v);
bool put(hid_t obj, const char *name, double v);
// A list of numbers (an empty one: the null dataspace) or of texts.
bool put_list(hid_t obj, const char *name, const std::vector<uint64_t> &v);
bool put_texts(hid_t obj, const char *name, const std::vector<std::string> &v);

// Variable-length UTF-8 text; a fixed kTimeLength-byte ASCII string.
hid_t text_type();
hid_t time_type();

// A group of a NeXus class, at path.
hid_t create_group(hid_t at, const char *path, const char *nx_class);
// A scalar dataset of a value written at once: text, or a number.
bool put_value(hid_t at, const char *name, const std::string &s, const char *units = nullptr);
bool put_value(hid_t at, const char *name, uint64_t v, const char *units = nullptr);
bool put_value(hid_t at, const char *name, int64_t v, const char *units = nullptr);
bool put_value(hid_t at, const char *name, double v, const char *units = nullptr);
// A dataset of fixed dims holding data of type mem (null: fill only, with
// fill of type mem, if given), its storage allocated at once.
hid_t create_fixed(hid_t at, const char *name, hid_t file_type, const std::vector<hsize_t> &dims, hid_t mem,
                   const void *data, const void *fill = nullptr);

// An empty extendable dataset of rank dims.size(), the first dimension
// growing; fill (of type `type`), if given, for what is never written.
hid_t create_growing(hid_t at, const char *name, hid_t type, std::vector<hsize_t> dims,
                     std::vector<hsize_t> chunk, hid_t access = H5P_DEFAULT, const void *fill = nullptr);
// Grow set by one along its first dimension and write value there; returns
// the new length of that dimension, or 0 on failure.
hsize_t append_one(hid_t set, hid_t type, const void *value);
// The length of set's first dimension; 0 for none or on failure.
hsize_t length_of(hid_t set);

}  // namespace zentu::kit::h5
