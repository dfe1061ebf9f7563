// The peak resident size of a program started from a fresh process.  Linux
// carries a process's peak into its children across fork and exec
// (ru_maxrss is the larger of the two), so a child of this program, grown
// by the figures before, would report at least this program's own peak.
// The program is started by an intermediate instead, this program exec'd
// anew (its peak is its own small one), which forks it, waits for it and
// reports its ru_maxrss through a pipe.
#pragma once

#include <string>
#include <vector>

namespace zentu::bench {

struct FreshRun {
    int status = -1;  // exit status; 128 + signal when killed
    long maxrss_kib = -1;
};
// argv[0] is the program's path; its standard input is /dev/null.
FreshRun run_fresh(const std::vector<std::string> &argv, int out_fd, int err_fd);

// The intermediate: ratios_bench --maxrss-of FD PROGRAM [ARGS...].
int maxrss_of_main(int argc, char **argv);

}  // namespace zentu::bench
