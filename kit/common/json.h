// The JSON the tools and files write by hand: one escaper, numbers that
// read back, and flat objects and arrays built member by member.
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

namespace zentu::kit::json {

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

inline std::string number(const std::optional<double> &v)
{
    return v ? number(*v) : "null";
}

}  // namespace zentu::kit::json

namespace zentu::kit {

// {"key": value, ...} built member by member; values are JSON texts.
class JsonObject {
public:
    JsonObject &raw(const std::string &key, const std::string &json)
    {
        text_ += (text_.empty() ? "{" : ", ") + json::quote(key) + ": " + json;
        return *this;
    }
    JsonObject &add(const std::string &key, const std::string &v) { return raw(key, json::quote(v)); }
    JsonObject &add(const std::string &key, const char *v) { return raw(key, json::quote(v)); }
    JsonObject &add(const std::string &key, bool v) { return raw(key, v ? "true" : "false"); }
    JsonObject &add(const std::string &key, uint64_t v) { return raw(key, std::to_string(v)); }
    JsonObject &add(const std::string &key, int v) { return raw(key, std::to_string(v)); }
    JsonObject &add(const std::string &key, unsigned v) { return raw(key, std::to_string(v)); }
    // A real with six decimals, as the tools print hertz.
    JsonObject &fixed(const std::string &key, long double v)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6Lf", v);
        return raw(key, buf);
    }
    std::string str() const { return text_.empty() ? "{}" : text_ + "}"; }

private:
    std::string text_;
};

class JsonArray {
public:
    JsonArray &raw(const std::string &json)
    {
        text_ += (text_.empty() ? "[" : ", ") + json;
        return *this;
    }
    std::string str() const { return text_.empty() ? "[]" : text_ + "]"; }

private:
    std::string text_;
};

}  // namespace zentu::kit
