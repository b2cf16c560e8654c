/*
 * Reads a JSON object held in memory and collects the members of its outermost level whose values
 * are strings, using a single-pass recursive descent reader. ReadJsonStringMembers runs the reader
 * over the whole text and hands back a map only if all of it parses. Other values, nested
 * containers included, are still checked for syntax but leave nothing in the map. IsUninitBody
 * builds on that map to recognise one host message by its "method" member.
 */
#include "Json.h"

#include <cstdint>
#include <utility>

namespace lpccomponent {
namespace detail {

namespace {

// Deeper input is refused rather than followed, so hostile bodies can't
// exhaust the stack.
constexpr int kMaxDepth = 64;

// The read methods share one cursor, pos_, and report failure by returning false. A failed read
// may leave pos_ partway through a token, since nothing rewinds it: false has to end the whole
// parse, not lead to trying another rule.
class CJsonReader {
public:
    explicit CJsonReader(std::string_view text) : text_(text) { }

    bool ReadTopObject(std::map<std::string, std::string>* members)
    {
        SkipSpace();
        if (!ReadObject(0, members)) {
            return false;
        }
        // Trailing whitespace is accepted, but any other leftover text fails the parse, so
        // {"a":"b"}x is refused.
        SkipSpace();
        return pos_ == text_.size();
    }

private:
    bool AtEnd() const { return pos_ >= text_.size(); }
    // Needs !AtEnd() first, as indexing a string_view does no bounds check.
    char Peek() const { return text_[pos_]; }

    void SkipSpace()
    {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
            ++pos_;
        }
    }

    bool Expect(char c)
    {
        SkipSpace();
        if (AtEnd() || Peek() != c) {
            return false;
        }
        ++pos_;
        return true;
    }

    // members null: check and skip.
    bool ReadObject(int depth, std::map<std::string, std::string>* members)
    {
        // The outermost object has depth 0 and the check is made on entry, so 64 nested containers
        // are accepted and the 65th is refused.
        if (depth >= kMaxDepth || !Expect('{')) {
            return false;
        }
        SkipSpace();
        // The empty object is handled before the loop because the loop insists on a key. That also
        // refuses a trailing comma: in {"a":"b",} the next key read finds '}' and fails.
        if (!AtEnd() && Peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            std::string key;
            SkipSpace();
            if (!ReadString(&key) || !Expect(':')) {
                return false;
            }
            SkipSpace();
            // Only strings of the outermost object are kept, since SkipValue passes null for
            // nested ones.
            if (!AtEnd() && Peek() == '"' && members != nullptr) {
                std::string value;
                if (!ReadString(&value)) {
                    return false;
                }
                (*members)[key] = std::move(value);
            } else if (!SkipValue(depth + 1)) {
                return false;
            } else if (members != nullptr) {
                // For a repeated key the last value wins, even if it isn't a string:
                // {"a":"x","a":1} ends with no "a", rather than the outdated "x".
                members->erase(key);
            }
            SkipSpace();
            if (AtEnd()) {
                return false;
            }
            if (Peek() == '}') {
                ++pos_;
                return true;
            }
            if (Peek() != ',') {
                return false;
            }
            ++pos_;
        }
    }

    bool ReadArray(int depth)
    {
        if (depth >= kMaxDepth || !Expect('[')) {
            return false;
        }
        SkipSpace();
        if (!AtEnd() && Peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            if (!SkipValue(depth + 1)) {
                return false;
            }
            SkipSpace();
            if (AtEnd()) {
                return false;
            }
            if (Peek() == ']') {
                ++pos_;
                return true;
            }
            if (Peek() != ',') {
                return false;
            }
            ++pos_;
        }
    }

