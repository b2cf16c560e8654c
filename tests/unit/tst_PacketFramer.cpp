// Cutting a byte stream into packets.
#include "transport/PacketFramer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace lpcserver;

namespace {

// Drives CPacketFramer with hand-built streams and checks that packets come out whole, in order
// and with the right bytes however the stream is cut. MakePacket serializes a header and puts the
// body behind it; Feed pushes chunks through Append and drains Next after each one. Two tests
// write through PrepareAppend and CommitAppend instead, and one of them takes its packets through
// NextShared. The framer keeps partial data between calls, so a test that feeds in several calls
// must reuse one framer.
struct Packet {
    HeaderPacket header;
    QByteArray body;
};

// The size in the header is taken from the body itself, so the two agree; a test that needs a
// false size has to write the header text by hand.
QByteArray MakePacket(const std::string& source, const QByteArray& body, quint64 id = 1)
{
    HeaderPacket header;
    header.version = "1";
    header.source_id = source;
    header.destination_id = "0";
    header.message_id = id;
    header.body_size = static_cast<quint32>(body.size());
    return SerializeHeaderPacket(header) + body;
}

// Feeds `chunks` one by one and collects every packet, as a connection does.
std::vector<Packet> Feed(
    CPacketFramer& framer, const std::vector<QByteArray>& chunks, bool* overflow = nullptr)
{
    std::vector<Packet> packets;
    for (const QByteArray& chunk : chunks) {
        framer.Append(chunk.constData(), chunk.size());
        // One chunk can complete several packets, so Next is asked until it needs more. Stopping
        // after one would leave finished packets in the buffer.
        while (true) {
            Packet packet;
            const auto status = framer.Next(packet.header, packet.body);
            // An overflow ends the feed: later chunks are dropped, and the packets cut before it
            // are still returned. Without an overflow pointer the caller can't tell this from a
            // short stream.
            if (status == CPacketFramer::Status::kOverflow) {
                if (overflow) {
                    *overflow = true;
                }
                return packets;
            }
            if (status == CPacketFramer::Status::kNeedMore) {
                break;
            }
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

}  // namespace

TEST(PacketFramer, StreamSplitAtEveryOffset)
{
    // The third body holds a NUL and the \r\n\r\n that ends a header, so searching bodies for a
    // header end would cut it wrong. The length 5 is given because the literal starts with a NUL.
    const QByteArray stream = MakePacket("c1", "hello", 1) + MakePacket("c1", "", 2) +
        MakePacket("c1", QByteArray("\0\r\n\r\n", 5), 3);
    // Both ends count: cut 0 feeds an empty chunk first, and a cut at size() feeds an empty chunk
    // last.
    for (int cut = 0; cut <= stream.size(); ++cut) {
        CPacketFramer framer;
        const auto packets = Feed(framer, {stream.left(cut), stream.mid(cut)});
        ASSERT_EQ(packets.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(packets[0].body, QByteArray("hello"));
        EXPECT_EQ(packets[1].body, QByteArray());
        EXPECT_EQ(packets[1].header.message_id, 2u);
        EXPECT_EQ(packets[2].body, QByteArray("\0\r\n\r\n", 5));
        EXPECT_EQ(framer.BufferedBytes(), 0);
    }
}

TEST(PacketFramer, ByteByByteDispatchesOnceOnLastBodyByte)
{
    const QByteArray stream = MakePacket("c1", "payload");
    CPacketFramer framer;
    int delivered_at = -1;
    for (int i = 0; i < stream.size(); ++i) {
        const auto packets = Feed(framer, {stream.mid(i, 1)});
        if (!packets.empty()) {
            // Still -1 means that no earlier byte delivered anything, so a second delivery fails
            // here.
            ASSERT_EQ(delivered_at, -1);
            delivered_at = i;
            EXPECT_EQ(packets[0].body, QByteArray("payload"));
        }
    }
    EXPECT_EQ(delivered_at, stream.size() - 1);
}

TEST(PacketFramer, TwoPacketsInOneReadInOrder)
{
    CPacketFramer framer;
    const auto packets = Feed(framer, {MakePacket("c1", "a", 10) + MakePacket("c1", "b", 11)});
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].header.message_id, 10u);
    EXPECT_EQ(packets[1].header.message_id, 11u);
}

TEST(PacketFramer, ZeroBodyFollowedDirectlyByNextHeader)
{
    CPacketFramer framer;
    const auto packets = Feed(framer, {MakePacket("c1", "", 1) + MakePacket("c1", "x", 2)});
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(packets[0].body.isEmpty());
    EXPECT_EQ(packets[1].body, QByteArray("x"));
}

TEST(PacketFramer, HeaderWithoutEndIsBounded)
{
    CPacketFramer framer;
    bool overflow = false;
    // Well-formed 5-byte lines with no blank line after them, so the header never ends. The chunk
    // stops growing at 13108 lines, 65540 bytes.
    const QByteArray line("x:y\r\n");
    std::vector<QByteArray> chunks;
    QByteArray chunk;
    while (chunk.size() < 64 * 1024) {
        chunk += line;
    }
    // Just at the bound nothing is refused yet.
    for (int sent = 0; sent + chunk.size() <= CPacketFramer::kMaxHeaderBytes;
         sent += chunk.size()) {
        chunks.push_back(chunk);
    }
    EXPECT_TRUE(Feed(framer, chunks, &overflow).empty());
    EXPECT_FALSE(overflow);
    // The chunks sent so far are as many as fit within kMaxHeaderBytes, so one more on the same
    // framer must pass the bound.
    Feed(framer, {chunk}, &overflow);
    EXPECT_TRUE(overflow);
}

TEST(PacketFramer, LongHeaderWithinBoundPasses)
{
    HeaderPacket header;
    header.source_id = "c1";
    header.extra_headers["big"] = std::string(CPacketFramer::kMaxHeaderBytes / 2, 'v');
    header.body_size = 2;
    CPacketFramer framer;
    const auto packets = Feed(framer, {SerializeHeaderPacket(header) + "ok"});
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.extra_headers.at("big").size(),
        static_cast<size_t>(CPacketFramer::kMaxHeaderBytes / 2));
}

TEST(PacketFramer, BodyTooLargeToBufferIsRefused)
{
    CPacketFramer framer;
    bool overflow = false;
    // No body bytes follow, so the refusal has to come from the announced size alone.
    Feed(framer, {QByteArray("source-id:c1\r\nbody-size:-1\r\n\r\n")}, &overflow);
    EXPECT_TRUE(overflow);
}

TEST(PacketFramer, BodyReadInPiecesIsHandedOutWhole)
{
    const QByteArray body(8 * 1024 * 1024 + 3, 'z');
    const QByteArray stream = MakePacket("c1", body);
    CPacketFramer framer;
    std::vector<Packet> packets;
    const int step = 65536;
    for (int pos = 0; pos < stream.size(); pos += step) {
        // As the connection reads: never more than the body lacks.
        qint64 want = std::min<qint64>(step, stream.size() - pos);
        // Once a header is in, this cuts the read to end at the body's last byte.
        if (framer.BodyBytesMissing() > 0) {
            want = std::min<qint64>(want, framer.BodyBytesMissing());
        }
        char* target = framer.PrepareAppend(want);
        memcpy(target, stream.constData() + pos, static_cast<size_t>(want));
        framer.CommitAppend(want);
        // The loop adds a full step each turn, so the unread part is taken off first: with want =
        // 4, pos loses 65532 and gains 65536, a net 4.
        pos -= step - static_cast<int>(want);
        Packet packet;
        while (framer.Next(packet.header, packet.body) == CPacketFramer::Status::kPacket) {
            packets.push_back(packet);
        }
    }
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].body, body);
}

