// The SDK's pure parts: header text, framing, the little JSON reader, socket
// paths, command lines, and full writes on a socket pair.
#include "Codec.h"
#include "HostMessages.h"
#include "Socket.h"
#include "TestServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace {

using lpccomponent::Headers;
using lpccomponent::kNoMessageId;
using lpccomponent::Packet;
using lpccomponent::detail::CFramer;
using lpccomponent::detail::ParseHeader;
using lpccomponent::detail::ParseStatus;
using lpccomponent::detail::SerializeHeader;
using lpcsdktest::MakePacket;

// The header is made from a size given apart from the body, so the two are joined here with the
// body's real length. Other tests call SerializeHeader alone, to feed a header whose body has not
// come yet.
std::string Wire(const Packet& packet)
{
    return SerializeHeader(packet, packet.body.size()) + packet.body;
}

// Uses EXPECT rather than ASSERT, so one run reports each field that differs and not just the
// first. A field added to Packet needs a line here, or the round-trip tests will not notice when
// it is lost.
void ExpectSamePacket(const Packet& actual, const Packet& expected)
{
    EXPECT_EQ(actual.source_id, expected.source_id);
    EXPECT_EQ(actual.destination_id, expected.destination_id);
    EXPECT_EQ(actual.message_id, expected.message_id);
    EXPECT_EQ(actual.need_response, expected.need_response);
    EXPECT_EQ(actual.is_response, expected.is_response);
    EXPECT_EQ(actual.extra_headers, expected.extra_headers);
    EXPECT_EQ(actual.body, expected.body);
}

// ---- writing headers -------------------------------------------------------

struct SerializeCase {
    // Becomes the last part of the test's name through the lambda given to
    // INSTANTIATE_TEST_SUITE_P. GoogleTest accepts only letters, digits and underscores there, and
    // two rows of one table can't share a name.
    const char* name;
    Packet packet;
    std::string wire;  // header and body, byte for byte
};

class SerializeTest : public testing::TestWithParam<SerializeCase> { };

// Checks both directions against the same literal bytes. The framer is fed c.wire and not the
// output of Wire, so a mistake made alike in writing and reading can't cancel itself out.
TEST_P(SerializeTest, WritesExactBytesAndReadsBack)
{
    const SerializeCase& c = GetParam();
    EXPECT_EQ(Wire(c.packet), c.wire);

    CFramer framer;
    ASSERT_TRUE(framer.Feed(c.wire.data(), c.wire.size()));
    Packet read;
    ASSERT_TRUE(framer.Pop(&read));
    ExpectSamePacket(read, c.packet);
}

// The fixed keys come first in a set order, then the extra headers by byte value: B is 0x42 and a
// is 0x61, so B:2 precedes a:1 although the row lists a first. The last row's body is 5 + 2 + 13 =
// 20 bytes and holds an empty line and a body-size of its own; reading it back shows that body
// bytes are counted, not searched for a header end.
INSTANTIATE_TEST_SUITE_P(Header, SerializeTest,
    testing::Values(
        SerializeCase{"worked_example", MakePacket("0", "compA", 7, true, false, "hello"),
            std::string("version:1\r\nsource-id:0\r\ndestination-id:compA\r\n"
                        "message-id:7\r\nneed-response:1\r\nis-response:0\r\n"
                        "body-size:5\r\n\r\nhello")},
        SerializeCase{"extra_headers_in_byte_order",
            MakePacket("c1", "0", 0, false, false, "", {{"a", "1"}, {"B", "2"}, {"trace", "on"}}),
            std::string("version:1\r\nsource-id:c1\r\ndestination-id:0\r\n"
                        "message-id:0\r\nneed-response:0\r\nis-response:0\r\n"
                        "body-size:0\r\nB:2\r\na:1\r\ntrace:on\r\n\r\n")},
        SerializeCase{"no_message_id", MakePacket("0", "c1", kNoMessageId, false, false, "{}"),
            std::string("version:1\r\nsource-id:0\r\ndestination-id:c1\r\n"
                        "message-id:18446744073709551615\r\nneed-response:0\r\n"
                        "is-response:0\r\nbody-size:2\r\n\r\n{}")},
        SerializeCase{"response_with_header_text_in_body",
            MakePacket("c2", "c1", 42, false, true, "x:1\r\n\r\nbody-size:9\r\n"),
            std::string("version:1\r\nsource-id:c2\r\ndestination-id:c1\r\n"
                        "message-id:42\r\nneed-response:0\r\nis-response:1\r\n"
                        "body-size:20\r\n\r\nx:1\r\n\r\nbody-size:9\r\n")}),
    [](const testing::TestParamInfo<SerializeCase>& row) { return row.param.name; });

TEST(SerializeTest, WorkedExampleIs112Bytes)
{
    EXPECT_EQ(Wire(MakePacket("0", "compA", 7, true, false, "hello")).size(), 112u);
}

// ---- reading headers -------------------------------------------------------

