// The Si5326 planner and the AD9510 divider word.
#pragma once

#include <pybind11/pybind11.h>

namespace zentu::py_ext {

void register_planner(pybind11::module_ &m);

}  // namespace zentu::py_ext
