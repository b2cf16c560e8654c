// Just enough JSON for the examples: read a string or number member of a flat
// object, write strings and numbers. A real component would use a JSON
// library; the SDK leaves that choice to you.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace example {

namespace detail {

inline void SkipSpace(const std::string& s, size_t& i)
{
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
}

inline void AppendUtf8(std::string& out, unsigned long code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// s[i] is the opening quote; on success i is past the closing one.
// \u escapes outside the Basic Multilingual Plane come out as '?'.
inline std::optional<std::string> ReadString(const std::string& s, size_t& i)
{
    std::string out;
    for (++i; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            ++i;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size()) {
            return std::nullopt;
        }
        if (s[i] == 'u') {
            if (i + 4 >= s.size()) {
                return std::nullopt;
            }
            const unsigned long code = std::strtoul(s.substr(i + 1, 4).c_str(), nullptr, 16);
            AppendUtf8(out, code >= 0xD800 && code <= 0xDFFF ? '?' : code);
            i += 4;
        } else {
            const std::string from = "ntrbf";
            const std::string to = "\n\t\r\b\f";
            const size_t k = from.find(s[i]);
            out += k == std::string::npos ? s[i] : to[k];  // \" \\ \/ stand for themselves
        }
    }
    return std::nullopt;
}

// Skips one value of any kind, nested ones included.
inline bool SkipValue(const std::string& s, size_t& i)
{
    if (i < s.size() && s[i] == '"') {
        return ReadString(s, i).has_value();
    }
    int depth = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            if (!ReadString(s, i)) {
                return false;
            }
            --i;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) {
                return true;
            }
            if (--depth == 0) {
                ++i;
                return true;
            }
        } else if (depth == 0 && (c == ',' || std::isspace(static_cast<unsigned char>(c)))) {
            return true;
        }
    }
    return depth == 0;
}

// Index of the value of member `key` of the top-level object.
inline std::optional<size_t> FindMember(const std::string& s, const std::string& key)
{
    size_t i = 0;
    SkipSpace(s, i);
    if (i >= s.size() || s[i] != '{') {
        return std::nullopt;
    }
    ++i;
    while (true) {
        SkipSpace(s, i);
        if (i >= s.size() || s[i] != '"') {
            return std::nullopt;
        }
        const std::optional<std::string> name = ReadString(s, i);
        SkipSpace(s, i);
        if (!name || i >= s.size() || s[i] != ':') {
            return std::nullopt;
        }
        ++i;
        SkipSpace(s, i);
        if (*name == key) {
            return i;
        }
        if (!SkipValue(s, i)) {
            return std::nullopt;
        }
        SkipSpace(s, i);
        if (i >= s.size() || s[i] != ',') {
            return std::nullopt;
        }
        ++i;
    }
}

}  // namespace detail

// {"op":"add"} -> "add"; nothing when the member is missing or not a string.
inline std::optional<std::string> GetString(const std::string& json, const std::string& key)
{
    std::optional<size_t> at = detail::FindMember(json, key);
    if (!at || *at >= json.size() || json[*at] != '"') {
        return std::nullopt;
    }
    return detail::ReadString(json, *at);
}

// {"a":2.5} -> 2.5; nothing when the member is missing or not a number.
inline std::optional<double> GetNumber(const std::string& json, const std::string& key)
{
    const std::optional<size_t> at = detail::FindMember(json, key);
    if (!at) {
        return std::nullopt;
    }
    const char* begin = json.c_str() + *at;
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// A JSON string literal, quotes included.
inline std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// 5 rather than 5.000000; 0.1 stays 0.1.
inline std::string Number(double value)
{
    char text[32];
    if (std::floor(value) == value && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.15g", value);
    }
    return text;
}

}  // namespace example