struct ParseCase {
    const char* name;
    // Each line keeps its own CR LF; the test adds the closing empty line. An empty string here
    // therefore stands for a header that is nothing but that empty line.
    std::string lines;  // header lines without the final empty line
    ParseStatus status;
    Packet expected;  // compared only when status is kOk
    // Like expected, compared only for kOk. Rows without a body-size line expect 0.
    std::uint64_t body_size;
};

class ParseTest : public testing::TestWithParam<ParseCase> { };

TEST_P(ParseTest, ReadsLikeTheHost)
{
    const ParseCase& c = GetParam();
    Packet packet;
    // A value no row expects. Most rows have no body-size line and still want 0, so this shows
    // that ParseHeader sets the output itself instead of leaving what the caller had.
    std::uint64_t body_size = 12345;
    ASSERT_EQ(ParseHeader(c.lines + "\r\n", &packet, &body_size), c.status);
    if (c.status == ParseStatus::kOk) {
        ExpectSamePacket(packet, c.expected);
        EXPECT_EQ(body_size, c.body_size);
    }
}

// A line is cut at its colons, empty pieces are dropped, and it counts only if exactly two remain.
// So destination-id::compA gives compA, x:a: gives x=a, but source-id:a:b has three pieces and x:
// has one, and both are ignored. A bad message-id, such as 2^64, just leaves kNoMessageId, while a
// bad body-size fails the header, since without it the end of the packet is unknown. Sizes up to
// 1610612736 pass; a readable larger one is kBodyTooLarge, and one that can't be read as a size is
// kBadBodySize.
INSTANTIATE_TEST_SUITE_P(Header, ParseTest,
    testing::Values(ParseCase{"minimal", "body-size:0\r\n", ParseStatus::kOk, Packet(), 0},
        ParseCase{"empty_header", "", ParseStatus::kOk, Packet(), 0},
        ParseCase{"all_fields",
            "version:1\r\nsource-id:0\r\ndestination-id:compA\r\nmessage-id:7\r\n"
            "need-response:1\r\nis-response:0\r\nbody-size:5\r\n",
            ParseStatus::kOk, MakePacket("0", "compA", 7, true, false), 5},
        ParseCase{"all_ones_message_id", "message-id:18446744073709551615\r\n", ParseStatus::kOk,
            MakePacket("", "", kNoMessageId, false, false), 0},
        ParseCase{"message_id_zero", "message-id:0\r\n", ParseStatus::kOk,
            MakePacket("", "", 0, false, false), 0},
        ParseCase{"message_id_not_a_number", "message-id:7a\r\n", ParseStatus::kOk,
            MakePacket("", "", kNoMessageId, false, false), 0},
        ParseCase{"message_id_overflow", "message-id:18446744073709551616\r\n", ParseStatus::kOk,
            MakePacket("", "", kNoMessageId, false, false), 0},
        ParseCase{"empty_piece_dropped", "destination-id::compA\r\n", ParseStatus::kOk,
            MakePacket("", "compA", kNoMessageId, false, false), 0},
        ParseCase{
            "three_pieces_ignored", "source-id:a:b\r\nx:a:b\r\n", ParseStatus::kOk, Packet(), 0},
        ParseCase{"trailing_colon_dropped", "x:a:\r\n", ParseStatus::kOk,
            MakePacket("", "", kNoMessageId, false, false, "", {{"x", "a"}}), 0},
        ParseCase{"empty_value_ignored", "x:\r\nsource-id:\r\n", ParseStatus::kOk, Packet(), 0},
        ParseCase{"no_colon_ignored", "garbage\r\n", ParseStatus::kOk, Packet(), 0},
        ParseCase{"blank_kept", "source-id: compA\r\n", ParseStatus::kOk,
            MakePacket(" compA", "", kNoMessageId, false, false), 0},
        ParseCase{"later_line_wins", "x:1\r\nsource-id:a\r\nx:2\r\nsource-id:b\r\n",
            ParseStatus::kOk, MakePacket("b", "", kNoMessageId, false, false, "", {{"x", "2"}}), 0},
        ParseCase{"keys_case_sensitive", "Source-Id:a\r\n", ParseStatus::kOk,
            MakePacket("", "", kNoMessageId, false, false, "", {{"Source-Id", "a"}}), 0},
        ParseCase{"flag_any_nonzero_number", "need-response:2\r\nis-response:01\r\n",
            ParseStatus::kOk, MakePacket("", "", kNoMessageId, true, true), 0},
        ParseCase{"flag_word_is_false", "need-response:true\r\n", ParseStatus::kOk, Packet(), 0},
        ParseCase{"largest_body_size", "body-size:1610612736\r\n", ParseStatus::kOk, Packet(),
            1610612736},
        ParseCase{"body_size_just_too_large", "body-size:1610612737\r\n",
            ParseStatus::kBodyTooLarge, Packet(), 0},
        ParseCase{"body_size_too_large", "body-size:2147483648\r\n", ParseStatus::kBodyTooLarge,
            Packet(), 0},
        ParseCase{"body_size_negative", "body-size:-1\r\n", ParseStatus::kBadBodySize, Packet(), 0},
        ParseCase{
            "body_size_with_blank", "body-size: 5\r\n", ParseStatus::kBadBodySize, Packet(), 0},
        ParseCase{"body_size_huge", "body-size:99999999999999999999999\r\n",
            ParseStatus::kBadBodySize, Packet(), 0}),
    [](const testing::TestParamInfo<ParseCase>& row) { return row.param.name; });

