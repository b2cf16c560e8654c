// The per-packet work of the data path: writing and reading header text,
// and cutting a stream into packets.
#include "transport/HeaderPacket.h"
#include "transport/PacketFramer.h"

#include <benchmark/benchmark.h>

using namespace lpcserver;

namespace {

// body_size only goes into the header; the caller must supply that many body bytes, as FrameStream
// does.
HeaderPacket TypicalHeader(quint32 body_size)
{
    HeaderPacket header;
    header.version = "1";
    header.source_id = "component-a";
    header.destination_id = "0";
    header.message_id = 123456789;
    header.need_response = true;
    header.body_size = body_size;
    header.extra_headers = {{"trace", "on"}, {"x-kind", "request"}};
    return header;
}

void SerializeHeader(benchmark::State& state)
{
    const HeaderPacket header = TypicalHeader(100);
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from dropping a result nobody reads.
        benchmark::DoNotOptimize(SerializeHeaderPacket(header));
    }
}
BENCHMARK(SerializeHeader);

void ParseHeader(benchmark::State& state)
{
    const QByteArray text = SerializeHeaderPacket(TypicalHeader(100));
    // One header is reused for all iterations, so constructing it stays out of the timing.
    HeaderPacket header;
    for (auto _ : state) {
        ParseHeaderPacket(header, text);
        benchmark::DoNotOptimize(header.message_id);
    }
}
BENCHMARK(ParseHeader);

// Many packets of one size arriving in 64 KiB reads, as a busy connection
// sees them.
void FrameStream(benchmark::State& state)
{
    const int body_size = static_cast<int>(state.range(0));
    QByteArray stream;
    const QByteArray packet =
        SerializeHeaderPacket(TypicalHeader(static_cast<quint32>(body_size))) +
        QByteArray(body_size, 'b');
    // Only whole packets are added, so the stream ends on a packet boundary at or just over 8 MiB.
    // With 1 MiB bodies that takes eight packets.
    while (stream.size() < 8 * 1024 * 1024) {
        stream += packet;
    }
    const int step = 64 * 1024;
    for (auto _ : state) {
        // A new framer per iteration starts without buffered bytes from the last pass.
        CPacketFramer framer;
        HeaderPacket header;
        QByteArray body;
        int64_t packets = 0;
        for (int pos = 0; pos < stream.size(); pos += step) {
            framer.Append(stream.constData() + pos, std::min<qsizetype>(step, stream.size() - pos));
            // Every complete packet is taken out after each read: one read can hold many small
            // packets, while a 1 MiB body needs more than sixteen reads.
            while (framer.Next(header, body) == CPacketFramer::Status::kPacket) {
                ++packets;
            }
        }
        benchmark::DoNotOptimize(packets);
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
    // The division is exact, because the stream is made of equal packets.
    state.SetItemsProcessed(state.iterations() * (stream.size() / packet.size()));
}
BENCHMARK(FrameStream)->Arg(0)->Arg(100)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
