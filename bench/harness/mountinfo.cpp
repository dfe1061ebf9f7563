/*
 * Reads the kernel's mount list line by line and keeps the mount point and filesystem type of
 * each, in the order listed. A list that cannot be opened gives an empty result.
 */
#include "mountinfo.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zentu::bench {
namespace {

std::string unescaped(const std::string &s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Three digits must follow the backslash within the string: \040 is octal for 32, a blank.
        // A backslash nearer the end is copied as it is.
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<Mount> mounts()
{
    std::vector<Mount> found;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        std::istringstream f(line);
        std::string id, parent, dev, root, point, word, type;
        f >> id >> parent >> dev >> root >> point;
        // The number of optional fields varies, so words are skipped up to the lone "-" that ends
        // them.
        while (f >> word && word != "-") {
        }
        f >> type;
        found.push_back({unescaped(point), type});
    }
    return found;
}

}  // namespace zentu::bench
