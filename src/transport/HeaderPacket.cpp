#include "transport/HeaderPacket.h"

#include <atomic>
#include <cstring>

#include "transport/Sse2.h"

namespace lpcserver {

const CID kServerID = "0";

namespace {

// On a cache line of its own: every send writes it, and the constants that
// every connection thread reads while parsing would otherwise share its
// line and be fetched anew after each send.
struct alignas(64) MessageIdCounter {
    std::atomic<quint64> value{0};
};
MessageIdCounter g_message_id_counter;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The start of both decimal conversions: leading blanks, then one optional
// sign. Leaves *i at the first digit; true for "-".
bool SkipBlanksAndSign(std::string_view text, size_t* i)
{
    while (*i < text.size() && IsBlank(text[*i])) {
        ++*i;
    }
    if (*i < text.size() && (text[*i] == '+' || text[*i] == '-')) {
        return text[(*i)++] == '-';
    }
    return false;
}

// A number's decimal digits, written from the end of a small buffer.
class Decimal {
public:
    explicit Decimal(quint64 value)
    {
        do {
            digits_[--begin_] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
    }
    const char* data() const { return digits_ + begin_; }
    size_t size() const { return sizeof(digits_) - begin_; }

private:
    char digits_[20];
    size_t begin_ = sizeof(digits_);
};

// One "key:value\r\n" line into memory sized beforehand; returns its end.
char* PutLine(char* out, const char* key, size_t key_size, const char* value, size_t value_size)
{
    std::memcpy(out, key, key_size);
    out += key_size;
    *out++ = ':';
    if (value_size > 0) {
        std::memcpy(out, value, value_size);
        out += value_size;
    }
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

template <size_t N> char* PutLine(char* out, const char (&key)[N], const std::string& value)
{
    return PutLine(out, key, N - 1, value.data(), value.size());
}

template <size_t N> char* PutLine(char* out, const char (&key)[N], const Decimal& value)
{
    return PutLine(out, key, N - 1, value.data(), value.size());
}

// The seven keys, their colons and line ends, and the closing empty line.
constexpr size_t kFixedHeaderBytes = (7 + 9 + 14 + 10 + 13 + 11 + 9) + 7 * 3 + 2;

}  // namespace

const QByteArray& HeaderTerminator()
{
    static const QByteArray terminator("\r\n\r\n", 4);
    return terminator;
}

QByteArray SerializeHeaderPacket(const HeaderPacket& header)
{
    // Sized once and filled in place: no temporary strings, no growth.
    const Decimal message_id(header.message_id);
    const Decimal need_response(header.need_response ? 1 : 0);
    const Decimal is_response(header.is_response ? 1 : 0);
    const Decimal body_size(header.body_size);
    size_t size = kFixedHeaderBytes + header.version.size() + header.source_id.size() +
        header.destination_id.size() + message_id.size() + 2 + body_size.size();
    for (const auto& entry : header.extra_headers) {
        size += entry.first.size() + entry.second.size() + 3;
    }
    QByteArray out(static_cast<int>(size), Qt::Uninitialized);
    char* p = out.data();
    p = PutLine(p, "version", header.version);
    p = PutLine(p, "source-id", header.source_id);
    p = PutLine(p, "destination-id", header.destination_id);
    p = PutLine(p, "message-id", message_id);
    p = PutLine(p, "need-response", need_response);
    p = PutLine(p, "is-response", is_response);
    p = PutLine(p, "body-size", body_size);
    for (const auto& entry : header.extra_headers) {
        p = PutLine(
            p, entry.first.data(), entry.first.size(), entry.second.data(), entry.second.size());
    }
    *p++ = '\r';
    *p++ = '\n';
    Q_ASSERT(p == out.constData() + out.size());
    return out;
}

void SplitString(std::vector<std::string>& parts, const std::string& text, std::string separator)
{
    parts.clear();
    if (separator.empty()) {
        if (!text.empty()) {
            parts.push_back(text.substr(0, text.find('\0')));
        }
        return;
    }
    size_t pos = 0;
    while (true) {
        const size_t found = text.find(separator, pos);
        if (found == std::string::npos) {
            break;
        }
        if (found != pos) {
            parts.push_back(text.substr(pos, found - pos));
        }
        pos = found + separator.size();
    }
    if (pos < text.size()) {
        std::string rest = text.substr(pos);
        const size_t zero = rest.find('\0');
        if (zero != std::string::npos) {
            rest.resize(zero);
        }
        parts.push_back(std::move(rest));
    }
}

int ParseDecimal32(std::string_view text)
{
    size_t i = 0;
    const bool negative = SkipBlanksAndSign(text, &i);
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) {
            value = 2147483648LL;  // saturated; later digits change nothing
        }
    }
    if (negative) {
        return value >= 2147483648LL ? INT32_MIN : static_cast<int>(-value);
    }
    return value > 2147483647LL ? INT32_MAX : static_cast<int>(value);
}

quint64 ParseMessageID(std::string_view text)
{
    size_t i = 0;
    const bool negative = SkipBlanksAndSign(text, &i);
    quint64 value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (!saturated && value > (kNoMessageID - digit) / 10) {
            saturated = true;
        }
        if (!saturated) {
            value = value * 10 + digit;
        }
    }
    if (saturated) {
        return kNoMessageID;
    }
    // Two's complement, as the writer's "-1" for the no-message-id value.
    return negative ? (~value + 1) : value;
}

