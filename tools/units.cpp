/*
 * Turns number text into exact 64-bit integers, 32-bit integers or finite doubles, and doubles
 * back into text. Whole numbers and frequencies share one path: the sign, suffix, digits and
 * exponent are taken apart, then recombined in integer arithmetic, so a value such as 0.1G is
 * never rounded through a double. Failures on that path carry a NumberError telling a negative,
 * oversized, fractional or malformed input apart; the std::optional wrappers drop that reason.
 * Apart from errno, which is cleared before each strto* call that is judged by it, the functions
 * share no state.
 */
#include "units.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zentu::tools {

namespace {

bool is_digit(char c)
{
    // std::isdigit is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

Parsed<uint64_t> result(uint64_t v, NumberError e)
{
    return {v, e};
}

// The sign is judged before the limit, so -5 is Negative whatever max is, while -0 passes as 0.
Parsed<uint64_t> finish(uint64_t v, bool negative, uint64_t max)
{
    if (negative && v != 0)
        return result(0, NumberError::Negative);
    if (v > max)
        return result(0, NumberError::TooLarge);
    return result(v, NumberError::None);
}

Parsed<uint64_t> parse_hex(const std::string &s, bool negative, uint64_t max)
{
    // Checking all digits first lets the loop convert without tests; a bare "0x" fails on its
    // size.
    if (s.size() < 3 || s.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
        return result(0, NumberError::NotANumber);
    uint64_t v = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
        unsigned d = is_digit(s[i]) ? unsigned(s[i] - '0') : unsigned(std::tolower(s[i]) - 'a' + 10);
        // Tested before the shift, which would push a non-zero top nibble out. Leading zeros
        // therefore cost nothing, however many there are.
        if (v >> 60)
            return result(0, negative ? NumberError::Negative : NumberError::TooLarge);
        v = v << 4 | d;
    }
    return finish(v, negative, max);
}

// Strips a suffix from s; the powers of ten and of two it stands for.
void take_suffix(std::string &s, bool binary_ok, int &dec_pow, unsigned &bin_pow)
{
    if (binary_ok && s.size() >= 2 && s.back() == 'i') {
        switch (s[s.size() - 2]) {
        case 'K': bin_pow = 10; break;
        case 'M': bin_pow = 20; break;
        case 'G': bin_pow = 30; break;
        default: return;
        }
        s.resize(s.size() - 2);
        return;
    }
    if (s.empty())
        return;
    switch (s.back()) {
    case 'k':
    case 'K': dec_pow = 3; break;
    case 'M': dec_pow = 6; break;
    case 'G':
    case 'g': dec_pow = 9; break;
    default: return;
    }
    s.pop_back();
}

// digits x 10^e10 x 2^bin_pow, where digits has no leading or trailing zero.
Parsed<uint64_t> scale(const std::string &digits, long e10, unsigned bin_pow, bool negative, uint64_t max)
{
    // Once the value is out of range, finish() is not reached, so the sign picks the error here.
    const NumberError too_large = negative ? NumberError::Negative : NumberError::TooLarge;
    // Integer digits of the value, as a rough size: 2^64 has 20.
    const double magnitude =
        static_cast<double>(digits.size()) + static_cast<double>(e10) + 0.30103 * bin_pow;
    errno = 0;
    uint64_t v = digits.size() <= 20 ? std::strtoull(digits.c_str(), nullptr, 10) : 0;
    if (digits.size() > 20 || errno == ERANGE) {
        // Too many digits for 64 bits: too large if no fraction remains or the integer part alone
        // exceeds 20 digits, otherwise reported as a fraction.
        if (e10 >= 0 || magnitude > 20)
            return result(0, too_large);
        return result(0, NumberError::NotWhole);
    }
    if (e10 < 0) {
        // v has no factor 10: only a binary suffix can make it whole.
        if (bin_pow == 0 || magnitude < 0)
            return result(0, NumberError::NotWhole);
        // Dividing by 10^m is dividing by 5^m and by 2^m; the twos cancel against the suffix. For
        // 1.5Ki, v = 15, m = 1 and bin_pow = 10: 15 / 5 = 3, then 3 << 9 = 1536.
        const unsigned m = static_cast<unsigned>(-e10);
        for (unsigned k = 0; k < m; ++k) {
            if (v % 5)
                return result(0, NumberError::NotWhole);
            v /= 5;
        }
        if (m > bin_pow) {
            const unsigned sh = m - bin_pow;
            if (sh >= 64 || (v & ((uint64_t{1} << sh) - 1)))
                return result(0, NumberError::NotWhole);
            return finish(v >> sh, negative, max);
        }
        bin_pow -= m;
        e10 = 0;
    }
    // v is not zero here, so even a huge exponent overflows and returns within 20 rounds.
    for (long k = 0; k < e10; ++k)
        if (__builtin_mul_overflow(v, uint64_t{10}, &v))
            return result(0, too_large);
    // The bits about to be shifted out must be zero. bin_pow 0 skips the test because shifting by
    // 64 is undefined.
    if (bin_pow && (bin_pow >= 64 || (v >> (64 - bin_pow))))
        return result(0, too_large);
    return finish(v << bin_pow, negative, max);
}

Parsed<uint64_t> parse_whole_number(std::string s, uint64_t max, bool binary_ok)
{
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
        return result(0, NumberError::NotANumber);
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.erase(0, 1);
    }
    // Hex is recognised before suffixes are stripped, so 0x10K is malformed.
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return parse_hex(s, negative, max);
    int dec_pow = 0;
    unsigned bin_pow = 0;
    take_suffix(s, binary_ok, dec_pow, bin_pow);

    std::string digits;
    long frac = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
        digits += s[i];
    if (i < s.size() && s[i] == '.')
        for (++i; i < s.size() && is_digit(s[i]); ++i, ++frac)
            digits += s[i];
    if (digits.empty())
        return result(0, NumberError::NotANumber);
    long exp = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            exp_negative = s[i++] == '-';
        if (i == s.size())
            return result(0, NumberError::NotANumber);
        // The cap keeps exp from overflowing while the remaining digits are still consumed.
        for (; i < s.size() && is_digit(s[i]); ++i)
            exp = std::min(exp * 10 + (s[i] - '0'), 1000000L);
        if (exp_negative)
            exp = -exp;
    }
    if (i != s.size())
        return result(0, NumberError::NotANumber);

