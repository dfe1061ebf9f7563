// Opening the board's device file and taking the board's lock, the same way
// for every tool.
//
// The library does not keep two programs apart, and a serial transaction is
// a series of register requests: two programs interleaving them corrupt
// each other.  The tools agree on an advisory flock(2) on the device file:
// exclusive for anything that writes or runs a serial transaction, shared
// for plain register reads, never waiting.
#pragma once

#include <string>

#include "zentu.hpp"

namespace zentu::kit {

enum class BoardLock { None, Shared, Exclusive };

// Open path read-write into dev and take the lock (None: no lock).  Returns
// "" or the message to print: the system's error text, with the file's owner
// and mode when access was denied, or that another program holds the lock.
// On a failure *error, if given, is the errno of the open or of flock(2)
// (EWOULDBLOCK for a lock another program holds).
std::string open_board(const std::string &path, BoardLock lock, zentu::Device &dev, int *error = nullptr);

}  // namespace zentu::kit
