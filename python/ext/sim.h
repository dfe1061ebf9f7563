// Finding the zentu-sim program, by the kit's rule.
#pragma once

#include <pybind11/pybind11.h>

namespace zentu::py_ext {

void register_sim(pybind11::module_ &m);

}  // namespace zentu::py_ext
