// A program built on the installed libzentukit alone: the channel-list
// syntax and the analysis of a sine.
#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis/spectrum.h"
#include "capture/capture.h"

int main()
{
    auto channels = zentu::kit::parse_channel_list("4-1,7");
    if (!channels || *channels != std::vector<unsigned>{4, 3, 2, 1, 7}) {
        std::fputs("consumer_kit: \"4-1,7\" parsed wrongly\n", stderr);
        return 1;
    }
    std::vector<int16_t> x(4096);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(
            std::lround(8000 * std::sin(2 * M_PI * 100.0 * static_cast<double>(i) / 4096)));
    const auto a = zentu::kit::analyse_channel(x.data(), x.size(), 4096);
    if (a.min > -7990 || a.max < 7990) {
        std::fprintf(stderr, "consumer_kit: the sine spans %d..%d\n", a.min, a.max);
        return 1;
    }
    return 0;
}
