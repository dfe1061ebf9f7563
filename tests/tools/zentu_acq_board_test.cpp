// zentu-acq against boards: failing and unsuitable ones (status 1, the
// library's messages and one line of the tool's), a file that is no board,
// a board another program holds, input and output refused before the board
// is touched, and its embedded board mounted by a user who is not root.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <array>

#include "board_fixture.h"
#include "tool_process.h"
#include "zentu_acq_helpers.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ) && defined(ZENTU_PLAN) && defined(ZENTU_REG) && defined(ZENTU_SIM)

// ---- the board's own channel count ----

class AcqOnEightChannels : public BoardTest {
protected:
    // Version 0x2402 is what makes this board report 8 channels. The tests compare the tool's
    // message against both figures, so a change here has to be carried over to the expected text.
    sim::BoardSettings settings() override
    {
        sim::BoardSettings s;
        s.firmware_version = 0x2402;
        return s;
    }
};

// Channel 1 exists and channel 9 does not, so "1,9" is a well-formed list that only the board
// itself can rule out. The tool therefore names the board first, reads its version, and then gives
// up with status 1.
TEST_F(AcqOnEightChannels, AChannelAboveTheBoardsCountFailsBeforeTheSetup)
{
    TempDir d;
    Result r = run({ZENTU_ACQ, "-d", simboard().path(), "-c", "1,9", "-o", (d / "c.npy").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zentu-acq: using the board at " + simboard().path() +
                         "\nzentu-acq: channel 9 is not on this board: it has 8 channels (firmware version "
                         "0x00002402)\n");
    // Reads only: the version, the options, and the version again for the
    // library's channel count.
    const auto t = trace();
    // The size check is fatal because the loop below indexes a three-element array with i, and a
    // longer trace would read past its end.
    ASSERT_EQ(t.size(), 3u);
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].kind, sim::Req::Read) << i;
        // Registers are expected in the order 0, 5, 0: at i = 1 the array gives 5, at i = 0 and i
        // = 2 it gives 0. Any write or extra access from the board setup would break the sequence.
        EXPECT_EQ(t[i].reg, (std::array<unsigned, 3>{0, 5, 0}[i])) << i;
    }
    EXPECT_EQ(entries(d.path()), 0);
}

// ---- failing boards: status 1, the library's messages and one line of the tool's ----

struct FailureCase {
    // It becomes the last part of the test's name through the lambda at the end of the
    // instantiation, so it must be unique and hold only characters googletest accepts there.
    std::string name;
    std::vector<std::string> sim;       // zentu-sim options; the tool gets --device
    // Must not be empty: the test body takes element 0 as the program and puts --device and the
    // simulator's path between it and the remaining arguments.
    std::vector<std::string> tool;      // program and arguments
    // Must hold at least one entry, and the last one must run to the very end of standard error,
    // newline included, because the test compares its end with the end of the text.
    std::vector<std::string> messages;  // on standard error, in this order
};

// googletest finds this by argument-dependent lookup and uses it to show the parameter; without it
// a failure would print the raw bytes of the struct.
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class BoardFailure : public ::testing::TestWithParam<FailureCase> {};

// Each case starts its own simulator process with the faults it asks for, runs one tool against
// it, and compares status, messages and the output folder. {ZENTU_ACQ, "--fout", "125M"} runs as
// ZENTU_ACQ --device <path> --fout 125M --out <folder>/c.npy.
TEST_P(BoardFailure, ExitsWithStatusOneAndSaysWhatFailed)
{
    const auto &c = GetParam();
    SimProcess sim(ZENTU_SIM, c.sim);
    // An empty path means the simulator offered no board, and going on would hand the tool an
    // empty device name.
    ASSERT_FALSE(sim.path().empty()) << sim.err();
    TempDir d;
    const bool acq = c.tool[0] == ZENTU_ACQ;
    std::vector<std::string> argv{c.tool[0], "--device", sim.path()};
    argv.insert(argv.end(), c.tool.begin() + 1, c.tool.end());
    // A capture that fails leaves an earlier one as it was.
    const std::string before = "an earlier capture";
    if (acq) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the tool starts.
        std::ofstream(d / "c.npy") << before;
        argv = cat(argv, {"--out", (d / "c.npy").string()});
    }
    Result r = run(argv);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    std::size_t at = 0;
    for (const auto &m : c.messages) {
        // Each search begins where the previous message was found, so a message that appears only
        // earlier in the text counts as missing.
        at = r.err.find(m, at);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << m << "\n" << r.err;
        // Stopping here keeps at at npos, which the next find must not start from and which also
        // skips the check of the last line.
        if (at == std::string::npos)
            break;
    }
    // The tool's own line naming the step comes last.
    if (at != std::string::npos) {
        // The start of the last message plus its length must equal the length of all of standard
        // error, so nothing may follow it.
        EXPECT_EQ(at + c.messages.back().size(), r.err.size()) << r.err;
    }
    if (acq) {
        EXPECT_EQ(slurp(d / "c.npy"), before);
        // The one entry allowed is the earlier c.npy itself; a second would be a file the failed
        // run did not clear away.
        EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1)
            << "a temporary file is left";
    }
}

