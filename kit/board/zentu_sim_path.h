// Where the zentu-sim program is, the same rule for every front end that
// starts a simulated board of its own.
#pragma once

#include <string>
#include <vector>

namespace zentu::kit {

// $ZENTU_SIM when it is set and not empty (taken as it is, not checked);
// else the first of folders that holds an executable zentu-sim; else the
// first on $PATH.  "" when there is none.
std::string find_zentu_sim(const std::vector<std::string> &folders);

// The folder of the running program (of /proc/self/exe), "" when unknown.
std::string program_folder();

}  // namespace zentu::kit
