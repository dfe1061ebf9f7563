// The library's messages of a call, taken from standard error.
#pragma once

#include <functional>
#include <string>

namespace zentu::py_ext {

struct Collected {
    int sys_err = 0;    // errno of a failure to collect; then call did not run
    std::string text;   // what call wrote to standard error
};

// Run call with standard error pointing at a memory file, one caller at a
// time; the text is passed on to standard error afterwards.  GIL released.
Collected collect_stderr(const std::function<void()> &call);

}  // namespace zentu::py_ext
