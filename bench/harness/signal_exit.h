// SIGINT, SIGTERM and SIGHUP end ratios_bench without leaving anything
// behind.  Its simulated boards are served by its own threads: a process
// that dies with a read of its own board in flight waits for that read in
// the kernel for ever, and its mounts stay.  So the mounts live in a folder
// of the run's own (TMPDIR points there), and on a signal a thread of its
// own closes the process's /dev/fuse descriptors (the kernel then fails
// what is in flight once the serving threads are gone), detaches those
// mounts, removes the folder and ends the process with the signal's status.
#pragma once

namespace zentu::bench {

// The run's folder inside TMPDIR (made before any thread starts, so that
// every board and temporary file lands in it) and the signal handling; the
// folder goes at the end of main.  Call first.
class SignalExit {
public:
    SignalExit();
    ~SignalExit();
    SignalExit(const SignalExit &) = delete;
    SignalExit &operator=(const SignalExit &) = delete;
};

}  // namespace zentu::bench
