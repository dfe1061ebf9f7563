#include "units.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zentu::tools {

std::optional<uint64_t> parse_frequency(const std::string &text)
{
    std::string s = text;
    if (s.size() > 2 && (s.ends_with("Hz") || s.ends_with("hz")))
        s.resize(s.size() - 2);
    if (s.empty())
        return std::nullopt;
    long double scale = 1;
    switch (s.back()) {
    case 'k':
    case 'K': scale = 1e3L; break;
    case 'M': scale = 1e6L; break;
    case 'G':
    case 'g': scale = 1e9L; break;
    default: break;
    }
    if (scale != 1)
        s.pop_back();
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.'))
        return std::nullopt;
    // Plain integers exactly, anything else through long double.
    bool integral = s.find_first_not_of("0123456789") == std::string::npos;
    errno = 0;
    char *end = nullptr;
    if (integral && scale == 1) {
        unsigned long long v = std::strtoull(s.c_str(), &end, 10);
        if (errno || *end)
            return std::nullopt;
        return static_cast<uint64_t>(v);
    }
    long double v = std::strtold(s.c_str(), &end);
    if (errno || *end || !std::isfinite(v))
        return std::nullopt;
    v *= scale;
    if (v < 0 || v > 18446744073709551615.0L)
        return std::nullopt;
    long double r = std::nearbyint(v);
    if (std::fabs(r - v) > 1e-6L * (v > 1 ? v : 1))  // fractions of a hertz are a typo
        return std::nullopt;
    return static_cast<uint64_t>(r);
}

std::optional<uint32_t> parse_u32(const std::string &text)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno || *end || v > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::optional<double> parse_real(const std::string &text)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno || *end || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::vector<std::string> fields(const std::string &text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        auto colon = text.find(':', at);
        out.push_back(text.substr(at, colon - at));
        if (colon == std::string::npos)
            return out;
        at = colon + 1;
    }
}

}  // namespace zentu::tools
