// A fresh simulated board per test, opened as its device file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "capture.h"
#include "simulated_board.h"

namespace zentu::test {

using sim::Req;
using sim::TraceEntry;

inline TraceEntry R(uint32_t reg, uint32_t value, int err = 0)
{
    return {Req::Read, reg, value, err};
}
inline TraceEntry W(uint32_t reg, uint32_t value, int err = 0)
{
    return {Req::Write, reg, value, err};
}

class BoardTest : public ::testing::Test {
protected:
    // Override to change the board before it is mounted.
    virtual sim::BoardSettings settings() { return {}; }

    void SetUp() override;
    void TearDown() override;

    // Replace the board by one with other settings.
    void remount(const sim::BoardSettings &s);

    sim::Board &board() { return sim_->board(); }
    sim::SimulatedBoard &simboard() { return *sim_; }
    std::vector<TraceEntry> trace() { return board().take_trace(); }

    std::unique_ptr<sim::SimulatedBoard> sim_;
    int fd = -1;
};

}  // namespace zentu::test

namespace zentu::sim {
void PrintTo(const TraceEntry &e, std::ostream *os);
}
