// zentu-reg: read, write and dump board registers through the library.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "zentu.hpp"

using zentu::tools::kExitFailure;
using zentu::tools::kExitUsage;

namespace {

bool number(const std::string &text, const char *what, uint32_t &out)
{
    auto v = zentu::tools::parse_u32(text);
    if (!v) {
        std::fprintf(stderr, "zentu-reg: %s must be a number (decimal or 0x hex): %s\n", what, text.c_str());
        return false;
    }
    out = *v;
    return true;
}

int read_one(int fd, uint32_t reg)
{
    uint32_t v;
    if (zentuReadReg(fd, reg, &v) != 0) {
        std::fprintf(stderr, "zentu-reg: reading register 0x%X failed: %s\n", reg, std::strerror(errno));
        return kExitFailure;
    }
    std::printf("0x%03X: 0x%08X\n", reg, v);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string device, reg_s, value_s, first_s, last_s;
    CLI::App app{"Read and write SIS8300 board registers.\n"
                 "Example: zentu-reg --device /dev/sis8300-0 read 0x0"};
    app.add_option("--device", device, "The board's device file")->required()->type_name("PATH");
    app.require_subcommand(1);
    auto *rd = app.add_subcommand("read", "Read one register");
    rd->add_option("REG", reg_s, "Register number")->required();
    auto *wr = app.add_subcommand("write", "Write one register");
    wr->add_option("REG", reg_s, "Register number")->required();
    wr->add_option("VALUE", value_s, "Value")->required();
    auto *dump = app.add_subcommand("dump", "Read registers FIRST..LAST");
    dump->add_option("FIRST", first_s, "First register")->required();
    dump->add_option("LAST", last_s, "Last register")->required();
    if (int rc = zentu::tools::parse(app, argc, argv); rc >= 0)
        return rc;

    uint32_t reg = 0, value = 0, first = 0, last = 0;
    if ((*rd || *wr) && !number(reg_s, "REG", reg))
        return kExitUsage;
    if (*wr && !number(value_s, "VALUE", value))
        return kExitUsage;
    if (*dump && (!number(first_s, "FIRST", first) || !number(last_s, "LAST", last)))
        return kExitUsage;
    if (*dump && first > last) {
        std::fprintf(stderr, "zentu-reg: FIRST must not be above LAST\n");
        return kExitUsage;
    }

    zentu::Device dev;
    try {
        dev = zentu::Device(device);
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "zentu-reg: %s\n", e.what());
        return kExitFailure;
    }
    if (*rd)
        return read_one(dev.fd(), reg);
    if (*wr) {
        if (zentuWriteReg(dev.fd(), reg, value) != 0) {
            std::fprintf(stderr, "zentu-reg: writing register 0x%X failed: %s\n", reg, std::strerror(errno));
            return kExitFailure;
        }
        return 0;
    }
    int rc = 0;
    for (uint64_t r = first; r <= last; ++r)
        rc |= read_one(dev.fd(), static_cast<uint32_t>(r));
    return rc;
}
