// zentu-reg: read, write and dump board registers through the library.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board_discovery.h"
#include "board/board_lock.h"
#include "cli.h"
#include "common/json.h"
#include "zentu.hpp"

using zentu::tools::kExitFailure;
using zentu::tools::kExitUsage;

namespace {

// Parses one of three subcommands into a shared Options, chooses and opens a board under a lock
// that suits the command, then issues the register requests on its descriptor. Read is run as a
// dump of one register, so both share a loop; write has its own branch. Results gather as Line
// records and print emits them once at the end. Standard output carries the results, while errors
// and notices go to standard error.
struct Options {
    std::string device;
    bool force = false, json = false;
    uint32_t reg = 0, value = 0, first = 0, last = 0;
};

// A register number or value: decimal, 0x hex, 1e3, 4k, 4Ki; 32 bits.
CLI::Option *add_word(CLI::App &cmd, const std::string &name, uint32_t &out, const std::string &help)
{
    return zentu::tools::add_whole(cmd, name, out, {0, 0xFFFFFFFFu, ""}, help)->required()->type_name("N");
}

// When err is set, value is only a filler 0, so test err before using value.
struct Line {
    uint32_t reg, value;
    int err;  // 0, or the errno of a failed request
};

// Text mode prints successful reads only: a write has nothing to show, and failures were already
// reported on standard error. JSON mode keeps every line, with either an error or a value.
void print(const Options &o, const char *op, const std::vector<Line> &lines)
{
    if (!o.json) {
        for (const auto &l : lines)
            if (!l.err && std::string(op) != "write")
                std::printf("0x%03X: 0x%08X\n", l.reg, l.value);
        return;
    }
    zentu::kit::JsonArray regs;
    for (const auto &l : lines) {
        zentu::kit::JsonObject r;
        r.add("reg", unsigned{l.reg});
        if (l.err)
            r.add("error", std::strerror(l.err));
        else
            r.add("value", unsigned{l.value});
        regs.raw(r.str());
    }
    std::printf("%s\n", zentu::kit::JsonObject()
                            .add("device", o.device)
                            .add("op", op)
                            .raw("registers", regs.str())
                            .str()
                            .c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    CLI::App app{"Read and write SIS8300 board registers.\n"
                 "Reads take the board's lock shared, writes exclusive; --force takes none.\n"
                 "It never runs on a simulated board of its own: serve one with zentu-sim.\n"
                 "Example: zentu-reg --device /dev/sis8300-0 read 0x0"};
    zentu::tools::standard_flags(app, "zentu-reg");
    app.fallthrough();  // --device and the flags may also follow the command
    auto *device = app.add_option("--device", o.device,
                                  "The board's device file (default: $ZENTU_DEVICE, else the first "
                                  "$ZENTU_DEVICE_DIR/sis8300-N)")
                       ->type_name("PATH");
    app.footer(zentu::kit::board_help(false));
    app.add_flag("--force", o.force, "Take no lock, even while another program holds the board");
    app.add_flag("--json", o.json, "Print the registers as one JSON object");
    // Zero subcommands is accepted here so that the check after parsing can give its own message.
    app.require_subcommand(0, 1);
    auto *rd = app.add_subcommand("read", "Read one register");
    add_word(*rd, "REG", o.reg, "Register number");
    auto *wr = app.add_subcommand("write", "Write one register");
    add_word(*wr, "REG", o.reg, "Register number");
    add_word(*wr, "VALUE", o.value, "Value");
    auto *dump = app.add_subcommand("dump", "Read registers FIRST..LAST");
    add_word(*dump, "FIRST", o.first, "First register");
    add_word(*dump, "LAST", o.last, "Last register");
    // Unknown words are kept in remaining() instead of failing the parse, which lets the code
    // below word the error.
    app.allow_extras();
    // A negative result means carry on; anything else is the exit status.
    if (int rc = zentu::tools::parse(app, argc, argv); rc >= 0)
        return rc;
    if (!app.remaining().empty()) {
        const std::string word = app.remaining().front();
        // Without a command, a stray "raed" is reported as an unknown command, but "--foo" as an
        // unexpected argument.
        if (app.get_subcommands().empty() && word.rfind('-', 0) != 0)
            return zentu::tools::usage_error(app, "unknown command: " + word + " (read, write or dump)");
        return zentu::tools::usage_error(app, "The following argument was not expected: " + word);
    }
    if (app.get_subcommands().empty())
        return zentu::tools::usage_error(app, "a command is required: read, write or dump (see --help)");
    if (*dump && o.first > o.last)
        return zentu::tools::usage_error(app, "dump: FIRST must not be above LAST");

    // Null means --device was not given, which an empty string could not tell apart from an empty
    // argument.
    const auto board = zentu::kit::choose_board(device->count() ? &o.device : nullptr);
    if (!board.error.empty())
        return zentu::tools::usage_error(app, board.error);
    if (board.source == zentu::kit::BoardSource::None) {
        std::fprintf(stderr, "zentu-reg: no board: %s\n", zentu::kit::no_board_text().c_str());
        return kExitFailure;
    }
    if (const std::string line = zentu::kit::board_line(board); !line.empty())
        std::fprintf(stderr, "zentu-reg: %s\n", line.c_str());
    // From here on the device is the chosen path, which is also what the JSON reports.
    o.device = board.path;

    zentu::Device dev;
    using zentu::kit::BoardLock;
    // --force is tested first, so it drops the lock for writes too.
    const BoardLock lock = o.force ? BoardLock::None : *wr ? BoardLock::Exclusive : BoardLock::Shared;
    if (auto err = zentu::kit::open_board(o.device, lock, dev); !err.empty()) {
        std::fprintf(stderr, "zentu-reg: %s\n", err.c_str());
        return kExitFailure;
    }

    std::vector<Line> lines;
    int rc = 0;
    if (*wr) {
        if (zentuWriteReg(dev.fd(), o.reg, o.value) != 0) {
            std::fprintf(stderr, "zentu-reg: writing register 0x%X failed: %s\n", o.reg,
                         std::strerror(errno));
            return kExitFailure;
        }
        // The value recorded is the one requested; the register is not read back.
        lines.push_back({o.reg, o.value, 0});
        print(o, "write", lines);
        return 0;
    }
    if (*rd)
        o.first = o.last = o.reg;
    // The counter is 64 bits wide so that LAST = 0xFFFFFFFF ends the loop at 0x100000000; a 32-bit
    // one would wrap to 0 and run forever.
    for (uint64_t r = o.first; r <= o.last; ++r) {
        uint32_t v = 0;
        const auto reg = static_cast<uint32_t>(r);
        if (zentuReadReg(dev.fd(), reg, &v) != 0) {
            // Saved at once, because fprintf may change errno before it is stored in the line.
            const int err = errno;
            std::fprintf(stderr, "zentu-reg: reading register 0x%X failed: %s\n", reg, std::strerror(err));
            // A failed read does not stop the dump: if register 1 of 0..2 fails, 0 and 2 are still
            // read, and the exit status is failure.
            lines.push_back({reg, 0, err});
            rc = kExitFailure;
        } else {
            lines.push_back({reg, v, 0});
        }
    }
    print(o, *rd ? "read" : "dump", lines);
    return rc;
}
