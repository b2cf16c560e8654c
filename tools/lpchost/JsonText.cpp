/*
 * Turns callback records into single lines of JSON by appending to a string, with no JSON library
 * involved. RecordLine writes the keys and punctuation itself and passes each piece of free text
 * through Quoted, which escapes what JSON can't hold raw and asks Utf8SequenceLength how many
 * bytes from 0x80 up it may copy as they are.
 */
#include "JsonText.h"

#include <cstdio>

namespace lpchost {

namespace {

void AppendEscapedByte(std::string* out, unsigned char byte)
{
    // Six characters and the closing null take seven bytes, since one byte never needs more than
    // the four digits of %04x.
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", byte);
    *out += escape;
}

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t Utf8SequenceLength(std::string_view text, size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned long code = 0;
    // 0xC0 and 0xC1 could only start overlong forms and 0xF5 up would pass U+10FFFF, so they fall
    // to the final branch, as do stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // Checked before the loop reads text[i + k], so a sequence cut off at the end of the text
    // counts as invalid.
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0u) != 0x80u) {
            return 0;
        }
        code = (code << 6) | (next & 0x3Fu);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

}  // namespace

std::string Quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const size_t length = Utf8SequenceLength(text, i);
            if (length == 0) {
                // Just this one byte is consumed, so the scan goes on at the next one, which may
                // start a valid sequence.
                AppendEscapedByte(&out, byte);
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                AppendEscapedByte(&out, byte);
            } else {
                out += static_cast<char>(byte);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string RecordLine(const lpcserver::tag_LPCCallBackData& record)
{
    std::string line = "{\"message_id\":" + std::to_string(record.message_id);
    line += ",\"is_response\":";
    line += record.is_response ? "true" : "false";
    line += ",\"need_response\":";
    line += record.need_response ? "true" : "false";
    line += ",\"source_id\":" + Quoted(record.source_id);
    line += ",\"destination_id\":" + Quoted(record.destination_id);
    line += ",\"extra_headers\":{";
    bool first = true;
    for (const auto& [key, value] : record.extra_headers) {
        line += first ? "" : ",";
        line += Quoted(key) + ":" + Quoted(value);
        first = false;
    }
    line += "},\"body\":" + Quoted(record.body) + "}";
    return line;
}

}  // namespace lpchost
