#include "transport/HeaderPacket.h"

#include <atomic>
#include <cstring>

namespace lpcserver {

const CID kServerID = "0";

namespace {

const char kLineSeparator[] = "\r\n";
const char kKeyValueSeparator[] = ":";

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

// SplitString's rules without building strings: pieces between separators,
// empty ones dropped; the last piece is cut at its first NUL and passed even
// if that leaves it empty.
template <typename Piece>
void ForEachPiece(std::string_view text, std::string_view separator, Piece&& piece)
{
    size_t pos = 0;
    while (true) {
        const size_t found = text.find(separator, pos);
        if (found == std::string_view::npos) {
            break;
        }
        if (found != pos) {
            piece(text.substr(pos, found - pos));
        }
        pos = found + separator.size();
    }
    if (pos < text.size()) {
        std::string_view rest = text.substr(pos);
        rest = rest.substr(0, rest.find('\0'));
        piece(rest);
    }
}

}  // namespace

void ParseHeaderPacket(HeaderPacket& header, const QByteArray& header_bytes)
{
    header = HeaderPacket();
    const std::string_view text(header_bytes.constData(), static_cast<size_t>(header_bytes.size()));
    ForEachPiece(text, kLineSeparator, [&header](std::string_view line) {
        std::string_view pieces[2];
        int count = 0;
        ForEachPiece(line, kKeyValueSeparator, [&pieces, &count](std::string_view piece) {
            if (count < 2) {
                pieces[count] = piece;
            }
            ++count;
        });
        if (count != 2) {
            return;
        }
        const std::string_view key = pieces[0];
        const std::string_view value = pieces[1];
        if (key == "version") {
            header.version.assign(value);
        } else if (key == "source-id") {
            header.source_id.assign(value);
        } else if (key == "destination-id") {
            header.destination_id.assign(value);
        } else if (key == "message-id") {
            header.message_id = ParseMessageID(value);
        } else if (key == "need-response") {
            header.need_response = ParseDecimal32(value) != 0;
        } else if (key == "is-response") {
            header.is_response = ParseDecimal32(value) != 0;
        } else if (key == "body-size") {
            header.body_size = static_cast<quint32>(ParseDecimal32(value));
        } else {
            header.extra_headers[std::string(key)].assign(value);
        }
    });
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
