// zentu._zentu: the compiled part of the Python package, a thin layer over
// the C interface.  The pure-Python layer (zentu/__init__.py) adds the plan
// record, the clock bookkeeping and the board's summary on top of it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "saio.h"
#include "analysis/spectrum.h"
#include "zentu.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

// The longest a blocking wait goes without looking at Python's signals.
constexpr auto kSlice = std::chrono::milliseconds(100);
// Reads that one board may have in flight: the one of a capture and those
// that earlier captures gave up on (a timeout, an interrupt).
constexpr unsigned kSlots = 16;

[[noreturn]] void raise_os(int err, const std::string &call)
{
    if (err == 0)
        err = EIO;
    const std::string text = call + ": " + std::strerror(err);
    // OSError(errno, text) picks the subclass for the errno itself.
    py::object e = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(PyExc_OSError, "is", err, text.c_str()));
    if (!e)
        throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise(PyObject *type, const std::string &what)
{
    PyErr_SetString(type, what.c_str());
    throw py::error_already_set();
}

// A whole number in lo..hi: an int or anything with __index__, as NumPy's
// integers; TypeError for anything else (a bool, a float).
uint64_t whole(py::handle o, const char *name, uint64_t lo, uint64_t hi)
{
    if (PyBool_Check(o.ptr()) || !PyIndex_Check(o.ptr()))
        raise(PyExc_TypeError, std::string(name) + " must be an int, not " + Py_TYPE(o.ptr())->tp_name);
    py::object v = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
    if (!v)
        throw py::error_already_set();
    int overflow = 0;
    const long long s = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && s < 0) || (overflow == 0 && static_cast<uint64_t>(s) < lo))
        raise(PyExc_ValueError, std::string(name) + " must be at least " + std::to_string(lo));
    uint64_t u = static_cast<uint64_t>(s);
    if (overflow > 0) {
        u = PyLong_AsUnsignedLongLong(v.ptr());
        if (u == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            raise(PyExc_ValueError, std::string(name) + " must be at most " + std::to_string(hi));
        }
    }
    if (u > hi)
        raise(PyExc_ValueError, std::string(name) + " must be at most " + std::to_string(hi));
    return u;
}

timespec to_timespec(Clock::duration d)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// ---- the planner, its messages taken from standard error ----

// Held while standard error points elsewhere, so that two planners do not
// swap each other's descriptors.
std::mutex g_stderr_mu;
int g_messages_fd = -1;  // a memory file that receives them, kept for reuse

struct PlanRun {
    int rc = -1;
    int sys_err = 0;
    Si5326Parms_ p{};
    std::string messages;
};

