// Cuts one connection's byte stream into packets. Owned and used by a single
// thread (the connection's); no locking.
//
// Bytes are appended straight into the buffer; complete packets are taken off
// its front. Consumed bytes are dropped once per read, not once per packet,
// and a body that fills the whole buffer is handed out without a copy. A
// large body's buffer comes from the recycler, when one is set, which the
// body's last holder may give it back to.
#pragma once

#include "lpcserver/lpcserver.h"
#include "transport/BufferRecycler.h"
#include "transport/HeaderPacket.h"

#include <QByteArray>

#include <memory>

namespace lpcserver {

// One packet as a connection read it. Its body is header.body_size bytes
// from `offset` in `storage`, a buffer it may share with the other packets
// of the same read, so a burst of small packets costs one allocation per
// read instead of one per packet.
struct ReceivedPacket {
    HeaderPacket header;
    QByteArray storage;
    int offset = 0;
    // Set for a large body alone in storage: where the buffer goes once
    // the body has been delivered.
    std::shared_ptr<CBufferRecycler> recycler;

    const char* BodyData() const { return storage.constData() + offset; }
    int BodySize() const { return static_cast<int>(header.body_size); }
    // The body as its own QByteArray: `storage` itself when it holds just
    // the body, else a copy.
    QByteArray Body() const;
    // The same, moving `storage` out when it holds just the body.
    QByteArray TakeBody();
};

class CPacketFramer {
public:
    // A header that hasn't ended after this many bytes is refused.
    static constexpr int kMaxHeaderBytes = 1024 * 1024;
    // Larger bodies can't be buffered in one QByteArray next to the bytes
    // that follow them. The senders refuse what this would refuse.
    static constexpr quint32 kMaxBodyBytes = static_cast<quint32>(lpcserver::kMaxBodyBytes);

    enum class Status {
        kNeedMore,  // nothing complete yet
        kPacket,  // header and body filled
        kOverflow,  // header too long or body too large; the stream is unusable
    };

    // Room for `size` more bytes at the end of the buffer; CommitAppend says
    // how many were actually written there.
    char* PrepareAppend(qint64 size);
    void CommitAppend(qint64 size);
    void Append(const char* data, qint64 size);

    // While a header has been read, the body bytes still missing; else 0.
    qint64 BodyBytesMissing() const;

    Status Next(HeaderPacket& header, QByteArray& body);
    // The same, but the body stays where it arrived, in packet.storage.
    // Packets of one read share one buffer; the framer copies
    // out what it keeps before it appends again.
    Status NextShared(ReceivedPacket& packet);

    // Back to waiting for a header, with an empty buffer.
    void Reset();

    // Not owned; null (the default) takes every buffer from the allocator.
    void SetRecycler(CBufferRecycler* recycler) { recycler_ = recycler; }

    qint64 BufferedBytes() const { return buffer_.size() - offset_; }

private:
    void Compact();
    void ReserveBody(int body_size);

    QByteArray buffer_;
    int offset_ = 0;  // start of the unconsumed bytes
    int scan_from_ = 0;  // the terminator can't start before this
    int append_at_ = 0;  // end of committed bytes while PrepareAppend is open
    bool have_header_ = false;
    HeaderPacket header_;
    CBufferRecycler* recycler_ = nullptr;
};

}  // namespace lpcserver
