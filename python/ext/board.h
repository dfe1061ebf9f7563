// zentu._zentu.Board: an open device file of the board.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "capture.h"

namespace zentu::py_ext {

namespace py = pybind11;

class Board {
public:
    explicit Board(const std::string &path);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    const std::string &path() const { return path_; }
    bool closed() const { return fd_ < 0; }
    int fileno() const;
    void close();

    // Taken by a capture at every wait slice: another thread's way to end it.
    void interrupt(bool on) { interrupt_.store(on); }
    bool interrupting() const { return interrupt_.load(); }

    uint32_t read_reg(py::handle reg_o);
    void write_reg(py::handle reg_o, py::handle value_o);
    // plan: None or (fin, n3, n2h, n2l, n1h, nc, bw, bwsel, wb), checked by
    // the Python layer.
    void setup(py::object plan, unsigned int clkhl, bool exttrig);
    // (firmware version, ADC chip ID, ADC grade register, maximum clock or
    // None for an unknown chip, Si5326 status word or None).
    py::tuple info();
    py::object capture(py::handle channels, py::handle samples_o, py::handle timeout_o, py::handle out_o);

private:
    void check_open() const;
    // The descriptor goes; a context with reads in flight goes to the graves
    // with its buffers.  GIL held.
    void close_locked();
    int adc_grade(unsigned &grade) const;

    int fd_ = -1;
    std::string path_;
    // One caller at a time on the board and its context; taken with the
    // GIL released.
    std::mutex mu_;
    Reads reads_;
    std::atomic<bool> interrupt_{false};
};

void register_board(py::module_ &m);

}  // namespace zentu::py_ext