TEST(PacketFramer, LargeBodiesInRecycledMemoryKeepOnlyTheirOwnBytes)
{
    // Each body's first bytes come in the read that ends its header, and the
    // first body goes back to the recycler, as the work thread gives it,
    // before the second arrives: the second must land in that memory, with
    // nothing of the first left in it. Read as the connection reads: never
    // past a body's end.
    CBufferRecycler recycler;
    CPacketFramer framer;
    framer.SetRecycler(&recycler);
    const QByteArray first_body(CBufferRecycler::kMinBytes * 2, 'f');
    const QByteArray first = MakePacket("c1", first_body, 1);
    auto packets = Feed(framer, {first.left(1000), first.mid(1000)});
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].body, first_body);
    const char* memory = packets[0].body.constData();
    // Moved, not copied: packets is still alive while the next Feed runs, and a copy left in it
    // would keep the memory shared.
    recycler.Give(std::move(packets[0].body));

    // Shorter by 7 and with a first byte of its own, so a leftover 'f' at the end or a misplaced
    // start shows in the comparison.
    QByteArray second_body(CBufferRecycler::kMinBytes * 2 - 7, 's');
    second_body[0] = 'S';
    const QByteArray second = MakePacket("c1", second_body, 2);
    packets = Feed(framer,
        {second.left(300), second.mid(300, 100000), second.mid(100300),
            MakePacket("c1", "tail", 3)});
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].body, second_body);
    EXPECT_EQ(packets[0].body.constData(), memory);
    EXPECT_EQ(packets[1].body, QByteArray("tail"));
}

// Bodies handed out in place share the read's buffer; what the framer keeps
// of it (the start of the next packet) is copied out before more is
// appended, so earlier bodies never change under their holders.
TEST(PacketFramer, SharedBodiesSurviveLaterReads)
{
    const QByteArray third = MakePacket("c1", "third body", 3);
    // The read stops 4 bytes short, inside "third body", so two packets are complete and the third
    // stays behind in part.
    const QByteArray first_read =
        MakePacket("c1", "first", 1) + MakePacket("c1", "second", 2) + third.left(third.size() - 4);
    CPacketFramer framer;
    framer.Append(first_read.constData(), first_read.size());
    std::vector<ReceivedPacket> packets;
    const auto take_all = [&framer, &packets]() {
        for (;;) {
            ReceivedPacket packet;
            if (framer.NextShared(packet) != CPacketFramer::Status::kPacket) {
                return;
            }
            packets.push_back(std::move(packet));
        }
    };
    take_all();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].storage.constData(), packets[1].storage.constData());  // one buffer
    const QByteArray rest = third.right(4) + MakePacket("c1", "fourth", 4);
    char* target = framer.PrepareAppend(rest.size());
    std::copy(rest.constData(), rest.constData() + rest.size(), target);
    framer.CommitAppend(rest.size());
    take_all();
    ASSERT_EQ(packets.size(), 4u);
    const char* bodies[] = {"first", "second", "third body", "fourth"};
    // All four are compared after the second read, which is what shows that the first two bodies
    // were not overwritten by it.
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].Body(), QByteArray(bodies[i])) << i;
        EXPECT_EQ(packets[i].header.message_id, i + 1);
    }
}
