// The library's lines: collected per call on the calling thread (the kit's
// MessageCapture, with the GIL released), then logged to the "zentu"
// logger once the call has returned.  Nothing reaches file descriptors 1
// or 2.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/library_messages.h"

namespace zentu::py_ext {

using Lines = std::vector<kit::LibraryMessage>;

// Log each line to the logger "zentu": the library's standard-output lines
// at INFO, its standard-error ones at WARNING, without their newline.  GIL
// held.
void log_lines(const Lines &lines);

// The lines' texts without their newlines, "; "-joined.
std::string joined(const Lines &lines);

}  // namespace zentu::py_ext
