// Channel lists: the kit's syntax and checks, as every front end has them.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace zentu::py_ext {

// value: a text ("1-4,7", "4-1") or an iterable of channel numbers (ints or
// anything with __index__, no bool).  The channels in the order given;
// ValueError("channels: " + the kit's reason) for a list it refuses,
// TypeError for anything else.
std::vector<unsigned> channel_list(pybind11::handle value);

void register_channels(pybind11::module_ &m);

}  // namespace zentu::py_ext
