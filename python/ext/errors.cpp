/*
 * Raises Python exceptions from C++ and checks integer arguments. The raising functions set
 * Python's error indicator and then throw error_already_set, which carries the exception to
 * pybind11, so they need the GIL.
 */
#include "errors.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

namespace zentu::py_ext {

void raise_os(int err, const std::string &call)
{
    raise_os_text(err ? err : EIO, call + ": " + std::strerror(err ? err : EIO));
}

void raise_os_text(int err, const std::string &text, const std::string *filename)
{
    if (err == 0)
        err = EIO;
    // OSError(errno, text) picks the subclass for the errno itself.
    py::object e = py::reinterpret_steal<py::object>(
        filename ? PyObject_CallFunction(PyExc_OSError, "iss", err, text.c_str(), filename->c_str())
                 : PyObject_CallFunction(PyExc_OSError, "is", err, text.c_str()));
    if (!e)
        throw py::error_already_set();
    // Raised under the instance's own type, which OSError's constructor chose: ENOENT gives
    // FileNotFoundError.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

void raise_caught_kit_error()
{
    try {
        // Rethrows the exception being handled; with none active this ends the process.
        // system_error is caught first because it is a std::exception itself.
        throw;
    } catch (const std::system_error &e) {
        raise_os_text(e.code().value(), e.what());
    } catch (const std::exception &e) {
        raise_os_text(EIO, e.what());
    }
}

void raise(PyObject *type, const std::string &what)
{
    PyErr_SetString(type, what.c_str());
    throw py::error_already_set();
}

uint64_t whole(py::handle o, const char *name, uint64_t lo, uint64_t hi)
{
    if (PyBool_Check(o.ptr()) || !PyIndex_Check(o.ptr()))
        raise(PyExc_TypeError, std::string(name) + " must be an int, not " + Py_TYPE(o.ptr())->tp_name);
    py::object v = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
    if (!v)
        throw py::error_already_set();
    int overflow = 0;
    const long long s = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // The sign is tested before the cast, which would turn -1 into 2^64 - 1 and pass it as large.
    if (overflow < 0 || (overflow == 0 && s < 0) || (overflow == 0 && static_cast<uint64_t>(s) < lo))
        raise(PyExc_ValueError, std::string(name) + " must be at least " + std::to_string(lo));
    uint64_t u = static_cast<uint64_t>(s);
    if (overflow > 0) {
        // Values from 2^63 to 2^64 - 1 overflow long long but fit here, such as 2**63 for a hi of
        // UINT64_MAX.
        u = PyLong_AsUnsignedLongLong(v.ptr());
        // All ones is both a valid result and the error mark, so the error indicator decides.
        if (u == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            raise(PyExc_ValueError, std::string(name) + " must be at most " + std::to_string(hi));
        }
    }
    if (u > hi)
        raise(PyExc_ValueError, std::string(name) + " must be at most " + std::to_string(hi));
    return u;
}

}  // namespace zentu::py_ext
