// zentu._zentu: the compiled part of the Python package, a thin layer over
// the C interface and libzentukit.  The pure-Python layer (zentu/__init__.py)
// adds the plan record, the clock bookkeeping and the board's summary on top
// of it.  One file per concern; this one puts them together.
#include <pybind11/pybind11.h>

#include "analysis.h"
#include "board.h"
#include "capture.h"
#include "channels.h"
#include "planner.h"
#include "sim.h"

namespace py = pybind11;
using namespace zentu::py_ext;

PYBIND11_MODULE(_zentu, m)
{
    // The docstrings carry their own signatures, in Python's types.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "The compiled part of zentu: thin calls over the library's C interface and libzentukit.  Use "
              "the zentu package.";

    register_planner(m);
    register_channels(m);
    register_analysis(m);
    register_sim(m);
    m.def("drain_reads", &wait_for_reads_at_exit,
          "drain_reads()\n\nWait until the kernel has answered every read of a closed board (run at exit).");
    register_board(m);
}
