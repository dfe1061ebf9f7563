#include "capture.h"

#include <pybind11/numpy.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "channels.h"
#include "errors.h"
#include "zentu.h"

namespace zentu::py_ext {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a blocking wait goes without looking at Python's signals.
constexpr auto kSlice = std::chrono::milliseconds(100);

timespec to_timespec(Clock::duration d)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Contexts of closed boards whose reads were still in flight, with their
// buffers, until the kernel lets go of them.
std::mutex g_graves_mu;
std::vector<Reads> g_graves;

// The channel list as a selector: the kit's checks, then the board's own
// (an 8-channel firmware refuses 9 and 10 at zentuSetCount).
Sis8300ChannelSel channel_selector(py::handle channels, size_t &count)
{
    const std::vector<unsigned> list = channel_list(channels);
    Sis8300ChannelSel sel = 0;
    for (size_t k = 0; k < list.size(); ++k)
        sel |= static_cast<Sis8300ChannelSel>(list[k]) << (4 * k);
    count = list.size();
    return sel;
}

}  // namespace

bool Reads::any_busy() const
{
    for (const auto &s : slots)
        if (s.busy)
            return true;
    return false;
}

void Reads::release_owners()
{
    for (auto &s : slots)
        if (!s.busy && s.owner) {
            Py_DECREF(s.owner);
            s.owner = nullptr;
        }
}

int Reads::collect(timespec *wait, uint64_t want, int64_t *res, bool *got)
{
    std::array<io_event, kSlots> ev;
    const int n = saio_getevents(ctx, 1, kSlots, ev.data(), wait);
    if (n < 0)
        return -1;
    for (int i = 0; i < n; ++i) {
        Slot &s = slots[ev[i].data % kSlots];
        if (!s.busy || s.tag != ev[i].data)
            continue;
        s.busy = false;
        if (ev[i].data == want) {
            *res = ev[i].res;
            *got = true;
        }
    }
    return n;
}

void bury(Reads &&reads)
{
    std::lock_guard lock(g_graves_mu);
    g_graves.push_back(std::move(reads));
}

void reap_graves()
{
    std::lock_guard lock(g_graves_mu);
    for (auto it = g_graves.begin(); it != g_graves.end();) {
        int64_t res;
        bool got = false;
        timespec zero{0, 0};
        while (it->any_busy() && it->collect(&zero, 0, &res, &got) > 0) {
        }
        if (it->any_busy()) {
            ++it;
            continue;
        }
        saio_ctx_destroy(it->ctx);
        it->release_owners();
        it = g_graves.erase(it);
    }
}

void drain_graves()
{
    std::vector<Reads> graves;
    {
        std::lock_guard lock(g_graves_mu);
        graves.swap(g_graves);
    }
    {
        py::gil_scoped_release nogil;
        for (auto &g : graves) {
            saio_ctx_destroy(g.ctx);
            for (auto &s : g.slots)
                s.busy = false;
        }
    }
    for (auto &g : graves)
        g.release_owners();
}

