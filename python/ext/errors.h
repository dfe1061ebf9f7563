// Python's exceptions for the library's failures and for bad arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zentu::py_ext {

namespace py = pybind11;

// OSError(err, call + ": " + strerror(err)), of the subclass Python picks
// for err (FileNotFoundError, TimeoutError ...); err 0 is taken as EIO.
[[noreturn]] void raise_os(int err, const std::string &call);

// OSError(err, text) as above, text written out already (the kit's); with
// filename, if given, as OSError's filename.
[[noreturn]] void raise_os_text(int err, const std::string &text, const std::string *filename = nullptr);

// The exception of a failed kit call: OSError(errno, what) for a
// std::system_error, OSError(EIO, what) for any other std::exception.
// Call inside a catch block only.
[[noreturn]] void raise_caught_kit_error();

// An exception of type with the text what.
[[noreturn]] void raise(PyObject *type, const std::string &what);

// A whole number in lo..hi: an int or anything with __index__, as NumPy's
// integers; TypeError for anything else (a bool, a float), ValueError
// outside the range.  name is the argument's name in the messages.
uint64_t whole(py::handle o, const char *name, uint64_t lo, uint64_t hi);

}  // namespace zentu::py_ext