PlanRun run_planner(uint64_t fout, Si5326Parms_ p)
{
    PlanRun r;
    std::lock_guard lock(g_stderr_mu);
    if (g_messages_fd < 0 && (g_messages_fd = memfd_create("zentu-plan-messages", MFD_CLOEXEC)) < 0) {
        r.sys_err = errno;
        return r;
    }
    if (ftruncate(g_messages_fd, 0) != 0 || lseek(g_messages_fd, 0, SEEK_SET) != 0) {
        r.sys_err = errno;
        return r;
    }
    std::fflush(stderr);
    const int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 && errno != EBADF) {
        r.sys_err = errno;
        return r;
    }
    if (dup2(g_messages_fd, 2) < 0) {
        r.sys_err = errno;
        if (saved >= 0)
            close(saved);
        return r;
    }
    r.rc = si53xx_calcParms(fout, &p, 0);
    std::fflush(stderr);
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    } else {
        close(2);
    }
    r.p = p;
    const off_t size = lseek(g_messages_fd, 0, SEEK_CUR);
    if (size > 0) {
        r.messages.resize(static_cast<size_t>(size));
        const ssize_t n = pread(g_messages_fd, r.messages.data(), r.messages.size(), 0);
        r.messages.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // The library's texts still reach standard error.
        for (size_t done = 0; done < r.messages.size();) {
            const ssize_t w = write(2, r.messages.data() + done, r.messages.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
    }
    return r;
}

py::tuple calc_parms(py::handle fout_o, py::handle fin_o, py::handle bw_o, bool wideband)
{
    const uint64_t fout = whole(fout_o, "fout", 0, UINT64_MAX);
    Si5326Parms_ p{};
    p.fin = static_cast<unsigned long>(whole(fin_o, "fin", 1, 4294967295u));
    p.bw = static_cast<unsigned int>(whole(bw_o, "bw", 0, 4294967295u));
    p.wb = wideband ? 1 : 0;
    PlanRun r;
    {
        py::gil_scoped_release nogil;
        r = run_planner(fout, p);
    }
    if (r.sys_err)
        raise_os(r.sys_err, "capturing the planner's messages");
    py::object fields = py::none();
    if (r.rc == 0)
        fields = py::make_tuple(r.p.n3, r.p.n2h, r.p.n2l, r.p.n1h, r.p.nc, r.p.bwsel, r.p.bw);
    return py::make_tuple(fields, py::str(r.messages));
}

// ---- reads in flight ----

// One read's request block and the Python object that owns its buffer,
// referenced until the kernel has answered the read.
struct Slot {
    iocb cb{};
    PyObject *owner = nullptr;
    const std::byte *lo = nullptr, *hi = nullptr;
    uint64_t tag = 0;
    bool busy = false;
};

// An AIO context and its reads.  Its owner references are dropped only with
// the GIL held (release_owners).
struct Reads {
    aio_context_t ctx = 0;
    std::array<Slot, kSlots> slots{};
    uint64_t generation = 0;

    bool any_busy() const
    {
        for (const auto &s : slots)
            if (s.busy)
                return true;
        return false;
    }
    void release_owners()
    {
        for (auto &s : slots)
            if (!s.busy && s.owner) {
                Py_DECREF(s.owner);
                s.owner = nullptr;
            }
    }
    // Collect what has completed within `wait` (null: without limit).  The
    // result of the read tagged `want` lands in *res.  -1 with errno when
    // the wait failed (EINTR included), else the number collected.
    int collect(timespec *wait, uint64_t want, int64_t *res, bool *got)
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
};

// Contexts of closed boards whose reads were still in flight, with their
// buffers, until the kernel lets go of them.
std::mutex g_graves_mu;
std::vector<Reads> g_graves;

// Take what has come in on the closed boards' contexts, without waiting, and
// destroy those with nothing left in flight.  GIL held.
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

// At exit: wait for the kernel to let go of every buffer.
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

// ---- the board ----

class Board {
public:
    explicit Board(const std::string &path) : path_(path)
    {
        // open(2) would stop at the NUL and open another file.
        if (path.find('\0') != std::string::npos)
            throw py::value_error("embedded null byte");
        reap_graves();
        int fd, err = 0;
        {
            py::gil_scoped_release nogil;
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            err = errno;
        }
        if (fd < 0) {
            errno = err;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw py::error_already_set();
        }
        if (saio_ctx_create(kSlots, &reads_.ctx) != 0) {
            const int e = errno;
            ::close(fd);
            raise_os(e, "saio_ctx_create");
        }
        fd_ = fd;
    }
    ~Board()
    {
        if (fd_ >= 0)
            close_locked();
    }
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const std::string &path() const { return path_; }
    bool closed() const { return fd_ < 0; }
    int fileno() const
    {
        check_open();
        return fd_;
    }

    void close()
    {
        if (fd_ < 0)
            return;
        {
            py::gil_scoped_release nogil;
            std::lock_guard lock(mu_);
            if (!reads_.any_busy()) {
                saio_ctx_destroy(reads_.ctx);
                reads_.ctx = 0;
            }
        }
        close_locked();
        reap_graves();
    }

    // Taken by a capture at every wait slice: another thread's way to end it.
    void interrupt(bool on) { interrupt_.store(on); }
    bool interrupting() const { return interrupt_.load(); }

    uint32_t read_reg(py::handle reg_o)
    {
        const auto reg = static_cast<unsigned>(whole(reg_o, "reg", 0, 0xFFFFFFFFu));
        check_open();
        uint32_t v = 0;
        int rc, err;
        {
            py::gil_scoped_release nogil;
            std::lock_guard lock(mu_);
            errno = 0;
            rc = zentuReadReg(fd_, reg, &v);
            err = errno;
        }
        if (rc != 0)
            raise_os(err, "zentuReadReg " + hex(reg));
        return v;
    }

    void write_reg(py::handle reg_o, py::handle value_o)
    {
        const auto reg = static_cast<unsigned>(whole(reg_o, "reg", 0, 0xFFFFFFFFu));
        const auto value = static_cast<uint32_t>(whole(value_o, "value", 0, 0xFFFFFFFFu));
        check_open();
        int rc, err;
        {
            py::gil_scoped_release nogil;
            std::lock_guard lock(mu_);
            errno = 0;
            rc = zentuWriteReg(fd_, reg, value);
            err = errno;
        }
        if (rc != 0)
            raise_os(err, "zentuWriteReg " + hex(reg));
    }

    // plan: None or (fin, n3, n2h, n2l, n1h, nc, bw, bwsel, wb), checked by
    // the Python layer.
    void setup(py::object plan, unsigned int clkhl, bool exttrig)
    {
        Si5326Parms_ p{};
        const bool have_plan = !plan.is_none();
        if (have_plan) {
            auto t = plan.cast<py::tuple>();
            if (t.size() != 9)
                raise(PyExc_ValueError, "a plan has 9 fields");
            p.fin = static_cast<unsigned long>(whole(t[0], "fin", 1, 4294967295u));
            p.n3 = static_cast<unsigned>(whole(t[1], "n3", 0, 0xFFFFFFFFu));
            p.n2h = static_cast<unsigned>(whole(t[2], "n2h", 0, 0xFFFFFFFFu));
            p.n2l = static_cast<unsigned>(whole(t[3], "n2l", 0, 0xFFFFFFFFu));
            p.n1h = static_cast<unsigned>(whole(t[4], "n1h", 0, 0xFFFFFFFFu));
            p.nc = static_cast<unsigned>(whole(t[5], "nc", 0, 0xFFFFFFFFu));
            p.bw = static_cast<unsigned>(whole(t[6], "bw", 0, 0xFFFFFFFFu));
            p.bwsel = static_cast<int>(whole(t[7], "bwsel", 0, 15));
            p.wb = t[8].cast<bool>() ? 1 : 0;
        }
        check_open();
        int rc, err;
        {
            py::gil_scoped_release nogil;
            std::lock_guard lock(mu_);
            errno = 0;
            rc = zentuSetup(fd_, have_plan ? &p : nullptr, clkhl, exttrig ? 1 : 0);
            err = errno;
        }
        if (rc != 0)
            raise_os(err, "zentuSetup");
    }

    // (firmware version, ADC chip ID, ADC grade register, maximum clock or
    // None for an unknown chip, Si5326 status word or None).
    py::tuple info()
    {
        check_open();
        struct Fail {
            int err = 0;
            std::string call;
        } fail;
        uint32_t version = 0;
        int id = -1, status = -1;
        unsigned grade = 0;
        unsigned long fclk = 0;
        {
            py::gil_scoped_release nogil;
            std::lock_guard lock(mu_);
            errno = 0;
            if (zentuReadReg(fd_, 0x00, &version) != 0) {
                fail = {errno, "zentuReadReg 0x0"};
            } else if (errno = 0, (id = zentuGetADC_ID(fd_)) < 0) {
                fail = {errno, "zentuGetADC_ID"};
            } else if (int e = adc_grade(grade); e != 0) {
                fail = {e, "reading the ADC's grade register 0x02"};
            } else {
                errno = 0;
                fclk = zentuGetFclkMax(fd_);
                if (fclk == 0 && errno != 0)
                    fail = {errno, "zentuGetFclkMax"};
                else
                    status = si5326_status(fd_);
            }
        }
        if (!fail.call.empty())
            raise_os(fail.err, fail.call);
        return py::make_tuple(version, id, grade, fclk ? py::cast(fclk) : py::none(),
                              status >= 0 ? py::cast(status) : py::none());
    }

    py::object capture(py::handle channels, py::handle samples_o, py::handle timeout_o, py::handle out_o);

private:
    void check_open() const
    {
        if (fd_ < 0)
            raise(PyExc_ValueError, "I/O operation on a closed board");
    }

    // The descriptor goes; a context with reads in flight goes to the graves
    // with its buffers.  GIL held.
    void close_locked()
    {
        if (reads_.ctx) {
            if (reads_.any_busy()) {
                std::lock_guard lock(g_graves_mu);
                g_graves.push_back(std::exchange(reads_, Reads{}));
            } else {
                saio_ctx_destroy(reads_.ctx);
                reads_.ctx = 0;
            }
        }
        reads_.release_owners();
        ::close(fd_);
        fd_ = -1;
    }

    // Register 0x02 of ADC instance 0 through the ADC serial interface
    // (0x48): a read command, then the busy bit (27) polled until clear.
    int adc_grade(unsigned &grade) const
    {
        constexpr unsigned kAdcSpi = 0x48;
        if (zentuWriteReg(fd_, kAdcSpi, (1u << 23) | (0x02u << 8)) != 0)
            return errno ? errno : EIO;
        for (int round = 0; round < 100; ++round) {
            timespec ten_us{0, 10000};
            nanosleep(&ten_us, nullptr);
            uint32_t v = 0;
            if (zentuReadReg(fd_, kAdcSpi, &v) != 0)
                return errno ? errno : EIO;
            if (!(v & (1u << 27))) {
                grade = v & 0xFF;
                return 0;
            }
        }
        return ETIMEDOUT;
    }

    static std::string hex(unsigned v)
    {
        char b[16];
        std::snprintf(b, sizeof b, "0x%X", v);
        return b;
    }

    int fd_ = -1;
    std::string path_;
    // One caller at a time on the board and its context; taken with the
    // GIL released.
    std::mutex mu_;
    Reads reads_;
    std::atomic<bool> interrupt_{false};
};

// The channel list as a selector; ValueError/TypeError for a bad one.
Sis8300ChannelSel channel_selector(py::handle channels, size_t &count)
{
    if (PyUnicode_Check(channels.ptr()) || PyBytes_Check(channels.ptr()))
        raise(PyExc_TypeError, "channels must be a sequence of channel numbers");
    py::object seq = py::reinterpret_steal<py::object>(
        PySequence_Fast(channels.ptr(), "channels must be a sequence of channel numbers"));
    if (!seq)
        throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n < 1 || n > 10)
        raise(PyExc_ValueError, "channels: 1 to 10 channels, not " + std::to_string(n));
    Sis8300ChannelSel sel = 0;
    unsigned seen = 0;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const auto ch = static_cast<unsigned>(whole(PySequence_Fast_GET_ITEM(seq.ptr(), k), "a channel", 1, 1000));
        if (ch < 1 || ch > 10)
            raise(PyExc_ValueError, "channel " + std::to_string(ch) + ": channels are 1 to 10");
        if (seen & (1u << ch))
            raise(PyExc_ValueError, "channel " + std::to_string(ch) + " is named twice");
        seen |= 1u << ch;
        sel |= static_cast<Sis8300ChannelSel>(ch) << (4 * k);
    }
    count = static_cast<size_t>(n);
    return sel;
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

