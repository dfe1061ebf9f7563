// A C++ program using the installed library through zentu.hpp.
#include <cstdio>
#include <zentu.hpp>

int main()
{
    auto plan = zentu::plan_clock(125000000, 100000000, 0, false);
    if (!plan || plan->fin != 100000000) {
        std::fputs("consumer_cxx: no plan for 125 MHz from 100 MHz\n", stderr);
        return 1;
    }
    // The constructor reports failure by throwing, so reaching the statement after it is itself
    // the error.
    try {
        zentu::Device dev("/nonexistent/sis8300-0");
        std::fputs("consumer_cxx: opened a device that does not exist\n", stderr);
        return 1;
    } catch (const std::system_error &e) {
        // Only ENOENT fits a path that does not exist. Another code would mean that the errno of
        // the failed open was lost or replaced.
        if (e.code().value() != ENOENT) {
            std::fprintf(stderr, "consumer_cxx: unexpected error %s\n", e.what());
            return 1;
        }
    }
    std::puts("consumer_cxx ok");
    return 0;
}
