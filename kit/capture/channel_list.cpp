#include <cctype>
#include <sstream>

#include "capture/capture.h"

namespace zentu::kit {
namespace {

std::optional<unsigned> channel(const std::string &s)
{
    if (s.empty() || s.size() > 2 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
        !std::isdigit(static_cast<unsigned char>(s.back())))
        return std::nullopt;
    unsigned v = static_cast<unsigned>(std::stoul(s));
    if (v < 1 || v > 15)
        return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::vector<unsigned>> parse_channel_list(const std::string &text, std::string *why)
{
    std::vector<unsigned> out;
    std::stringstream ss(text);
    std::string item;
    if (text.empty() || text.back() == ',')
        return std::nullopt;
    unsigned seen = 0;
    while (std::getline(ss, item, ',')) {
        auto dash = item.find('-');
        auto a = channel(item.substr(0, dash));
        auto b = dash == std::string::npos ? a : channel(item.substr(dash + 1));
        if (!a || !b)
            return std::nullopt;
        // A descending range counts down: "4-1" is 4, 3, 2, 1.
        for (unsigned c = *a;; c = *a <= *b ? c + 1 : c - 1) {
            // The selector would hold the channel twice, which the board refuses.
            if (seen & (1u << c)) {
                if (why)
                    *why = "channel " + std::to_string(c) + " is named twice";
                return std::nullopt;
            }
            seen |= 1u << c;
            out.push_back(c);
            if (c == *b)
                break;
        }
    }
    return out;
}

}  // namespace zentu::kit