    bool SkipValue(int depth)
    {
        SkipSpace();
        if (AtEnd()) {
            return false;
        }
        // The first character settles the kind of value. Anything unrecognised goes to ReadNumber,
        // which fails unless it finds a digit, optionally after a minus sign.
        switch (Peek()) {
        case '{':
            return ReadObject(depth, nullptr);
        case '[':
            return ReadArray(depth);
        case '"': {
            std::string ignored;
            return ReadString(&ignored);
        }
        case 't':
            return ReadLiteral("true");
        case 'f':
            return ReadLiteral("false");
        case 'n':
            return ReadLiteral("null");
        default:
            return ReadNumber();
        }
    }

    bool ReadLiteral(std::string_view word)
    {
        // substr shortens its result at the end of the text, so a cut-off word such as "tru"
        // simply compares unequal. What follows the word is left to the caller: in "truex" the 'x'
        // is neither a comma nor a closing bracket.
        if (text_.substr(pos_, word.size()) != word) {
            return false;
        }
        pos_ += word.size();
        return true;
    }

    bool ReadDigits()
    {
        const std::size_t start = pos_;
        while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
            ++pos_;
        }
        return pos_ > start;
    }

    bool ReadNumber()
    {
        if (!AtEnd() && Peek() == '-') {
            ++pos_;
        }
        // A leading zero stands alone, as JSON requires. In 012 only the 0 is consumed, and the
        // caller then fails on the 1.
        if (!AtEnd() && Peek() == '0') {
            ++pos_;
        } else if (!ReadDigits()) {
            return false;
        }
        if (!AtEnd() && Peek() == '.') {
            ++pos_;
            if (!ReadDigits()) {
                return false;
            }
        }
        if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
            ++pos_;
            if (!AtEnd() && (Peek() == '+' || Peek() == '-')) {
                ++pos_;
            }
            if (!ReadDigits()) {
                return false;
            }
        }
        return true;
    }

    bool ReadHex4(std::uint32_t* value)
    {
        // pos_ never passes text_.size(), so this unsigned subtraction can't wrap around.
        if (text_.size() - pos_ < 4) {
            return false;
        }
        std::uint32_t result = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            result <<= 4;
            if (c >= '0' && c <= '9') {
                result |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                result |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                result |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        *value = result;
        return true;
    }

    // Expects a code point of at most 0x10FFFF that isn't a surrogate; the caller's checks ensure
    // both. For example, 0xE9 takes the two-byte branch and becomes C3 A9.
    static void AppendUtf8(std::string* out, std::uint32_t cp)
    {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Appends the decoded text to out without clearing it, so callers pass an empty string. On
    // failure out may hold part of the text.
    bool ReadString(std::string* out)
    {
        if (AtEnd() || Peek() != '"') {
            return false;
        }
        ++pos_;
        while (!AtEnd()) {
            const char c = text_[pos_++];
            if (c == '"') {
                return true;
            }
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // non-ASCII text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (AtEnd()) {
                return false;
            }
            const char e = text_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out->push_back(e);
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!ReadHex4(&cp)) {
                    return false;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (!ReadLiteral("\\u") || !ReadHex4(&low) || low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                AppendUtf8(out, cp);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    // A view, not a copy: the caller's text must outlive the reader.
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

bool ReadJsonStringMembers(std::string_view text, std::map<std::string, std::string>* members)
{
    // Filled locally, so that *members keeps its old contents when parsing fails partway. On
    // success they are replaced, not merged.
    std::map<std::string, std::string> result;
    if (!CJsonReader(text).ReadTopObject(&result)) {
        return false;
    }
    *members = std::move(result);
    return true;
}

bool IsUninitBody(std::string_view body)
{
    // The host sends 28 bytes; anything long is some other message, and
    // needn't be scanned on the reader thread.
    if (body.size() > 4096) {
        return false;
    }
    std::map<std::string, std::string> members;
    if (!ReadJsonStringMembers(body, &members)) {
        return false;
    }
    // A "method" that isn't a string was never stored, so it counts as missing here.
    const auto it = members.find("method");
    return it != members.end() && it->second == "componentUninit";
}

}  // namespace detail
}  // namespace lpccomponent
