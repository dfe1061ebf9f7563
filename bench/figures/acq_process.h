// zentu-acq run as a child of the bench on a board the bench serves: its
// rate by its own closing line, the time to its result, its peak resident
// size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zentu::bench {

// zentu-acq with args after it: argv for the child.
std::vector<std::string> acq_argv(const std::string &device, const std::vector<std::string> &args);

// ns per capture of a zentu-acq -n run (args include -n), standard output
// to /dev/null: from the first arm to the end of the run, as its closing
// line "zentu-acq: N captures, R captures/s, ..." says (its start-up and the
// board's setup are not in it).  captures: the N the line must name.
double acq_per_capture(const std::vector<std::string> &argv, std::size_t captures);

// A run with --summary json: ns from the start of the child to the arrival
// of the summary's end on its standard output (what zentu-acq writes last,
// after its files are in place), and to its exit.
struct ResultTimes {
    double to_result_ns = 0, to_exit_ns = 0;
};
ResultTimes acq_result_times(const std::vector<std::string> &argv);

// Peak resident size (KiB) of a run, standard output to /dev/null, by
// wait4's ru_maxrss.
long acq_maxrss_kib(const std::vector<std::string> &argv);

}  // namespace zentu::bench
