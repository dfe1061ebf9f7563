// Number parsing shared by the command-line tools: frequencies as 125e6,
// 125M or 125000000, register numbers and values in decimal or 0x hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentu::tools {

// Hz from "125000000", "125e6", "125M", "1.25G", "500k" (optional "Hz").
std::optional<uint64_t> parse_frequency(const std::string &text);

// An unsigned 32-bit number in decimal or with a 0x prefix.
std::optional<uint32_t> parse_u32(const std::string &text);

// A real number as strtod reads it, all of the text.
std::optional<double> parse_real(const std::string &text);

// "a:b:c" -> {"a", "b", "c"}
std::vector<std::string> fields(const std::string &text);

}  // namespace zentu::tools
