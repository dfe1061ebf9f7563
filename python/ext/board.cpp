#include "board.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "board/board_info.h"
#include "capture.h"
#include "errors.h"
#include "messages.h"
#include "zentu.h"

namespace zentu::py_ext {
namespace {

std::string hex(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

kit::BoardLock lock_kind(py::handle lock)
{
    if (lock.is_none())
        return kit::BoardLock::None;
    if (PyUnicode_Check(lock.ptr())) {
        const auto name = lock.cast<std::string>();
        if (name == "exclusive")
            return kit::BoardLock::Exclusive;
        if (name == "shared")
            return kit::BoardLock::Shared;
    }
    raise(PyExc_ValueError,
          "lock must be \"exclusive\", \"shared\" or None, not " + py::repr(lock).cast<std::string>());
}

}  // namespace

Board::Board(const std::string &path, py::handle lock) : path_(path)
{
    // open(2) would stop at the NUL and open another file.
    if (path.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte");
    lock_ = lock_kind(lock);
    release_answered_reads();
    std::string why;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        why = kit::open_board(path, lock_, dev_, &err);
    }
    // Another holder of the lock: EBUSY, the device is in use, rather than
    // flock's EWOULDBLOCK, which asks to try again at once.
    if (!why.empty() && err == EWOULDBLOCK)
        raise_os_text(EBUSY, why);
    if (!why.empty())
        raise_os_text(err, why, &path);
    fd_ = dev_.fd();
    kit::SessionOptions o;
    // No lock is the caller's word that the board is this program's alone,
    // as the tools' --force; a shared one is refused before the session.
    o.lock = lock_ == kit::BoardLock::None ? kit::BoardLock::Exclusive : lock_;
    // Python must not block a thread for a read the device holds: a read
    // given up on stays in flight with its array, answered later.
    o.in_flight = kit::InFlight::HandOver;
    o.tokens = kit::TokenRelease::OnReap;
    o.tick = std::chrono::milliseconds(100);
    o.on_tick = [] {
        // Ctrl-C and other signals: their exception stays set for capture().
        py::gil_scoped_acquire gil;
        return PyErr_CheckSignals() == 0;
    };
    session_ = std::make_unique<kit::CaptureSession>(fd_, std::move(o));
}

Board::~Board()
{
    if (fd_ >= 0)
        close_now();
    release_let_go();
}

void Board::interrupt(bool on)
{
    interrupt_.store(on);
    if (session_ && on)
        session_->stop();
    else if (session_)
        session_->resume();
}

int Board::fileno() const
{
    check_open();
    return fd_;
}

void Board::close()
{
    if (fd_ < 0)
        return;
    {
        py::gil_scoped_release nogil;
        std::lock_guard lock(mu_);
        py::gil_scoped_acquire gil;
        close_now();
    }
    release_answered_reads();
}

uint32_t Board::read_reg(py::handle reg_o)
{
    const auto reg = static_cast<unsigned>(whole(reg_o, "reg", 0, 0xFFFFFFFFu));
    check_open();
    uint32_t v = 0;
    int rc = 0, err = 0;
    locked([&] {
        errno = 0;
        rc = zentuReadReg(fd_, reg, &v);
        err = errno;
    });
    if (rc != 0)
        raise_os(err, "zentuReadReg " + hex(reg));
    return v;
}

void Board::write_reg(py::handle reg_o, py::handle value_o)
{
    const auto reg = static_cast<unsigned>(whole(reg_o, "reg", 0, 0xFFFFFFFFu));
    const auto value = static_cast<uint32_t>(whole(value_o, "value", 0, 0xFFFFFFFFu));
    check_open();
    check_writable(("zentuWriteReg " + hex(reg)).c_str());
    int rc = 0, err = 0;
    locked([&] {
        errno = 0;
        rc = zentuWriteReg(fd_, reg, value);
        err = errno;
        // Any register may be the layout's: the next capture sets its count.
        session_->forget_count();
    });
    if (rc != 0)
        raise_os(err, "zentuWriteReg " + hex(reg));
}

void Board::setup(py::object plan, unsigned int clkhl, bool exttrig)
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
    check_writable("zentuSetup");
    kit::CaptureResult r;
    locked([&] { r = session_->setup(have_plan ? &p : nullptr, clkhl, exttrig); });
    if (!r.complete())
        raise_os(r.error, "zentuSetup");
}

py::tuple Board::info(py::handle fin_o)
{
    const auto fin = static_cast<unsigned long>(whole(fin_o, "fin", 1, 4294967295u));
    check_open();
    // The serial interfaces are read by transactions of several requests.
    check_writable("Board.info (it reads the chips through their serial interfaces)");
    std::string json;
    int status = -1;
    // The kit's exceptions are taken to this thread and raised as OSError.
    std::exception_ptr failure;
    locked([&] {
        try {
            json = kit::board_info_json(kit::read_board_info(fd_, path_, fin));
            status = si5326_status(fd_);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            raise_caught_kit_error();
        }
    }
    return py::make_tuple(json, status >= 0 ? py::cast(status) : py::none());
}

py::object Board::fclk_max()
{
    check_open();
    unsigned long f = 0;
    locked([&] { f = zentuGetFclkMax(fd_); });
    return f ? py::cast(f) : py::none();
}

py::object Board::lock() const
{
    switch (lock_) {
    case kit::BoardLock::Exclusive: return py::str("exclusive");
    case kit::BoardLock::Shared: return py::str("shared");
    case kit::BoardLock::None: break;
    }
    return py::none();
}

void Board::check_open() const
{
    if (fd_ < 0)
        raise(PyExc_ValueError, "I/O operation on a closed board");
}

void Board::check_writable(const char *what) const
{
    if (lock_ != kit::BoardLock::Shared)
        return;
    const py::object unsupported = py::module_::import("io").attr("UnsupportedOperation");
    raise(unsupported.ptr(), std::string(what) +
                                 ": the board is open with a shared lock, which allows register "
                                 "reads only (open it with lock=\"exclusive\")");
}

void Board::close_now()
{
    session_.reset();
    // A read in flight holds the open file, and with it the lock, until the
    // device answers it: the lock goes now.
    if (lock_ != kit::BoardLock::None)
        flock(fd_, LOCK_UN);
    dev_ = zentu::Device();
    fd_ = -1;
}

void register_board(py::module_ &m)
{
    py::class_<Board>(m, "Board", "An open device file of the board (the compiled base of zentu.Board).")
        .def(py::init<const std::string &, py::handle>(), py::arg("path"), py::arg("lock") = "exclusive")
        .def_property_readonly("path", &Board::path, "The device file's path.")
        .def_property_readonly("lock", &Board::lock,
                               "The board's lock this object holds: \"exclusive\", \"shared\" or None.")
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
        .def("_info", &Board::info, py::arg("fin"))
        .def("_fclk_max", &Board::fclk_max)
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

}  // namespace zentu::py_ext
