/*
 * Decides which device a tool opens and words the messages about that choice. choose_board returns
 * at the first rule that applies and records the rule as the source, which board_line and
 * sim_option_error later read to pick their text. Nothing is opened here; only the search over the
 * numbered device files touches the file system.
 */
#include "board/board_discovery.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace zentu::kit {
namespace {

constexpr int kBoards = 16;  // the driver's sis8300-0 ... sis8300-15

std::string device_dir()
{
    const char *dir = std::getenv("ZENTU_DEVICE_DIR");
    return dir ? dir : "/dev";
}

std::string device_file(int n)
{
    return device_dir() + "/sis8300-" + std::to_string(n);
}

// An empty string counts as blank. The unsigned char matters, as isspace is undefined for negative
// values.
bool blank(const std::string &s)
{
    for (unsigned char c : s)
        if (!std::isspace(c))
            return false;
    return true;
}

// A file that is there, though perhaps not ours to look at: a board that
// FUSE serves to its owner only refuses even stat(2) to anyone else, and
// must fail as itself rather than give way to the next board, or to a
// simulated one.
bool exists(const std::string &path)
{
    struct stat st;
    // Only the two errors that mean "no such path" count as absent; a refusal such as EACCES
    // counts as present.
    return stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

// A given device wins even over sim, and sim wins over the environment. A blank value still
// returns its source, with error set, instead of falling through to the next rule. Callers must
// check error before using path.
BoardChoice choose_board(const std::string *device, bool sim)
{
    BoardChoice c;
    if (device) {
        c.source = BoardSource::Option;
        c.path = *device;
        if (blank(c.path))
            c.error = "--device is empty";
        return c;
    }
    if (sim) {
        c.source = BoardSource::Simulated;
        return c;
    }
    if (const char *env = std::getenv("ZENTU_DEVICE")) {
        c.source = BoardSource::Environment;
        c.path = env;
        if (blank(c.path))
            c.error = "ZENTU_DEVICE is empty";
        return c;
    }
    // The lowest number wins, whether or not that board can be opened.
    for (int n = 0; n < kBoards; ++n)
        if (const std::string p = device_file(n); exists(p)) {
            c.source = BoardSource::Found;
            c.path = p;
            return c;
        }
    c.source = BoardSource::None;
    return c;
}

std::string board_line(const BoardChoice &c, const std::string &sim_path)
{
    switch (c.source) {
    case BoardSource::Option: return "";
    case BoardSource::Environment:
        return "no --device given: using the board at " + c.path + " from ZENTU_DEVICE";
    case BoardSource::Found: return "no --device given: using the board found at " + c.path;
    case BoardSource::None: return "no --device given: using the simulated board at " + sim_path;
    case BoardSource::Simulated: return "--sim given: using the simulated board at " + sim_path;
    }
    return "";
}

std::string no_board_text()
{
    return "no --device given, ZENTU_DEVICE is not set and none of " + device_file(0) + " to " +
           device_file(kBoards - 1) + " exists";
}

std::string sim_option_error(const BoardChoice &c, const std::string &sim_option)
{
    if (sim_option.empty() || c.simulated() || c.source == BoardSource::Option)
        return "";
    if (c.source == BoardSource::Environment)
        return sim_option + " needs --sim: ZENTU_DEVICE names the board " + c.path;
    // Only Found gets here, so the message can say that the board was come upon rather than named.
    return sim_option + " needs --sim: there is a board at " + c.path;
}

std::string board_help(bool simulated)
{
    std::string t = "The board: --device PATH, else $ZENTU_DEVICE, else the first of\n"
                    "$ZENTU_DEVICE_DIR/sis8300-0 ... sis8300-15 that exists (ZENTU_DEVICE_DIR: /dev\n"
                    "unless set)";
    if (simulated)
        t += ", else a simulated board, a zentu-sim process of its own.\n"
             "--sim takes the simulated board even where there is a real one";
    else
        t += "; without one it fails";
    return t + ".\nA board held by another program is an error, never a reason to take another.";
}

}  // namespace zentu::kit
