/*
 * Runs one capture for Python: the arguments are checked and turned into a kit request under the
 * GIL, the session fills a NumPy array with the GIL released, and the outcome becomes that array
 * or an exception. A token holds one reference to the array while a read may still write into it.
 * The token can die on a thread without the GIL, so its deleter only queues the object, and
 * release_let_go() drops the queued references later, under the GIL.
 */
#include "capture.h"

#include <pybind11/numpy.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "capture/session.h"
#include "channels.h"
#include "errors.h"
#include "messages.h"

namespace zentu::py_ext {
namespace {

// References the sessions let go of, possibly without the GIL: dropped by
// release_let_go().  Never destroyed: the kit drains its abandoned reads
// once more at exit, after this module's own statics may be gone.
struct LetGo {
    std::mutex mu;
    std::vector<PyObject *> objects;
};
LetGo &let_go()
{
    static LetGo *l = new LetGo;
    return *l;
}

bool starts_with(const std::string &s, std::string_view prefix)
{
    return s.rfind(prefix, 0) == 0;
}

std::string of(size_t done, size_t len)
{
    return std::to_string(done) + " of " + std::to_string(len) + " bytes";
}

// A capture that did not complete, in the words and exceptions Python's
// capture has always raised, from the session's documented messages.
[[noreturn]] void raise_failed(const kit::CaptureResult &r, size_t len, const Lines &lines)
{
    // The cases below are told apart by the message's text, so a reworded session message ends in
    // a more general exception here.
    const std::string &m = r.message;
    switch (r.end) {
    case kit::CaptureEnd::Complete: break;
    case kit::CaptureEnd::Stopped:
        raise(PyExc_InterruptedError, "capture: interrupted after " + of(r.bytes, len));
    case kit::CaptureEnd::TimedOut:
        if (m.find("earlier read into this buffer") != std::string::npos)
            raise(PyExc_TimeoutError, "capture: an earlier read into this array is still in flight");
        raise(PyExc_TimeoutError, "capture: timed out after " + of(r.bytes, len));
    case kit::CaptureEnd::Failed:
        // The library refuses a channel list without an errno of its own.
        if (starts_with(m, "setting the sample count failed") && r.error == EINVAL)
            raise(PyExc_ValueError, "zentuSetCount: the board refuses this channel list" +
                                        (lines.empty() ? std::string() : ": " + joined(lines)));
        if (starts_with(m, "setting the sample count failed"))
            raise_os(r.error, "zentuSetCount");
        if (starts_with(m, "arming the acquisition failed"))
            raise_os(r.error, "zentuArm");
        // Must come before the shorter prefix kReading, which would match these messages too.
        if (starts_with(m, "reading the samples failed: read failed: "))
            raise_os(r.error, "capture: reading the samples");
        if (starts_with(m, "capture ended early"))
            raise_os(EIO, "capture: the device ended its data after " + of(r.bytes, len));
        constexpr std::string_view kReading = "reading the samples failed: ";
        // Only the prefix is cut: "reading the samples failed: X" becomes "capture: X".
        raise_os_text(r.error, "capture: " + (starts_with(m, kReading) ? m.substr(kReading.size()) : m));
    }
    raise_os(EIO, "capture: " + m);
}

// The timeout: a float, an int or NumPy's scalars of either; no bool, no
// text.  None: no limit.
std::optional<std::chrono::nanoseconds> timeout_of(py::handle timeout_o)
{
    if (timeout_o.is_none())
        return std::nullopt;
    PyObject *o = timeout_o.ptr();
    const PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    // A bool is an int to PyIndex_Check, so it is refused first. nb_float lets in NumPy's float
    // scalars, which need not be Python floats.
    if (PyBool_Check(o) || !(PyFloat_Check(o) || PyIndex_Check(o) || (nb && nb->nb_float)))
        raise(PyExc_TypeError, "timeout must be a number of seconds or None");
    const char *range = "timeout must be from 0 to 1e9 seconds, or None";
    const double t = PyFloat_AsDouble(o);
    // -1.0 is both a value and PyFloat_AsDouble's error mark; a real -1.0 goes on to the range
    // check.
    if (t == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        PyErr_Clear();  // an int beyond a float's range
        raise(PyExc_ValueError, range);
    }
    // Written as !(t >= 0) so that a NaN is refused as well; t < 0 would let it through.
    if (!(t >= 0) || t > 1e9)
        raise(PyExc_ValueError, range);
    // The limit of 1e9 seconds is 1e18 ns, which a 64-bit count holds. 0.5 becomes 500000000 ns.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t));
}

// out, checked, or a new array of the capture's shape.
py::object array_for(py::handle out_o, size_t nch, size_t samples)
{
    if (out_o.is_none())
        return py::array_t<int16_t>({static_cast<py::ssize_t>(nch), static_cast<py::ssize_t>(samples)});
    if (!py::isinstance<py::array>(out_o))
        raise(PyExc_TypeError,
              std::string("out must be a numpy.ndarray, not ") + Py_TYPE(out_o.ptr())->tp_name);
    auto a = py::reinterpret_borrow<py::array>(out_o);
    // The identity test is the quick way; equal() accepts a distinct but equivalent dtype and
    // still refuses swapped byte order.
    if (!a.dtype().is(py::dtype::of<int16_t>()) && !a.dtype().equal(py::dtype::of<int16_t>()))
        raise(PyExc_TypeError, "out must have dtype int16 (native byte order)");
    if (a.ndim() != 2 || a.shape(0) != static_cast<py::ssize_t>(nch) ||
        a.shape(1) != static_cast<py::ssize_t>(samples))
        raise(PyExc_ValueError,
              "out must have shape (" + std::to_string(nch) + ", " + std::to_string(samples) + ")");
    // The read is given one address and one length, so the rows must lie end to end without gaps.
    if (!(a.flags() & py::array::c_style))
        raise(PyExc_ValueError, "out must be C-contiguous");
    if (!a.writeable())
        raise(PyExc_ValueError, "out must be writeable");
    return py::reinterpret_borrow<py::object>(out_o);
}

}  // namespace

std::shared_ptr<void> keep_alive(py::handle o)
{
    // Needs the GIL. If making the shared_ptr throws, it runs the deleter, so the reference is
    // queued rather than lost.
    Py_INCREF(o.ptr());
    return std::shared_ptr<void>(o.ptr(), [](void *p) {
        LetGo &l = let_go();
        std::lock_guard lock(l.mu);
        l.objects.push_back(static_cast<PyObject *>(p));
    });
}

void release_let_go()
{
    // The references are dropped after the lock is gone: Py_DECREF can run Python code that comes
    // back here, and mu is not recursive.
    std::vector<PyObject *> go;
    {
        LetGo &l = let_go();
        std::lock_guard lock(l.mu);
        go.swap(l.objects);
    }
    for (PyObject *o : go)
        Py_DECREF(o);
}

void release_answered_reads()
{
    // First the reads, then the references: tokens let go by the reaping are in the queue when
    // release_let_go() empties it.
    kit::reap_abandoned_reads();
    release_let_go();
}

void wait_for_reads_at_exit()
{
    {
        py::gil_scoped_release nogil;
        kit::drain_abandoned_reads();
    }
    release_let_go();
}

py::object Board::capture(py::handle channels, py::handle samples_o, py::handle timeout_o, py::handle out_o)
{
    kit::CaptureRequest request;
    request.channels = channel_list(channels);
    request.samples = static_cast<size_t>(whole(samples_o, "samples", 16, 0xFFFFFFF0u));
    if (request.samples % 16)
        raise(PyExc_ValueError, "samples must be a multiple of 16, not " + std::to_string(request.samples));
    request.timeout = timeout_of(timeout_o);
    py::object out = array_for(out_o, request.channels.size(), request.samples);
    // Checked after the arguments, whose conversion can run Python code (__index__, __float__)
    // that closes the board.
    check_open();
    check_writable("capture");
    auto *buf = reinterpret_cast<std::byte *>(py::detail::array_proxy(out.ptr())->data);
    const size_t len = request.bytes();

    release_answered_reads();
    std::shared_ptr<void> token = keep_alive(out);
    kit::CaptureResult r;
    Lines lines;
    bool closed = false;
    {
        // The GIL goes before mu_ is taken. A thread waiting for mu_ with the GIL held would block
        // the capture that owns mu_ as soon as that one needs the GIL to look at signals.
        py::gil_scoped_release nogil;
        std::lock_guard lock(mu_);
        kit::MessageCapture capture;
        if (!session_) {
            closed = true;  // by another thread, since check_open()
        } else {
            r = session_->capture(request, {{buf, len}, token});
            session_->reap();
        }
        lines = capture.messages();
    }
    // Let go before release_let_go() below: if this is the last copy, the array's extra reference
    // is dropped in this call and not in a later one.
    token.reset();
    // A signal seen while it waited ended it: its exception is set.
    std::optional<py::error_already_set> signalled;
    // Takes the exception out of Python's error indicator, so that the logging below does not run
    // with one pending.
    if (PyErr_Occurred())
        signalled.emplace();
    release_let_go();
    log_lines(lines);
    // Goes before the result, so Ctrl-C surfaces as KeyboardInterrupt and not as raise_failed()'s
    // InterruptedError. The lines are logged by then in either case.
    if (signalled)
        throw *signalled;
    if (closed)
        check_open();
    if (!r.complete())
        raise_failed(r, len, lines);
    return out;
}

}  // namespace zentu::py_ext
