// zentu._zentu.Board: an open device file of the board.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "board/board_lock.h"
#include "capture/session.h"
#include "messages.h"
#include "zentu.hpp"

namespace zentu::py_ext {

namespace py = pybind11;

class Board {
public:
    // lock: "exclusive", "shared" or None, taken as the tools take it
    // (kit/board/board_lock.h).
    Board(const std::string &path, py::handle lock);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const std::string &path() const { return path_; }
    bool closed() const { return fd_ < 0; }
    py::object lock() const;
    int fileno() const;
    void close();

    // Another thread's way to end a capture: the session's stop, until
    // interrupt(false).
    void interrupt(bool on);
    bool interrupting() const { return interrupt_.load(); }

    uint32_t read_reg(py::handle reg_o);
    void write_reg(py::handle reg_o, py::handle value_o);
    // plan: None or (fin, n3, n2h, n2l, n1h, nc, bw, bwsel, wb), checked by
    // the Python layer.
    void setup(py::object plan, unsigned int clkhl, bool exttrig);
    // (zentu-info's JSON report for the Si5326 reference fin, the Si5326
    // status word of si5326_status or None when it failed).
    py::tuple info(py::handle fin_o);
    // zentuGetFclkMax, None when it fails or does not know the chip.
    py::object fclk_max();
    py::object capture(py::handle channels, py::handle samples_o, py::handle timeout_o, py::handle out_o);

private:
    void check_open() const;
    // Writes, serial transactions and captures need the exclusive lock, or
    // none taken on purpose: io.UnsupportedOperation under a shared one.
    void check_writable(const char *what) const;
    // Runs fn with the GIL released, the board's mutex held and the
    // library's lines collected, then logs them; ValueError when another
    // thread closed the board meanwhile (then fn did not run).
    template <class Fn> void locked(Fn &&fn);
    // The session goes (reads still in flight, with their arrays, to the
    // kit's list of abandoned reads), the lock and the descriptor with it.
    // GIL held, and mu_ unless no other thread can have the board.
    void close_now();

    zentu::Device dev_;
    int fd_ = -1;  // dev_'s descriptor while open
    kit::BoardLock lock_ = kit::BoardLock::Exclusive;
    std::string path_;
    // One caller at a time on the board and its session; taken with the
    // GIL released, never waited for with it held.
    std::mutex mu_;
    // Replaced only with both mu_ and the GIL held, so that interrupt(),
    // under the GIL, may reach it while a capture runs.
    std::unique_ptr<kit::CaptureSession> session_;
    std::atomic<bool> interrupt_{false};
};

template <class Fn> void Board::locked(Fn &&fn)
{
    Lines lines;
    {
        py::gil_scoped_release nogil;
        std::lock_guard lock(mu_);
        if (fd_ >= 0) {
            kit::MessageCapture capture;
            fn();
            lines = capture.messages();
        }
    }
    log_lines(lines);
    check_open();
}

void register_board(py::module_ &m);

}  // namespace zentu::py_ext
