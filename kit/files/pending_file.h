// A file that appears at its path only once it is complete, and that leaves
// nothing behind when the program dies before that.  Where the filesystem
// allows it the file has no name at all until it is linked into place
// (O_TMPFILE); elsewhere it is a hidden file beside its path,
// .NAME.zentu-acq-XXXXXX.EXT, that holds a lock (flock) for as long as it is
// written, so that a later run can tell it from one still in use.
#pragma once

#include <string>

namespace zentu::kit {

class PendingFile {
public:
    // Reserve the file beside path; error() says why that failed.
    explicit PendingFile(std::string path);
    ~PendingFile();  // removes the file unless committed
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    const std::string &error() const { return error_; }
    // A path that opens the file being written, whatever its kind:
    // /proc/self/fd/N (HDF5 and fopen alike create through it).
    const std::string &temp() const { return temp_; }
    const std::string &path() const { return path_; }
    int fd() const { return fd_; }
    // Whether the file has no name of its own until committed.
    bool unnamed() const { return unnamed_; }

    // Put the file at its path, replacing what was there: "" or an error
    // text.  The descriptor stays open (a file still being written goes on).
    std::string commit();

private:
    std::string path_, temp_, error_;
    std::string hidden_;  // the hidden file's name, while it has one
    int fd_ = -1;
    bool unnamed_ = false, committed_ = false;
};

// Remove the hidden files that killed runs left in dir: those whose lock is
// free.  Each one removed is named on standard error.
void remove_stale_files(const std::string &dir);

// The folder of path ("." for a bare name).
std::string folder_of(const std::string &path);

}  // namespace zentu::kit
