// The component SDK's side of the wire: any byte stream, cut into chunks by
// its first byte, through the SDK's framer and header parser. Nothing may
// crash, and the packets (or the error) must not depend on the cuts.
#include "Codec.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using lpccomponent::Packet;
using lpccomponent::detail::CFramer;

namespace {

std::vector<std::string> Frame(const char* data, size_t size, size_t step)
{
    std::vector<std::string> packets;
    CFramer framer;
    for (size_t pos = 0; pos < size; pos += step) {
        const size_t n = std::min(step, size - pos);
        const bool fine = framer.Feed(data + pos, n);
        Packet packet;
        while (framer.Pop(&packet)) {
            packets.push_back(
                lpccomponent::detail::SerializeHeader(packet, packet.body.size()) + packet.body);
        }
        if (!fine) {
            packets.push_back("error: " + framer.Error());
            break;
        }
    }
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const char* stream = reinterpret_cast<const char*>(data + 1);
    // The header parser alone, on the raw text.
    Packet packet;
    std::uint64_t body_size = 0;
    lpccomponent::detail::ParseHeader(std::string_view(stream, size - 1), &packet, &body_size);

    const size_t step = 1 + data[0] % 64;
    if (Frame(stream, size - 1, step) != Frame(stream, size - 1, size)) {
        std::abort();
    }
    return 0;
}
