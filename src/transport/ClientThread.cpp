#include "transport/ClientThread.h"

#include "api/LastError.h"
#include "dispatch/WorkThread.h"
#include "log/Refusals.h"
#include "log/VorlixLog.h"
#include "lpcserver/lpcserver.h"
#include "platform/platform.h"

#include <QLocalSocket>
#include <QMetaMethod>

#include <new>

namespace lpcserver {

namespace {

// Resolved once: Write posts a flush for every burst of packets.
const QMetaMethod& ReadyWriteMethod()
{
    static const QMetaMethod method = CClientThreadPrivate::staticMetaObject.method(
        CClientThreadPrivate::staticMetaObject.indexOfMethod("OnReadyWrite()"));
    return method;
}

}  // namespace

// ---- CClientThreadPrivate --------------------------------------------------

CClientThreadPrivate::CClientThreadPrivate(CClientThread* ptr_thread)
    : QObject(nullptr), ptr_thread_(ptr_thread)
{
}

CClientThreadPrivate::~CClientThreadPrivate()
{
    if (QLocalSocket* socket = ptr_socket_) {
        ptr_socket_ = nullptr;
        socket->disconnect(this);
        socket->close();
        delete socket;
    }
}

void CClientThreadPrivate::ReleaseSocket()
{
    // close() may emit disconnected() at once, which re-enters here.
    if (QLocalSocket* socket = ptr_socket_) {
        ptr_socket_ = nullptr;
        socket->close();
        socket->deleteLater();
    }
}

void CClientThreadPrivate::OnSetSocketIdentifier()
{
    CClientThread* t = ptr_thread_;
    if (ptr_socket_ || t->is_closed_.load()) {
        return;
    }
    t->framer_.Reset();
    ptr_socket_ = new QLocalSocket();
    ptr_socket_->setReadBufferSize(CClientThread::kReadBufferSize);
    connect(ptr_socket_, &QLocalSocket::readyRead, this, &CClientThreadPrivate::OnReadyRead);
    connect(ptr_socket_, &QLocalSocket::disconnected, this, &CClientThreadPrivate::OnDisconnected);
    connect(ptr_socket_, &QLocalSocket::bytesWritten, this, &CClientThreadPrivate::OnBytesWritten);
    if (!ptr_socket_->setSocketDescriptor(
            t->socket_descriptor_, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        // Stays not writable; the thread runs on until it is closed.
        return;
    }
    t->owns_descriptor_.store(false);
    t->is_writable_.store(true);
    emit t->SignalClientConnected(t->component_id_);
}

void CClientThreadPrivate::OnReadyRead()
{
    CClientThread* t = ptr_thread_;
    while (!t->is_closed_.load() && ptr_socket_) {
        const qint64 available = ptr_socket_->bytesAvailable();
        if (available <= 0) {
            break;
        }
        // While a body is pending, read just what it lacks, so that the body
        // ends the buffer and leaves it without a copy.
        const qint64 missing = t->framer_.BodyBytesMissing();
        const qint64 wanted = missing > 0 ? std::min(available, missing) : available;
        char* target = t->framer_.PrepareAppend(wanted);
        const qint64 got = ptr_socket_->read(target, wanted);
        t->framer_.CommitAppend(got);
        if (got <= 0) {
            break;
        }
        t->bytes_received_.fetch_add(static_cast<quint64>(got), std::memory_order_relaxed);
        t->ProcessReadBuffer();
    }
}

void CClientThreadPrivate::OnReadyWrite()
{
    CClientThread* t = ptr_thread_;
    if (t->is_closed_.load()) {
        return;
    }
    QMutexLocker locker(t->ptr_mutex_);
    t->flush_posted_ = false;
    const qint64 size = t->write_buffer_.size();
    if (ptr_socket_ && (size == 0 || ptr_socket_->write(t->write_buffer_) == size)) {
        t->write_buffer_.clear();
        t->socket_pending_bytes_.store(ptr_socket_->bytesToWrite());
        t->UpdateWritable();
        return;
    }
    ReleaseSocket();
    t->is_writable_.store(false);
    t->is_closed_.store(true);
    t->quit();
    t->error_code_.store(kErrorWriteFailed);
}

void CClientThreadPrivate::OnBytesWritten()
{
    CClientThread* t = ptr_thread_;
    if (!ptr_socket_ || t->is_closed_.load()) {
        return;
    }
    QMutexLocker locker(t->ptr_mutex_);
    t->socket_pending_bytes_.store(ptr_socket_->bytesToWrite());
    t->UpdateWritable();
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

// ---- CClientThread -----------------------------------------------------------

CClientThread::CClientThread(quintptr socket_descriptor, QObject* parent)
    : QThread(parent), ptr_private_(nullptr), socket_descriptor_(socket_descriptor)
{
    qRegisterMetaType<HeaderPacket>("HeaderPacket");
    qRegisterMetaType<CID>("CID");
    ptr_private_ = new CClientThreadPrivate(this);
    ptr_private_->moveToThread(this);
    ptr_mutex_ = new QRecursiveMutex;
    connect(this, &QThread::started, this, [this]() {
        const bool invoked =
            QMetaObject::invokeMethod(ptr_private_, "OnSetSocketIdentifier", Qt::QueuedConnection);
        Q_ASSERT(invoked);
        Q_UNUSED(invoked);
    });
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
    start(QThread::InheritPriority);
}

void CClientThread::UpdateWritable()
{
    // Called with ptr_mutex_ held, on the connection thread.
    const qint64 waiting = write_buffer_.size() + socket_pending_bytes_.load();
    is_writable_.store(waiting <= kWriteBufferLimit);
}

bool CClientThread::CanWrite()
{
    // Checked before ptr_mutex_ is taken, so that a full connection refuses
    // at once instead of after the flush that holds the lock, and again
    // under it: writers that passed together could each add a body of up to
    // the bound and overflow the buffer.
    if (is_closed_.load() || !is_writable_.load()) {
        SetLPCLastError(is_closed_.load() ? kErrorConnectionClosed : kErrorNotWritable);
        return false;
    }
    return true;
}

void CClientThread::FlushLocked()
{
    // A peer that stops reading leaves its bytes in the socket: count them
    // too, or the limit would bound nothing.
    if (write_buffer_.size() + socket_pending_bytes_.load() > kWriteBufferLimit) {
        is_writable_.store(false);
    }
    if (ptr_private_) {
        if (QThread::currentThread() == this) {
            ptr_private_->OnReadyWrite();
        } else if (!flush_posted_) {
            flush_posted_ = true;
            const bool invoked = ReadyWriteMethod().invoke(ptr_private_, Qt::QueuedConnection);
            Q_ASSERT(invoked);
            Q_UNUSED(invoked);
        }
    }
}

bool CClientThread::Write(QByteArray data)
{
    if (!CanWrite()) {
        return false;
    }
    QMutexLocker locker(ptr_mutex_);
    if (!CanWrite()) {
        return false;
    }
    try {
        write_buffer_.append(data);
    } catch (const std::bad_alloc&) {
        SetLPCLastError(kErrorNotWritable);
        return false;
    }
    CountSent(data.size());
    FlushLocked();
    return true;
}

bool CClientThread::Write(const QByteArray& header, const QByteArray& body)
{
    if (static_cast<quint64>(body.size()) > kMaxBodyBytes) {
        SetLPCLastError(kErrorBodyTooLarge);
        return false;
    }
    if (!CanWrite()) {
        return false;
    }
    QMutexLocker locker(ptr_mutex_);
    if (!CanWrite()) {
        return false;
    }
    if (write_buffer_.isEmpty() && body.isEmpty()) {
        write_buffer_ = header;
    } else {
        // reserve first, so that a failed allocation leaves no half packet.
        try {
            write_buffer_.reserve(write_buffer_.size() + header.size() + body.size());
        } catch (const std::bad_alloc&) {
            SetLPCLastError(kErrorNotWritable);
            return false;
        }
        write_buffer_.append(header);
        write_buffer_.append(body);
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

CClientThread::Traffic CClientThread::GetTraffic() const
{
    Traffic traffic;
    traffic.packets_sent = packets_sent_.load(std::memory_order_relaxed);
    traffic.bytes_sent = bytes_sent_.load(std::memory_order_relaxed);
    traffic.packets_received = packets_received_.load(std::memory_order_relaxed);
    traffic.bytes_received = bytes_received_.load(std::memory_order_relaxed);
    return traffic;
}

void CClientThread::Close()
{
    if (is_closed_.exchange(true)) {
        return;
    }
    {
        QMutexLocker locker(ptr_mutex_);
        if (ptr_private_) {
            const bool invoked =
                QMetaObject::invokeMethod(ptr_private_, "OnClose", Qt::QueuedConnection);
            Q_ASSERT(invoked);
            Q_UNUSED(invoked);
        }
    }
    quit();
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
    HeaderPacket header;
    QByteArray body;
    while (!is_closed_.load()) {
        const CPacketFramer::Status status = framer_.Next(header, body);
        if (status == CPacketFramer::Status::kNeedMore) {
            return;
        }
        if (status == CPacketFramer::Status::kOverflow) {
            LPC_LOG_ERROR("[LPC] malformed packet stream, closing connection. component_id: %s",
                component_id_.c_str());
            framer_.Reset();
            FailConnection(kErrorPeerClosed);
            return;
        }
        packets_received_.fetch_add(1, std::memory_order_relaxed);
        if (header.source_id != component_id_) {
            // A component may only speak for itself.
            if (!source_refusal_logged_) {
                source_refusal_logged_ = true;
                LogRefusedPeer("packets", peer_process_id_,
                    "connected for an id it was not started for (started for \"" + component_id_ +
                        "\", its packets name \"" + header.source_id + "\")");
            }
            continue;
        }
        if (ptr_work_thread_) {
            ptr_work_thread_->DispatchPacket(header, std::move(body));
        }
        body = QByteArray();
    }
}

}  // namespace lpcserver