// The ids lie on both sides of the sign bit, 0x7FFFFFFFFFFFFFFF and 0x8000000000000000, and at
// both ends of the range. Reading them through a signed 64-bit number would lose the upper half.
// kNoMessageId travels as ordinary digits and comes back as itself.
TEST(ParseTest, RoundTripsAnyMessageId)
{
    for (const std::uint64_t id :
        {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x7FFFFFFFFFFFFFFF},
            std::uint64_t{0x8000000000000000}, kNoMessageId - 1, kNoMessageId}) {
        Packet in = MakePacket("c1", "0", id, true, false);
        Packet out;
        std::uint64_t body_size = 0;
        ASSERT_EQ(ParseHeader(SerializeHeader(in, 0), &out, &body_size), ParseStatus::kOk);
        EXPECT_EQ(out.message_id, id);
    }
}

// ---- what may be sent ------------------------------------------------------

struct SendableCase {
    const char* name;
    Packet packet;
    // Given apart from packet.body, so that sizes of gigabytes can be checked without allocating
    // them. In these rows the packet's own body stays empty.
    std::size_t body_size;
    bool sendable;
};

class SendableTest : public testing::TestWithParam<SendableCase> { };

// CheckSendable returns null for a packet that may go out and otherwise a text saying why not,
// which is printed when a row fails. The last argument is the limit for the header, 1 MiB here.
TEST_P(SendableTest, RefusesWhatWouldNotArriveIntact)
{
    const SendableCase& c = GetParam();
    const char* why =
        lpccomponent::detail::CheckSendable(c.packet, c.body_size, std::size_t{1} << 20);
    EXPECT_EQ(why == nullptr, c.sendable) << (why != nullptr ? why : "");
}

// Source, destination and id are valid here, so if such a row is refused, the cause is its headers
// or its body size.
Packet WithHeaders(Headers headers)
{
    return MakePacket("c1", "0", 1, false, false, "", std::move(headers));
}

// The refusals mirror what the reader would do. A value a:b makes three pieces and the line would
// be ignored, an empty value would be dropped, CR or LF would start a new line, and a fixed key
// would override the real field. 0x60000000 is 1610612736, the largest size ParseHeader takes.
// 0x100000005 cut to 32 bits would be 5 and look harmless, so the check has to use the full width.
// The 1 MiB value reaches the header limit by itself, and its key and the fixed lines push it
// over.
INSTANTIATE_TEST_SUITE_P(Header, SendableTest,
    testing::Values(SendableCase{"plain", WithHeaders({{"x-cmd", "echo"}, {"k", "v w"}}), 5, true},
        SendableCase{"largest_body", WithHeaders({}), 0x60000000u, true},
        SendableCase{"body_just_too_large", WithHeaders({}), 0x60000001u, false},
        SendableCase{"body_too_large", WithHeaders({}), 0x80000000u, false},
        SendableCase{"body_past_32_bits", WithHeaders({}), std::size_t{0x100000005}, false},
        SendableCase{"empty_destination", MakePacket("c1", "", 1, false, false), 0, false},
        SendableCase{"empty_source", MakePacket("", "0", 1, false, false), 0, false},
        SendableCase{"colon_in_destination", MakePacket("c1", "a:b", 1, false, false), 0, false},
        SendableCase{"crlf_in_source", MakePacket("c\r\n1", "0", 1, false, false), 0, false},
        SendableCase{"lf_in_value", WithHeaders({{"k", "a\nb"}}), 0, false},
        SendableCase{"cr_in_key", WithHeaders({{"k\r", "v"}}), 0, false},
        SendableCase{"colon_in_value", WithHeaders({{"k", "a:b"}}), 0, false},
        SendableCase{"nul_in_value", WithHeaders({{"k", std::string("a\0b", 3)}}), 0, false},
        SendableCase{"empty_value", WithHeaders({{"k", ""}}), 0, false},
        SendableCase{"empty_key", WithHeaders({{"", "v"}}), 0, false},
        SendableCase{"fixed_key_body_size", WithHeaders({{"body-size", "9"}}), 0, false},
        SendableCase{"fixed_key_source_id", WithHeaders({{"source-id", "x"}}), 0, false},
        SendableCase{
            "header_over_limit", WithHeaders({{"k", std::string(1 << 20, 'v')}}), 0, false}),
    [](const testing::TestParamInfo<SendableCase>& row) { return row.param.name; });

// ---- framing ---------------------------------------------------------------

// Three packets back to back: one whose body looks like headers, one with
// body-size 0 followed directly by the next header, one with extra headers.
std::vector<Packet> SamplePackets()
{
    // The third body starts with a NUL, so its length of 4 is given explicitly; from the bare
    // literal the string would end up empty. Ids and bodies differ between the three, so packets
    // swapped or merged by the framer show up in the comparison.
    return {
        MakePacket("0", "c1", 1, true, false, "a:1\r\n\r\nbody-size:3\r\n\r\n"),
        MakePacket("0", "c1", 2, false, false, ""),
        MakePacket("c2", "c1", kNoMessageId, false, true, std::string("\0\r\n\0", 4),
            {{"trace", "on"}, {"B", "x"}}),
    };
}

