// Packet header text and the framing of the incoming byte stream. Pure
// functions and one per-connection class; no OS calls.
#pragma once

#include "lpccomponent/lpccomponent.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace lpccomponent {
namespace detail {

// The header text for packet, announcing body_size body bytes: the seven
// fixed lines (version always "1"), the extra headers in key order, and the
// empty line. No validation: see CheckSendable.
std::string SerializeHeader(const Packet& packet, std::uint64_t body_size);
// The same text appended to *out, with no temporary strings.
void AppendHeader(const Packet& packet, std::uint64_t body_size, std::string* out);

enum class ParseStatus {
    kOk,
    kBadBodySize,  // body-size is not an unsigned decimal number
    kBodyTooLarge,  // body-size above kMaxBodyBytes
};

// Reads header text (terminator included or not) into packet's header fields
// and *body_size; packet->body is left alone. The rules the host applies:
// lines are split on "\r\n" and then on ':', empty pieces are dropped, and a
// line that doesn't give exactly two pieces is ignored (so "key::v" reads v,
// "key:a:b" and "key:" are ignored); a later line for a key wins. A missing
// body-size is 0; a message-id that isn't a number is kNoMessageId; a flag
// is true when it reads as a non-zero number. Unlike the host, a body-size
// that isn't a number is an error here: guessing would lose the framing.
ParseStatus ParseHeader(std::string_view text, Packet* packet, std::uint64_t* body_size);

// Non-empty and free of ':', '\r', '\n' and NUL: survives the wire as it is.
bool IsWireToken(std::string_view text);

// Null when packet's header fields, with a body of body_size bytes, can go on
// the wire; else why not. packet.body is not looked at. An empty destination
// id passes only with empty_destination_ok: it goes out as "destination-id:",
// which every reader takes for an empty id.
const char* CheckSendable(const Packet& packet, std::size_t body_size, std::size_t max_header_bytes,
    bool empty_destination_ok = false);

// Cuts one connection's byte stream into packets. Bytes are received straight
// into the space that Prepare offers: into the header buffer while a header
// is awaited, and into the body of the current packet once its header is
// known, so a large body is copied neither while it arrives nor afterwards.
// Used by one thread at a time (the connection's reader).
class CFramer {
public:
    explicit CFramer(std::size_t max_header_bytes = kDefaultMaxHeaderBytes);

    struct Span {
        char* data;
        std::size_t size;  // never 0
    };
    // Where the next bytes should go. Valid until the next call of any method.
    Span Prepare();
    // size bytes were stored at the start of the last Prepare span. Returns
    // false once the stream is broken (see Error); that state is final.
    bool Commit(std::size_t size);
    // Copies data through Prepare/Commit; for tests and callers that already
    // hold the bytes.
    bool Feed(const char* data, std::size_t size);

    // Takes the oldest complete packet.
    bool Pop(Packet* packet);
    // No part of a packet is waiting for more bytes.
    bool BetweenPackets() const { return !in_body_ && begin_ == end_; }

    // The body of a packet that was handled, for a later large body to be
    // received into: its memory is in use already, and a string that is
    // large enough needn't be zero-filled again. Kept when it is at least
    // kRecycleMinBytes (and at most kRecycleMaxBytes), in place of an
    // earlier one.
    static constexpr std::size_t kRecycleMinBytes = 256 * 1024;
    static constexpr std::size_t kRecycleMaxBytes = 64 * 1024 * 1024;
    void Recycle(std::string body);
    // Empty while the stream is fine.
    const std::string& Error() const { return error_; }

private:
    void Process();
    void Fail(std::string why);
    void BeginBody(std::uint64_t body_size);

    std::size_t max_header_bytes_;
    // Header phase: buffer_[begin_, end_) holds received bytes not yet
    // consumed; scan_ is where the search for "\r\n\r\n" resumes.
    std::string buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t scan_ = 0;
    // Body phase: current_.body has its final size and body_filled_ bytes.
    bool in_body_ = false;
    Packet current_;
    std::size_t body_filled_ = 0;
    std::string spare_body_;  // see Recycle
    std::deque<Packet> ready_;
    std::string error_;
};

}  // namespace detail
}  // namespace lpccomponent
