// Number parsing shared by the command-line tools.
//
// Whole numbers (counts, frequencies, register numbers and values) are
// written in decimal, with 0x for hex, with an exponent (1e6, 1.5e3) or with
// a suffix: k, M, G are decimal (10^3, 10^6, 10^9), Ki, Mi, Gi binary (2^10,
// 2^20, 2^30), so 64k is 64000 and 64Ki is 65536.  Any of these forms is
// taken only when it is exactly a whole number.  Frequencies also take a
// trailing "Hz" but no binary suffix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentu::tools {

// Why a text is not the number wanted.
enum class NumberError {
    None,
    NotANumber,  // not a number at all, or nan
    NotWhole,    // a number, but with a fraction
    Negative,    // a whole number below zero
    TooLarge,    // a whole number above the field's maximum
    NotFinite,   // infinity (or a real beyond double)
};

template <class T> struct Parsed {
    T value{};
    NumberError error = NumberError::NotANumber;
    explicit operator bool() const { return error == NumberError::None; }
};

// A whole number from 0 to max in any of the forms above.
Parsed<uint64_t> parse_whole(const std::string &text, uint64_t max = UINT64_MAX);

// A frequency in whole hertz from 0 to max: 125000000, 125e6, 125M, 1.25G,
// 500kHz.
Parsed<uint64_t> parse_hz(const std::string &text, uint64_t max = UINT64_MAX);

// A finite real number, all of the text.
Parsed<double> parse_finite(const std::string &text);

// The shortest text that reads back as v: 0.1, 1e+300, 86400.
std::string format_number(double v);

// Hz from "125000000", "125e6", "125M", "1.25G", "500k" (optional "Hz").
std::optional<uint64_t> parse_frequency(const std::string &text);

// An unsigned 32-bit number in decimal or with a 0x prefix.
std::optional<uint32_t> parse_u32(const std::string &text);

// A real number as strtod reads it, all of the text; finite only.
std::optional<double> parse_real(const std::string &text);

// "a:b:c" -> {"a", "b", "c"}
std::vector<std::string> split_colons(const std::string &text);

}  // namespace zentu::tools
