/*
 * Collects the facts about the host that go above the Markdown tables, from /proc/cpuinfo, the
 * scheduler affinity, uname and the mount list. A fact that cannot be had becomes "unknown", or 0
 * for the cores, so the report is written all the same.
 */
#include "machine.h"

#include <sched.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mountinfo.h"

namespace zentu::bench {
namespace {

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (line.rfind("model name", 0) == 0 && colon != std::string::npos) {
            const auto start = line.find_first_not_of(" \t", colon + 1);
            return start == std::string::npos ? "unknown" : line.substr(start);
        }
    }
    return "unknown";
}

bool holds(const std::string &mount, const std::string &path)
{
    if (mount == "/")
        return true;
    // The prefix has to end at a path component: /tmp holds /tmp and /tmp/a, but not /tmpfoo.
    return path.rfind(mount, 0) == 0 && (path.size() == mount.size() || path[mount.size()] == '/');
}

// The type of the deepest mount that holds path (the last one mounted there).
std::string filesystem_of(const std::string &path)
{
    // Mount points are real paths, so symbolic links are resolved before comparing. realpath gives
    // null for a path that does not exist, and the path is then used as given. Its buffer comes
    // from malloc, hence the free.
    char *real = realpath(path.c_str(), nullptr);
    const std::string p = real ? real : path;
    std::free(real);
    std::string best_point, best_type = "unknown";
    // For /tmp/x the root (length 1) gives way to /tmp (length 4); with >= a later entry of equal
    // length replaces an earlier one.
    for (const Mount &m : mounts())
        if (!m.type.empty() && holds(m.point, p) && m.point.size() >= best_point.size()) {
            best_point = m.point;
            best_type = m.type;
        }
    return best_type;
}

}  // namespace

Machine this_machine(const std::string &tmpdir)
{
    Machine m;
    m.cpu = cpu_model();
    cpu_set_t set;
    m.cores = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
    utsname u{};
    m.kernel = uname(&u) == 0 ? std::string(u.sysname) + " " + u.release + " " + u.machine : "unknown";
    m.tmpdir = tmpdir.empty() ? "/tmp" : tmpdir;
    m.tmpdir_fs = filesystem_of(m.tmpdir);
    return m;
}

std::string machine_markdown(const Machine &m, const std::string &utc_date)
{
    return "`ratios_bench`, " + utc_date + ":\n\n- CPU: " + m.cpu + "\n- cores: " + std::to_string(m.cores) +
           "\n- kernel: " + m.kernel + "\n- TMPDIR: " + m.tmpdir + " (" + m.tmpdir_fs + ")\n";
}

}  // namespace zentu::bench
