// A file that appears at its path only once it is complete: written under a
// temporary name in the same folder and renamed into place.
#pragma once

#include <string>

namespace zentu::tools {

class PendingFile {
public:
    // Reserve the temporary file beside path; error() says why it failed.
    // The temporary name keeps path's ending, which chooses the format.
    explicit PendingFile(std::string path);
    ~PendingFile();  // removes the temporary file unless committed
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    const std::string &error() const { return error_; }
    const std::string &temp() const { return temp_; }
    const std::string &path() const { return path_; }

    // Rename the temporary file onto the path: "" or an error text.
    std::string commit();

private:
    std::string path_, temp_, error_;
};

}  // namespace zentu::tools
