// A long-running zentu-sim keeps no memory per request served.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tool_process.h"
#include "zentu.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_SIM)

long vm_rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

bool drive(int fd, unsigned requests)
{
    for (unsigned i = 0; i < requests; ++i) {
        uint32_t v;
        if ((i % 2 ? zentuReadReg(fd, 0x20, &v) : zentuWriteReg(fd, 0x20, i)) != 0)
            return false;
    }
    return true;
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ZENTU_SANITIZED 1
#endif
#endif

TEST(ZentuSimMemory, DoesNotGrowWithTheRequestsServed)
{
#ifdef ZENTU_SANITIZED
    // A sanitizer's allocator and shadow memory grow the server's resident
    // size by themselves (about 2 MiB over 300000 requests, without a leak:
    // LeakSanitizer checks the server's exit): the figure would be theirs.
    GTEST_SKIP() << "resident size under a sanitizer is the sanitizer's";
#endif
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = spawn({ZENTU_SIM}, fds[1], 2);
    close(fds[1]);
    ASSERT_GT(pid, 0);
    std::string path;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        path += c;
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    ASSERT_TRUE(drive(fd, 20000));  // the server's threads and pools settle
    const long before = vm_rss_kib(pid);
    ASSERT_TRUE(drive(fd, 200000));
    const long after = vm_rss_kib(pid);
    close(fd);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid), 0);
    close(fds[0]);
    ASSERT_GT(before, 0);
    // A trace in memory would take 16 bytes a request, over 3 MiB here.
    EXPECT_LT(after - before, 1024) << "VmRSS " << before << " kB before, " << after << " kB after";
}

#endif

}  // namespace
}  // namespace zentu::test
