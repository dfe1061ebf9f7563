// The kit's analysis of captured rows.
#pragma once

#include <pybind11/pybind11.h>

namespace zentu::py_ext {

void register_analysis(pybind11::module_ &m);

}  // namespace zentu::py_ext
