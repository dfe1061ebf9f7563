// Reads in flight: each capture's read request and the array it fills,
// kept until the kernel has answered it, also past a timeout, an interrupt
// or the board's close.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "saio.h"

namespace zentu::py_ext {

// Reads that one board may have in flight: the one of a capture and those
// that earlier captures gave up on (a timeout, an interrupt).
constexpr unsigned kSlots = 16;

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

    bool any_busy() const;
    void release_owners();
    // Collect what has completed within `wait` (null: without limit).  The
    // result of the read tagged `want` lands in *res.  -1 with errno when
    // the wait failed (EINTR included), else the number collected.
    int collect(timespec *wait, uint64_t want, int64_t *res, bool *got);
};

// Hand over the context of a board being closed with reads in flight.
void bury(Reads &&reads);

// Take what has come in on the closed boards' contexts, without waiting, and
// destroy those with nothing left in flight.  GIL held.
void reap_graves();

// At exit: wait for the kernel to let go of every buffer.
void drain_graves();

}  // namespace zentu::py_ext
