// What zentu-acq's tests share: reading its summary table and naming its
// simulated board, waiting for files and for a killed run's board to go,
// Python with numpy to read the files it writes.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tool_process.h"

namespace zentu::test {

// The m32 build writes no HDF5 (no i386 libhdf5-dev beside the native one).
#ifdef ZENTU_HAVE_HDF5
inline constexpr bool kHdf5 = true;
#else
inline constexpr bool kHdf5 = false;
#endif

#if defined(ZENTU_ACQ) && defined(ZENTU_PLAN) && defined(ZENTU_REG) && defined(ZENTU_SIM)

// Debian's interpreter, with python3-numpy.
inline constexpr const char *kPython = "/usr/bin/python3";

// Run a Python script with numpy; argv[1..] are args.
inline Result python(const std::string &script, const std::vector<std::string> &args)
{
    return run(cat({kPython, "-c", "import sys, numpy as np\n" + script}, args));
}

// ---- zentu-acq's summary table ----

struct Row {
    unsigned channel;
    int min, max;
    double mean, rms, tone_hz;
};

inline std::vector<Row> table(const std::string &out)
{
    std::vector<Row> rows;
    std::istringstream is(out);
    std::string line;
    bool in_table = false;
    while (std::getline(is, line)) {
        if (line.find("channel") != std::string::npos && line.find("tone_hz") != std::string::npos) {
            in_table = true;
            continue;
        }
        Row r{};
        if (in_table && std::sscanf(line.c_str(), "%u %d %d %lf %lf %lf", &r.channel, &r.min, &r.max, &r.mean,
                                    &r.rms, &r.tone_hz) == 6)
            rows.push_back(r);
        else
            in_table = false;
    }
    return rows;
}

// The folder of the simulated board that zentu-acq names on its first line
// of standard error, or "" when that line is not there.
inline std::string simulated_board(const std::string &err)
{
    const std::string head = "zentu-acq: no --device given: using the simulated board at ";
    const std::string first = err.substr(0, err.find('\n'));
    if (first.rfind(head, 0) != 0 || !first.ends_with("/sis8300-0"))
        return "";
    return fs::path(first.substr(head.size())).parent_path().string();
}

// Nothing of the board's is left: no mount, no folder.
inline void expect_board_gone(const std::string &folder)
{
    EXPECT_EQ(mount_points().count(folder), 0u) << folder << " is still mounted";
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

// What a folder holds: a run leaves nothing beside the files it puts in
// place, whether it ends, fails or is killed.
inline long entries(const fs::path &dir)
{
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
}

// Wait until path exists, at most bound (a bound on a hang, not a speed).
inline bool wait_for_file(const fs::path &path, std::chrono::seconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!fs::exists(path))
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

// Wait until the board that a killed run named is gone (a bound on a hang).
inline void wait_board_gone(const std::string &err)
{
    const std::string board = simulated_board(err);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A mount that is going away fails the look with an error of its own.
    std::error_code ec;
    while (!board.empty() && (fs::exists(board, ec) || ec) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    expect_board_gone(board);
}

// The capture files a kill test writes: NPY, and HDF5 where the build has it.
inline std::vector<std::string> capture_names()
{
    std::vector<std::string> outs{"c.npy"};
    if (kHdf5)
        outs.push_back("c.h5");
    return outs;
}

#endif

}  // namespace zentu::test
