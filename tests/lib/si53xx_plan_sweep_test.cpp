// The planner over a fixed sweep of wanted frequencies, references and
// bandwidths in both modes, each case's record, result and messages held
// against a table.  The table was written by the 64-bit build; the 32-bit
// build (unsigned long of 32 bits, x87 long double on a 32-bit stack, no
// compiler 128-bit type) must reproduce every row.  To write it anew:
//   ZENTU_WRITE_SWEEP=tests/lib/data/si53xx_plan_sweep.txt si53xx_plan_sweep_test
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "zentu.h"

namespace zentu::test {
namespace {

// FNV-1a of the messages, so that a row stays one line.
uint32_t text_hash(const std::string &s)
{
    uint32_t h = 0x811C9DC5u;
    for (char c : s) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x01000193u;
    }
    return h;
}

struct Sweep {
    int wb;
    unsigned long fin;
    unsigned int bw;
};

std::vector<std::string> sweep_rows(unsigned &planned)
{
    const Sweep sweeps[] = {
        {0, 100000000, 100},     {0, 125000000, 1000},   {0, 19440000, 8400},   {0, 2000, 60},
        {1, 250000000, 1200000}, {1, 100000000, 150000}, {1, 10000000, 500000},
    };
    std::vector<std::string> rows;
    planned = 0;
    for (const Sweep &s : sweeps) {
        // Wanted outputs from 400 Hz to 1.5 GHz, 20 % apart, off round
        // numbers, plus a few round ones.
        for (double f = 400; f < 1.5e9; f *= 1.2) {
            for (uint64_t fout : {static_cast<uint64_t>(f) + 7, static_cast<uint64_t>(f / 1000) * 1000}) {
                if (fout == 0)
                    continue;
                Si5326Parms_ p{s.fin, 0, 0, 0, 0, 0, s.bw, 0, s.wb};
                Capture cap;
                const int rc = si53xx_calcParms(fout, &p, 0);
                const std::string err = cap.err();
                EXPECT_EQ(cap.out(), "");
                char row[256];
                std::snprintf(row, sizeof row,
                              "wb %d fin %lu bw %u fout %" PRIu64
                              " -> rc %d n3 %u n2h %u n2l %u n1h %u nc %u bw %u "
                              "bwsel %d messages %08" PRIx32,
                              s.wb, s.fin, s.bw, fout, rc, p.n3, p.n2h, p.n2l, p.n1h, p.nc, p.bw, p.bwsel,
                              text_hash(err));
                rows.emplace_back(row);
                planned += rc == 0;
            }
        }
    }
    return rows;
}

TEST(Si53xxPlanSweep, SameResultsOnEveryPlatform)
{
    unsigned planned = 0;
    const auto rows = sweep_rows(planned);
    // Enough of the sweep must plan for the table to mean something.
    EXPECT_GT(planned, rows.size() / 3);

    if (const char *out = std::getenv("ZENTU_WRITE_SWEEP")) {
        std::ofstream f(out);
        for (const auto &r : rows)
            f << r << '\n';
        ASSERT_TRUE(f.good()) << "cannot write " << out;
        GTEST_SKIP() << "wrote " << rows.size() << " rows to " << out;
    }
    std::ifstream f(ZENTU_SWEEP_TABLE);
    ASSERT_TRUE(f.good()) << "cannot read " << ZENTU_SWEEP_TABLE;
    std::vector<std::string> want;
    for (std::string line; std::getline(f, line);)
        want.push_back(line);
    ASSERT_EQ(rows.size(), want.size()) << "the sweep's cases differ from the table's";
    unsigned differ = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i] != want[i] && ++differ <= 20)
            ADD_FAILURE() << "case " << i << "\n  table " << want[i] << "\n  now   " << rows[i];
    EXPECT_EQ(differ, 0u) << "rows that differ";
}

}  // namespace
}  // namespace zentu::test