namespace {

// One header line, "\r\n" excluded: its pieces between ':' with the empty ones
// dropped, the last one cut at its first NUL and kept even if that leaves it
// empty. Only a line of exactly two pieces counts: true with them. Lines are
// a few bytes long, so plain loops beat memchr's set-up here.
bool SplitKeyValue(
    const char* begin, const char* end, std::string_view* key, std::string_view* value)
{
    std::string_view pieces[2];
    int count = 0;
    const char* piece = begin;
    for (const char* c = begin; c != end; ++c) {
        if (*c != ':') {
            continue;
        }
        if (c != piece) {
            if (count == 2) {
                return false;
            }
            pieces[count++] = std::string_view(piece, static_cast<size_t>(c - piece));
        }
        piece = c + 1;
    }
    if (piece != end) {
        if (count == 2) {
            return false;
        }
        const char* last = piece;
        while (last != end && *last != '\0') {
            ++last;
        }
        pieces[count++] = std::string_view(piece, static_cast<size_t>(last - piece));
    }
    if (count != 2) {
        return false;
    }
    *key = pieces[0];
    *value = pieces[1];
    return true;
}

// The bytes the parser stops at: NUL, ':' and CR.
constexpr bool IsSpecial(char c)
{
    return c == '\0' || c == ':' || c == '\r';
}

// The first of them at or after c, or end. Sixteen bytes at a time where
// the CPU has it: most of a header is ids and digits to be skipped.
const char* NextSpecial(const char* c, const char* end)
{
#ifdef LPC_HAVE_SSE2
    const __m128i zero = _mm_setzero_si128();
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - c >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, zero), _mm_cmpeq_epi8(bytes, colon)),
                _mm_cmpeq_epi8(bytes, cr));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) {
            return c + LowestSetBit(static_cast<unsigned>(mask));
        }
        c += 16;
    }
#endif
    while (c != end && !IsSpecial(*c)) {
        ++c;
    }
    return c;
}

bool KeyIs(std::string_view key, const char* fixed, size_t size)
{
    return std::memcmp(key.data(), fixed, size) == 0;
}

void SetField(HeaderPacket& header, std::string_view key, std::string_view value)
{
    // The fixed keys told apart by length first: one compare per line.
    switch (key.size()) {
    case 7:
        if (KeyIs(key, "version", 7)) {
            header.version.assign(value);
            return;
        }
        break;
    case 9:
        if (KeyIs(key, "source-id", 9)) {
            header.source_id.assign(value);
            return;
        }
        if (KeyIs(key, "body-size", 9)) {
            header.body_size = static_cast<quint32>(ParseDecimal32(value));
            return;
        }
        break;
    case 10:
        if (KeyIs(key, "message-id", 10)) {
            header.message_id = ParseMessageID(value);
            return;
        }
        break;
    case 11:
        if (KeyIs(key, "is-response", 11)) {
            header.is_response = ParseDecimal32(value) != 0;
            return;
        }
        break;
    case 13:
        if (KeyIs(key, "need-response", 13)) {
            header.need_response = ParseDecimal32(value) != 0;
            return;
        }
        break;
    case 14:
        if (KeyIs(key, "destination-id", 14)) {
            header.destination_id.assign(value);
            return;
        }
        break;
    default:
        break;
    }
    header.extra_headers[std::string(key)].assign(value);
}

}  // namespace

void ParseHeaderPacket(HeaderPacket& header, const QByteArray& header_bytes)
{
    // Cleared in place: the strings keep their memory for the next packet.
    header.version.clear();
    header.source_id.clear();
    header.destination_id.clear();
    header.need_response = false;
    header.is_response = false;
    header.message_id = kNoMessageID;
    header.body_size = 0;
    header.extra_headers.clear();
    // One pass: lines end at "\r\n" and empty ones are skipped; a line's
    // pieces are found on the way (see SplitKeyValue). The text's last line,
    // with no "\r\n" after it, is cut at its first NUL.
    const char* const begin = header_bytes.constData();
    const char* const end = begin + header_bytes.size();
    const char* line = begin;
    const char* piece = begin;
    const char* zero = nullptr;  // the first NUL of the current piece
    std::string_view pieces[2];
    int count = 0;
    for (const char* c = NextSpecial(begin, end); c != end; c = NextSpecial(c + 1, end)) {
        const char byte = *c;
        if (byte == '\0') {
            zero = zero ? zero : c;
        } else if (byte == ':') {
            if (c != piece) {
                if (count < 2) {
                    pieces[count] = std::string_view(piece, static_cast<size_t>(c - piece));
                }
                ++count;
            }
            piece = c + 1;
            zero = nullptr;
        } else if (c + 1 != end && c[1] == '\n') {
            if (c != piece) {
                if (count < 2) {
                    pieces[count] =
                        std::string_view(piece, static_cast<size_t>((zero ? zero : c) - piece));
                }
                ++count;
            }
            if (count == 2) {
                SetField(header, pieces[0], pieces[1]);
            }
            ++c;
            line = piece = c + 1;
            zero = nullptr;
            count = 0;
        }
    }
    if (line != end) {
        const char* last = line;
        while (last != end && *last != '\0') {
            ++last;
        }
        std::string_view key;
        std::string_view value;
        if (SplitKeyValue(line, last, &key, &value)) {
            SetField(header, key, value);
        }
    }
}

bool IsSafeExtraHeader(const std::string& key, const std::string& value)
{
    static const char* const kFixedFields[] = {"version", "source-id", "destination-id",
        "message-id", "need-response", "is-response", "body-size"};
    if (key.empty() || key.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return false;
    }
    for (const char* fixed : kFixedFields) {
        if (key == fixed) {
            return false;
        }
    }
    return true;
}

quint64 GenerateMessageID()
{
    quint64 id = g_message_id_counter.value.fetch_add(1) + 1;
    if (id == kNoMessageID) {
        id = g_message_id_counter.value.fetch_add(1) + 1;  // wraps to 0
    }
    return id;
}

}  // namespace lpcserver