std::string Concat(const std::vector<Packet>& packets)
{
    std::string stream;
    for (const Packet& packet : packets) {
        stream += Wire(packet);
    }
    return stream;
}

// Pops in order and then requires that nothing is left, so a packet delivered twice fails as well.
// Each round uses a fresh Packet, so fields left from the one before can't hide a missing value.
// An ASSERT here leaves only this helper; the calling test goes on.
void ExpectPackets(CFramer* framer, const std::vector<Packet>& expected)
{
    for (const Packet& want : expected) {
        Packet got;
        ASSERT_TRUE(framer->Pop(&got));
        ExpectSamePacket(got, want);
    }
    Packet extra;
    EXPECT_FALSE(framer->Pop(&extra));
}

TEST(FramerTest, StreamSplitAtEveryOffset)
{
    const std::vector<Packet> packets = SamplePackets();
    const std::string stream = Concat(packets);
    // Offset 0 and the full length deliver the whole stream in one read.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        // Adds the offset to any failure below, including those reported inside ExpectPackets,
        // which otherwise would not say which split went wrong.
        SCOPED_TRACE(split);
        CFramer framer;
        // With split 0 this feeds no bytes, and at the full length the next call does. An empty
        // Feed has to succeed and change nothing.
        ASSERT_TRUE(framer.Feed(stream.data(), split));
        ASSERT_TRUE(framer.Feed(stream.data() + split, stream.size() - split));
        ExpectPackets(&framer, packets);
    }
}

// Popping after each byte also catches a packet handed out too early, since it would differ from
// the expected one. The bound on popped is an ASSERT because the next line uses it as an index.
TEST(FramerTest, StreamByteByByte)
{
    const std::vector<Packet> packets = SamplePackets();
    const std::string stream = Concat(packets);
    CFramer framer;
    std::size_t popped = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        ASSERT_TRUE(framer.Feed(stream.data() + i, 1));
        Packet got;
        while (framer.Pop(&got)) {
            ASSERT_LT(popped, packets.size());
            ExpectSamePacket(got, packets[popped]);
            ++popped;
        }
    }
    EXPECT_EQ(popped, packets.size());
}

// Body lengths run from 0 to 6 bytes, so each seventh packet has no body and the next header
// follows its empty line directly. One Feed has to cut the whole stream into 20000 packets and
// keep them queued, in order, until they are popped.
TEST(FramerTest, ManySmallPacketsInOneRead)
{
    std::vector<Packet> packets;
    for (int i = 0; i < 20000; ++i) {
        packets.push_back(MakePacket("0", "c1", static_cast<std::uint64_t>(i), false, false,
            std::string(static_cast<std::size_t>(i % 7), 'x')));
    }
    const std::string stream = Concat(packets);
    CFramer framer;
    ASSERT_TRUE(framer.Feed(stream.data(), stream.size()));
    ExpectPackets(&framer, packets);
}

struct BrokenStreamCase {
    const char* name;
    std::string stream;
    // Handed to the framer's constructor. Most rows use 256 so that a short stream already goes
    // past it; one uses the default limit.
    std::size_t max_header_bytes;
    int packets_before;  // complete packets ahead of the fault
};

class BrokenStreamTest : public testing::TestWithParam<BrokenStreamCase> { };

// Feed reports the fault at once, yet packets completed earlier in the same read can still be
// popped. A caller has to drain Pop after a failed Feed, or it loses good packets. Once drained,
// the framer stays failed: even a well-formed packet is refused and yields nothing.
TEST_P(BrokenStreamTest, FailsAfterTheGoodPackets)
{
    const BrokenStreamCase& c = GetParam();
    CFramer framer(c.max_header_bytes);
    EXPECT_FALSE(framer.Feed(c.stream.data(), c.stream.size()));
    EXPECT_FALSE(framer.Error().empty());
    Packet packet;
    int popped = 0;
    while (framer.Pop(&packet)) {
        ++popped;
    }
    EXPECT_EQ(popped, c.packets_before);
    // The failure is final.
    const std::string more = Wire(MakePacket("0", "c1", 1, false, false));
    EXPECT_FALSE(framer.Feed(more.data(), more.size()));
    EXPECT_FALSE(framer.Pop(&packet));
}

// A complete packet placed ahead of the fault. Its header is 104 bytes, well inside the limit of
// 256 used below, so the failure can only come from what follows it.
const std::string kGood = Wire(MakePacket("0", "c1", 1, false, false, "ok"));

