// Which board zentu-acq, zentu-info and zentu-reg take, run as processes:
// --device, else ZENTU_DEVICE, else the first sis8300-N of the folder that
// ZENTU_DEVICE_DIR names (here always a folder of the test's own), else a
// simulated board for zentu-acq and zentu-info and none for zentu-reg; and
// what they say when the board they took cannot be had.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "tool_process.h"

namespace zentu::test {
namespace {

#if defined(ZENTU_ACQ) && defined(ZENTU_INFO) && defined(ZENTU_REG) && defined(ZENTU_SIM)

const TraceEntry kReadVersion = R(0, 0x1A02);

long entries(const fs::path &dir)
{
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

// A folder of device files for the tools to look in.
class DeviceDir {
public:
    enum Kind { Board, File, Dangling };

    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    void add(const std::string &name, Kind kind, const std::string &board)
    {
        if (kind == File)
            std::ofstream(dir_ / name) << "no board";
        else
            fs::create_symlink(kind == Board ? board : path("nothing-here"), dir_ / name);
    }
    // The environment of a run that looks here.
    EnvChanges env(EnvChanges more = {}) const
    {
        more.push_back({"ZENTU_DEVICE_DIR", dir_.path().string()});
        return more;
    }

private:
    TempDir dir_;
};

class Discovery : public BoardTest {
protected:
    std::string board() { return simboard().path(); }
};

// The first of sis8300-0 ... sis8300-15 that is there: in number order,
// whatever else the folder holds, and taken even when it is no board.
TEST_F(Discovery, TheFirstDeviceFileThereIsTheBoard)
{
    using K = DeviceDir::Kind;
    const struct Case {
        std::string what;
        std::vector<std::pair<std::string, K>> files;
        std::string taken;  // "" for none
    } cases[] = {
        {"an empty folder", {}, ""},
        {"numbers, not the folder's order", {{"sis8300-10", K::Board}, {"sis8300-2", K::Board}}, "sis8300-2"},
        {"the last of sixteen", {{"sis8300-15", K::Board}}, "sis8300-15"},
        {"none of the driver's names",
         {{"sis8300-16", K::Board},
          {"sis8300-01", K::Board},
          {"sis8300", K::Board},
          {"sis8300-1.old", K::Board}},
         ""},
        {"a link to nothing", {{"sis8300-0", K::Dangling}, {"sis8300-1", K::Board}}, "sis8300-1"},
        {"a file that is no board", {{"sis8300-0", K::File}, {"sis8300-1", K::Board}}, "sis8300-0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceDir dir;
        for (const auto &[name, kind] : c.files)
            dir.add(name, kind, board());
        Result r = run({ZENTU_REG, "read", "0"}, dir.env());
        if (c.taken.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "zentu-reg: no board: no --device given, ZENTU_DEVICE is not set and none of " +
                                 dir.path("sis8300-0") + " to " + dir.path("sis8300-15") + " exists\n");
            EXPECT_EQ(trace(), std::vector<TraceEntry>{});
            continue;
        }
        const std::string line =
            "zentu-reg: no --device given: using the board found at " + dir.path(c.taken) + "\n";
        if (c.what == "a file that is no board") {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      line + "zentu-reg: reading register 0x0 failed: Inappropriate ioctl for device\n");
            EXPECT_EQ(trace(), std::vector<TraceEntry>{});
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "0x000: 0x00001A02\n");
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(trace(), std::vector<TraceEntry>{kReadVersion});
        }
    }
}

// --device before ZENTU_DEVICE before the folder, and no falling through:
// a ZENTU_DEVICE that names no file fails as itself.  The folder's
// sis8300-0 is no board, so a run that takes it shows.
TEST_F(Discovery, DeviceThenEnvironmentThenFolder)
{
    DeviceDir dir;
    dir.add("sis8300-0", DeviceDir::File, "");
    const std::string p = board(), missing = "/nonexistent/sis8300-0";
    const struct Case {
        std::vector<std::string> args;
        std::optional<std::string> env;  // ZENTU_DEVICE
        int status;
        std::string out, err;
    } cases[] = {
        {{"--device", p}, missing, 0, "0x000: 0x00001A02\n", ""},
        {{},
         p,
         0,
         "0x000: 0x00001A02\n",
         "zentu-reg: no --device given: using the board at " + p + " from ZENTU_DEVICE\n"},
        {{"--json"},
         p,
         0,
         "{\"device\": \"" + p + "\", \"op\": \"read\", \"registers\": [{\"reg\": 0, \"value\": 6658}]}\n",
         "zentu-reg: no --device given: using the board at " + p + " from ZENTU_DEVICE\n"},
        {{},
         missing,
         1,
         "",
         "zentu-reg: no --device given: using the board at " + missing +
             " from ZENTU_DEVICE\nzentu-reg: cannot open " + missing + ": No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args) + " with ZENTU_DEVICE=" + c.env.value_or("(unset)"));
        Result r = run(cat(cat({ZENTU_REG}, c.args), {"read", "0"}), dir.env({{"ZENTU_DEVICE", c.env}}));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(trace(), c.status == 0 ? std::vector<TraceEntry>{kReadVersion} : std::vector<TraceEntry>{});
    }
}

// An unset variable in a script gives an empty --device or ZENTU_DEVICE:
// a usage error in every tool, before any board, real or simulated.
TEST_F(Discovery, AnEmptyOrBlankDeviceIsAUsageError)
{
    DeviceDir dir;
    dir.add("sis8300-0", DeviceDir::Board, board());
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools{
        {"zentu-acq", {ZENTU_ACQ, "-s", "1024", "-o", "-"}},
        {"zentu-info", {ZENTU_INFO}},
        {"zentu-reg", {ZENTU_REG, "read", "0"}},
    };
    for (const auto &[name, argv] : tools)
        for (const std::string blank : {"", " ", " \t "}) {
            SCOPED_TRACE(name + " with \"" + blank + "\"");
            Result r = run(cat(argv, {"--device", blank}), dir.env({{"ZENTU_DEVICE", board()}}));
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, name + ": --device is empty\n");
            r = run(argv, dir.env({{"ZENTU_DEVICE", blank}}));
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, name + ": ZENTU_DEVICE is empty\n");
            EXPECT_EQ(trace(), std::vector<TraceEntry>{});
        }
    Result r = run({ZENTU_ACQ, "-d", "", "-o", "-"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zentu-acq: --device is empty\n");
}

// The board found is held by another program: an error, with another board
// and the simulated one there to be had.
TEST_F(Discovery, ABoardInUseIsAnErrorNotAReasonToTakeAnother)
{
    SimProcess other(ZENTU_SIM, {});
    ASSERT_FALSE(other.path().empty()) << other.err();
    DeviceDir dir;
    dir.add("sis8300-0", DeviceDir::Board, board());
    dir.add("sis8300-1", DeviceDir::Board, other.path());
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    TempDir d;
    const std::string p = dir.path("sis8300-0");
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools{
        {"zentu-acq", {ZENTU_ACQ, "-s", "1024", "-o", (d / "c.npy").string()}},
        {"zentu-info", {ZENTU_INFO}},
        {"zentu-reg", {ZENTU_REG, "read", "0"}},
    };
    for (const auto &[name, argv] : tools) {
        SCOPED_TRACE(name);
        Result r = run(argv, dir.env());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, name + ": no --device given: using the board found at " + p + "\n" + name + ": " +
                             p + " is in use by another program (it holds the board's lock)\n");
    }
    EXPECT_EQ(trace(), std::vector<TraceEntry>{});
    EXPECT_EQ(entries(d.path()), 0);
}

// zentu-acq and zentu-info: a board found is used, --sim takes the
// simulated board whatever is there (ZENTU_DEVICE included), and a --sim-*
// setting with a real board is a usage error that names --sim.  Without
// any board the line that says so is a warning: -q keeps it.
TEST_F(Discovery, TheSimulatedBoardOnlyWithoutABoardOrWithSim)
{
    DeviceDir found, none;
    found.add("sis8300-0", DeviceDir::Board, board());
    const std::string p = found.path("sis8300-0");
    TempDir d;
    const std::string npy = (d / "c.npy").string();
    const struct Case {
        std::vector<std::string> argv;
        const DeviceDir *dir;
        std::optional<std::string> env;  // ZENTU_DEVICE
        int status;
        std::string err;  // exactly, or its first line when the run goes on
        bool real;        // the board in the folder was used
    } cases[] = {
        {{ZENTU_ACQ, "--summary", "none"},
         &found,
         {},
         0,
         "zentu-acq: no --device given: using the board found at " + p,
         true},
        {{ZENTU_ACQ, "--summary", "none"},
         &none,
         {},
         0,
         "zentu-acq: no --device given: using the simulated board at ",
         false},
        {{ZENTU_ACQ, "--summary", "none", "--sim", "--sim-noise", "3"},
         &found,
         "",
         0,
         "zentu-acq: --sim given: using the simulated board at ",
         false},
        {{ZENTU_ACQ, "--sim-tone", "1:1M"},
         &found,
         {},
         2,
         "zentu-acq: --sim-tone needs --sim: there is a board at " + p + "\n",
         false},
        {{ZENTU_ACQ, "--sim-external-trigger", "never", "--sim-noise", "1"},
         &none,
         board(),
         2,
         "zentu-acq: --sim-noise needs --sim: ZENTU_DEVICE names the board " + board() + "\n",
         false},
        {{ZENTU_ACQ, "--sim", "-d", board()}, &none, {}, 2, "zentu-acq: --device excludes --sim\n", false},
        {{ZENTU_INFO},
         &found,
         {},
         0,
         "zentu-info: no --device given: using the board found at " + p + "\n",
         true},
        {{ZENTU_INFO, "--sim"},
         &found,
         board(),
         0,
         "zentu-info: --sim given: using the simulated board at ",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.argv));
        std::vector<std::string> argv = c.argv;
        if (argv[0] == ZENTU_ACQ)
            argv = cat(argv, {"-s", "1024", "-o", npy});
        Result r = run(argv, c.dir->env({{"ZENTU_DEVICE", c.env}}));
        EXPECT_EQ(r.status, c.status) << r.err;
        const bool info = argv[0] == ZENTU_INFO;
        if (c.status == 2 || (info && c.real))
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        if (!info)
            EXPECT_EQ(r.out, "");
        else
            EXPECT_EQ(r.out.rfind("board             " + (c.real ? p + "\n" : ""), 0), 0u) << r.out;
        EXPECT_EQ(!trace().empty(), c.real);
        EXPECT_EQ(fs::exists(npy), c.status == 0 && argv[0] == ZENTU_ACQ);
        fs::remove(npy);
    }
}

