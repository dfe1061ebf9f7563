/*
 * Binds the kit's search for the simulator program directly, leaving pybind11 to convert arguments
 * and result, with stl.h supplying the conversions for standard containers.
 */
#include "sim.h"

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "board/zentu_sim_path.h"

namespace zentu::py_ext {

void register_sim(pybind11::module_ &m)
{
    m.def("find_zentu_sim", &kit::find_zentu_sim, pybind11::arg("folders"),
          "find_zentu_sim(folders) -> str\n\n"
          "$ZENTU_SIM when set and not empty, else the first of folders that holds an executable\n"
          "zentu-sim, else the first on PATH; \"\" when there is none.");
}

}  // namespace zentu::py_ext
