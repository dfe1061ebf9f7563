// Captures through the kit's capture session, and the arrays of reads still
// in flight: each read keeps its array alive until the kernel has answered
// it, also past a timeout, an interrupt or the board's close.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace zentu::py_ext {

// The session's owner token for a Python object (the array a read fills):
// one reference, dropped by release_let_go() once the session lets the
// token go, from whichever thread that happens on.
std::shared_ptr<void> keep_alive(pybind11::handle o);

// Drop the references whose tokens the sessions have let go since.  GIL held.
void release_let_go();

// Take the answers to reads of closed boards, without waiting, and drop
// their arrays.  GIL held.
void release_answered_reads();

// At exit: wait until the kernel has answered every read of a closed board,
// then drop their arrays.  GIL held (released while it waits).
void wait_for_reads_at_exit();

}  // namespace zentu::py_ext
