// Any byte stream, cut into chunks by its first bytes: the framer must not
// crash, and the packets must not depend on where the stream was cut.
#include "transport/PacketFramer.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace lpcserver;

namespace {

std::vector<QByteArray> Frame(const char* data, size_t size, size_t step)
{
    std::vector<QByteArray> packets;
    CPacketFramer framer;
    for (size_t pos = 0; pos < size; pos += step) {
        const size_t n = std::min(step, size - pos);
        framer.Append(data + pos, static_cast<qint64>(n));
        HeaderPacket header;
        QByteArray body;
        while (true) {
            const auto status = framer.Next(header, body);
            if (status == CPacketFramer::Status::kOverflow) {
                packets.push_back("overflow");
                return packets;
            }
            if (status == CPacketFramer::Status::kNeedMore) {
                break;
            }
            packets.push_back(SerializeHeaderPacket(header) + body);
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
    const size_t step = 1 + data[0] % 64;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    if (Frame(stream, size - 1, step) != Frame(stream, size - 1, size)) {
        std::abort();
    }
    return 0;
}
