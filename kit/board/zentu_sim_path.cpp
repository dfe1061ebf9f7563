/*
 * Looks the program up afresh on each call, from the environment and the file system, and keeps no
 * state between calls. File system errors end as false or an empty string, so a caller has to test
 * for "". An empty result of program_folder can go straight into the list given to find_zentu_sim,
 * which skips empty folders.
 */
#include "board/zentu_sim_path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace zentu::kit {
namespace {

bool runnable(const std::filesystem::path &p)
{
    // The error_code overload makes a missing file count as not runnable instead of throwing. The
    // regular-file test matters because a directory can pass X_OK too.
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string find_zentu_sim(const std::vector<std::string> &folders)
{
    if (const char *env = std::getenv("ZENTU_SIM"); env && *env)
        return env;
    for (const auto &folder : folders)
        if (!folder.empty() && runnable(std::filesystem::path(folder) / "zentu-sim"))
            return (std::filesystem::path(folder) / "zentu-sim").string();
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    // An empty entry of PATH is the current folder, as for the shell.
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto p = std::filesystem::path(dir.empty() ? "." : dir) / "zentu-sim";
        if (runnable(p))
            return p.string();
    }
    return "";
}

std::string program_folder()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? "" : self.parent_path().string();
}

}  // namespace zentu::kit
