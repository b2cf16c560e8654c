/*
 * Gathers a connection's bytes in one buffer and takes packets off its front, one per NextShared
 * call. A header is parsed once and kept in header_ while its body arrives, so later calls only
 * compare sizes. offset_ marks where unconsumed bytes begin and scan_from_ where the terminator
 * search resumes; both index buffer_, so Compact shifts them together. Packets handed out may
 * share buffer_, which is why its storage is checked for sharing before bytes are dropped or
 * added.
 */
#include "transport/PacketFramer.h"

#include <algorithm>
#include <string_view>

#include "transport/Sse2.h"

namespace lpcserver {

namespace {

// Where "\r\n\r\n" starts in buffer at or after from, or -1. Where the CPU
// has it, sixteen starting places are tried at once: a header has a CR on
// every line, and jumping from one to the next (memchr) costs a call each.
int FindTerminator(const QByteArray& buffer, int from)
{
    const char* const begin = buffer.constData();
    const char* const end = begin + buffer.size();
    const char* c = begin + from;
#ifdef LPC_HAVE_SSE2
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const auto load = [](const char* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    // Sixteen starting places need nineteen bytes: the last candidate, c + 15, ends at c + 18,
    // which load(c + 3) reads.
    while (end - c >= 19) {
        const __m128i hits = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(load(c), cr), _mm_cmpeq_epi8(load(c + 1), lf)),
            _mm_and_si128(_mm_cmpeq_epi8(load(c + 2), cr), _mm_cmpeq_epi8(load(c + 3), lf)));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) {
            return static_cast<int>(c - begin) + LowestSetBit(static_cast<unsigned>(mask));
        }
        c += 16;
    }
#endif
    const std::string_view text(c, static_cast<std::size_t>(end - c));
    const std::size_t at = text.find("\r\n\r\n");
    return at == std::string_view::npos ? -1 : static_cast<int>(c - begin + at);
}

}  // namespace

QByteArray ReceivedPacket::Body() const
{
    // Offset 0 alone doesn't prove the body is alone: after Compact has run, it can start the
    // buffer with the next packet's bytes behind it.
    if (offset == 0 && storage.size() == BodySize()) {
        return storage;
    }
    return storage.mid(offset, BodySize());
}

QByteArray ReceivedPacket::TakeBody()
{
    if (offset == 0 && storage.size() == BodySize()) {
        return std::move(storage);
    }
    return storage.mid(offset, BodySize());
}

char* CPacketFramer::PrepareAppend(qint64 size)
{
    // Resizing a shared buffer would copy all of it, consumed bytes included.
    if (offset_ > 0 && !buffer_.isDetached()) {
        Compact();  // copies only the bytes still unconsumed
    }
    append_at_ = buffer_.size();
    buffer_.resize(append_at_ + static_cast<int>(size));
    return buffer_.data() + append_at_;
}

void CPacketFramer::CommitAppend(qint64 size)
{
    // A negative size, as a failed read returns, counts as 0 and trims the buffer back to
    // append_at_.
    buffer_.resize(append_at_ + static_cast<int>(std::max<qint64>(size, 0)));
}

void CPacketFramer::Append(const char* data, qint64 size)
{
    buffer_.append(data, static_cast<int>(size));
}

qint64 CPacketFramer::BodyBytesMissing() const
{
    if (!have_header_) {
        return 0;
    }
    // With a body-size of 1000 and 300 bytes buffered this gives 700; bytes of a following packet
    // would make it negative, hence the floor of 0.
    return std::max<qint64>(0, static_cast<qint64>(header_.body_size) - BufferedBytes());
}

void CPacketFramer::Reset()
{
    buffer_.clear();
    offset_ = 0;
    scan_from_ = 0;
    have_header_ = false;
    header_ = HeaderPacket();
}

void CPacketFramer::Compact()
{
    if (offset_ == 0) {
        return;
    }
    if (offset_ >= buffer_.size()) {
        buffer_.resize(0);
    } else if (!buffer_.isDetached()) {
        // Shared with packets handed out: copy the rest, not the whole.
        buffer_ = QByteArray(buffer_.constData() + offset_, buffer_.size() - offset_);
    } else {
        buffer_.remove(0, offset_);
    }
    scan_from_ = std::max(0, scan_from_ - offset_);
    offset_ = 0;
}

void CPacketFramer::ReserveBody(int body_size)
{
    // NextShared compacts first and calls this only for an incomplete body, so buffer_ holds
    // nothing but that body's first bytes.
    if (!recycler_ || body_size < CBufferRecycler::kMinBytes) {
        buffer_.reserve(body_size);
        return;
    }
    // The body's first bytes, read with its header, move to the front of
    // the recycled buffer.
    QByteArray buffer = recycler_->Take(body_size);
    buffer.append(buffer_.constData(), buffer_.size());
    buffer_ = std::move(buffer);
}

CPacketFramer::Status CPacketFramer::Next(HeaderPacket& header, QByteArray& body)
{
    ReceivedPacket packet;
    const Status status = NextShared(packet);
    // On any other status the caller's header and body stay untouched.
    if (status == Status::kPacket) {
        body = packet.Body();
        header = std::move(packet.header);
    }
    return status;
}

CPacketFramer::Status CPacketFramer::NextShared(ReceivedPacket& packet)
{
    if (!have_header_) {
        const QByteArray& terminator = HeaderTerminator();
        const int end = FindTerminator(buffer_, std::max(offset_, scan_from_));
        if (end < 0) {
            if (BufferedBytes() > kMaxHeaderBytes) {
                return Status::kOverflow;
            }
            // A terminator split across reads starts at most 3 bytes back.
            scan_from_ = static_cast<int>(
                std::max<qsizetype>(offset_, buffer_.size() - (terminator.size() - 1)));
            Compact();
            return Status::kNeedMore;
        }
        const int header_size = end + terminator.size() - offset_;
        // A header that arrives whole in one read never meets the check above, so its length is
        // tested here too.
        if (header_size > kMaxHeaderBytes) {
            return Status::kOverflow;
        }
        // The raw view copies nothing and is needed only during the call, as the parser stores its
        // values in strings of their own.
        ParseHeaderPacket(
            header_, QByteArray::fromRawData(buffer_.constData() + offset_, header_size));
        offset_ += header_size;
        scan_from_ = offset_;
        // A negative body-size ends here as well: "-1" is parsed to -1 and stored unsigned as
        // 4294967295.
        if (header_.body_size > kMaxBodyBytes) {
            return Status::kOverflow;
        }
        have_header_ = true;
    }

    const int body_size = static_cast<int>(header_.body_size);
    if (body_size > BufferedBytes()) {
        Compact();
        // Room for the whole body at once, so that later reads needn't grow the buffer step by
        // step.
        if (buffer_.capacity() < body_size) {
            ReserveBody(body_size);
        }
        return Status::kNeedMore;
    }
    // Typical of a body that took several reads: Compact has put it at the front, so the buffer
    // itself can move out.
    if (offset_ == 0 && body_size == buffer_.size()) {
        packet.storage = std::move(buffer_);
        buffer_ = QByteArray();
        packet.offset = 0;
    } else {
        packet.storage = buffer_;
        packet.offset = offset_;
        offset_ += body_size;
    }
    // All consumed: start over at the front. Packets sharing the old bytes keep them, since
    // QByteArray detaches on change.
    if (offset_ >= buffer_.size()) {
        buffer_.resize(0);
        offset_ = 0;
    }
    scan_from_ = offset_;
    packet.header = std::move(header_);
    header_ = HeaderPacket();
    have_header_ = false;
    return Status::kPacket;
}

}  // namespace lpcserver
