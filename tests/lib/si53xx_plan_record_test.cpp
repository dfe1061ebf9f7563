// Every plan of the planner's load (plan_inputs.h, some 44000 inputs) held
// against the record written before the search was last reworked: the result,
// every field of the plan record, the error found and the messages of each
// input.  The record file holds a digest of all rows, one per block of rows
// and the full text of a sample of rows; a block that differs names its
// inputs.  To write it anew (only when plans are meant to change):
//   ZENTU_WRITE_PLAN_RECORD=tests/lib/data/si53xx_plan_record.txt si53xx_plan_record_test
// ZENTU_DUMP_PLAN_ROWS=FILE writes every row, to compare two builds in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plan_inputs.h"
#include "si53xx.h"
#include "zentu_ext.h"

namespace zentu::test {
namespace {

constexpr size_t kBlock = 256;  // rows per block digest
constexpr size_t kSample = 64;  // every kSample-th row is kept whole

uint64_t fnv(uint64_t h, const std::string &s)
{
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ull;

// The messages of one call, kept in order with their stream.
void collect(int stream, const char *text, size_t len, void *ctx)
{
    auto *s = static_cast<std::string *>(ctx);
    s->push_back(stream == ZENTU_STDOUT ? 'o' : 'e');
    s->append(text, len);
}

class Sink {
public:
    Sink() { zentuGetMessageSink(&old_, &old_ctx_); }
    ~Sink() { zentuSetMessageSink(old_, old_ctx_); }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    std::string messages;
    void on() { zentuSetMessageSink(collect, &messages); }

private:
    ZentuMessageSink old_ = nullptr;
    void *old_ctx_ = nullptr;
};

std::string row(const PlanCase &c)
{
    // Divider fields preset with marks, to see what the planner leaves alone.
    Si5326Parms_ p{c.fin, 901, 902, 903, 904, 905, plan_bandwidth(c.wb), 906, c.wb};
    double err = -1;
    Sink sink;
    sink.on();
    const int rc = si53xx_plan(c.fout, &p, 0, false, &err);
    zentuSetMessageSink(nullptr, nullptr);
    std::string m;
    for (char ch : sink.messages)
        m += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    char line[256];
    std::snprintf(line, sizeof line,
                  "wb %d fin %lu fout %" PRIu64
                  " -> rc %d n3 %u n2h %u n2l %u n1h %u nc %u bw %u bwsel %d err %a",
                  c.wb, c.fin, c.fout, rc, p.n3, p.n2h, p.n2l, p.n1h, p.nc, p.bw, p.bwsel, err);
    return std::string(line) + " messages [" + m + "]";
}

struct Record {
    size_t rows = 0;
    uint64_t total = kFnvStart;
    std::vector<uint64_t> blocks;
    std::map<size_t, std::string> samples;  // row index -> row
};

Record record_of(const std::vector<std::string> &rows)
{
    Record r;
    r.rows = rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        r.total = fnv(r.total, rows[i] + "\n");
        if (i % kBlock == 0)
            r.blocks.push_back(kFnvStart);
        r.blocks.back() = fnv(r.blocks.back(), rows[i] + "\n");
        if (i % kSample == 0)
            r.samples[i] = rows[i];
    }
    return r;
}

std::string hex(uint64_t v)
{
    char s[20];
    std::snprintf(s, sizeof s, "%016" PRIx64, v);
    return s;
}

void write_record(const Record &r, const char *path)
{
    std::ofstream f(path);
    f << "rows " << r.rows << " digest " << hex(r.total) << '\n';
    for (size_t b = 0; b < r.blocks.size(); ++b)
        f << "block " << b * kBlock << ' ' << hex(r.blocks[b]) << '\n';
    for (const auto &[i, s] : r.samples)
        f << "row " << i << ' ' << s << '\n';
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

Record read_record(const char *path)
{
    Record r;
    std::ifstream f(path);
    EXPECT_TRUE(f.good()) << "cannot read " << path;
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string kind, digest;
        size_t i = 0;
        in >> kind;
        if (kind == "rows") {
            in >> r.rows >> kind >> digest;
            r.total = std::stoull(digest, nullptr, 16);
        } else if (kind == "block") {
            in >> i >> digest;
            r.blocks.push_back(std::stoull(digest, nullptr, 16));
        } else if (kind == "row") {
            in >> i;
            in.get();
            std::getline(in, r.samples[i]);
        }
    }
    return r;
}

TEST(Si53xxPlanRecord, EveryPlanAsRecorded)
{
    const std::vector<PlanCase> load = plan_load();
    std::vector<std::string> rows;
    rows.reserve(load.size());
    for (const PlanCase &c : load)
        rows.push_back(row(c));
    if (const char *dump = std::getenv("ZENTU_DUMP_PLAN_ROWS")) {
        std::ofstream f(dump);
        for (const auto &r : rows)
            f << r << '\n';
        ASSERT_TRUE(f.good()) << "cannot write " << dump;
    }
    const Record now = record_of(rows);
    if (const char *out = std::getenv("ZENTU_WRITE_PLAN_RECORD")) {
        write_record(now, out);
        GTEST_SKIP() << "wrote the record of " << rows.size() << " plans to " << out;
    }
    const Record want = read_record(ZENTU_PLAN_RECORD);
    ASSERT_EQ(now.rows, want.rows) << "the load's inputs differ from the record's";
    ASSERT_EQ(now.blocks.size(), want.blocks.size());
    for (const auto &[i, s] : want.samples)
        EXPECT_EQ(now.samples.at(i), s) << "row " << i;
    unsigned differ = 0;
    for (size_t b = 0; b < now.blocks.size(); ++b)
        if (now.blocks[b] != want.blocks[b] && ++differ <= 10)
            ADD_FAILURE() << "rows " << b * kBlock << " .. " << std::min(rows.size(), (b + 1) * kBlock) - 1
                          << " differ from the record, first of them: " << rows[b * kBlock];
    EXPECT_EQ(differ, 0u) << "blocks that differ";
    EXPECT_EQ(hex(now.total), hex(want.total));
}

// The load spans the ranges it is meant to.
TEST(Si53xxPlanRecord, LoadSpansItsRanges)
{
    const std::vector<PlanCase> grid = plan_grid(), random = plan_random();
    EXPECT_EQ(grid.size(), 24000u);
    EXPECT_EQ(random.size(), 20000u);
    EXPECT_EQ(grid.front().fout, 2000u);
    EXPECT_LE(grid.back().fout, 1400000000u);
    EXPECT_GT(grid[2999].fout, 1390000000u);
    for (const auto &c : random) {
        EXPECT_GE(c.fin, 2000u);
        EXPECT_LE(c.fin, 710000000u);
        EXPECT_GE(c.fout, 2000u);
        EXPECT_LE(c.fout, 1400000000u);
    }
}

}  // namespace
}  // namespace zentu::test
