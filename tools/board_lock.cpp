/*
 * Opens a board's device file and takes an advisory flock on its descriptor, shared or exclusive
 * as asked, returning "" on success and otherwise the message to show. The lock belongs to the
 * open descriptor, so it lasts only while dev stays open. A refusal for lack of permission also
 * names the file's owner, group and mode.
 */
#include "board_lock.h"

#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zentu::tools {

namespace {

std::string user_name(uid_t uid)
{
    const struct passwd *pw = getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    const struct group *gr = getgrgid(gid);
    return gr ? gr->gr_name : std::to_string(gid);
}

// A board served by root is often open to root alone: say who may open it.
std::string access_hint(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return " (owned by " + user_name(st.st_uid) + ":" + group_name(st.st_gid) + " with mode " + mode +
           "; run as " + user_name(st.st_uid) + " or ask for access)";
}

}  // namespace

std::string open_board(const std::string &path, BoardLock lock, zentu::Device &dev)
{
    try {
        dev = zentu::Device(path);
    } catch (const std::system_error &e) {
        std::string msg = e.what();
        if (e.code().value() == EACCES || e.code().value() == EPERM)
            msg += access_hint(path);
        return msg;
    }
    if (lock == BoardLock::None)
        return "";
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for its holder.
    if (flock(dev.fd(), (lock == BoardLock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0)
        return "";
    // Saved first, since replacing dev may overwrite errno.
    const int err = errno;
    dev = zentu::Device();
    if (err == EWOULDBLOCK)
        return path + " is in use by another program (it holds the board's lock)";
    return "cannot lock " + path + ": " + std::strerror(err);
}

}  // namespace zentu::tools
