// Any bytes as a header: parsing must not crash, and, for text without NUL
// bytes, what the writer emits for the parsed header must read back to the
// same header. (A NUL cuts a value only where it ends its line, so such
// values may change on the way round; an empty value never survives.)
#include "transport/HeaderPacket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

using namespace lpcserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HeaderPacket header;
    ParseHeaderPacket(
        header, QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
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
