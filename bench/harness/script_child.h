// A side of a figure measured in a child process (a script), asked one
// request per line: "WHAT N" in, the nanoseconds it took out.  The child
// reports "ready" once it is set up, or "unavailable: WHY" when a part it
// needs is not installed, and ends at the end of its input.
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
    // when it does not start.  Unavailable when the child says so.
    ScriptChild(std::string name, std::vector<std::string> argv,
                std::vector<std::pair<std::string, std::string>> env, const std::string &hint);
    ~ScriptChild();
    ScriptChild(const ScriptChild &) = delete;
    ScriptChild &operator=(const ScriptChild &) = delete;

    // ns the child took for the request.
    double ask(const char *what, int n);

private:
    std::string read_line();
    // Ends the child's input and reaps it; one that does not end by then is killed.
    void finish();

    std::string name_;
    pid_t pid_ = -1;
    int to_ = -1;  // a socket: a child gone is EPIPE there, never SIGPIPE
    std::FILE *from_ = nullptr;
};

}  // namespace zentu::bench
