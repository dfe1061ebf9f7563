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

void register_board(py::module_ &m);

}  // namespace zentu::py_ext
