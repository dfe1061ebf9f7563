// A side of a figure measured in a child process (a script), asked one
// request per line: "WHAT N" in, the nanoseconds it took out.  The child
// reports "ready" once it is set up, and ends at the end of its input.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zentu::bench {

class ScriptChild {
public:
    // Runs argv with env added to the environment and standard error sent
    // to /dev/null; name says which side in the messages, hint what to check
    // when it does not start.
    ScriptChild(std::string name, std::vector<std::string> argv,
                std::vector<std::pair<std::string, std::string>> env, const std::string &hint);
    ~ScriptChild();
    ScriptChild(const ScriptChild &) = delete;
    ScriptChild &operator=(const ScriptChild &) = delete;

    // ns the child took for the request.
    double ask(const char *what, int n);

private:
    std::string read_line();

    std::string name_;
    pid_t pid_ = -1;
    std::FILE *to_ = nullptr;
    std::FILE *from_ = nullptr;
};

}  // namespace zentu::bench
