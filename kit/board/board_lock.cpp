#include "board/board_lock.h"

#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace zentu::kit {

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

// A mount table field: space, tab, newline and backslash are written as
// octal escapes.
std::string unescape(const std::string &field)
{
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string s;
    for (std::size_t k = 0; k < field.size(); ++k)
        if (field[k] == '\\' && k + 3 < field.size() && octal(field[k + 1]) && octal(field[k + 2]) &&
            octal(field[k + 3])) {
            s += static_cast<char>((field[k + 1] - '0') << 6 | (field[k + 2] - '0') << 3 |
                                   (field[k + 3] - '0'));
            k += 3;
        } else {
            s += field[k];
        }
    return s;
}

// path with the symbolic links of its own last component followed, which
// lie outside the mount and can be read, made absolute.
std::filesystem::path resolved(const std::string &path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    for (int hops = 0; hops < 40; ++hops) {
        const fs::path target = fs::read_symlink(p, ec);
        if (ec)
            break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p.lexically_normal();
}

// A FUSE mount lets its owner in and nobody else, root included, unless it
// was mounted with allow_other; the file's mode says nothing of that.
// Returns the owner of the FUSE mount that holds path and keeps this user
// out, read from the mount table (the mount itself refuses even stat(2)).
std::optional<uid_t> fuse_owner_only(const std::string &path)
{
    const std::string file = resolved(path).string();
    std::ifstream table("/proc/self/mountinfo");
    std::string line, best_point;
    std::optional<uid_t> best;
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point, field;
        if (!(f >> id >> parent >> dev >> root >> point))
            continue;
        point = unescape(point);
        const bool inside = file.size() > point.size() && file.compare(0, point.size(), point) == 0 &&
                            (point == "/" || file[point.size()] == '/');
        if (!inside || point.size() < best_point.size())
            continue;
        while (f >> field && field != "-") {
        }
        std::string type, source, options;
        f >> type >> source >> options;
        best_point = point;
        best.reset();
        if (type != "fuse" && type.rfind("fuse.", 0) != 0)
            continue;
        bool allow_other = false;
        std::optional<uid_t> owner;
        std::istringstream opts(options);
        for (std::string o; std::getline(opts, o, ',');)
            if (o == "allow_other")
                allow_other = true;
            else if (o.rfind("user_id=", 0) == 0)
                owner = static_cast<uid_t>(std::strtoul(o.c_str() + 8, nullptr, 10));
        if (owner && !allow_other && *owner != geteuid())
            best = owner;
    }
    return best;
}

// A board served by root is often open to root alone: say who may open it.
std::string access_hint(const std::string &path)
{
    if (auto owner = fuse_owner_only(path)) {
        const std::string who = user_name(*owner);
        return " (served through FUSE by " + who + " to its owner only: run as " + who +
               ", or serve it with zentu-sim --allow-other, as root or with user_allow_other in "
               "/etc/fuse.conf)";
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return " (owned by " + user_name(st.st_uid) + ":" + group_name(st.st_gid) + " with mode " + mode +
           "; run as " + user_name(st.st_uid) + " or ask for access)";
}

}  // namespace

std::string open_board(const std::string &path, BoardLock lock, zentu::Device &dev, int *error)
{
    try {
        dev = zentu::Device(path);
    } catch (const std::system_error &e) {
        if (error)
            *error = e.code().value();
        std::string msg = e.what();
        if (e.code().value() == EACCES || e.code().value() == EPERM)
            msg += access_hint(path);
        return msg;
    }
    if (lock == BoardLock::None)
        return "";
    if (flock(dev.fd(), (lock == BoardLock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0)
        return "";
    const int err = errno;
    dev = zentu::Device();
    if (error)
        *error = err;
    if (err == EWOULDBLOCK)
        return path + " is in use by another program (it holds the board's lock)";
    return "cannot lock " + path + ": " + std::strerror(err);
}

}  // namespace zentu::kit