// A board that FUSE serves to root alone: another user is refused
// ("Permission denied") although the file's mode says 0666, and even stat(2)
// fails; the message says why.  Found through the folder, it is still the
// board: the tool fails rather than take a simulated one.
TEST(DiscoveryAsAnotherUser, AFuseBoardServedToItsOwnerOnlySaysSo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the tools as another user";
    SimProcess sim(ZENTU_SIM, {});
    ASSERT_FALSE(sim.path().empty()) << sim.err();
    const fs::path mnt = fs::path(sim.path()).parent_path();
    ASSERT_EQ(chmod(mnt.parent_path().c_str(), 0755), 0);
    DeviceDir links;
    links.add("sis8300-0", DeviceDir::Board, sim.path());
    ASSERT_EQ(chmod(fs::path(links.path("sis8300-0")).parent_path().c_str(), 0755), 0);

    const std::string why =
        ": Permission denied (served through FUSE by root to its owner only: run as root, or "
        "serve it with zentu-sim --allow-other, as root or with user_allow_other in "
        "/etc/fuse.conf)\n";
    const std::vector<std::string> nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};
    const std::string p = sim.path(), l = links.path("sis8300-0");
    const struct Case {
        std::vector<std::string> argv;
        EnvChanges env;
        std::string err;
    } cases[] = {
        {{ZENTU_REG, "--device", p, "read", "0"}, {}, "zentu-reg: cannot open " + p + why},
        {{ZENTU_INFO},
         {{"ZENTU_DEVICE_DIR", mnt.string()}},
         "zentu-info: no --device given: using the board found at " + p + "\nzentu-info: cannot open " + p +
             why},
        {{ZENTU_ACQ, "-s", "1024", "-o", "-"},
         links.env(),
         "zentu-acq: no --device given: using the board found at " + l + "\nzentu-acq: cannot open " + l +
             why},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.argv));
        Result r = run(cat(nobody, c.argv), c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

#endif

}  // namespace
}  // namespace zentu::test
