// Small helpers for the JSON the tools write by hand.
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

namespace zentu::tools::json {

// A JSON string literal: quotes, backslashes and control characters escaped;
// other bytes (UTF-8) pass through.
inline std::string quote(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

// A number with enough digits to read back; null for what JSON cannot hold.
inline std::string number(double v)
{
    if (!std::isfinite(v))
        return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

inline std::string number(const std::optional<double> &v) { return v ? number(*v) : "null"; }

}  // namespace zentu::tools::json