// ---- the analysis of tools/spectrum.h ----

// Rows shorter than this are analysed on the calling thread alone.
constexpr size_t kParallelSamples = 4096;

py::object maybe(const std::optional<double> &v) { return v ? py::object(py::float_(*v)) : py::none(); }

// data: C-contiguous int16 (channels x samples), checked by the Python
// layer; one tuple per row, in the field order of zentu.ChannelAnalysis.
py::list analyse(py::array_t<int16_t, py::array::c_style> data, double rate_hz, std::vector<unsigned> channels)
{
    if (data.ndim() != 2 || static_cast<size_t>(data.shape(0)) != channels.size())
        raise(PyExc_ValueError, "analyse: data must be channels x samples");
    const size_t n = static_cast<size_t>(data.shape(1));
    std::vector<zentu::kit::ChannelAnalysis> a;
    {
        py::gil_scoped_release nogil;
        // The rows side by side: a capture of ten long channels is analysed
        // in the time of one or two.  Their dBFS spectra too, which the
        // arrays below need, rather than one row after another under the GIL.
        a = zentu::kit::analyse_rows(data.data(), n, channels, rate_hz, n >= kParallelSamples ? 0 : 1, true);
    }
    py::list out;
    for (auto &c : a) {
        py::array_t<double> spectrum(static_cast<py::ssize_t>(c.spectrum_dbfs.size()));
        std::copy(c.spectrum_dbfs.begin(), c.spectrum_dbfs.end(), spectrum.mutable_data());
        py::list harmonics;
        for (double h : c.harmonic_hz)
            harmonics.append(h);
        py::dict missing;
        for (std::size_t i = 0; i < zentu::kit::kFigures; ++i)
            if (!c.missing[i].empty())
                missing[zentu::kit::kFigureNames[i]] = c.missing[i];
        out.append(py::make_tuple(c.channel, c.min, c.max, c.mean, c.rms, c.clipped, c.fft_samples, c.bin_hz,
                                  maybe(c.tone_hz), maybe(c.dbfs), maybe(c.snr_db), maybe(c.sinad_db),
                                  maybe(c.sfdr_db), maybe(c.thd_db), maybe(c.enob), py::tuple(harmonics),
                                  spectrum, missing));
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_zentu, m)
{
    // The docstrings carry their own signatures, in Python's types.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "The compiled part of zentu: thin calls over the library's C interface.  Use the zentu package.";

    m.def("calc_parms", &calc_parms, py::arg("fout"), py::arg("fin"), py::arg("bw"), py::arg("wideband"),
          "calc_parms(fout, fin, bw, wideband) -> tuple\n\n"
          "si53xx_calcParms with the GIL released: ((n3, n2h, n2l, n1h, nc, bwsel, bw) or None,\n"
          "the planner's messages on standard error).");
    m.def(
        "get_9510_clkhl", [](unsigned ratio) { return zentuGet9510Clkhl(ratio); }, py::arg("ratio"),
        "get_9510_clkhl(ratio) -> int\n\nzentuGet9510Clkhl: the AD9510 divider word for a division ratio.");
    m.def("analyse", &analyse, py::arg("data"), py::arg("rate_hz"), py::arg("channels"),
          "analyse(data, rate_hz, channels) -> list\n\n"
          "tools/spectrum.h's analyse_channel for each row of a C-contiguous int16 array, with the\n"
          "GIL released: one tuple per row in zentu.ChannelAnalysis's field order.");
    m.def("window_name", [] { return std::string(zentu::kit::kWindowName); },
          "window_name() -> str\n\nThe analysis window.");
    m.def("drain_reads", &drain_graves,
          "drain_reads()\n\nWait until the kernel has answered every read of a closed board (run at exit).");

    py::class_<Board>(m, "Board", "An open device file of the board (the compiled base of zentu.Board).")
        .def(py::init<const std::string &>(), py::arg("path"))
        .def_property_readonly("path", &Board::path, "The device file's path.")
        .def_property_readonly("closed", &Board::closed, "True once close() has run.")
        .def("fileno", &Board::fileno, "fileno() -> int\n\nThe descriptor of the device file.")
        .def("close", &Board::close,
             "close()\n\nClose the device file.  A read still in flight keeps its array alive until the\n"
             "kernel answers it; closing does not wait for it.  Closing twice does nothing.")
        .def("read_reg", &Board::read_reg, py::arg("reg"),
             "read_reg(reg) -> int\n\nRead board register reg (zentuReadReg).  OSError on failure.")
        .def("write_reg", &Board::write_reg, py::arg("reg"), py::arg("value"),
             "write_reg(reg, value)\n\nWrite a 32-bit value to board register reg (zentuWriteReg).\n"
             "OSError on failure.")
        .def("_setup", &Board::setup, py::arg("plan"), py::arg("clkhl"), py::arg("exttrig"))
        .def("_info", &Board::info)
        // Positional only: pybind11 keeps an object for every call made
        // with keywords, and a capture loop must make no garbage.  The
        // Python layer's Board.capture takes the keywords.
        .def("_capture", &Board::capture)
        .def("interrupt", &Board::interrupt, py::arg("on") = true,
             "interrupt(on=True)\n\nWhile on, captures end within 0.1 s (or at once, before the board is\n"
             "touched) with InterruptedError: another thread's way to stop one.  The read stays in\n"
             "flight as after Ctrl-C.  interrupt(False) lets captures run again.")
        .def_property_readonly("interrupting", &Board::interrupting, "True while interrupt() is on.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Board &b, py::args) {
            b.close();
            return false;
        });
}
