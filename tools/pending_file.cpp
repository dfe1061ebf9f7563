/*
 * Reserves a hidden temporary file beside the target and later renames it over the target. The
 * caller checks error() first, then writes to temp() by name and calls commit(). temp_ is
 * non-empty only while there is a file to remove, which is what the destructor goes by.
 */
#include "pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace zentu::tools {

PendingFile::PendingFile(std::string path) : path_(std::move(path))
{
    namespace fs = std::filesystem;
    const fs::path p(path_);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::string t = (dir / ("." + stem + ".zentu-acq-XXXXXX" + ext)).string();
    // mkstemps replaces the X's in place, so it needs a writable buffer ending in NUL; the length
    // passed to it is that of the ending after them.
    std::vector<char> name(t.begin(), t.end());
    name.push_back('\0');
    int fd = mkstemps(name.data(), static_cast<int>(ext.size()));
    if (fd < 0) {
        error_ = "cannot create " + path_ + ": " + std::strerror(errno);
        return;
    }
    temp_ = name.data();
    // mkstemps makes 0600; the capture gets what a plain create would.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so the old one goes straight back.
    umask(mask);
    // A mask of 022 gives 0644.
    fchmod(fd, 0666 & ~mask);
    close(fd);
}

PendingFile::~PendingFile()
{
    if (!temp_.empty())
        unlink(temp_.c_str());
}

std::string PendingFile::commit()
{
    // On failure temp_ stays set, so the destructor still removes the file.
    if (rename(temp_.c_str(), path_.c_str()) != 0)
        return "cannot replace " + path_ + ": " + std::strerror(errno);
    temp_.clear();
    return "";
}

}  // namespace zentu::tools