// Two cases differ in which limit runs out first. NoTrigger has a timeout of 0.2 against a read
// limit of 0.5, so the tool gives up while its read is still pending; its first message is split
// in two to leave out the part between. SampleReadFails has 5 against 0.2, so the read itself
// fails first.
INSTANTIATE_TEST_SUITE_P(
    Boards, BoardFailure,
    ::testing::Values(
        FailureCase{"NoSi5326Reference",
                    {"--fin", "none"},
                    {ZENTU_ACQ, "--fout", "125M"},
                    {"si5326_setup(): ERROR -- missing reference\n", "zentu-acq: board setup failed\n"}},
        FailureCase{"UnsuitableFirmware",
                    {"--firmware-options", "4"},
                    {ZENTU_ACQ},
                    {"zentu-acq: board setup failed\n"}},
        FailureCase{
            "ChannelNotOnTheBoard",
            {"--firmware-version", "0x2402"},
            {ZENTU_ACQ, "--channels", "1-9"},
            {"zentu-acq: channel 9 is not on this board: it has 8 channels (firmware version 0x00002402)\n"}},
        FailureCase{"ArmRefused",
                    {"--fail-kind", "arm"},
                    {ZENTU_ACQ},
                    {"zentu-acq: arming the acquisition failed: Input/output error\n"}},
        FailureCase{"NoTrigger",
                    {"--external-trigger", "never", "--read-wait-limit", "0.5"},
                    {ZENTU_ACQ, "--exttrig", "--timeout", "0.2", "--samples", "1024"},
                    {"zentu-acq: waiting for ", " to let go of a read still in flight\n",
                     "zentu-acq: capture timed out after 0 bytes\n"}},
        FailureCase{"SampleReadFails",
                    {"--external-trigger", "never", "--read-wait-limit", "0.2"},
                    {ZENTU_ACQ, "--exttrig", "--timeout", "5", "--samples", "1024"},
                    {"zentu-acq: reading the samples failed: read failed: Input/output error\n"}},
        // Faults that once gave status 0 and a capture of wrong data.
        FailureCase{"Ad9510WritesFail",
                    {"--fail-register", "0x41"},
                    {ZENTU_ACQ, "--samples", "1024"},
                    {"ERROR: ioctl(SIS8300_REG_WRITE) failed: Input/output error\n",
                     "zentu-acq: board setup failed\n"}},
        FailureCase{"SampleLengthWriteFails",
                    {"--fail-register", "0x12A"},
                    {ZENTU_ACQ, "--samples", "1024"},
                    {"zentu-acq: setting the sample count failed\n"}},
        // The setup already clears the sample control register.
        FailureCase{"SampleControlFails",
                    {"--fail-register", "0x11"},
                    {ZENTU_ACQ, "--samples", "1024"},
                    {"ERROR: ioctl(SIS8300_REG_WRITE) failed: Input/output error\n",
                     "zentu-acq: board setup failed\n"}},
        FailureCase{"StartAddressWriteFails",
                    {"--fail-register", "0x121"},
                    {ZENTU_ACQ, "--samples", "1024"},
                    {"zentu-acq: setting the sample count failed\n"}},
        FailureCase{"Si5326Stuck",
                    {"--si5326-stuck"},
                    {ZENTU_ACQ, "--fout", "125M", "--samples", "1024"},
                    {"zentu-acq: board setup failed\n"}},
        FailureCase{"Si5326InterfaceFails",
                    {"--fail-register", "0x42"},
                    {ZENTU_ACQ, "--fout", "125M", "--samples", "1024"},
                    {"zentu-acq: board setup failed\n"}}),
    [](const auto &info) { return info.param.name; });