// A header can be too long in two ways: its end has not come within the limit, or the end is there
// but too late, as with 7 + 300 + 4 = 311 bytes against 256. The second matters because the whole
// header arrives in one read and a search for its end would succeed. The last row has no good
// packet in front, so the fault is in the very first header.
INSTANTIATE_TEST_SUITE_P(Framing, BrokenStreamTest,
    testing::Values(BrokenStreamCase{"header_without_end", kGood + std::string(300, 'h'), 256, 1},
        BrokenStreamCase{"header_end_past_limit",
            kGood + "x-long:" + std::string(300, 'v') + "\r\n\r\n", 256, 1},
        BrokenStreamCase{"header_over_default_limit",
            kGood + std::string(lpccomponent::kDefaultMaxHeaderBytes + 1, 'h'),
            lpccomponent::kDefaultMaxHeaderBytes, 1},
        BrokenStreamCase{"body_size_not_a_number", kGood + "body-size:five\r\n\r\n", 256, 1},
        BrokenStreamCase{"body_size_too_large", "body-size:4294967295\r\n\r\n", 256, 0}),
    [](const testing::TestParamInfo<BrokenStreamCase>& row) { return row.param.name; });

// The stream is 2 + 250 + 4 = 256 bytes, exactly the limit, with the closing empty line counted.
// It has no body-size line, so the packet is complete as soon as the header ends.
TEST(FramerTest, HeaderJustUnderLimitIsAccepted)
{
    const std::string stream = "x:" + std::string(250, 'v') + "\r\n\r\n";
    ASSERT_LE(stream.size(), 256u);
    CFramer framer(256);
    ASSERT_TRUE(framer.Feed(stream.data(), stream.size()));
    Packet packet;
    ASSERT_TRUE(framer.Pop(&packet));
    EXPECT_EQ(packet.extra_headers.at("x").size(), 250u);
}

TEST(FramerTest, BodyIsReceivedInPlace)
{
    // Once the header is known the framer offers the rest of the body as one
    // span, so a reader receives a big body without extra copies.
    const Packet packet = MakePacket("0", "c1", 1, false, false, std::string(1 << 20, 'b'));
    const std::string header = SerializeHeader(packet, packet.body.size());
    CFramer framer;
    ASSERT_TRUE(framer.Feed(header.data(), header.size()));
    // Only the header was fed, so the span must be the full 1048576 bytes of the body, none of
    // which has arrived yet.
    EXPECT_EQ(framer.Prepare().size, packet.body.size());
}

TEST(FramerTest, LargeBodiesReceivedIntoRecycledStrings)
{
    // A handled body is received into again: shorter than before, then
    // longer. Each comes out exactly, nothing of the earlier bytes left, and
    // in the spare's memory.
    const auto body_of = [](std::size_t size, char mark) {
        // The page number is written at the start of each 4096-byte page, so a page that is moved
        // or left over from an earlier body shows. In the largest body, 1 MiB, the pages number 0
        // to 255, which still fit one byte without repeating.
        std::string body(size, mark);
        for (std::size_t i = 0; i < size; i += 4096) {
            body[i] = static_cast<char>(i >> 12);
        }
        return body;
    };
    CFramer framer;
    // The biggest comes first: 1048576 bytes, then 716800 and 921603. Both later bodies fit the
    // memory of the first, so no new allocation is needed and the address can be compared.
    const std::size_t sizes[] = {std::size_t{1} << 20, 700 * 1024, 900 * 1024 + 3};
    const char marks[] = {'a', 'b', 'c'};
    const char* spare_memory = nullptr;
    for (int i = 0; i < 3; ++i) {
        const Packet sent = MakePacket("0", "c1", i + 1, false, false, body_of(sizes[i], marks[i]));
        ASSERT_TRUE(framer.Feed(Wire(sent).data(), Wire(sent).size()));
        Packet got;
        ASSERT_TRUE(framer.Pop(&got));
        ExpectSamePacket(got, sent);
        // Null in the first round, when nothing has been recycled yet.
        if (spare_memory != nullptr) {
            EXPECT_EQ(got.body.data(), spare_memory) << "packet " << i + 1;
        }
        // Noted before the move. Moving a string this long hands over its buffer, so the address
        // still names the same memory once the framer owns it. The recycling has to come after the
        // checks, because got.body is no longer usable afterwards.
        spare_memory = got.body.data();
        framer.Recycle(std::move(got.body));
    }
}

// ---- the host's JSON bodies ------------------------------------------------

struct UninitCase {
    const char* name;
    std::string body;
    bool is_uninit;
};

class UninitBodyTest : public testing::TestWithParam<UninitCase> { };

TEST_P(UninitBodyTest, RecognisesOnlyTheMethod)
{
    EXPECT_EQ(lpccomponent::detail::IsUninitBody(GetParam().body), GetParam().is_uninit);
}

