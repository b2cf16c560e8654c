// Keeps the memory of large buffers for the next large packets of the same
// connection and direction. Fresh memory costs a page fault per 4 KiB on
// first touch, and the allocator hands freed large blocks back to the
// system (they are freed on another thread than the one that took them), so
// without reuse a stream of large bodies pays for its memory again with
// every body. Any thread; one small lock per large buffer.
//
// At most kMaxBytes are kept, and only while large buffers are in use: once
// none was taken for a while (kIdleNs unless the constructor says
// otherwise), the connection's thread calls ReleaseIfIdle, and a buffer
// given back later than that is freed at once.
#pragma once

#include <QByteArray>
#include <QMutex>

#include <atomic>
#include <vector>

namespace lpcserver {

// QByteArray's own size type: int in Qt 5, qsizetype in Qt 6. Sizes held
// as qsizetype go to a Qt 5 QByteArray through it, said out loud (they are
// bounded well below 2 GiB there).
using ByteArraySize = decltype(QByteArray().size());

class CBufferRecycler {
public:
    // Smaller buffers come from the allocator cheaply.
    static constexpr qsizetype kMinBytes = 256 * 1024;
    // All that is kept: a full write queue (30 MiB) with room to spare, or
    // two bodies of 30 MiB.
    static constexpr qsizetype kMaxBytes = 64 * 1024 * 1024;
    static constexpr qint64 kIdleNs = 1000000000;  // 1 s

    explicit CBufferRecycler(qint64 idle_ns = kIdleNs) : idle_ns_(idle_ns) { }

    // An empty array with room for at least `capacity` bytes: the smallest
    // kept one that fits and isn't more than four times too large, else a
    // new one. Appending up to `capacity` bytes won't allocate.
    QByteArray Take(qsizetype capacity);
    // Keeps buffer's memory for a later Take when it is large, not shared,
    // and Take was called within the idle time; the oldest kept ones make
    // room for it.
    void Give(QByteArray buffer);
    // Lets the kept memory go once the idle time passed since the last Take;
    // returns the nanoseconds until that point, or 0 once it has passed (no
    // buffer is kept after that).
    qint64 ReleaseIfIdle();
    // True from a Take until a ReleaseIfIdle has let everything go: while
    // it holds, the connection's thread keeps a release timer running.
    bool InUse() const { return in_use_.load(std::memory_order_relaxed); }

    qsizetype KeptBytes();  // for tests

private:
    const qint64 idle_ns_;
    QMutex mutex_;
    // Guarded by mutex_, like the rest; oldest first.
    std::vector<QByteArray> kept_;
    qsizetype kept_bytes_ = 0;
    qint64 last_take_ns_ = 0;
    std::atomic<bool> in_use_{false};  // written under mutex_
};

}  // namespace lpcserver
