// zentu.hpp in a program built with 64-bit file offsets: on 32-bit targets
// the timed read is left out, and everything else is there.
#include "zentu.hpp"

#include <cstdio>

int main()
{
    static_assert(sizeof(off_t) == 8);
    auto plan = zentu::plan_clock(125000000, 100000000, 0, false);
    try {
        zentu::Device dev("/nonexistent/zentu/sis8300-0");
    } catch (const std::system_error &e) {
        if (plan && e.code().value() == ENOENT) {
            std::puts("large-file program ok");
            return 0;
        }
    }
    return 1;
}
