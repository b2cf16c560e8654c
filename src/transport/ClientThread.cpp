#include "transport/ClientThread.h"

#include "api/LastError.h"
#include "dispatch/WorkThread.h"
#include "log/Refusals.h"
#include "log/VorlixLog.h"
#include "lpcserver/lpcserver.h"
#include "platform/platform.h"

#include <QMetaMethod>
#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

namespace lpcserver {

namespace {

// Resolved once: Write posts a flush for every burst of packets.
const QMetaMethod& ReadyWriteMethod()
{
    static const QMetaMethod method = CClientThreadPrivate::staticMetaObject.method(
        CClientThreadPrivate::staticMetaObject.indexOfMethod("OnReadyWrite()"));
    return method;
}

// Writes that follow each other closer than this form a burst: the first
// goes straight to the socket, the rest wait for one flush on the
// connection's thread, which writes them together.
constexpr qint64 kBurstNs = 10000;

// The send buffer asked for on each connection: a body of a few MiB goes
// to the kernel in one call, and a large transfer wakes each side once per
// gulp of this size, not once per default buffer of about 200 KiB.
constexpr int kSendBufferBytes = 2 * 1024 * 1024;

// Bytes the kernel holds for a socket never come near this (at most about
// 3 x kSendBufferBytes); below it the kernel's share can't decide the write
// limit and isn't asked for.
constexpr qint64 kKernelShareBound = 4 * qint64{kSendBufferBytes};

// How long the connection's thread keeps offering bytes to a full socket
// whose peer is reading, and from what amount waiting on.
constexpr qint64 kDrainRetryNs = 100000;
constexpr qint64 kDrainRetryMinBytes = 64 * 1024;

// The longest a flush writes before what the peer sent is read: the same
// thread reads this connection, and a peer that reads just slower than the
// host writes would otherwise keep it writing until the queue is empty,
// with the peer's own packets, responses included, waiting unread.
constexpr qint64 kFlushTurnNs = 500000;  // 0.5 ms
// Bytes offered to one system call of a flush: a peer that reads as fast
// as the kernel copies keeps a larger call going for as long as the queue
// lasts, past the turn's end.
constexpr qint64 kFlushCallBytes = kSendBufferBytes;

// Reads while no body is pending take up to this much, so that a burst of
// small packets is read in few calls; a pending body is read whole.
constexpr qint64 kReadChunkBytes = 64 * 1024;

// Bytes read per wake-up at most, before the event loop gets a turn (the
// same thread flushes this connection's writes).
constexpr qint64 kReadBudgetBytes = 16 * 1024 * 1024;

// A caller whose packet the socket took only in part waits for room itself
// while at least this much is left, for at most kCallerWaitNs in all, and
// gives up when no room comes within kCallerStallMs.
constexpr qint64 kCallerWaitMinBytes = 256 * 1024;
constexpr qint64 kCallerWaitNs = 10000000;  // 10 ms
constexpr int kCallerStallMs = 2;

// Small packets are gathered into chunks of up to this size.
constexpr qsizetype kChunkBytes = 64 * 1024;

qint64 NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- CClientThreadPrivate --------------------------------------------------

CClientThreadPrivate::CClientThreadPrivate(CClientThread* ptr_thread)
    : QObject(nullptr), ptr_thread_(ptr_thread)
{
}

CClientThreadPrivate::~CClientThreadPrivate()
{
    // Only ReleasePrivate deletes this, with ptr_mutex_ held.
    ptr_thread_->write_fd_ = -1;
    DropNotifiers();
    if (fd_ >= 0) {
        platform::CloseDescriptor(fd_);
        fd_ = -1;
    }
}

void CClientThreadPrivate::DropNotifiers()
{
    // Disabled first, so that neither fires for a descriptor that is about
    // to be closed; deleted later, as one may be running its signal now.
    for (CStreamNotifier** notifier : {&ptr_read_notifier_, &ptr_write_notifier_}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();
            *notifier = nullptr;
        }
    }
}

void CClientThreadPrivate::ReleaseSocket()
{
    // No writer may touch the descriptor once it is closed.
    {
        QMutexLocker locker(ptr_thread_->ptr_mutex_);
        ptr_thread_->write_fd_ = -1;
    }
    DropNotifiers();
    if (fd_ >= 0) {
        platform::CloseDescriptor(fd_);
        fd_ = -1;
    }
}

void CClientThreadPrivate::OnSetSocketIdentifier()
{
    CClientThread* t = ptr_thread_;
    if (fd_ >= 0 || t->is_closed_.load()) {
        return;
    }
    t->framer_.Reset();
    // Reads and writes go straight to the descriptor, without a socket
    // object's buffers: a body is received into its final buffer, and writes
    // go out under ptr_mutex_, from the writing thread when nothing waits,
    // and from here when the socket has no room.
    fd_ = static_cast<intptr_t>(t->socket_descriptor_);
    t->owns_descriptor_.store(false);
    int error = 0;  // the default size still works
    platform::SetSendBufferSize(fd_, kSendBufferBytes, &error);
    ptr_read_notifier_ =
        new CStreamNotifier(static_cast<qintptr>(fd_), QSocketNotifier::Read, this);
    connect(ptr_read_notifier_, SIGNAL(activated(QSocketDescriptor, QSocketNotifier::Type)), this,
        SLOT(OnReadyRead()));
    ptr_write_notifier_ =
        new CStreamNotifier(static_cast<qintptr>(fd_), QSocketNotifier::Write, this);
    ptr_write_notifier_->setEnabled(false);
    connect(ptr_write_notifier_, SIGNAL(activated(QSocketDescriptor, QSocketNotifier::Type)), this,
        SLOT(OnReadyWrite()));
    ptr_release_timer_ = new QTimer(this);
    ptr_release_timer_->setSingleShot(true);
    connect(ptr_release_timer_, &QTimer::timeout, this, &CClientThreadPrivate::OnReleaseTimer);
    {
        QMutexLocker locker(t->ptr_mutex_);
        t->write_fd_ = fd_;
    }
    t->is_writable_.store(true);
    emit t->SignalClientConnected(t->component_id_);
}

void CClientThreadPrivate::OnReadyRead()
{
    CClientThread* t = ptr_thread_;
    // A packet read here may make this thread flush (a component writing
    // to itself), and a flush that gives way reads: not from in here.
    const QScopedValueRollback<bool> reading(reading_, true);
    if (t->last_read_end_ns_ != 0) {
        t->read_poll_history_.NoteUnpolled(spin::NowNs() - t->last_read_end_ns_, spin::BoundNs());
        t->last_read_end_ns_ = 0;
    }
    qint64 budget = kReadBudgetBytes;
    while (!t->is_closed_.load() && fd_ >= 0 && budget > 0) {
        // While a body is pending, read just what it lacks, so that the body
        // ends the buffer and leaves it without a copy.
        const qint64 missing = t->framer_.BodyBytesMissing();
        const qint64 wanted = missing > 0 ? missing : kReadChunkBytes;
        const int64_t got = ReceiveAndDispatch(wanted);
        if (got < 0) {
            // The peer closed its end (error 0) or the socket failed.
            OnDisconnected();
            return;
        }
        // Short reads count too: a peer that keeps sending small packets,
        // each found by the poll below, still lets the event loop run.
        budget -= got;
        if (got < wanted) {
            // Drained for now; the notifier says when more comes, unless
            // the next packet turns up while this thread polls for it.
            if (!PollForNextPacket()) {
                return;
            }
        }
    }
}

int64_t CClientThreadPrivate::ReceiveAndDispatch(qint64 wanted)
{
    CClientThread* t = ptr_thread_;
    char* target = t->framer_.PrepareAppend(wanted);
    int error = 0;
    const int64_t got =
        platform::ReceiveNonBlocking(fd_, target, static_cast<std::size_t>(wanted), &error);
    t->framer_.CommitAppend(got);
    if (got > 0) {
        t->bytes_received_.fetch_add(static_cast<quint64>(got), std::memory_order_relaxed);
        t->ProcessReadBuffer();
        ArmReleaseTimerIfInUse();  // the framer may have taken a body's buffer
    }
    return got;
}

void CClientThreadPrivate::ReadToEnd(int timeout_ms)
{
    // The peer's last packets may still be in the socket when its end is
    // known some other way (its process ended, a write was refused): they
    // are as good as any other. A partly received packet at the end is
    // dropped with the connection.
    const QScopedValueRollback<bool> reading(reading_, true);
    const qint64 deadline_ns = NowNs() + qint64{timeout_ms} * 1000000;
    while (fd_ >= 0) {
        // Bounded in time also while bytes keep coming: a peer that never
        // stops must not hold this thread past its join.
        const qint64 left_ms = (deadline_ns - NowNs()) / 1000000;
        if (left_ms <= 0) {
            break;
        }
        const qint64 missing = ptr_thread_->framer_.BodyBytesMissing();
        const int64_t got = ReceiveAndDispatch(missing > 0 ? missing : kReadChunkBytes);
        if (got < 0) {
            return;  // the end, or a failure
        }
        if (got == 0 && !platform::WaitReadable(fd_, static_cast<int>(left_ms))) {
            break;
        }
    }
    if (fd_ >= 0) {
        LPC_LOG_WARN("[LPC] connection of %s: no end of stream within %d ms; the rest of what it "
                     "sent is dropped",
            ptr_thread_->component_id_.c_str(), timeout_ms);
    }
}

bool CClientThreadPrivate::PollForNextPacket()
{
    // A packet is often followed closely by the next: the answer to what a
    // caller sends on receiving this one. Found awake, this thread reads it
    // without the cost of a wake-up. Not while queued bytes wait for room:
    // only the event loop sees that; and a flush or a close posted
    // meanwhile ends the poll, for the event loop to run it.
    CClientThread* t = ptr_thread_;
    if (fd_ < 0 || t->is_closed_.load() ||
        (ptr_write_notifier_ && ptr_write_notifier_->isEnabled())) {
        return false;
    }
    const auto posted = [t]() {
        return t->flush_waiting_.load(std::memory_order_relaxed) ||
            t->is_closed_.load(std::memory_order_relaxed);
    };
    bool readable = false;
    const intptr_t fd = fd_;
    if (!t->read_poll_history_.Poll(spin::BoundNs(), 2, [&]() {
            readable = platform::SocketReadable(fd);
            return readable || posted();
        })) {
        t->last_read_end_ns_ = spin::NowNs();
    }
    return readable && !posted();
}

void CClientThreadPrivate::OnReadyWrite()
{
    CClientThread* t = ptr_thread_;
    if (t->is_closed_.load()) {
        return;
    }
    QMutexLocker locker(t->ptr_mutex_);
    t->flush_posted_ = false;
    t->flush_waiting_.store(false, std::memory_order_relaxed);
    if (fd_ >= 0 && !t->broken_) {
        bool gave_way = false;
        if (t->SendPendingLocked(&gave_way)) {
            // Writers take the queue's large chunks from the recycler.
            ArmReleaseTimerIfInUse();
            ptr_write_notifier_->setEnabled(!gave_way && t->PendingLocked() > 0);
            t->UpdateWritable();
            if (!gave_way) {
                return;
            }
            // What came in is read first, here: with writers posting a
            // flush after every turn, the event loop was seen to run flush
            // after flush with the read notifier left waiting. The rest
            // follows at once, whether or not the socket has room now.
            t->flush_waiting_.store(true, std::memory_order_relaxed);  // no poll meanwhile
            locker.unlock();
            if (!reading_ && platform::SocketReadable(fd_)) {
                OnReadyRead();
            }
            if (fd_ < 0 || t->is_closed_.load()) {
                return;  // the read found the end
            }
            locker.relock();
            if (!t->flush_posted_) {
                t->PostFlushLocked();
            }
            return;
        }
        // The socket refused the bytes: the peer is gone, or has ended its
        // reading half. What it sent before is still to be read, which
        // happens from the event loop: this may run inside a dispatch on
        // this thread, with the framer in use.
        t->is_writable_.store(false);
        ptr_write_notifier_->setEnabled(false);
        if (!t->peer_gone_posted_) {
            t->peer_gone_posted_ = true;
            const bool invoked =
                QMetaObject::invokeMethod(this, "OnPeerGone", Qt::QueuedConnection);
            Q_ASSERT(invoked);
            Q_UNUSED(invoked);
        }
        return;
    }
    ReleaseSocket();
    t->is_writable_.store(false);
    t->is_closed_.store(true);
    t->quit();
    t->error_code_.store(kErrorWriteFailed);
}

void CClientThreadPrivate::OnDisconnected()
{
    CClientThread* t = ptr_thread_;
    if (t->is_closed_.load()) {
        return;
    }
    ReleaseSocket();
    t->is_writable_.store(false);
    t->error_code_.store(kErrorPeerClosed);
    t->quit();
}

void CClientThreadPrivate::OnClose()
{
    ReleaseSocket();
}

void CClientThreadPrivate::OnPeerGone()
{
    if (ptr_thread_->is_closed_.load()) {
        return;
    }
    ReadToEnd(CClientThread::kReadToEndMs);
    OnDisconnected();
}

void CClientThreadPrivate::OnCloseAfterReading()
{
    CClientThread* t = ptr_thread_;
    if (!t->is_closed_.load()) {
        ReadToEnd(CClientThread::kReadToEndMs);
    }
    t->is_closed_.store(true);
    ReleaseSocket();
    t->quit();
}

void CClientThreadPrivate::ArmReleaseTimer()
{
    if (ptr_release_timer_ && !ptr_release_timer_->isActive()) {
        ptr_release_timer_->start(static_cast<int>(CBufferRecycler::kIdleNs / 1000000));
    }
}

void CClientThreadPrivate::ArmReleaseTimerIfInUse()
{
    // Every buffer taken from a recycler is let go within about kIdleNs of
    // the last one, whatever its size and however it was read or queued.
    CClientThread* t = ptr_thread_;
    if (t->read_recycler_->InUse() || t->write_recycler_.InUse()) {
        ArmReleaseTimer();
    }
}

void CClientThreadPrivate::OnReleaseTimer()
{
    const qint64 left_ns = std::max(
        ptr_thread_->read_recycler_->ReleaseIfIdle(), ptr_thread_->write_recycler_.ReleaseIfIdle());
    if (left_ns > 0) {
        ptr_release_timer_->start(static_cast<int>(left_ns / 1000000) + 1);
    }
}

// ---- CClientThread -----------------------------------------------------------

CClientThread::CClientThread(quintptr socket_descriptor, QObject* parent)
    : QThread(parent), ptr_private_(nullptr), socket_descriptor_(socket_descriptor)
{
    qRegisterMetaType<HeaderPacket>("HeaderPacket");
    qRegisterMetaType<CID>("CID");
    read_recycler_ = std::make_shared<CBufferRecycler>();
    framer_.SetRecycler(read_recycler_.get());
    ptr_private_ = new CClientThreadPrivate(this);
    ptr_private_->moveToThread(this);
    ptr_mutex_ = new QRecursiveMutex;
    // The event loop has ended and no other one will run in this thread:
    // release the private object and its socket here, on their own thread.
    // A connection that ended by itself can't carry an answer any more: let
    // callers waiting for this component go now, from here, since the host
    // may be blocked in SendEx on the very thread that would clean up. Only
    // while it is the id's connection: a retired one speaks for nobody.
    connect(
        this, &QThread::finished, this,
        [this]() {
            ReleasePrivate();
            if (error_code_.load() != 0 && is_registered_.load() && ptr_work_thread_) {
                ptr_work_thread_->CancelPendingRequestsFor(component_id_);
            }
        },
        Qt::DirectConnection);
}

CClientThread::~CClientThread()
{
    if (isRunning()) {
        // Only after a terminate() that didn't take; nothing safe is left.
        qWarning("lpcserver: deleting a running connection thread");
    }
    ReleasePrivate();
    CloseUnadoptedDescriptor();
    delete ptr_mutex_;
    ptr_mutex_ = nullptr;
}

void CClientThread::ReleasePrivate()
{
    QMutexLocker locker(ptr_mutex_);
    delete ptr_private_;
    ptr_private_ = nullptr;
}

void CClientThread::CloseUnadoptedDescriptor()
{
    if (owns_descriptor_.exchange(false)) {
        platform::CloseDescriptor(static_cast<intptr_t>(socket_descriptor_));
    }
}

void CClientThread::SetComponentID(CID component_id)
{
    component_id_ = std::move(component_id);
}

void CClientThread::SetWorkThread(CWorkThread* ptr_work_thread)
{
    ptr_work_thread_ = ptr_work_thread;
}

void CClientThread::Start()
{
    // Posted before the thread runs, so it is the first thing its loop does:
    // a close or a read to the end asked for meanwhile comes after it, and
    // the set-up doesn't wait for a busy creating thread.
    PostToPrivate("OnSetSocketIdentifier");
    start(QThread::InheritPriority);
}

qint64 CClientThread::WaitingLocked() const
{
    // A peer that stops reading leaves bytes in the kernel too: they count,
    // or a burst the kernel swallowed would look like nothing waiting.
    const qint64 pending = PendingLocked();
    if (write_fd_ < 0 || pending + kKernelShareBound <= kWriteBufferLimit) {
        return pending;
    }
    return pending + platform::SocketUnsentBytes(write_fd_);
}

void CClientThread::UpdateWritable()
{
    is_writable_.store(!peer_gone_posted_ && WaitingLocked() <= kWriteBufferLimit);
}

bool CClientThread::SendOrQueueLocked(
    const char* first, qsizetype first_size, const char* second, qsizetype second_size)
{
    const qint64 total = first_size + second_size;
    qint64 sent = 0;
    // Straight to the socket when nothing waits ahead and no burst is on;
    // this saves the caller a hop to the connection's thread. A packet from
    // the peer since the last write ends a burst: what follows answers it,
    // as a caller's next request follows the response to its last one.
    const qint64 now = NowNs();
    const quint64 received = packets_received_.load(std::memory_order_relaxed);
    if (write_fd_ >= 0 && PendingLocked() == 0 && !flush_posted_ &&
        (now - last_send_ns_ > kBurstNs || received != received_at_last_send_)) {
        int error = 0;
        const platform::ConstBuffer pieces[2] = {{first, static_cast<std::size_t>(first_size)},
            {second, static_cast<std::size_t>(second_size)}};
        sent = platform::SendNonBlocking(write_fd_, pieces, 2, &error);
        // A failure is left to the flush, which ends the connection.
        sent = std::max<qint64>(sent, 0);
        last_send_ns_ = now;
        received_at_last_send_ = received;
        if (sent < total && total - sent >= kCallerWaitMinBytes) {
            sent = SendWhileReadLocked(first, first_size, second, second_size, sent, now);
        }
    }
    if (sent == total) {
        return true;
    }
    const bool queued = sent < first_size
        ? QueueLocked(first + sent, first_size - sent, second, second_size, total)
        : QueueLocked(second + (sent - first_size), total - sent, nullptr, 0, total);
    if (queued) {
        return true;
    }
    if (sent == 0) {
        SetLPCLastError(kErrorNotWritable);
        return false;
    }
    // Part of the packet is out: the stream can't carry another one.
    broken_ = true;
    return true;
}

qint64 CClientThread::SendWhileReadLocked(const char* first, qsizetype first_size,
    const char* second, qsizetype second_size, qint64 sent, qint64 start_ns)
{
    // The rest of a large packet waits for room with the caller, as a
    // blocking write would, for as long as the peer keeps reading: copied
    // into the queue instead, it would cost fresh memory and a copy, and
    // the peer reads no faster for it. A peer that stalls, or a transfer
    // that takes long, leaves the rest to the queue.
    const qint64 total = first_size + second_size;
    while (sent < total && NowNs() - start_ns < kCallerWaitNs &&
        platform::WaitWritable(write_fd_, kCallerStallMs)) {
        const platform::ConstBuffer pieces[2] = {
            {first + std::min<qint64>(sent, first_size),
                static_cast<std::size_t>(std::max<qint64>(first_size - sent, 0))},
            {second + std::max<qint64>(sent - first_size, 0),
                static_cast<std::size_t>(total - std::max<qint64>(sent, first_size))}};
        int error = 0;
        const int64_t more = platform::SendNonBlocking(write_fd_, pieces, 2, &error);
        if (more <= 0) {
            break;  // a failure is left to the flush, as above
        }
        sent += more;
    }
    return sent;
}

bool CClientThread::QueueLocked(const char* first, qsizetype first_size, const char* second,
    qsizetype second_size, qsizetype packet_size)
{
    const qsizetype size = first_size + second_size;
    // All or nothing: the room is reserved before anything is appended.
    try {
        if (write_chunks_.size() > chunks_in_flight_ &&
            write_chunks_.back().size() + size <= kChunkBytes) {
            QByteArray& last = write_chunks_.back();
            last.reserve(static_cast<ByteArraySize>(last.size() + size));
            last.append(first, static_cast<ByteArraySize>(first_size));
            last.append(second, static_cast<ByteArraySize>(second_size));
        } else {
            // A large one takes the memory of one sent before, if any.
            QByteArray chunk;
            if (size >= CBufferRecycler::kMinBytes) {
                chunk = write_recycler_.Take(std::max(size, packet_size));
            } else {
                chunk.reserve(static_cast<ByteArraySize>(size));
            }
            chunk.append(first, static_cast<ByteArraySize>(first_size));
            chunk.append(second, static_cast<ByteArraySize>(second_size));
            write_chunks_.push_back(std::move(chunk));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    pending_bytes_ += size;
    return true;
}

bool CClientThread::SendPendingLocked(bool* gave_way)
{
    const qint64 turn_ends = NowNs() + kFlushTurnNs;
    qint64 keep_trying_until = NowNs() + kDrainRetryNs;
    platform::ConstBuffer pieces[64];
    *gave_way = false;
    while (pending_bytes_ > 0) {
        if (NowNs() >= turn_ends) {
            *gave_way = true;  // reads get their turn; the caller posts the rest
            break;
        }
        std::size_t count = 0;
        qint64 offered = 0;
        for (auto it = write_chunks_.cbegin();
             it != write_chunks_.cend() && count < 64 && offered < kFlushCallBytes; ++it) {
            const qsizetype skip = count == 0 ? write_offset_ : 0;
            const qint64 size = std::min<qint64>(it->size() - skip, kFlushCallBytes - offered);
            pieces[count++] = {it->constData() + skip, static_cast<std::size_t>(size)};
            offered += size;
        }
        // The system call runs with the lock let go, so that writers in a
        // burst append behind it instead of waiting for it: they can't
        // write straight out meanwhile (bytes are pending), the chunks
        // being written are left alone, and only this thread takes chunks
        // off or closes the descriptor. A writer that queues meanwhile
        // posts no flush: this loop takes its bytes too.
        const intptr_t fd = write_fd_;
        const bool flush_was_posted = flush_posted_;
        flush_posted_ = true;
        chunks_in_flight_ = count;
        ptr_mutex_->unlock();
        int error = 0;
        int64_t sent = platform::SendNonBlocking(fd, pieces, count, &error);
        ptr_mutex_->lock();
        chunks_in_flight_ = 0;
        flush_posted_ = flush_was_posted;
        if (sent < 0) {
            return false;
        }
        if (sent > 0) {
            pending_bytes_ -= sent;
            while (sent > 0) {
                const qint64 left = write_chunks_.front().size() - write_offset_;
                if (sent < left) {
                    write_offset_ += static_cast<qsizetype>(sent);
                    break;
                }
                sent -= left;
                write_recycler_.Give(std::move(write_chunks_.front()));
                write_chunks_.pop_front();
                write_offset_ = 0;
            }
            keep_trying_until = NowNs() + kDrainRetryNs;
            continue;
        }
        // No room. A socket says it has room again only once it is mostly
        // drained, and waking up for that costs a scheduler round trip, so
        // a large transfer to a peer that is reading would run in gulps.
        // While the peer keeps taking bytes, try again at once instead;
        // other writers only append meanwhile.
        if (pending_bytes_ < kDrainRetryMinBytes || NowNs() > keep_trying_until) {
            break;  // the notifier says when there is room
        }
        ptr_mutex_->unlock();
        std::this_thread::yield();
        ptr_mutex_->lock();
    }
    last_send_ns_ = NowNs();
    return true;
}

bool CClientThread::CanWrite()
{
    // Checked before ptr_mutex_ is taken, so that a full connection refuses
    // at once instead of after the flush that holds the lock, and again
    // under it: writers that passed together could each add a body of up to
    // the bound and overflow the buffer.
    if (is_closed_.load() || !is_writable_.load() || is_closing_after_read_.load()) {
        const bool closed = is_closed_.load() || is_closing_after_read_.load();
        SetLPCLastError(closed ? kErrorConnectionClosed : kErrorNotWritable);
        return false;
    }
    return true;
}

void CClientThread::FlushLocked()
{
    if (WaitingLocked() > kWriteBufferLimit) {
        is_writable_.store(false);
    }
    if (PendingLocked() == 0 && !broken_) {
        return;  // all of it went straight out
    }
    if (ptr_private_) {
        if (QThread::currentThread() == this) {
            ptr_private_->OnReadyWrite();
        } else if (!flush_posted_) {
            PostFlushLocked();
        }
    }
}

void CClientThread::PostFlushLocked()
{
    flush_posted_ = true;
    flush_waiting_.store(true, std::memory_order_relaxed);
    const bool invoked = ReadyWriteMethod().invoke(ptr_private_, Qt::QueuedConnection);
    Q_ASSERT(invoked);
    Q_UNUSED(invoked);
}

bool CClientThread::Write(QByteArray data)
{
    return Write(std::move(data), nullptr);
}

bool CClientThread::Write(const QByteArray& header, const QByteArray& body)
{
    return Write(header, body, nullptr);
}

bool CClientThread::Write(QByteArray data, QReadWriteLock* held_lock)
{
    if (!CanWrite()) {
        if (held_lock) {
            held_lock->unlock();
        }
        return false;
    }
    QMutexLocker locker(ptr_mutex_);
    if (held_lock) {
        held_lock->unlock();
    }
    if (!CanWrite() || !SendOrQueueLocked(data.constData(), data.size(), nullptr, 0)) {
        return false;
    }
    CountSent(data.size());
    FlushLocked();
    return true;
}

bool CClientThread::Write(
    const QByteArray& header, const QByteArray& body, QReadWriteLock* held_lock)
{
    // Refused at once, before waiting for the lock: a body over the bound,
    // or a full connection.
    const bool too_large = static_cast<quint64>(body.size()) > kMaxBodyBytes;
    if (too_large || !CanWrite()) {
        if (held_lock) {
            held_lock->unlock();
        }
        if (too_large) {
            SetLPCLastError(kErrorBodyTooLarge);
        }
        return false;
    }
    QMutexLocker locker(ptr_mutex_);
    if (held_lock) {
        held_lock->unlock();
    }
    if (!CanWrite() ||
        !SendOrQueueLocked(header.constData(), header.size(), body.constData(), body.size())) {
        return false;
    }
    CountSent(header.size() + body.size());
    FlushLocked();
    return true;
}

void CClientThread::CountSent(qint64 bytes)
{
    packets_sent_.fetch_add(1, std::memory_order_relaxed);
    bytes_sent_.fetch_add(static_cast<quint64>(bytes), std::memory_order_relaxed);
}

qsizetype CClientThread::RecycledBytes()
{
    return read_recycler_->KeptBytes() + write_recycler_.KeptBytes();
}

CClientThread::Traffic CClientThread::GetTraffic() const
{
    Traffic traffic;
    traffic.packets_sent = packets_sent_.load(std::memory_order_relaxed);
    traffic.bytes_sent = bytes_sent_.load(std::memory_order_relaxed);
    traffic.packets_received = packets_received_.load(std::memory_order_relaxed);
    traffic.bytes_received = bytes_received_.load(std::memory_order_relaxed);
    return traffic;
}

bool CClientThread::PostToPrivate(const char* slot)
{
    QMutexLocker locker(ptr_mutex_);
    if (!ptr_private_) {
        return false;
    }
    const bool invoked = QMetaObject::invokeMethod(ptr_private_, slot, Qt::QueuedConnection);
    Q_ASSERT(invoked);
    Q_UNUSED(invoked);
    return true;
}

void CClientThread::Close()
{
    if (is_closed_.exchange(true)) {
        return;
    }
    PostToPrivate("OnClose");
    quit();
}

void CClientThread::CloseAfterReading()
{
    if (is_closed_.load() || is_closing_after_read_.exchange(true)) {
        return;
    }
    is_writable_.store(false);
    // Its thread quits once it has read to the end.
    if (!PostToPrivate("OnCloseAfterReading")) {
        Close();
    }
}

void CClientThread::FailConnection(int error_code)
{
    if (ptr_private_) {
        ptr_private_->ReleaseSocket();
    }
    is_writable_.store(false);
    error_code_.store(error_code);
    quit();
}

void CClientThread::ProcessReadBuffer()
{
    // Every packet of this read goes to the work thread at once, at the end.
    // Each packet is framed straight into its place at the end of the list.
    std::vector<ReceivedPacket>& packets = received_;
    while (!is_closed_.load()) {
        ReceivedPacket& packet = packets.emplace_back();
        const CPacketFramer::Status status = framer_.NextShared(packet);
        if (status == CPacketFramer::Status::kNeedMore) {
            packets.pop_back();
            break;
        }
        if (status == CPacketFramer::Status::kOverflow) {
            packets.pop_back();
            LPC_LOG_ERROR("[LPC] malformed packet stream, closing connection. component_id: %s",
                component_id_.c_str());
            framer_.Reset();
            FailConnection(kErrorPeerClosed);
            break;
        }
        packets_received_.fetch_add(1, std::memory_order_relaxed);
        const HeaderPacket& header = packet.header;
        if (header.source_id != component_id_) {
            // A component may only speak for itself.
            if (!source_refusal_logged_) {
                source_refusal_logged_ = true;
                LogRefusedPeer("packets", peer_process_id_,
                    "connected for an id it was not started for (started for \"" + component_id_ +
                        "\", its packets name \"" + header.source_id + "\")");
            }
            packets.pop_back();
            continue;
        }
    }
    if (ptr_work_thread_ && !packets.empty()) {
        ptr_work_thread_->DispatchPackets(packets, read_recycler_);
    }
    packets.clear();
}

}  // namespace lpcserver
