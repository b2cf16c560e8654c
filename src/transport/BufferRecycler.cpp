#include "transport/BufferRecycler.h"

#include <algorithm>
#include <chrono>

namespace lpcserver {

namespace {

qint64 NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

QByteArray CBufferRecycler::Take(qsizetype capacity)
{
    QByteArray buffer;
    {
        QMutexLocker locker(&mutex_);
        last_take_ns_ = NowNs();
        if (kept_.capacity() >= capacity && kept_.capacity() / 4 <= capacity) {
            buffer.swap(kept_);
        }
    }
    // Marked as reserved first, so that emptying it keeps the memory.
    buffer.reserve(std::max<qsizetype>(capacity, buffer.capacity()));
    buffer.resize(0);
    return buffer;
}

void CBufferRecycler::Give(QByteArray buffer)
{
    if (buffer.capacity() < kMinBytes || buffer.capacity() > kMaxBytes || !buffer.isDetached()) {
        return;
    }
    QByteArray dropped;  // freed after the lock is released
    QMutexLocker locker(&mutex_);
    if (NowNs() - last_take_ns_ >= idle_ns_) {
        return;
    }
    dropped.swap(kept_);
    kept_.swap(buffer);
}

qint64 CBufferRecycler::ReleaseIfIdle()
{
    QByteArray dropped;
    QMutexLocker locker(&mutex_);
    const qint64 left = last_take_ns_ + idle_ns_ - NowNs();
    if (left > 0) {
        return left;  // a buffer may still come back
    }
    dropped.swap(kept_);
    return 0;
}

qsizetype CBufferRecycler::KeptBytes()
{
    QMutexLocker locker(&mutex_);
    return kept_.capacity();
}

}  // namespace lpcserver
