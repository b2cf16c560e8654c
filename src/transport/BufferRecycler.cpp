/*
 * Passes large byte arrays from one packet to the next: Take picks a kept one that fits, Give puts
 * one back, and ReleaseIfIdle empties the list once Takes have stopped. Only Take moves the idle
 * clock, so returning buffers can't keep memory alive. The list and its byte total change together
 * under the mutex.
 */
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
        in_use_.store(true, std::memory_order_relaxed);
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            const qsizetype room = it->capacity();
            // A kept 4 MiB buffer serves requests from 1 MiB to 4 MiB; for 900 KiB, a quarter of
            // it is too much and it stays.
            if (room >= capacity && room / 4 <= capacity &&
                (best == kept_.end() || room < best->capacity())) {
                best = it;
            }
        }
        if (best != kept_.end()) {
            // Subtracted before the swap, while the entry still has its capacity.
            kept_bytes_ -= best->capacity();
            buffer.swap(*best);
            kept_.erase(best);
        }
    }
    // Marked as reserved first, so that emptying it keeps the memory.
    buffer.reserve(static_cast<ByteArraySize>(std::max<qsizetype>(capacity, buffer.capacity())));
    buffer.resize(0);
    return buffer;
}

void CBufferRecycler::Give(QByteArray buffer)
{
    const qsizetype room = buffer.capacity();
    if (room < kMinBytes || room > kMaxBytes || !buffer.isDetached()) {
        return;
    }
    std::vector<QByteArray> dropped;  // freed after the lock is released
    QMutexLocker locker(&mutex_);
    if (NowNs() - last_take_ns_ >= idle_ns_) {
        return;
    }
    auto keep_from = kept_.begin();
    // Stops before the list runs out: room alone fits the limit, and the total is 0 once every
    // entry is out.
    while (kept_bytes_ + room > kMaxBytes) {
        kept_bytes_ -= keep_from->capacity();
        dropped.push_back(std::move(*keep_from));
        ++keep_from;
    }
    kept_.erase(kept_.begin(), keep_from);
    kept_bytes_ += room;
    kept_.push_back(std::move(buffer));
}

qint64 CBufferRecycler::ReleaseIfIdle()
{
    // Declared before the locker, so destroyed after it: the memory is freed unlocked.
    std::vector<QByteArray> dropped;
    QMutexLocker locker(&mutex_);
    const qint64 left = last_take_ns_ + idle_ns_ - NowNs();
    if (left > 0) {
        return left;  // a buffer may still come back
    }
    dropped.swap(kept_);
    kept_bytes_ = 0;
    in_use_.store(false, std::memory_order_relaxed);
    return 0;
}

qsizetype CBufferRecycler::KeptBytes()
{
    QMutexLocker locker(&mutex_);
    return kept_bytes_;
}

}  // namespace lpcserver
