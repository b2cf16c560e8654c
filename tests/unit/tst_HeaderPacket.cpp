// Header text: serialising, parsing, splitting, message ids.
#include "transport/HeaderPacket.h"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>
#include <vector>

using namespace lpcserver;

namespace {

// Passing the size keeps embedded NUL bytes; building from the bare pointer would stop at the
// first one and make the NUL case pointless.
QByteArray Bytes(const std::string& text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

}  // namespace

TEST(SerializeHeaderPacket, WorkedExampleByteForByte)
{
    HeaderPacket header;
    header.version = "1";
    header.source_id = "0";
    header.destination_id = "compA";
    header.message_id = 7;
    header.need_response = true;
    // Set by hand to the length of "hello"; the writer is given only the header and cannot derive
    // it from the body.
    header.body_size = 5;
    const QByteArray packet = SerializeHeaderPacket(header) + "hello";
    // The seven lines take 11 + 13 + 22 + 14 + 17 + 15 + 13 = 105 bytes with their line ends, and
    // the closing blank line adds 2. The five body bytes then make 112.
    EXPECT_EQ(SerializeHeaderPacket(header).size(), 107);
    ASSERT_EQ(packet.size(), 112);
    EXPECT_EQ(packet,
        QByteArray("version:1\r\nsource-id:0\r\ndestination-id:compA\r\n"
                   "message-id:7\r\nneed-response:1\r\nis-response:0\r\n"
                   "body-size:5\r\n\r\nhello"));
    // Extra headers go after the seven fixed lines and before the blank line that ends the header.
    header.extra_headers["trace"] = "on";
    EXPECT_TRUE(SerializeHeaderPacket(header).endsWith("body-size:5\r\ntrace:on\r\n\r\n"));
}

TEST(SerializeHeaderPacket, DefaultHeaderIs119Bytes)
{
    const QByteArray text = SerializeHeaderPacket(HeaderPacket());
    // Compared with the 107 bytes of the worked example, the empty version and ids save 1 + 1 + 5
    // bytes, while the 20-digit message id costs 19 more: 107 - 7 + 19 = 119.
    EXPECT_EQ(text.size(), 119);
    EXPECT_EQ(text,
        QByteArray("version:\r\nsource-id:\r\ndestination-id:\r\n"
                   "message-id:18446744073709551615\r\nneed-response:0\r\n"
                   "is-response:0\r\nbody-size:0\r\n\r\n"));
}

TEST(SerializeHeaderPacket, ExtraKeysInByteOrderAndEmptyValueWritten)
{
    HeaderPacket header;
    // Byte order puts the capital B (0x42) before the small a (0x61); an order that ignored case
    // would reverse them.
    header.extra_headers = {{"a", "2"}, {"B", "1"}, {"key", ""}};
    const QByteArray text = SerializeHeaderPacket(header);
    const int b = text.indexOf("B:1\r\n");
    const int a = text.indexOf("a:2\r\n");
    // indexOf returns -1 for missing text. With b known to be at least 0, the check b < a also
    // proves that a was found.
    ASSERT_GE(b, 0);
    EXPECT_LT(b, a);
    EXPECT_TRUE(text.contains("\r\nkey:\r\n"));
}

struct ParseCase {
    // Becomes part of the test name, so it may hold only letters, digits and underscores and must
    // be unique in the table.
    const char* name;
    std::string text;
    // Built from a default HeaderPacket, so a case names only the fields its text changes, and all
    // others are checked against their defaults.
    HeaderPacket expected;
};

class ParseHeader : public ::testing::TestWithParam<ParseCase> { };

TEST_P(ParseHeader, Fields)
{
    const ParseCase& c = GetParam();
    HeaderPacket parsed;
    parsed.version = "stale";  // every field is overwritten
    // Must be gone afterwards: the parser has to clear the map, not merge new keys into it.
    parsed.extra_headers["stale"] = "x";
    ParseHeaderPacket(parsed, Bytes(c.text));
    EXPECT_EQ(parsed.version, c.expected.version);
    EXPECT_EQ(parsed.source_id, c.expected.source_id);
    EXPECT_EQ(parsed.destination_id, c.expected.destination_id);
    EXPECT_EQ(parsed.message_id, c.expected.message_id);
    EXPECT_EQ(parsed.need_response, c.expected.need_response);
    EXPECT_EQ(parsed.is_response, c.expected.is_response);
    EXPECT_EQ(parsed.body_size, c.expected.body_size);
    EXPECT_EQ(parsed.extra_headers, c.expected.extra_headers);
}

// Lets a table entry build its expected header in one expression, starting from the defaults and
// applying fill.
HeaderPacket Make(std::function<void(HeaderPacket&)> fill)
{
    HeaderPacket header;
    fill(header);
    return header;
}

// A line counts only if splitting at colons leaves exactly two non-empty pieces: "key:a:b" gives
// three and is ignored, "key:a:" gives two and is kept. Numbers are read leniently: text without
// digits is 0, -1 wraps to the largest unsigned value, and an oversized message id stops at all
// ones. An oversized body size stops at 2147483647, the signed 32-bit limit. Flags are true for
// any non-zero number. The length 19 in nul_cuts_value is needed because the string would
// otherwise end at its NUL.
INSTANTIATE_TEST_SUITE_P(Table, ParseHeader,
    ::testing::Values(ParseCase{"worked_example",
                          "version:1\r\nsource-id:0\r\ndestination-id:compA\r\nmessage-id:7\r\n"
                          "need-response:1\r\nis-response:0\r\nbody-size:5\r\ntrace:on\r\n\r\n",
                          Make([](HeaderPacket& h) {
                              h.version = "1";
                              h.source_id = "0";
                              h.destination_id = "compA";
                              h.message_id = 7;
                              h.need_response = true;
                              h.body_size = 5;
                              h.extra_headers["trace"] = "on";
                          })},
        // Empty values don't survive: one piece, line ignored. The all-ones id
        // the writer emits reads back unchanged.
        ParseCase{"default_header",
            "version:\r\nsource-id:\r\ndestination-id:\r\n"
            "message-id:18446744073709551615\r\nneed-response:0\r\nis-response:0\r\n"
            "body-size:0\r\n\r\n",
            HeaderPacket()},
        ParseCase{"message_id_minus_one", "message-id:-1\r\n\r\n", HeaderPacket()},
        ParseCase{"message_id_max_minus_one", "message-id:18446744073709551614\r\n\r\n",
            Make([](HeaderPacket& h) { h.message_id = 18446744073709551614ULL; })},
        ParseCase{"message_id_beyond_range_saturates", "message-id:99999999999999999999999\r\n\r\n",
            HeaderPacket()},
        ParseCase{"message_id_leading_blanks_and_plus", "message-id: \t+42x\r\n\r\n",
            Make([](HeaderPacket& h) { h.message_id = 42; })},
        ParseCase{"message_id_not_a_number", "message-id:abc\r\n\r\n",
            Make([](HeaderPacket& h) { h.message_id = 0; })},
        ParseCase{"leading_blank_kept_in_id", "source-id: compA\r\n\r\n",
            Make([](HeaderPacket& h) { h.source_id = " compA"; })},
        ParseCase{"double_colon_drops_empty_piece", "destination-id::compA\r\n\r\n",
            Make([](HeaderPacket& h) { h.destination_id = "compA"; })},
        ParseCase{"value_with_colon_ignored", "key:a:b\r\n\r\n", HeaderPacket()},
        ParseCase{"trailing_colon_dropped", "key:a:\r\n\r\n",
            Make([](HeaderPacket& h) { h.extra_headers["key"] = "a"; })},
        ParseCase{"repeated_keys_last_wins", "x:1\r\nversion:1\r\nx:2\r\nversion:2\r\n\r\n",
            Make([](HeaderPacket& h) {
                // Fixed fields and extra headers follow the same rule, so the case checks one of
                // each.
                h.version = "2";
                h.extra_headers["x"] = "2";
            })},
        ParseCase{"empty_extra_value_dropped", "key:\r\n\r\n", HeaderPacket()},
        ParseCase{"keys_case_sensitive", "Version:1\r\n\r\n",
            Make([](HeaderPacket& h) { h.extra_headers["Version"] = "1"; })},
        ParseCase{"nul_cuts_value", std::string("source-id:ab\0cd\r\n\r\n", 19),
            Make([](HeaderPacket& h) { h.source_id = "ab"; })},
        ParseCase{"flags_are_numbers", "need-response:true\r\nis-response:7\r\n\r\n",
            Make([](HeaderPacket& h) { h.is_response = true; })},
        ParseCase{"body_size_minus_one", "body-size:-1\r\n\r\n",
            Make([](HeaderPacket& h) { h.body_size = 4294967295u; })},
        ParseCase{"body_size_saturates", "body-size:99999999999\r\n\r\n",
            Make([](HeaderPacket& h) { h.body_size = 2147483647u; })},
        ParseCase{"blank_lines_skipped", "\r\n\r\nversion:3\r\n\r\n\r\n",
            Make([](HeaderPacket& h) { h.version = "3"; })}),
    [](const ::testing::TestParamInfo<ParseCase>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(ParseHeaderPacket, RoundTripsEverythingTheWriterEmits)
{
    // Includes the values on both sides of the signed 64-bit limit, 2^63 - 1 and 2^63, so a parser
    // that went through a signed integer would fail.
    const quint64 ids[] = {0, 1, 7, 9223372036854775807ULL, 9223372036854775808ULL,
        18446744073709551614ULL, kNoMessageID};
    for (const quint64 id : ids) {
        HeaderPacket header;
        // The text fields and extra values are all non-empty, because the parser drops a line
        // without a value and the round trip would then not be exact.
        header.version = "1";
        header.source_id = "a";
        header.destination_id = "b";
        header.message_id = id;
        header.is_response = true;
        header.body_size = 123;
        header.extra_headers = {{"B", "x"}, {"a", "y z"}};
        HeaderPacket parsed;
        ParseHeaderPacket(parsed, SerializeHeaderPacket(header));
        EXPECT_EQ(parsed.message_id, id);
        EXPECT_EQ(parsed.extra_headers, header.extra_headers);
        EXPECT_EQ(parsed.body_size, 123u);
        EXPECT_TRUE(parsed.is_response);
        // Writing the parsed header again also covers the fields not compared one by one above,
        // such as the version and both ids.
        EXPECT_EQ(SerializeHeaderPacket(parsed), SerializeHeaderPacket(header));
    }
}

TEST(SplitString, DropsEmptyPiecesAndCutsLastAtNul)
{
    // Old contents must be replaced, not appended to; the same vector is reused below for that
    // reason too.
    std::vector<std::string> parts{"stale"};
    SplitString(parts, "a\r\n\r\nb", "\r\n");
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b"}));
    SplitString(parts, "a\r\n", "\r\n");
    EXPECT_EQ(parts, (std::vector<std::string>{"a"}));
    // Empty input gives no pieces at all, rather than one empty piece.
    SplitString(parts, "", "\r\n");
    EXPECT_TRUE(parts.empty());
    // The length 5 counts the NUL. The last piece is the three bytes "y\0z" and comes back as "y".
    SplitString(parts, std::string("x:y\0z", 5), ":");
    EXPECT_EQ(parts, (std::vector<std::string>{"x", "y"}));
}

TEST(GenerateMessageID, UniqueAcrossThreadsAndNeverAllOnes)
{
    // First call of the process (this binary makes no other).
    EXPECT_EQ(GenerateMessageID(), 1u);
    const int kThreads = 8;
    const int kPerThread = 10000;
    // Sized before the threads start, so the outer vector never reallocates. Each thread appends
    // only to its own inner vector, and no lock is needed.
    std::vector<std::vector<quint64>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([&seen, t]() {
            for (int i = 0; i < kPerThread; ++i) {
                seen[t].push_back(GenerateMessageID());
            }
        });
    }
    for (auto& thread : threads) {
        // All threads must have finished before their vectors are read.
        thread.join();
    }
    std::vector<quint64> all;
    for (const auto& ids : seen) {
        all.insert(all.end(), ids.begin(), ids.end());
    }
    std::sort(all.begin(), all.end());
    // Sorting puts equal ids next to each other, so finding no equal neighbours means there are no
    // duplicates.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 2u);
    // 8 * 10000 ids follow the first call, so the last is 80001. Being 80000 distinct values from
    // 2 to 80001, they leave no gap. Another call to GenerateMessageID in this process would shift
    // these numbers.
    EXPECT_EQ(all.back(), 1u + kThreads * kPerThread);
}

struct ExtraHeaderCase {
    const char* name;
    std::string key;
    std::string value;
    // The answer expected from IsSafeExtraHeader for this key and value.
    bool safe;
};

class ExtraHeader : public ::testing::TestWithParam<ExtraHeaderCase> { };

// What is refused is exactly what would not read back as the same single
// line: checked against the writer and the parser, not restated.
TEST_P(ExtraHeader, SafeExactlyWhenItReadsBackAsItself)
{
    const ExtraHeaderCase& c = GetParam();
    EXPECT_EQ(IsSafeExtraHeader(c.key, c.value), c.safe);
    HeaderPacket header;
    // The fixed fields get known values, so a line smuggled in through the extra header shows up
    // as a change when read back.
    header.version = "1";
    header.source_id = "0";
    header.destination_id = "c1";
    header.extra_headers[c.key] = c.value;
    HeaderPacket read;
    ParseHeaderPacket(read, SerializeHeaderPacket(header));
    // The value "1\r\nsource-id:evil" produces a second source-id line, and since the last one
    // wins, source_id reads back as "evil". An extra that disappears does not count as forged:
    // "flag" without a value and the url with its second colon are both ignored by the parser.
    const bool forged = read.source_id != "0" || read.destination_id != "c1" ||
        read.extra_headers.size() > 1 || read.body_size != 0 || read.version != "1";
    if (c.safe) {
        EXPECT_FALSE(forged);
    }
    // The reverse does not hold, as a refused pair may do no visible harm: an empty key writes
    // ":v", which has only one non-empty piece and is ignored.
    if (forged) {
        EXPECT_FALSE(c.safe);
    }
}

// Fixed names are refused because extras are written after the fixed lines and the parser keeps
// the last value. "Source-Id" is accepted because keys are case-sensitive, which makes it an
// ordinary extra. The NUL entries pass an explicit length so that the NUL stays in the string.
INSTANTIATE_TEST_SUITE_P(Table, ExtraHeader,
    ::testing::Values(ExtraHeaderCase{"plain", "trace", "on", true},
        ExtraHeaderCase{"value with colon", "url", "http://x", true},
        ExtraHeaderCase{"empty value", "flag", "", true},
        ExtraHeaderCase{"value injects a line", "k", "1\r\nsource-id:evil", false},
        ExtraHeaderCase{"value with bare LF", "k", "a\nb", false},
        ExtraHeaderCase{"value with bare CR", "k", "a\rb", false},
        ExtraHeaderCase{"value with NUL", "k", std::string("a\0b", 3), false},
        ExtraHeaderCase{"value ends the header", "k", "v\r\n\r\n", false},
        ExtraHeaderCase{"empty key", "", "v", false},
        ExtraHeaderCase{"key with colon", "a:b", "v", false},
        ExtraHeaderCase{"key injects a line", "x\r\ndestination-id", "c2", false},
        ExtraHeaderCase{"key with NUL", std::string("k\0", 2), "v", false},
        ExtraHeaderCase{"fixed field source-id", "source-id", "evil", false},
        ExtraHeaderCase{"fixed field body-size", "body-size", "9", false},
        ExtraHeaderCase{"fixed field version", "version", "2", false},
        ExtraHeaderCase{"fixed field destination-id", "destination-id", "c2", false},
        ExtraHeaderCase{"fixed field message-id", "message-id", "3", false},
        ExtraHeaderCase{"fixed field need-response", "need-response", "1", false},
        ExtraHeaderCase{"fixed field is-response", "is-response", "1", false},
        ExtraHeaderCase{"near a fixed name", "Source-Id", "x", true}),
    [](const ::testing::TestParamInfo<ExtraHeaderCase>& row) {
        std::string name = row.param.name;
        for (char& ch : name) {
            // Test names may not contain blanks or hyphens, so "value with bare LF" becomes
            // "value_with_bare_LF"; names must still differ after this. The cast is needed because
            // isalnum is undefined for negative char values.
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });
