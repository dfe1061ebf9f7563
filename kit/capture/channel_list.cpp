/*
 * Turns a channel list, given as text such as 1-4,7 or as plain numbers, into channel numbers in
 * the order named. Both entry points pass their numbers through append, which holds the range and
 * duplicate checks, so either form is refused in the same words. A refusal returns nullopt and
 * fills *why unless why is null.
 */
#include <cctype>
#include <sstream>

#include "capture/capture.h"

namespace zentu::kit {
namespace {

// A channel number of the syntax: one or two digits.
std::optional<long long> number(const std::string &s)
{
    // With at most two characters, testing the first and the last covers the whole string, so
    // signs, spaces and empty text are refused before stoll can throw.
    if (s.empty() || s.size() > 2 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
        !std::isdigit(static_cast<unsigned char>(s.back())))
        return std::nullopt;
    return std::stoll(s);
}

// Appends channels a to b (counting down when b < a) after the checks of
// every front end; false with *why set on a refusal.
bool append(long long a, long long b, const std::string &text, std::vector<unsigned> &out, unsigned &seen,
            std::string *why)
{
    // The end test comes after the push, so 5-5 gives one channel and 4-1 gives 4, 3, 2, 1.
    for (long long c = a;; c = a <= b ? c + 1 : c - 1) {
        if (c < 1 || c > kMaxChannel) {
            if (why)
                *why = "channel " + std::to_string(c) + " is outside 1 to " + std::to_string(kMaxChannel) +
                       ": " + text;
            return false;
        }
        // The selector would hold the channel twice, which the board refuses.
        if (seen & (1u << c)) {
            if (why)
                *why = "channel " + std::to_string(c) + " is named twice: " + text;
            return false;
        }
        seen |= 1u << c;
        out.push_back(static_cast<unsigned>(c));
        if (c == b)
            return true;
    }
}

}  // namespace

std::optional<std::vector<unsigned>> parse_channel_list(const std::string &text, std::string *why)
{
    const auto syntax = [&] {
        if (why)
            *why = "not a channel list: " + text + " (try 1-4,7)";
        return std::nullopt;
    };
    std::vector<unsigned> out;
    // getline yields no item after a final comma, so "1," would pass as 1 without this test; the
    // empty item in "1,,2" is refused by number.
    if (text.empty() || text.back() == ',')
        return syntax();
    std::stringstream ss(text);
    std::string item;
    unsigned seen = 0;
    while (std::getline(ss, item, ',')) {
        const auto dash = item.find('-');
        const auto a = number(item.substr(0, dash));
        const auto b = dash == std::string::npos ? a : number(item.substr(dash + 1));
        if (!a || !b)
            return syntax();
        if (!append(*a, *b, text, out, seen, why))
            return std::nullopt;
    }
    return out;
}

std::optional<std::vector<unsigned>> check_channel_list(const std::vector<long long> &numbers,
                                                        std::string *why)
{
    std::string text;
    for (long long n : numbers)
        text += (text.empty() ? "" : ",") + std::to_string(n);
    if (numbers.empty()) {
        if (why)
            *why = "not a channel list: no channels (try 1-4,7)";
        return std::nullopt;
    }
    std::vector<unsigned> out;
    unsigned seen = 0;
    // Values stay long long until append has checked them; narrowed to unsigned first, 4294967297
    // would pass as channel 1.
    for (long long n : numbers)
        if (!append(n, n, text, out, seen, why))
            return std::nullopt;
    return out;
}

}  // namespace zentu::kit