    // For all zeros the search gives npos and everything is erased, so zero is accepted whatever
    // its sign, exponent or suffix.
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty())
        return result(0, NumberError::None);
    // For 2.50M the digits are 250 and e10 = 0 - 2 + 6 = 4; dropping the zero gives 25 and 5,
    // hence 2500000. Without this stripping, 1.0 would look fractional to scale().
    long e10 = exp - frac + dec_pow;
    while (digits.back() == '0') {
        digits.pop_back();
        ++e10;
    }
    return scale(digits, e10, bin_pow, negative, max);
}

}  // namespace

Parsed<uint64_t> parse_whole(const std::string &text, uint64_t max)
{
    return parse_whole_number(text, max, true);
}

Parsed<uint64_t> parse_hz(const std::string &text, uint64_t max)
{
    std::string s = text;
    // The unit goes first so that the suffix is last: 10MHz becomes 10M.
    if (s.size() > 2 && (s.ends_with("Hz") || s.ends_with("hz")))
        s.resize(s.size() - 2);
    return parse_whole_number(s, max, false);
}

Parsed<double> parse_finite(const std::string &text)
{
    Parsed<double> r;
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return r;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (*end || std::isnan(v))
        return r;
    // Overflow such as 1e999 sets ERANGE; a literal "inf" does not.
    if (std::isinf(v)) {
        r.error = errno == ERANGE ? NumberError::TooLarge : NumberError::NotFinite;
        return r;
    }
    r.value = v;
    r.error = NumberError::None;
    return r;
}

std::string format_number(double v)
{
    char buf[64];
    // to_chars gives the shortest text that reads back as the same double, without a terminating
    // null.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc{} ? std::string(buf, end) : std::to_string(v);
}

std::optional<uint64_t> parse_frequency(const std::string &text)
{
    auto p = parse_hz(text);
    return p ? std::optional<uint64_t>(p.value) : std::nullopt;
}

std::optional<uint32_t> parse_u32(const std::string &text)
{
    // strtoull would skip spaces and accept a sign, wrapping -1 to a huge value.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    // Base 10 is forced otherwise, so 010 is ten, not octal eight.
    int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno || *end || v > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::optional<double> parse_real(const std::string &text)
{
    auto p = parse_finite(text);
    return p ? std::optional<double>(p.value) : std::nullopt;
}

// Empty fields are kept, and even empty text gives one element, so parse_tone() may read the first
// unchecked.
std::vector<std::string> split_colons(const std::string &text)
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