// The parameterised cases are registered as Boards/BoardFailure, so this plain test forms a suite
// of its own and needs no simulator.
TEST(BoardFailure, MissingDeviceFile)
{
    for (const char *tool : {ZENTU_ACQ, ZENTU_REG}) {
        std::vector<std::string> argv{tool, "--device", "/nonexistent/sis8300-0"};
        // The comma operator puts both additions under this one condition: zentu-reg is given the
        // command "read 0", while zentu-acq runs with no more than the device.
        if (argv[0] == ZENTU_REG)
            argv.push_back("read"), argv.push_back("0");
        Result r = run(argv);
        EXPECT_EQ(r.status, 1) << tool;
        EXPECT_NE(r.err.find("cannot open /nonexistent/sis8300-0: No such file or directory\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST(ZentuAcq, AFileThatIsNoBoardGivesOneLine)
{
    TempDir d;
    std::ofstream(d / "regular") << "not a board";
    // Both names can be opened, so the failure comes from the first register request, which
    // neither a regular file nor /dev/null understands; that is the ENOTTY text in the expected
    // line.
    for (const std::string &dev : {(d / "regular").string(), std::string("/dev/null")}) {
        Result r = run({ZENTU_ACQ, "--device", dev, "--out", (d / "c.npy").string()});
        EXPECT_EQ(r.status, 1) << dev;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zentu-acq: using the board at " + dev + "\nzentu-acq: " + dev +
                             " is not a board (reading register 0 failed: Inappropriate ioctl for device)\n");
        EXPECT_FALSE(fs::exists(d / "c.npy"));
    }
}

TEST(ZentuAcq, NeitherTheSimulatorNorLibfuseIsLinked)
{
    Result r = run({"/usr/bin/ldd", ZENTU_ACQ});
    ASSERT_EQ(r.status, 0) << r.err;
    // Finding libzentu shows that ldd really listed the tool's libraries; without that, the
    // absence of libfuse below would prove little.
    EXPECT_NE(r.out.find("libzentu"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libfuse"), std::string::npos) << r.out;
}

// A capture as a user who is not root: the embedded board mounts through
// fusermount3 and goes away again.
TEST(ZentuAcq, CapturesAsAnotherUser)
{
    const passwd *nobody = getpwnam("nobody");
    // The account matters only when the test runs as root; any other user already is the
    // unprivileged user this test needs.
    if (geteuid() == 0 && !nobody)
        GTEST_SKIP() << "running as root and there is no user nobody to become";
    TempDir d;
    if (geteuid() == 0) {
        // The child creates both err and c.npy in this folder after giving up root, so the folder
        // has to change hands before the fork.
        ASSERT_EQ(chown(d.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const std::string out = (d / "c.npy").string();
    const auto before = mount_points();
    const std::string err_path = (d / "err").string();
    // The child reports how far it got by its exit status: 126 for the change of user, 124 for
    // /dev/fuse, 125 for the redirections and 127 for a failed exec. It leaves with _exit so that
    // it never runs the parent's googletest or exit handlers.
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first, since after setuid the process no longer has the right to
        // change it.
        if (geteuid() == 0 && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
            _exit(126);
        // libfuse opens /dev/fuse itself before it would call fusermount3.
        if (int f = open("/dev/fuse", O_RDWR); f < 0)
            _exit(124);
        else
            close(f);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
            _exit(125);
        // The end of a variadic argument list must be a real char pointer, hence the cast. execl
        // returns only when it fails.
        execl(ZENTU_ACQ, ZENTU_ACQ, "--samples", "1024", "--out", out.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const int status = wait_status(pid);
    const std::string err = slurp(err_path);
    // Failing to change user is an error in the test's setup, whereas 124 below is a limit of the
    // machine and only skips.
    ASSERT_NE(status, 126) << "cannot become nobody";
    if (status == 124)
        GTEST_SKIP() << "a user who is not root cannot open /dev/fuse on this machine";
    EXPECT_EQ(status, 0) << err;
    EXPECT_TRUE(fs::exists(out)) << err;
    const std::string board = simulated_board(err);
    EXPECT_FALSE(board.empty()) << err;
    // Other programs may mount and unmount meanwhile; none of the new mounts is this run's.
    for (const auto &p : mount_points())
        if (!before.count(p)) {
            EXPECT_NE(p, board);
        }
    expect_board_gone(board);
}

// ---- one program at a time on a board ----

class ToolsOnBoard : public BoardTest {
protected:
    sim::BoardSettings settings() override
    {
        sim::BoardSettings s;
        s.firmware_id0 = 0x69727453;
        s.firmware_id1 = 0x4D504270;
        return s;
    }
};

TEST_F(ToolsOnBoard, AcqRefusesADeviceThatAnotherProgramHolds)
{
    const std::string path = simboard().path();
    // flock belongs to the open file description, so this lock conflicts with the one the tool
    // tries to take through its own open of the same path. LOCK_NB makes the test fail at once
    // rather than hang if the board is already locked.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    TempDir d;
    const std::vector<std::string> argv{
        ZENTU_ACQ, "--device", path, "--samples", "1024", "--out", (d / "c.npy").string()};
    Result r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zentu-acq: using the board at " + path + "\nzentu-acq: " + path +
                         " is in use by another program (it holds the board's lock)\n");
    EXPECT_EQ(trace(), std::vector<TraceEntry>{}) << "no request reaches a board that is in use";

    // The same command must now succeed, which shows that the lock alone caused the refusal.
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(d / "c.npy"));
}

// Input that cannot be meant is answered before the board is touched: one
// line, status 2.  A channel named twice once reached the selector check
// after the setup; an empty name or type was taken for none given.
TEST_F(ToolsOnBoard, AcqRefusesBadInputBeforeTouchingTheBoard)
{
    TempDir d;
    const std::string out = (d / "c.npy").string();
    // args follow the program and --device; line is the message without the "zentu-acq: " prefix
    // and the newline, which the loop adds. Ranges are expanded before duplicates are looked for,
    // descending ones too: "4-1,1" covers 4, 3, 2, 1 and then 1 again.
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-c", "1-4,2", "-o", out}, "--channels: channel 2 is named twice: 1-4,2"},
        {{"--channels", "3,1-3", "-o", out}, "--channels: channel 3 is named twice: 3,1-3"},
        {{"-c", "4-1,1", "-o", out}, "--channels: channel 1 is named twice: 4-1,1"},
        {{"--format", "", "-o", out}, "--format: an empty file type (known: h5, hdf5, npy, csv, bin)"},
        {{"-o", "-", "--format", ""}, "--format: an empty file type (known: h5, hdf5, npy, csv, bin)"},
        {{"-p", "", "-o", out}, "--plot: an empty file name (try capture.svg)"},
        {{"-o", ""}, "--out: an empty file name (try capture.npy, or - for standard output)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.args));
        Result r = run(cat({ZENTU_ACQ, "--device", simboard().path()}, c.args));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zentu-acq: " + c.line + "\n");
        EXPECT_EQ(trace(), std::vector<TraceEntry>{}) << "no request reaches the board";
        EXPECT_EQ(entries(d.path()), 0);
    }
}

TEST_F(ToolsOnBoard, AcqChecksWhereItWritesBeforeTouchingTheBoard)
{
    TempDir d;
    // An empty regular file, used below as if it were a folder, to get "Not a directory". It is
    // also the single entry the folder must still hold after each case.
    std::ofstream(d / "file") << "";
    // A usable capture path, paired with a bad --plot path: one bad output must stop the run
    // without leaving the good one behind.
    const std::string good = (d / "c.npy").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--out", "/nonexistent/c.npy"}, "cannot create /nonexistent/c.npy: No such file or directory"},
        {{"--out", (d / "file" / "c.npy").string()},
         "cannot create " + (d / "file" / "c.npy").string() + ": Not a directory"},
        // Not writable, not even for root.
        {{"--out", "/sys/c.npy"}, "cannot create /sys/c.npy: Permission denied"},
        {{"--out", good, "--plot", "/nonexistent/c.svg"},
         "cannot create /nonexistent/c.svg: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.args));
        // With an external trigger that never comes, any wait would show.
        for (bool embedded : {false, true}) {
            // The embedded run gets no --device, so each path is refused alike on a board the tool
            // would have to start and on one that already exists.
            std::vector<std::string> argv{ZENTU_ACQ, "--exttrig", "--samples", "1024"};
            if (!embedded)
                argv = cat(argv, {"--device", simboard().path()});
            Result r = run(cat(argv, c.args));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // Exact equality also rules out the "using the board at" line, so the refusal has to
            // come before a board is chosen.
            EXPECT_EQ(r.err, "zentu-acq: " + c.message + "\n") << "before the board is named";
        }
        EXPECT_EQ(trace(), std::vector<TraceEntry>{}) << "no request reaches the board";
        EXPECT_EQ(entries(d.path()), 1) << "nothing is left in the folder";
    }
}

#endif

}  // namespace
}  // namespace zentu::test
