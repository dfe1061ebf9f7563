#include "files/hdf5_output.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zentu::kit {

std::unique_ptr<Hdf5Output> load_hdf5_output(std::string &error)
{
#ifndef ZENTU_HDF5_MODULE
    error = "this build has no HDF5 support";
    return nullptr;
#else
    // Loaded once and kept: the writers' code lives there.
    static void *module = nullptr;
    if (!module) {
        // The program as it was started, its links followed (no look at
        // /proc/self/exe, which valgrind cannot follow with a FUSE mount
        // in the process).
        std::error_code ec;
        const char *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
        const auto exe = std::filesystem::canonical(started ? started : "", ec);
        const std::string installed = (exe.parent_path() / ZENTU_HDF5_MODULE).lexically_normal().string();
        // The build tree's module only for the program in the build tree:
        // an installed program never loads code from where it was built.
        std::vector<std::string> paths{installed};
        if (!ec && exe.parent_path() == std::filesystem::weakly_canonical(ZENTU_HDF5_BUILT_PROGRAM_DIR, ec))
            paths.push_back(ZENTU_HDF5_BUILT_MODULE);
        std::string why = "no " + installed;
        for (const std::string &path : paths) {
            if (access(path.c_str(), F_OK) != 0)
                continue;
            if ((module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)))
                break;
            const char *e = dlerror();
            why = e ? e : path;
        }
        if (!module) {
            error = "cannot load the HDF5 support: " + why;
            return nullptr;
        }
    }
    using Make = Hdf5Output *(*)();
    const auto make = reinterpret_cast<Make>(dlsym(module, "zentukit_hdf5_output"));
    if (!make) {
        error = "cannot load the HDF5 support: no writer in its module";
        return nullptr;
    }
    return std::unique_ptr<Hdf5Output>(make());
#endif
}

}  // namespace zentu::kit
