#include "files/pending_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zentu::kit {
namespace {

constexpr const char *kMark = ".zentu-acq-";
constexpr std::size_t kRandom = 6;

// .STEM.zentu-acq-XXXXXX.EXT beside path, XXXXXX fresh each call.
std::string hidden_name(const std::string &path)
{
    namespace fs = std::filesystem;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandom] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        for (auto &b : bytes)
            b = static_cast<unsigned char>(std::rand());
    std::string random;
    for (unsigned char b : bytes)
        random.push_back(letters[b % (sizeof letters - 1)]);
    const fs::path p(path);
    return (fs::path(folder_of(path)) / ("." + p.stem().string() + kMark + random + p.extension().string()))
        .string();
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name is one of the hidden files above.
bool hidden_file_name(const std::string &name)
{
    const auto at = name.find(kMark);
    if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0)
        return false;
    const std::size_t from = at + std::strlen(kMark);
    if (name.size() < from + kRandom)
        return false;
    for (std::size_t i = from; i < from + kRandom; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return name.size() == from + kRandom || name[from + kRandom] == '.';
}

}  // namespace

std::string folder_of(const std::string &path)
{
    const std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : ".";
}

PendingFile::PendingFile(std::string path) : path_(std::move(path))
{
    const std::string dir = folder_of(path_);
    // The mode is what a plain create would give (0666 less the umask).
    fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        unnamed_ = true;
    } else if (errno == EOPNOTSUPP || errno == EISDIR) {
        // A hidden file, locked before anything is written to it.  A run
        // clearing the folder may take it between its creation and the
        // lock; then its name is gone and another is made.
        for (int tries = 0; fd_ < 0 && tries < 100; ++tries) {
            const std::string name = hidden_name(path_);
            const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                break;
            }
            struct stat mine {
            }, there{};
            if (flock(fd, LOCK_EX) == 0 && fstat(fd, &mine) == 0 && stat(name.c_str(), &there) == 0 &&
                same_file(mine, there)) {
                fd_ = fd;
                hidden_ = name;
            } else {
                close(fd);
            }
        }
    }
    if (fd_ < 0) {
        error_ = "cannot create " + path_ + ": " + std::strerror(errno);
        return;
    }
    temp_ = "/proc/self/fd/" + std::to_string(fd_);
}

PendingFile::~PendingFile()
{
    if (!committed_ && !hidden_.empty())
        unlink(hidden_.c_str());
    if (fd_ >= 0)
        close(fd_);
}

std::string PendingFile::commit()
{
    const auto failed = [&](int err) { return "cannot replace " + path_ + ": " + std::strerror(err); };
    if (committed_)
        return "";
    if (unnamed_) {
        if (linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            committed_ = true;
            return "";
        }
        if (errno != EEXIST)
            return failed(errno);
        // rename() alone replaces a file at once, and it needs a name: a
        // hidden one, locked from the moment it exists.
        (void)flock(fd_, LOCK_EX | LOCK_NB);
        for (int tries = 0; hidden_.empty(); ++tries) {
            const std::string name = hidden_name(path_);
            if (linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                hidden_ = name;
            else if (errno != EEXIST || tries == 100)
                return failed(errno);
        }
    }
    if (rename(hidden_.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        if (unnamed_) {
            unlink(hidden_.c_str());
            hidden_.clear();
        }
        return failed(err);
    }
    hidden_.clear();
    committed_ = true;
    // In place, the file is no longer one to clear away, and a lock would
    // keep out readers that take one of their own (HDF5's).
    (void)flock(fd_, LOCK_UN);
    return "";
}

void remove_stale_files(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (!hidden_file_name(name))
            continue;
        const std::string full = (std::filesystem::path(dir) / name).string();
        const int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A free lock: its writer is gone.  The name must still be this
        // file when it goes.
        struct stat mine {
        }, there{};
        if (fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            lstat(full.c_str(), &there) == 0 && same_file(mine, there) && unlink(full.c_str()) == 0)
            std::fprintf(stderr, "zentu-acq: removed %s, left behind by a run that was killed\n",
                         full.c_str());
        close(fd);
    }
    closedir(d);
}

}  // namespace zentu::kit
