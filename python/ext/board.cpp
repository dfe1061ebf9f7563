#include "board.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "errors.h"
#include "zentu.h"

namespace zentu::py_ext {
namespace {

std::string hex(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

}  // namespace

Board::Board(const std::string &path) : path_(path)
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

Board::~Board()
{
    if (fd_ >= 0)
        close_locked();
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
        if (!reads_.any_busy()) {
            saio_ctx_destroy(reads_.ctx);
            reads_.ctx = 0;
        }
    }
    close_locked();
    reap_graves();
}

uint32_t Board::read_reg(py::handle reg_o)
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

void Board::write_reg(py::handle reg_o, py::handle value_o)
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

py::tuple Board::info()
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

void Board::check_open() const
{
    if (fd_ < 0)
        raise(PyExc_ValueError, "I/O operation on a closed board");
}

void Board::close_locked()
{
    if (reads_.ctx) {
        if (reads_.any_busy()) {
            bury(std::exchange(reads_, Reads{}));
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
int Board::adc_grade(unsigned &grade) const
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

void register_board(py::module_ &m)
{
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

}  // namespace zentu::py_ext
