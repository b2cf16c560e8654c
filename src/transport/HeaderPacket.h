// The header of one packet and its text form on the wire:
//   key:value\r\n ... \r\n   followed by exactly body-size body bytes.
// The seven known keys are always written, in a fixed order; any further
// keys follow in byte order. Nothing is escaped.
#pragma once

#include "api/Types.h"

#include <QByteArray>
#include <QMetaType>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lpcserver {

constexpr quint64 kNoMessageID = 0xFFFFFFFFFFFFFFFFULL;
// The server's own id: as a destination the host (or the business
// processor), as a source everything the host or the library sends.
extern const CID kServerID;

struct HeaderPacket {
    std::string version;
    CID source_id;
    CID destination_id;
    bool need_response = false;
    bool is_response = false;
    quint64 message_id = kNoMessageID;
    quint32 body_size = 0;
    std::map<std::string, std::string> extra_headers;
};

// "\r\n\r\n", held once for the process.
const QByteArray& HeaderTerminator();

QByteArray SerializeHeaderPacket(const HeaderPacket& header);

// Overwrites every field of `header` from the header text (terminator
// included or not). Reads what it can; malformed lines are ignored.
void ParseHeaderPacket(HeaderPacket& header, const QByteArray& header_bytes);

// Splits on `separator`, dropping empty pieces; a last piece is cut at its
// first NUL byte.
void SplitString(std::vector<std::string>& parts, const std::string& text, std::string separator);

// Whether an extra header survives the wire as itself: a key that isn't
// empty, holds no ':', CR, LF or NUL and isn't one of the seven fixed
// fields; a value without CR, LF or NUL. Anything else could end the line
// early and forge a field, or be read back as something else.
bool IsSafeExtraHeader(const std::string& key, const std::string& value);

// Process-wide, atomic, starts at 1, never kNoMessageID.
quint64 GenerateMessageID();

// The decimal conversions of the header: leading blanks, one optional sign,
// digits up to the first other character. The 32-bit one saturates at the
// int range. message-id is read as unsigned 64-bit so that everything the
// writer emits reads back unchanged: "-1" gives all ones, digits beyond the
// range saturate at all ones.
// Both read at most text.size() bytes; a NUL ends the number like any other
// non-digit.
int ParseDecimal32(std::string_view text);
quint64 ParseMessageID(std::string_view text);

}  // namespace lpcserver

Q_DECLARE_METATYPE(lpcserver::HeaderPacket)
