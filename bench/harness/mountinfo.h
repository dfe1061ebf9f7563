// This process's mounts, as /proc/self/mountinfo lists them.
#pragma once

#include <string>
#include <vector>

namespace zentu::bench {

struct Mount {
    std::string point;  // unescaped (mountinfo writes blanks and backslashes as \ooo)
    std::string type;
};
std::vector<Mount> mounts();

}  // namespace zentu::bench
