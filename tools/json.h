// A flat writer of JSON objects and arrays for the tools' --json output.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zentu::tools {

inline std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// {"key": value, ...} built member by member; values are JSON texts.
class JsonObject {
public:
    // The json text goes in as it is and must already be valid JSON; keys are escaped but not
    // checked for duplicates. An empty text_ marks the first member, which opens the brace.
    JsonObject &raw(const std::string &key, const std::string &json)
    {
        text_ += (text_.empty() ? "{" : ", ") + json_string(key) + ": " + json;
        return *this;
    }
    JsonObject &add(const std::string &key, const std::string &v) { return raw(key, json_string(v)); }
    // Without this overload a string literal would convert to bool and print as true.
    JsonObject &add(const std::string &key, const char *v) { return raw(key, json_string(v)); }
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
    // The closing brace goes only on the returned copy, so members can still be added afterwards.
    std::string str() const { return text_.empty() ? "{}" : text_ + "}"; }

private:
    std::string text_;
};

class JsonArray {
public:
    // Elements are JSON texts too, such as the str() of a JsonObject.
    JsonArray &raw(const std::string &json)
    {
        text_ += (text_.empty() ? "[" : ", ") + json;
        return *this;
    }
    std::string str() const { return text_.empty() ? "[]" : text_ + "]"; }

private:
    std::string text_;
};

}  // namespace zentu::tools
