/*
 * Turns packets into header text and turns a received byte stream back into packets. On the way
 * out, CheckSendable vets the fields and AppendHeader then writes them as lines. On the way in, a
 * caller of CFramer asks Prepare for space, stores bytes there and reports them with Commit, whose
 * Process step looks for the end of a header, parses it with ParseHeader, and collects the body.
 * Finished packets queue up until Pop takes them. The framer alternates between a header and a
 * body phase, and its first error ends the stream for good.
 */
#include "Codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

// The host library's: Qt-free, header only.
#include "transport/Sse2.h"

namespace lpccomponent {
namespace detail {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kTerminator = "\r\n\r\n";
// Room made in the header buffer for one receive.
constexpr std::size_t kReceiveChunk = 64 * 1024;

// Must match the keys that AppendHeader writes and SetField recognises, since CheckSendable relies
// on this list to keep extra headers from repeating one.
constexpr std::string_view kFixedKeys[] = {
    "version",
    "source-id",
    "destination-id",
    "message-id",
    "need-response",
    "is-response",
    "body-size",
};

bool IsFixedKey(std::string_view key)
{
    return std::find(std::begin(kFixedKeys), std::end(kFixedKeys), key) != std::end(kFixedKeys);
}

// Strict unsigned decimal; false on anything else or on overflow.
bool ParseUnsigned(std::string_view text, std::uint64_t* value)
{
    if (text.empty()) {
        return false;
    }
    std::uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Rearranged so that the test itself can't overflow: result * 10 + digit stays within
        // kNoMessageId exactly when result is at most (kNoMessageId - digit) / 10. kNoMessageId
        // itself still parses.
        if (result > (kNoMessageId - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

void AppendLine(std::string* out, std::string_view key, std::string_view value)
{
    out->append(key);
    out->push_back(':');
    out->append(value);
    out->append(kLineEnd);
}

}  // namespace

void AppendHeader(const Packet& packet, std::uint64_t body_size, std::string* out)
{
    // An estimate to save reallocations, not a limit. The fixed lines and the empty line take 101
    // bytes with one-digit numbers, which leaves 27 for further digits; append grows the string if
    // that is exceeded.
    std::size_t size = 128 + packet.source_id.size() + packet.destination_id.size();
    for (const auto& [key, value] : packet.extra_headers) {
        // The 3 is the ':' and the CR LF that AppendLine adds.
        size += key.size() + value.size() + 3;
    }
    out->reserve(out->size() + size);
    // A 64-bit number has at most 20 digits, so to_chars can't run out of room. The view that
    // decimal returns is overwritten by its next call, so each one is appended before another is
    // made.
    char number[24];
    const auto decimal = [&number](std::uint64_t value) {
        const std::to_chars_result end = std::to_chars(number, number + sizeof(number), value);
        return std::string_view(number, static_cast<std::size_t>(end.ptr - number));
    };
    AppendLine(out, "version", "1");
    AppendLine(out, "source-id", packet.source_id);
    AppendLine(out, "destination-id", packet.destination_id);
    AppendLine(out, "message-id", decimal(packet.message_id));
    AppendLine(out, "need-response", packet.need_response ? "1" : "0");
    AppendLine(out, "is-response", packet.is_response ? "1" : "0");
    AppendLine(out, "body-size", decimal(body_size));
    // std::map orders keys by std::string's operator<, which is byte order.
    for (const auto& [key, value] : packet.extra_headers) {
        AppendLine(out, key, value);
    }
    // Together with the CR LF of the line before, this forms the terminator that CFramer searches
    // for.
    out->append(kLineEnd);
}

std::string SerializeHeader(const Packet& packet, std::uint64_t body_size)
{
    std::string out;
    AppendHeader(packet, body_size, &out);
    return out;
}

namespace {

// The first ':' or CR at or after c, or end. Sixteen bytes at a time where
// the CPU has it: most of a header is ids and digits to be skipped.
const char* NextColonOrCr(const char* c, const char* end)
{
#ifdef LPC_HAVE_SSE2
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i cr = _mm_set1_epi8('\r');
    // Runs only while 16 whole bytes are left, so a load can't reach past end.
    while (end - c >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
        const int mask = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, colon), _mm_cmpeq_epi8(bytes, cr)));
        if (mask != 0) {
            // Bit i of the mask stands for byte i, so the lowest set bit is the first match: for
            // text starting "source-id:" that is bit 9, and the result is c + 9.
            return c + lpcserver::LowestSetBit(static_cast<unsigned>(mask));
        }
        c += 16;
    }
#endif
    // Handles the last bytes, fewer than 16, or the whole text without SSE2.
    while (c != end && *c != ':' && *c != '\r') {
        ++c;
    }
    return c;
}

// One line's key and value into parsed (or *size for body-size).
ParseStatus SetField(
    Packet& parsed, std::string_view key, std::string_view value, std::uint64_t* size)
{
    std::uint64_t number = 0;
    if (key == "version") {
        // Nothing here depends on the peer's version.
    } else if (key == "source-id") {
        parsed.source_id.assign(value);
    } else if (key == "destination-id") {
        parsed.destination_id.assign(value);
    } else if (key == "message-id") {
        parsed.message_id = ParseUnsigned(value, &number) ? number : kNoMessageId;
    } else if (key == "need-response") {
        parsed.need_response = ParseUnsigned(value, &number) && number != 0;
    } else if (key == "is-response") {
        parsed.is_response = ParseUnsigned(value, &number) && number != 0;
    } else if (key == "body-size") {
        // The one field whose value can fail the parse, because the position of the next packet
        // depends on it.
        if (!ParseUnsigned(value, &number)) {
            return ParseStatus::kBadBodySize;
        }
        if (number > kMaxBodyBytes) {
            return ParseStatus::kBodyTooLarge;
        }
        *size = number;
    } else {
        parsed.extra_headers[std::string(key)].assign(value);
    }
    return ParseStatus::kOk;
}

}  // namespace

ParseStatus ParseHeader(std::string_view text, Packet* packet, std::uint64_t* body_size)
{
    // Fields are collected aside, so a failed parse leaves no half-read header in packet. The body
    // travels along and comes back with the final move.
    Packet parsed;
    parsed.body = std::move(packet->body);
    std::uint64_t size = 0;
    // One pass: lines end at "\r\n"; a line's non-empty pieces between ':'
    // are noted on the way, and only a line of exactly two counts.
    const char* const end = text.data() + text.size();
    const char* piece = text.data();
    std::string_view pieces[2];
    int count = 0;
    const auto add_piece = [&pieces, &count](const char* from, const char* to) {
        if (to != from) {
            if (count < 2) {
                pieces[count] = std::string_view(from, static_cast<std::size_t>(to - from));
            }
            // Counted even when not stored: "key:a:b" reaches 3 and is thereby told apart from a
            // valid line.
            ++count;
        }
    };
    const char* c = NextColonOrCr(piece, end);
    while (true) {
        // A CR ends a line only with an LF right after it; a lone CR stays part of its piece. The
        // end of the text also ends a line, so the last one needs no CR LF.
        const bool line_ends = c == end || (*c == '\r' && c + 1 != end && c[1] == '\n');
        if (c != end && !line_ends) {
            if (*c == ':') {
                add_piece(piece, c);
                piece = c + 1;
            }
            // Steps past a ':' or a lone CR. Only the ':' moved piece, so text on both sides of a
            // lone CR remains one piece.
            c = NextColonOrCr(c + 1, end);
            continue;
        }
        add_piece(piece, c);
        if (count == 2) {
            const ParseStatus status = SetField(parsed, pieces[0], pieces[1], &size);
            if (status != ParseStatus::kOk) {
                return status;
            }
        }
        if (c == end) {
            break;
        }
        // Skips the CR LF, which line_ends has shown to lie within the text.
        piece = c + 2;
        count = 0;
        c = NextColonOrCr(piece, end);
    }
    *packet = std::move(parsed);
    *body_size = size;
    return ParseStatus::kOk;
}

bool IsWireToken(std::string_view text)
{
    // The explicit length of 4 keeps the NUL in the set; without it the view would stop before the
    // NUL.
    return !text.empty() && text.find_first_of(std::string_view(":\r\n\0", 4)) == text.npos;
}

const char* CheckSendable(const Packet& packet, std::size_t body_size, std::size_t max_header_bytes,
    bool empty_destination_ok)
{
    if (!IsWireToken(packet.source_id)) {
        return "source id is empty or holds ':', CR, LF or NUL";
    }
    const bool allowed_empty = empty_destination_ok && packet.destination_id.empty();
    if (!allowed_empty && !IsWireToken(packet.destination_id)) {
        return "destination id is empty or holds ':', CR, LF or NUL";
    }
    if (body_size > kMaxBodyBytes) {
        return "body larger than kMaxBodyBytes";
    }
    std::size_t header_size = 128 + packet.source_id.size() + packet.destination_id.size();
    for (const auto& [key, value] : packet.extra_headers) {
        if (!IsWireToken(key) || !IsWireToken(value)) {
            return "extra header key or value is empty or holds ':', CR, LF or NUL";
        }
        // Extra headers are written after the fixed lines and a later line wins in ParseHeader, so
        // an extra "body-size" would replace the real one and upset the framing.
        if (IsFixedKey(key)) {
            return "extra header uses a key of the fixed header";
        }
        header_size += key.size() + value.size() + 3;
    }
    if (header_size > max_header_bytes) {
        return "header larger than a component accepts";
    }
    return nullptr;
}

CFramer::CFramer(std::size_t max_header_bytes) : max_header_bytes_(max_header_bytes)
{
}

CFramer::Span CFramer::Prepare()
{
    if (in_body_) {
        // Not empty, because Process leaves in_body_ set only while body bytes are missing.
        return Span{current_.body.data() + body_filled_, current_.body.size() - body_filled_};
    }
    // Move unconsumed bytes to the front once they are fewer than what was
    // consumed: each byte moves a bounded number of times, so many small
    // packets in one receive cost linear time.
    if (begin_ > 0 && end_ - begin_ <= begin_) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        // All three offsets shift by the same amount, so the search keeps its place: begin_ 100,
        // scan_ 147 and end_ 150 become 0, 47 and 50.
        scan_ -= begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    // buffer_.size() is the room available, while end_ marks how much of it holds received bytes.
    if (buffer_.size() - end_ < kReceiveChunk) {
        buffer_.resize(end_ + kReceiveChunk);
    }
    return Span{buffer_.data() + end_, buffer_.size() - end_};
}

bool CFramer::Commit(std::size_t size)
{
    if (!error_.empty()) {
        return false;
    }
    // The phase is still the one Prepare saw, since it changes only in Process and Fail, so the
    // bytes are counted where they were stored.
    if (in_body_) {
        body_filled_ += size;
    } else {
        end_ += size;
    }
    Process();
    return error_.empty();
}

bool CFramer::Feed(const char* data, std::size_t size)
{
    while (size > 0 && error_.empty()) {
        const Span span = Prepare();
        // A span may be smaller than the data: with 4 body bytes missing, 10 bytes go as 4 into
        // the body and, in the next round, 6 into the header buffer.
        const std::size_t n = std::min(span.size, size);
        std::memcpy(span.data, data, n);
        data += n;
        size -= n;
        Commit(n);
    }
    return error_.empty();
}

bool CFramer::Pop(Packet* packet)
{
    if (ready_.empty()) {
        return false;
    }
    *packet = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

// Leaves ready_ alone, so packets completed before the error can still be popped. It empties
// buffer_, which invalidates Process's view of the data, so Process must return right after
// calling it.
void CFramer::Fail(std::string why)
{
    error_ = std::move(why);
    buffer_.clear();
    buffer_.shrink_to_fit();
    spare_body_ = std::string();
    current_ = Packet();
    begin_ = end_ = scan_ = 0;
    in_body_ = false;
}

void CFramer::Recycle(std::string body)
{
    if (body.capacity() >= kRecycleMinBytes && body.capacity() <= kRecycleMaxBytes) {
        spare_body_ = std::move(body);
    }
}

void CFramer::BeginBody(std::uint64_t body_size)
{
    const std::size_t size = static_cast<std::size_t>(body_size);
    // The spare's bytes up to its size are written over, not zero-filled;
    // only a spare far too large for this body is left for a later one.
    if (size >= kRecycleMinBytes && spare_body_.capacity() >= size &&
        spare_body_.capacity() / 4 <= size) {
        // A 1 MiB body may take a 4 MiB spare, but a 300 KiB body leaves a 2 MiB one, as a quarter
        // of that is 512 KiB.
        current_.body = std::move(spare_body_);
        spare_body_ = std::string();
    }
    // The final size is set before the bytes arrive, because Prepare and Process both measure what
    // is missing against it.
    current_.body.resize(size);
    // Takes over body bytes that came along with the header, but no more than belong to this
    // packet: with 50 bytes left and a body of 10, 40 stay in buffer_ for the next header.
    const std::size_t have = std::min(end_ - begin_, current_.body.size());
    std::memcpy(current_.body.data(), buffer_.data() + begin_, have);
    begin_ += have;
    scan_ = begin_;
    body_filled_ = have;
    in_body_ = true;
}

void CFramer::Process()
{
    // Loops because one Commit can complete several packets. An empty body is complete as soon as
    // BeginBody returns, so the next round queues it.
    while (error_.empty()) {
        if (in_body_) {
            if (body_filled_ < current_.body.size()) {
                return;
            }
            ready_.push_back(std::move(current_));
            current_ = Packet();
            in_body_ = false;
            if (begin_ == end_) {
                // With nothing left over, the next header is received at the front of buffer_ and
                // needs no move.
                begin_ = end_ = scan_ = 0;
            }
            continue;
        }
        const std::string_view data(buffer_.data() + begin_, end_ - begin_);
        // Resumes near the end of the last search, so a header arriving in small parts isn't
        // searched from its start each time.
        const std::size_t from = std::max(scan_, begin_) - begin_;
        const std::size_t found = data.find(kTerminator, from);
        if (found == std::string_view::npos) {
            // The limit includes the terminator, so once this many bytes hold none, no acceptable
            // header can follow.
            if (data.size() >= max_header_bytes_) {
                Fail("header longer than " + std::to_string(max_header_bytes_) + " bytes");
                return;
            }
            // The terminator may straddle the end of what has arrived.
            scan_ = begin_ + (data.size() > 3 ? data.size() - 3 : 0);
            return;
        }
        const std::size_t header_size = found + kTerminator.size();
        // Still needed after a match, since one receive can bring a terminator that lies beyond
        // the limit.
        if (header_size > max_header_bytes_) {
            Fail("header longer than " + std::to_string(max_header_bytes_) + " bytes");
            return;
        }
        std::uint64_t body_size = 0;
        current_ = Packet();
        switch (ParseHeader(data.substr(0, header_size), &current_, &body_size)) {
        case ParseStatus::kOk:
            break;
        case ParseStatus::kBadBodySize:
            Fail("body-size is not a number");
            return;
        case ParseStatus::kBodyTooLarge:
            Fail("body-size above " + std::to_string(kMaxBodyBytes));
            return;
        }
        // Must come before BeginBody, which takes the body's first bytes from begin_.
        begin_ += header_size;
        scan_ = begin_;
        BeginBody(body_size);
    }
}

}  // namespace detail
}  // namespace lpccomponent