INSTANTIATE_TEST_SUITE_P(Json, UninitBodyTest,
    testing::Values(UninitCase{"compact", R"({"method":"componentUninit"})", true},
        UninitCase{"spaced", " {\n\t\"method\" : \"componentUninit\" }\r\n", true},
        UninitCase{"escaped", R"({"method":"component\u0055ninit"})", true},
        UninitCase{
            "other_members", R"({"a":[1,{"b":null}],"method":"componentUninit","n":-1.5e3})", true},
        UninitCase{"other_method", R"({"method":"componentUninit2"})", false},
        UninitCase{"not_a_string", R"({"method":1})", false},
        UninitCase{"nested", R"({"x":{"method":"componentUninit"}})", false},
        UninitCase{"later_key_wins", R"({"method":"componentUninit","method":"x"})", false},
        UninitCase{"trailing_bytes", R"({"method":"componentUninit"}x)", false},
        UninitCase{"truncated", R"({"method":"componentUninit")", false},
        UninitCase{"bare_string", R"("componentUninit")", false},
        UninitCase{"plain_text", "componentUninit", false}, UninitCase{"empty", "", false},
        UninitCase{"deep_nesting", "{\"a\":" + std::string(100000, '[') + "}", false},
        UninitCase{"bad_number", R"({"n":01,"method":"componentUninit"})", false},
        UninitCase{"control_char_in_string", "{\"method\":\"component\nUninit\"}", false},
        UninitCase{"lone_surrogate", R"({"method":"\ud800","x":1})", false}),
    [](const testing::TestParamInfo<UninitCase>& row) { return row.param.name; });

struct ErrorBodyCase {
    const char* name;
    std::string body;
    bool is_error;
    std::string code;
    std::string module;
};

class ErrorBodyTest : public testing::TestWithParam<ErrorBodyCase> { };

TEST_P(ErrorBodyTest, ReadsCodeAndModule)
{
    const ErrorBodyCase& c = GetParam();
    // Starting with a text no row expects shows that the outputs are really written. For
    // {"errorCode":"1500"} the module must come back as an empty string, not as the caller's old
    // value.
    std::string code = "unset";
    std::string module = "unset";
    ASSERT_EQ(lpccomponent::ParseErrorResponse(c.body, &code, &module), c.is_error);
    if (c.is_error) {
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(module, c.module);
    }
}

// What makes a body an error is errorCode as a JSON string. The number 1007 does not count, the
// order of the members does not matter, and errorModule may be missing. When the result is false,
// the test makes no demand on the outputs.
INSTANTIATE_TEST_SUITE_P(Json, ErrorBodyTest,
    testing::Values(ErrorBodyCase{"no_connection", R"({"errorCode":"1007","errorModule":"0"})",
                        true, "1007", "0"},
        ErrorBodyCase{"closed", R"({"errorCode":"1008","errorModule":"0"})", true, "1008", "0"},
        ErrorBodyCase{
            "not_writable", R"({"errorModule":"0","errorCode":"1009"})", true, "1009", "0"},
        ErrorBodyCase{"no_module", R"({"errorCode":"1500"})", true, "1500", ""},
        ErrorBodyCase{"number_code", R"({"errorCode":1007,"errorModule":"0"})", false, "", ""},
        ErrorBodyCase{"no_code", R"({"result":"ok"})", false, "", ""},
        ErrorBodyCase{"not_json", "errorCode:1007", false, "", ""}),
    [](const testing::TestParamInfo<ErrorBodyCase>& row) { return row.param.name; });

// ---- socket paths ----------------------------------------------------------

struct PathCase {
    // A std::string and not a const char* as in the other tables, because the names are read from
    // the file at run time.
    std::string name;
    std::string server_name;
    std::optional<std::string> tmpdir;  // nullopt: unset
    std::string path;
};

// The table the host and the Python SDK are tested against as well.
std::vector<PathCase> LoadPathCases()
{
    // LPC_SDK_TEST_DATA has to be defined by the build as a string literal, as it is joined to the
    // file name by the compiler.
    std::ifstream file(LPC_SDK_TEST_DATA "/socket_paths.json");
    // The last argument turns exceptions off, so a missing or malformed file gives a discarded
    // value and then an empty list. An exception here would escape while the tests are still being
    // registered, before any of them could report it.
    const nlohmann::json table = nlohmann::json::parse(file, nullptr, false);
    std::vector<PathCase> cases;
    if (table.is_discarded()) {
        return cases;
    }
    for (const nlohmann::json& row : table["cases"]) {
        // The row is const, so operator[] can't add a missing key. Each row in the file has to
        // hold case, server_name, tmpdir and path.
        PathCase c{row["case"], row["server_name"], std::nullopt, row["path"]};
        // JSON null means that TMPDIR is unset, and "" that it is set but empty. The two stay
        // apart here, so the table can give them different paths.
        if (!row["tmpdir"].is_null()) {
            c.tmpdir = row["tmpdir"].get<std::string>();
        }
        cases.push_back(c);
    }
    return cases;
}

class SocketPathTest : public testing::TestWithParam<PathCase> { };

TEST_P(SocketPathTest, MatchesTheHostsListener)
{
#ifdef _WIN32
    GTEST_SKIP() << "a Unix-domain socket's path under TMPDIR; a pipe's name does not use it";
#endif
    const PathCase& c = GetParam();
    // TMPDIR is passed as an argument, with a null pointer for unset, so these rows never touch
    // the real environment.
    EXPECT_EQ(
        lpccomponent::detail::SocketPathFor(c.server_name, c.tmpdir ? c.tmpdir->c_str() : nullptr),
        c.path);
}

// If the file can't be read, the table is empty and the suite below gets no cases from it.
// Requiring ten rows turns that into a plain failure here.
TEST(SocketPathTable, IsThere)
{
    EXPECT_GE(LoadPathCases().size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Path, SocketPathTest, testing::ValuesIn(LoadPathCases()),
    [](const testing::TestParamInfo<PathCase>& row) { return row.param.name; });

#ifdef _WIN32
// A bare name gets the pipe prefix, and a name that already has it is left as it is, not prefixed
// twice.
TEST(SocketPathTest, PipeNameOnWindows)
{
    EXPECT_EQ(lpccomponent::detail::SocketPathFor("bus", "C:\\tmp"), "\\\\.\\pipe\\bus");
    EXPECT_EQ(lpccomponent::detail::SocketPathFor("\\\\.\\pipe\\bus", nullptr), "\\\\.\\pipe\\bus");
}
#else
// Restores TMPDIR when it goes. Tests run on one thread, and no other thread
// reads the environment meanwhile.
class CTmpdirGuard {
public:
    CTmpdirGuard()
    {
        const char* value = std::getenv("TMPDIR");
        had_ = value != nullptr;
        // Copied, because the text getenv points to may change or go away with the next setenv.
        saved_ = had_ ? value : "";
    }
    // Runs on every way out of the test, so a failed ASSERT can't leave a changed TMPDIR to the
    // tests after it.
    ~CTmpdirGuard()
    {
        if (had_) {
            ::setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    // Tells an unset TMPDIR from an empty one; saved_ is empty in both cases, but they have to be
    // restored differently.
    bool had_;
    std::string saved_;
};

#endif

TEST(SocketPathTest, PublicResolverReadsTmpdir)
{
#ifdef _WIN32
    // It plays no part in a pipe's name.
    const char* before = std::getenv("TMPDIR");
    // On Windows _putenv_s with an empty value removes the variable, so one that was unset before
    // is unset again after the restore.
    const std::string saved = before != nullptr ? before : "";
    ::_putenv_s("TMPDIR", "C:\\tmp\\");
    EXPECT_EQ(lpccomponent::ResolveSocketPath("bus"), "\\\\.\\pipe\\bus");
    ::_putenv_s("TMPDIR", saved.c_str());
    EXPECT_EQ(lpccomponent::ResolveSocketPath("\\\\.\\pipe\\x"), "\\\\.\\pipe\\x");
#else
    CTmpdirGuard guard;
    ::setenv("TMPDIR", "/var/tmp/", 1);
    // The value ends in a slash, and the result still has just one between directory and name. An
    // absolute name ignores TMPDIR, and without TMPDIR the directory is /tmp.
    EXPECT_EQ(lpccomponent::ResolveSocketPath("bus"), "/var/tmp/bus");
    EXPECT_EQ(lpccomponent::ResolveSocketPath("/abs"), "/abs");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(lpccomponent::ResolveSocketPath("bus"), "/tmp/bus");
#endif
}

// ---- command line ----------------------------------------------------------

struct CommandLineCase {
    const char* name;
    std::vector<std::string> argv;
    bool ok;
    std::vector<std::string> rest;
};

class CommandLineTest : public testing::TestWithParam<CommandLineCase> { };

TEST_P(CommandLineTest, SplitsServerIdAndRest)
{
    const CommandLineCase& c = GetParam();
    std::vector<char*> argv;
    // ParseCommandLine takes char pointers as main does, so the arguments are copied to strings
    // that may be written to. The pointers lead into this vector, which must therefore not change
    // until the call is over.
    std::vector<std::string> storage = c.argv;
    for (std::string& arg : storage) {
        argv.push_back(arg.data());
    }
    // Ends the array as main's argv ends. It is not part of the count, which comes from storage.
    argv.push_back(nullptr);
    std::string server = "unset";
    std::string id = "unset";
    // Shows that the output is replaced and not appended to: names_only expects an empty list. For
    // a refused command line the outputs are not checked.
    std::vector<std::string> rest = {"stale"};
    ASSERT_EQ(lpccomponent::Component::ParseCommandLine(
                  static_cast<int>(storage.size()), argv.data(), &server, &id, &rest),
        c.ok);
    if (c.ok) {
        EXPECT_EQ(server, c.argv[1]);
        EXPECT_EQ(id, c.argv[2]);
        EXPECT_EQ(rest, c.rest);
    }
}

// Server and id must both be there and not empty. Later arguments are passed on untouched, even an
// empty one, so with_rest keeps two entries.
INSTANTIATE_TEST_SUITE_P(Args, CommandLineTest,
    testing::Values(CommandLineCase{"names_only", {"prog", "bus", "c1"}, true, {}},
        CommandLineCase{"with_rest", {"prog", "/abs/bus", "c1", "echo", ""}, true, {"echo", ""}},
        CommandLineCase{"no_id", {"prog", "bus"}, false, {}},
        CommandLineCase{"program_only", {"prog"}, false, {}},
        CommandLineCase{"empty_server", {"prog", "", "c1"}, false, {}},
        CommandLineCase{"empty_id", {"prog", "bus", ""}, false, {}}),
    [](const testing::TestParamInfo<CommandLineCase>& row) { return row.param.name; });

// ---- full writes -----------------------------------------------------------

// On Windows the SDK writes to a pipe, where SIGPIPE, signals and socket
// pairs don't exist; tst_SdkComponent's writes cover partial ones there.
constexpr const char* kNoSocketPairs =
    "a Unix socket pair, SIGPIPE and signals; a pipe's writes are tst_SdkComponent's";

TEST(SendAllTest, ClosedPeerGivesEpipeNotSigpipe)
{
#ifdef _WIN32
    // A pipe whose server end is gone: no signal there, the same errno.
    lpcsdktest::CTestServer server;
    ASSERT_TRUE(server.IsListening());
    int error = 0;
    const int fd =
        lpccomponent::detail::ConnectLocalSocket(server.Path(), lpcsdktest::TimeoutMs(), &error);
    ASSERT_GE(fd, 0) << error;
    std::unique_ptr<lpcsdktest::CTestConnection> host_end = server.Accept(lpcsdktest::TimeoutMs());
    ASSERT_NE(host_end, nullptr);
    // Drops the host's end before anything is written, so the write meets a closed pipe.
    host_end.reset();
    EXPECT_FALSE(lpccomponent::detail::SendAll(fd, "ab", 2, "cd", 2, &error));
    EXPECT_EQ(error, EPIPE);
    lpccomponent::detail::CloseSocket(fd);
#else
    int fds[2];
    // Both ends belong to this process. The second is closed at once, so the write below has no
    // reader left.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    int error = 0;
    // With SIGPIPE at its default this process would die here.
    EXPECT_FALSE(lpccomponent::detail::SendAll(fds[0], "ab", 2, "cd", 2, &error));
    EXPECT_EQ(error, EPIPE);
    ::close(fds[0]);
#endif
}

#ifndef _WIN32
// Empty on purpose: the signal only has to interrupt a system call. Ignoring SIGUSR1 would
// interrupt nothing, and its default action would end the process.
void OnSignal(int)
{
}
#endif

TEST(SendAllTest, SurvivesSignalsAndPartialWrites)
{
#ifdef _WIN32
    GTEST_SKIP() << kNoSocketPairs;
#else
    // A handler without SA_RESTART makes a blocked sendmsg return early: with
    // EINTR, or with the count written so far.
    struct sigaction action { };
    struct sigaction previous { };
    // The braces above zero the structure, so sa_flags holds no SA_RESTART. The old action is kept
    // in previous, because a handler belongs to the whole process and later tests should not
    // inherit this one.
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Far less than the 8488608 bytes to be sent. Even if the system rounds the sizes up, the
    // writer keeps filling the buffer and has to wait for the reader.
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // A writer that stops early must fail the test, not hang it.
    const int wait_ms = lpcsdktest::TimeoutMs();
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    timeval receive_timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout));

    // Two buffers, since SendAll takes a first and a second part. A short write may stop inside
    // either of them or at the border, and the next one has to go on from exactly there.
    std::string first(100000, '\0');
    std::string second(8 << 20, '\0');
    for (std::size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<char>(i * 7);
    }
    for (std::size_t i = 0; i < second.size(); ++i) {
        // The pattern repeats after 2048 bytes, the one in first after 256, so most lost or
        // doubled pieces shift it and show up in the comparison.
        second[i] = static_cast<char>((i * 131) >> 3);
    }

    // Atomic because the reading loop looks at it while the writer runs. sent and error need no
    // such care: they are read after the join, which puts the writer's changes before those reads.
    std::atomic<bool> writing{true};
    bool sent = false;
    int error = 0;
    std::thread writer([&] {
        sent = lpccomponent::detail::SendAll(
            fds[0], first.data(), first.size(), second.data(), second.size(), &error);
        // Tells the reading loop to stop sending signals. One may still go out just after this;
        // the thread has not been joined yet, so its handle stays valid.
        writing = false;
    });
    const pthread_t writer_handle = writer.native_handle();

    std::string received;
    received.reserve(first.size() + second.size());
    char buffer[1500];
    int reads = 0;
    while (received.size() < first.size() + second.size()) {
        // Interrupt the writer between reads, while it is blocked on a full
        // buffer.
        if (writing && (reads++ % 4) == 0) {
            ::pthread_kill(writer_handle, SIGUSR1);
        }
        const ssize_t n = ::recv(fds[1], buffer, sizeof(buffer), 0);
        // An interrupted read has lost nothing and is simply tried again. The other results of 0
        // or less, the receive time-out among them, end the loop.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // the checks below report it, after the writer is joined
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    // The join comes first: the writer uses both strings and fds[0], and a signal may still be on
    // its way to it. Only then can the old action be restored and the sockets closed.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_TRUE(sent) << error;
    // An ASSERT, as the comparisons below need the full length: compare with a start past the end
    // of received would throw.
    ASSERT_EQ(received.size(), first.size() + second.size());
    // Compared to a bool instead of with EXPECT_EQ, which on failure would print megabytes of
    // binary data.
    EXPECT_TRUE(received.compare(0, first.size(), first) == 0);
    EXPECT_TRUE(received.compare(first.size(), second.size(), second) == 0);
#endif
}

}  // namespace
