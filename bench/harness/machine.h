// What a run was measured on, for the Markdown copy of the tables: the CPU,
// the cores this process may run on, the kernel and the filesystem that
// holds TMPDIR (where the file figures write).
#pragma once

#include <string>

namespace zentu::bench {

struct Machine {
    std::string cpu;        // /proc/cpuinfo's model name ("unknown" without one)
    unsigned cores = 0;     // in this process's CPU affinity
    std::string kernel;     // uname: system, release, machine
    std::string tmpdir;     // $TMPDIR, else /tmp
    std::string tmpdir_fs;  // the type of the mount that holds it ("unknown" when not found)
};

// tmpdir: the TMPDIR the run was given (empty: /tmp).
Machine this_machine(const std::string &tmpdir);

// Markdown: a heading line with the date (UTC) and the machine's facts as a list.
std::string machine_markdown(const Machine &m, const std::string &utc_date);

}  // namespace zentu::bench