py::object Board::capture(py::handle channels, py::handle samples_o, py::handle timeout_o, py::handle out_o)
{
    size_t nch = 0;
    const Sis8300ChannelSel sel = channel_selector(channels, nch);
    const auto samples = static_cast<unsigned>(whole(samples_o, "samples", 16, 0xFFFFFFF0u));
    if (samples % 16)
        raise(PyExc_ValueError, "samples must be a multiple of 16, not " + std::to_string(samples));
    bool limited = !timeout_o.is_none();
    Clock::duration timeout{};
    if (limited) {
        // A float, an int or NumPy's scalars of either; no bool, no text.
        PyObject *o = timeout_o.ptr();
        const PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
        if (PyBool_Check(o) || !(PyFloat_Check(o) || PyIndex_Check(o) || (nb && nb->nb_float)))
            raise(PyExc_TypeError, "timeout must be a number of seconds or None");
        const char *range = "timeout must be from 0 to 1e9 seconds, or None";
        const double t = PyFloat_AsDouble(o);
        if (t == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError))
                throw py::error_already_set();
            PyErr_Clear();  // an int beyond a float's range
            raise(PyExc_ValueError, range);
        }
        if (!(t >= 0) || t > 1e9)
            raise(PyExc_ValueError, range);
        timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    }

    py::object out;
    if (out_o.is_none()) {
        out = py::array_t<int16_t>({static_cast<py::ssize_t>(nch), static_cast<py::ssize_t>(samples)});
    } else {
        if (!py::isinstance<py::array>(out_o))
            raise(PyExc_TypeError, std::string("out must be a numpy.ndarray, not ") + Py_TYPE(out_o.ptr())->tp_name);
        auto a = py::reinterpret_borrow<py::array>(out_o);
        if (!a.dtype().is(py::dtype::of<int16_t>()) && !a.dtype().equal(py::dtype::of<int16_t>()))
            raise(PyExc_TypeError, "out must have dtype int16 (native byte order)");
        if (a.ndim() != 2 || a.shape(0) != static_cast<py::ssize_t>(nch) ||
            a.shape(1) != static_cast<py::ssize_t>(samples))
            raise(PyExc_ValueError, "out must have shape (" + std::to_string(nch) + ", " + std::to_string(samples) +
                                        ")");
        if (!(a.flags() & py::array::c_style))
            raise(PyExc_ValueError, "out must be C-contiguous");
        if (!a.writeable())
            raise(PyExc_ValueError, "out must be writeable");
        out = py::reinterpret_borrow<py::object>(out_o);
    }
    check_open();
    check_writable("capture");
    auto *buf = reinterpret_cast<std::byte *>(py::detail::array_proxy(out.ptr())->data);
    const size_t len = nch * size_t{samples} * sizeof(int16_t);

    reap_graves();
    reads_.release_owners();
    Slot *mine = nullptr;
    for (auto &s : reads_.slots)
        if (!s.busy && !s.owner) {
            mine = &s;
            break;
        }
    if (!mine)
        raise_os(EBUSY, "capture: " + std::to_string(kSlots) + " earlier reads are still in flight");
    mine->owner = out.ptr();
    Py_INCREF(mine->owner);
    mine->lo = buf;
    mine->hi = buf + len;

    enum class End { Done, Refused, Failed, Timeout, Short, Signal, Interrupted } end = End::Done;
    int err = 0;
    std::string call;
    size_t done = 0;
    {
        py::gil_scoped_release nogil;
        std::lock_guard lock(mu_);
        Clock::time_point deadline{};
        // One slice of waiting for completions, then Python's signals.
        // False when the capture must end (end says why).
        auto wait_slice = [&](uint64_t want, int64_t *res, bool *got) {
            timespec ts = to_timespec(kSlice);
            if (limited) {
                const auto left = deadline - Clock::now();
                if (left <= Clock::duration::zero()) {
                    end = End::Timeout;
                    return false;
                }
                if (left < kSlice)
                    ts = to_timespec(left);
            }
            if (reads_.collect(&ts, want, res, got) < 0 && errno != EINTR) {
                end = End::Failed;
                err = errno;
                call = "saio_getevents";
                return false;
            }
            if (want && *got)
                return true;
            if (interrupt_.load()) {
                end = End::Interrupted;
                return false;
            }
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) {
                end = End::Signal;
                return false;
            }
            return true;
        };

        errno = 0;
        if (interrupt_.load()) {
            end = End::Interrupted;
        } else if (zentuSetCount(fd_, sel, samples) != 0) {
            err = errno;
            end = err ? End::Failed : End::Refused;
            call = "zentuSetCount";
        } else if (errno = 0, zentuArm(fd_, 0) != 0) {
            err = errno;
            end = End::Failed;
            call = "zentuArm";
        }
        deadline = Clock::now() + timeout;
        // A read given up on earlier may still be writing into this buffer;
        // the arm above makes the board answer it.
        for (bool overlap = true; end == End::Done && overlap;) {
            overlap = false;
            for (auto &s : reads_.slots)
                overlap |= &s != mine && s.busy && s.lo < mine->hi && buf < s.hi;
            int64_t res;
            bool got = false;
            if (overlap && !wait_slice(0, &res, &got) && end == End::Timeout)
                call = "capture: an earlier read into this array is still in flight";
        }
        while (end == End::Done && done < len) {
            mine->tag = (++reads_.generation << 4) | static_cast<uint64_t>(mine - reads_.slots.data());
            saio_setup_for_read(&mine->cb, fd_, buf + done, len - done, static_cast<off_t>(done));
            mine->cb.aio_data = mine->tag;
            iocb *list[1] = {&mine->cb};
            if (saio_submit(reads_.ctx, 1, list) != 1) {
                end = End::Failed;
                err = errno;
                call = "saio_submit";
                break;
            }
            mine->busy = true;
            int64_t res = 0;
            bool got = false;
            while (!got && wait_slice(mine->tag, &res, &got)) {
            }
            if (!got)
                break;
            if (res < 0) {
                end = End::Failed;
                err = static_cast<int>(-res);
                call = "capture: reading the samples";
            } else if (res == 0) {
                end = End::Short;
            } else {
                done += static_cast<size_t>(res);
            }
        }
        if (end == End::Timeout && mine->busy) {
            io_event ev;
            if (saio_cancel(reads_.ctx, &mine->cb, &ev) == 0)
                mine->busy = false;
        }
    }
    reads_.release_owners();
    switch (end) {
    case End::Done: return out;
    case End::Signal: throw py::error_already_set();
    case End::Interrupted:
        raise(PyExc_InterruptedError, "capture: interrupted after " + std::to_string(done) + " of " +
                                          std::to_string(len) + " bytes");
    case End::Refused:
        raise(PyExc_ValueError, "zentuSetCount: the board refuses this channel list (its message is on "
                                "standard error)");
    case End::Failed: raise_os(err, call);
    case End::Short:
        raise_os(EIO, "capture: the device ended its data after " + std::to_string(done) + " of " +
                          std::to_string(len) + " bytes");
    case End::Timeout:
        break;
    }
    const std::string what = call.empty() ? "capture: timed out after " + std::to_string(done) + " of " +
                                                std::to_string(len) + " bytes"
                                          : call;
    raise(PyExc_TimeoutError, what);
}

}  // namespace zentu::py_ext
