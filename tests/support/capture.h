// Captures what the code under test writes to standard output and standard
// error, at the descriptor level, so C stdio and direct writes both count.
#pragma once

#include <string>

namespace zentu::test {

class Capture {
public:
    Capture();  // starts capturing both streams
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Stop capturing (idempotent) and return what was written.
    const std::string &out();
    const std::string &err();

private:
    void stop();
    int saved_out_ = -1, saved_err_ = -1;
    int file_out_ = -1, file_err_ = -1;
    bool active_ = false;
    std::string out_, err_;
};

// The text of a failed register request, as the library reports it.
std::string read_error(int err);
std::string write_error(int err);

// s repeated n times.
std::string times(unsigned n, const std::string &s);

}  // namespace zentu::test
