// zentu-demo: a short session on the simulated board: start it in-process,
// read the firmware version and make a register round trip through the
// library.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "simulated_board.h"
#include "zentu.h"

int main()
{
    try {
        zentu::sim::SimulatedBoard sim;
        std::printf("simulated board at %s\n", sim.path().c_str());
        int fd = open(sim.path().c_str(), O_RDWR);
        if (fd < 0) {
            std::perror("zentu-demo: open");
            return 1;
        }
        uint32_t version = 0, back = 0;
        int rc = zentuReadReg(fd, 0x00, &version);
        std::printf("firmware version register 0x00: 0x%08X (%s)\n", version, rc == 0 ? "ok" : "failed");
        const uint32_t pattern = 0xC0FFEE42;
        rc = zentuWriteReg(fd, 0x12B, pattern) | zentuReadReg(fd, 0x12B, &back);
        std::printf("register 0x12B round trip: wrote 0x%08X, read 0x%08X (%s)\n", pattern, back,
                    rc == 0 && back == pattern ? "ok" : "MISMATCH");
        close(fd);
        return rc == 0 && back == pattern ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zentu-demo: %s\n", e.what());
        return 1;
    }
}
