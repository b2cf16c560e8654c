// Any bytes as a header: parsing must not crash and must match the reference
// parser built from SplitString; and, for text without NUL
// bytes, what the writer emits for the parsed header must read back to the
// same header. (A NUL cuts a value only where it ends its line, so such
// values may change on the way round; an empty value never survives.)
#include "transport/HeaderPacket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using namespace lpcserver;

namespace {

// The parser written the slow way, straight from SplitString, to check the
// allocation-free one against.
HeaderPacket ReferenceParse(const std::string& text)
{
    HeaderPacket header;
    std::vector<std::string> lines;
    std::vector<std::string> pieces;
    SplitString(lines, text, "\r\n");
    for (const std::string& line : lines) {
        SplitString(pieces, line, ":");
        if (pieces.size() != 2) {
            continue;
        }
        const std::string& key = pieces[0];
        const char* value = pieces[1].c_str();
        if (key == "version") {
            header.version = pieces[1];
        } else if (key == "source-id") {
            header.source_id = pieces[1];
        } else if (key == "destination-id") {
            header.destination_id = pieces[1];
        } else if (key == "message-id") {
            header.message_id = ParseMessageID(value);
        } else if (key == "need-response") {
            header.need_response = ParseDecimal32(value) != 0;
        } else if (key == "is-response") {
            header.is_response = ParseDecimal32(value) != 0;
        } else if (key == "body-size") {
            header.body_size = static_cast<quint32>(ParseDecimal32(value));
        } else {
            header.extra_headers[key] = pieces[1];
        }
    }
    return header;
}

bool Same(const HeaderPacket& a, const HeaderPacket& b)
{
    return a.version == b.version && a.source_id == b.source_id &&
        a.destination_id == b.destination_id && a.need_response == b.need_response &&
        a.is_response == b.is_response && a.message_id == b.message_id &&
        a.body_size == b.body_size && a.extra_headers == b.extra_headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HeaderPacket header;
    ParseHeaderPacket(
        header, QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    if (!Same(header, ReferenceParse(std::string(reinterpret_cast<const char*>(data), size)))) {
        std::abort();
    }
    // body-size reads as a signed 32-bit number: larger sizes (which no
    // buffer could hold anyway) don't come back either.
    if (std::memchr(data, 0, size) || header.body_size > 0x7FFFFFFFu) {
        return 0;
    }
    for (auto it = header.extra_headers.begin(); it != header.extra_headers.end();) {
        it = it->second.empty() ? header.extra_headers.erase(it) : std::next(it);
    }
    const QByteArray text = SerializeHeaderPacket(header);
    HeaderPacket again;
    ParseHeaderPacket(again, text);
    if (SerializeHeaderPacket(again) != text) {
        // Values the parser accepted always survive a round trip.
        std::abort();
    }
    return 0;
}
