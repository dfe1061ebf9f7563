// zentu-reg run as a process against an in-process simulated board: the
// requests it makes, what it prints, where its options may stand, the
// board's lock, and its usage and board errors.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "tool_process.h"

namespace zentu::test {
namespace {

// A build without the tools registers none of these tests.
#if defined(ZENTU_REG)

TEST(ZentuReg, VersionAndHelp)
{
    // Both spellings of the flag must work without --device and without a command.
    for (const char *flag : {"-V", "--version"}) {
        Result r = run({ZENTU_REG, flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, "zentu-reg 0.1.0\nzentu library 0.1.0\n") << flag;
        EXPECT_EQ(r.err, "");
    }
    for (const char *flag : {"-h", "--help"}) {
        Result r = run({ZENTU_REG, flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_NE(r.out.find("Example: zentu-reg --device /dev/sis8300-0 read 0x0"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// Runs the tool as a child process against the board that the fixture serves, so a test sees both
// what the tool printed and which requests reached the board.
class ZentuRegTest : public BoardTest {
protected:
    // Gives the two firmware registers known, differing values. The dumps of 0x4FC and 0x4FD below
    // expect exactly these, in hex as text and in decimal as JSON, so a change here must be
    // carried into those strings.
    sim::BoardSettings settings() override
    {
        sim::BoardSettings s;
        s.firmware_id0 = 0x69727453;
        s.firmware_id1 = 0x4D504270;
        return s;
    }
    // Adds only the program's path. Each test passes --device itself, because its place among the
    // arguments is part of what is tested.
    Result reg(const std::vector<std::string> &args) { return run(cat({ZENTU_REG}, args)); }
    std::string path() { return simboard().path(); }
};

// The cases share one board and run in order: the first writes 0xC0FFEE42 and the next two read it
// back, once as 0x12B and once as 299, the same register in decimal. The suffix k is decimal, so
// 4k writes 4000 and not 4096. Text output shows values in hex, JSON in decimal: 0x1A02 becomes
// 6658.
TEST_F(ZentuRegTest, ReadsWritesAndDumpsWithTheDeviceAnywhere)
{
    const std::string p = path();
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<TraceEntry> trace;
    } cases[] = {
        {{"--device", p, "write", "0x12B", "0xC0FFEE42"}, "", {W(0x12B, 0xC0FFEE42)}},
        {{"read", "0x12B", "--device", p}, "0x12B: 0xC0FFEE42\n", {R(0x12B, 0xC0FFEE42)}},
        {{"read", "--device", p, "299"}, "0x12B: 0xC0FFEE42\n", {R(0x12B, 0xC0FFEE42)}},
        {{"write", "16", "4k", "--device", p}, "", {W(0x10, 4000)}},
        {{"write", "16", "1e3", "--device", p}, "", {W(0x10, 1000)}},
        {{"--device", p, "dump", "0x4FC", "0x4FD"},
         "0x4FC: 0x69727453\n0x4FD: 0x4D504270\n",
         {R(0x4FC, 0x69727453), R(0x4FD, 0x4D504270)}},
        {{"dump", "0", "0", "--device", p}, "0x000: 0x00001A02\n", {R(0, 0x1A02)}},
        {{"--json", "--device", p, "read", "0"},
         "{\"device\": \"" + p + "\", \"op\": \"read\", \"registers\": [{\"reg\": 0, \"value\": 6658}]}\n",
         {R(0, 0x1A02)}},
        {{"dump", "0x4FC", "0x4FD", "--device", p, "--json"},
         "{\"device\": \"" + p +
             "\", \"op\": \"dump\", \"registers\": [{\"reg\": 1276, \"value\": 1769108563}, "
             "{\"reg\": 1277, \"value\": 1297105520}]}\n",
         {R(0x4FC, 0x69727453), R(0x4FD, 0x4D504270)}},
        {{"write", "0x12B", "7", "--json", "--device", p},
         "{\"device\": \"" + p + "\", \"op\": \"write\", \"registers\": [{\"reg\": 299, \"value\": 7}]}\n",
         {W(0x12B, 7)}},
    };
    for (const auto &c : cases) {
        // Names the failing case by its arguments, since all cases run through the same lines.
        SCOPED_TRACE(join(c.args));
        Result r = reg(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // Each comparison expects only the requests made since the one before, so it also shows
        // that a command sends nothing beyond its own registers.
        EXPECT_EQ(trace(), c.trace);
    }
}

// One bad register must not cost the values of the others: the dump carries on, and the failure
// shows in the status and on standard error.
TEST_F(ZentuRegTest, DumpGoesOnPastAFailedRegister)
{
    board().fail_register(0x4FC, EIO);
    Result r = reg({"--device", path(), "dump", "0x4FB", "0x4FD"});
    EXPECT_EQ(r.status, 1);
    // The failed register has no line on standard output, so a reader of the text cannot take a
    // made-up value for a real one.
    EXPECT_EQ(r.out, "0x4FB: 0x00000000\n0x4FD: 0x4D504270\n");
    EXPECT_EQ(r.err, "zentu-reg: reading register 0x4FC failed: Input/output error\n");
    // The failed read did reach the board: it is traced with value 0 and its errno, between its
    // two neighbours.
    EXPECT_EQ(trace(), (std::vector<TraceEntry>{R(0x4FB, 0), R(0x4FC, 0, EIO), R(0x4FD, 0x4D504270)}));

    // The fault is still set, so the same register fails again. In JSON its entry stays in the
    // list, with "error" in the place of "value".
    r = reg({"--device", path(), "dump", "0x4FC", "0x4FD", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"device\": \"" + path() +
                         "\", \"op\": \"dump\", \"registers\": [{\"reg\": 1276, \"error\": \"Input/output "
                         "error\"}, {\"reg\": 1277, \"value\": 1297105520}]}\n");
}

// A single read or write that fails prints nothing on standard output. The message gives the
// register without padding, 0x10, where a dump line pads to three digits, as in 0x000.
TEST_F(ZentuRegTest, FailedRequestsGiveStatusOne)
{
    board().fail_register(0x10, ENODEV);
    Result r = reg({"--device", path(), "read", "0x10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zentu-reg: reading register 0x10 failed: No such device\n");
    // Removes the read fault first, so the second half depends on the write fault alone.
    board().clear_faults();
    board().fail_kind(Req::Write, EIO);
    r = reg({"--device", path(), "write", "0x12B", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zentu-reg: writing register 0x12B failed: Input/output error\n");
}

// Reads share the board's lock, writes take it alone; --force takes none.
TEST_F(ZentuRegTest, HonoursTheBoardsLock)
{
    // The same line is expected whether a reader or a writer is turned away.
    const std::string busy =
        "zentu-reg: " + path() + " is in use by another program (it holds the board's lock)\n";
    const std::vector<std::string> read{"--device", path(), "read", "0x12B"};
    const std::vector<std::string> write{"--device", path(), "write", "0x12B", "5"};

    // The test takes the lock on its own descriptor. flock locks belong to the open file
    // description, so the tool, which opens the file anew, conflicts with it. LOCK_NB makes an
    // unexpected holder fail the test instead of hanging it.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    for (const auto &args : {read, write}) {
        Result r = reg(args);
        EXPECT_EQ(r.status, 1) << join(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, busy);
    }
    EXPECT_EQ(trace(), std::vector<TraceEntry>{}) << "no request reaches a board that is in use";
    // The exclusive lock is still held here; only --force lets the write through.
    Result forced = reg(cat(write, {"--force"}));
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(trace(), std::vector<TraceEntry>{W(0x12B, 5)});

    // A second flock on the same descriptor converts the lock it holds, so no unlock is needed
    // between exclusive and shared.
    ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);  // another reader
    Result r = reg(read);
    EXPECT_EQ(r.status, 0) << r.err;
    // The value read is the 5 that the forced write left in the register.
    EXPECT_EQ(r.out, "0x12B: 0x00000005\n");
    r = reg(write);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, busy);
    // One read only: the refused write sent no request.
    EXPECT_EQ(trace(), std::vector<TraceEntry>{R(0x12B, 5)});

    // With the lock released, the very command that was just refused must succeed, which shows
    // that the lock alone stood in its way.
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    r = reg(write);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ZentuReg, MissingDeviceFile)
{
    // A device that cannot be opened is a failure at run time, so the status is 1 and not the 2 of
    // a usage error.
    Result r = run({ZENTU_REG, "read", "0", "--device", "/nonexistent/sis8300-0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zentu-reg: cannot open /nonexistent/sis8300-0: No such file or directory\n");
}

// A board served by root, opened by another user: the message says whose
// the file is and its mode.
TEST(ZentuReg, PermissionDeniedNamesTheOwnerAndMode)
{
    // Only root can switch to another user, and root itself would pass the file's mode unhindered,
    // so the child has to give up its rights.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to open the file as another user";
    TempDir d;
    // Opens the folder to other users. Without this the child could be stopped at the folder, and
    // the file's own mode would not be what refuses it.
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    const std::string file = (d / "sis8300-0").string();
    // The temporary stream creates an empty file and closes it at the end of the statement. No
    // board is needed, as the tool fails on opening it.
    std::ofstream(file) << "";
    // chmod sets 0600 whatever the umask is, and the message below quotes that mode.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    // setpriv replaces itself with the tool, so the status and output are the tool's own.
    // --clear-groups drops root's supplementary groups, which could otherwise still grant access.
    Result r = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZENTU_REG,
                    "--device", file, "read", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zentu-reg: cannot open " + file +
                  ": Permission denied (owned by root:root with mode 0600; run as root or ask for access)\n");
}

// ---- usage errors: status 2, one line naming what is wrong, no board touched ----

struct UsageCase {
    // The arguments after the program's path; most cases carry --device, so that the error under
    // test is the first one met.
    std::vector<std::string> args;
    std::string err;
};

// Makes GoogleTest show a failing case as the command line that was run.
void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << join(c.args);
}

class ZentuRegUsage : public ::testing::TestWithParam<UsageCase> {};

// /nonexistent: a usage error never gets as far as opening the device.
TEST_P(ZentuRegUsage, ExitsWithStatusTwoAndOneLine)
{
    // The exact match on standard error, with the path that does not exist, tells a refusal of the
    // arguments from a failed open, which would read "cannot open" and give status 1.
    const auto &c = GetParam();
    Result r = run(cat({ZENTU_REG}, c.args));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
}

const std::string kDev = "/nonexistent/sis8300-0";

// 0x100000000 and 4294967296 are the same number in two notations, one past the largest 32-bit
// value, and each is quoted back as typed. A bare 0x is refused and not read as 0, and -1 is taken
// as a VALUE out of range, not as an unknown option. An unknown command is reported alike before
// and after --device.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZentuRegUsage,
    ::testing::Values(
        UsageCase{{"--device", "", "read", "0"}, "zentu-reg: --device is empty\n"},
        UsageCase{{"--device", kDev}, "zentu-reg: a command is required: read, write or dump (see --help)\n"},
        UsageCase{{"--device", kDev, "bogus"}, "zentu-reg: unknown command: bogus (read, write or dump)\n"},
        UsageCase{{"bogus", "--device", kDev}, "zentu-reg: unknown command: bogus (read, write or dump)\n"},
        UsageCase{{"--device", kDev, "read"}, "zentu-reg: REG is required\n"},
        UsageCase{{"--device", kDev, "read", "zz"},
                  "zentu-reg: REG: not a number: zz (try 16384, 0x4000, 16k or 16Ki)\n"},
        UsageCase{{"--device", kDev, "read", "0x"},
                  "zentu-reg: REG: not a number: 0x (try 16384, 0x4000, 16k or 16Ki)\n"},
        UsageCase{{"--device", kDev, "read", "1.5"},
                  "zentu-reg: REG: not a whole number: 1.5 (must be at most 4294967295)\n"},
        UsageCase{{"--device", kDev, "read", "1", "2"},
                  "zentu-reg: The following argument was not expected: 2\n"},
        UsageCase{{"--device", kDev, "--bogus", "read", "1"},
                  "zentu-reg: The following argument was not expected: --bogus\n"},
        UsageCase{{"--device", kDev, "write", "1"}, "zentu-reg: VALUE is required\n"},
        UsageCase{{"--device", kDev, "write", "1", "0x100000000"},
                  "zentu-reg: VALUE: too large: 0x100000000 (must be at most 4294967295)\n"},
        UsageCase{{"--device", kDev, "write", "1", "4294967296"},
                  "zentu-reg: VALUE: too large: 4294967296 (must be at most 4294967295)\n"},
        UsageCase{{"--device", kDev, "write", "1", "-1"},
                  "zentu-reg: VALUE: out of range: -1 (must be at most 4294967295)\n"},
        UsageCase{{"--device", kDev, "dump", "5", "1"}, "zentu-reg: dump: FIRST must not be above LAST\n"}));

#endif

}  // namespace
}  // namespace zentu::test
