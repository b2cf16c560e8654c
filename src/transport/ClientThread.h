// One component's connection. The QThread runs the default event loop; the
// companion CClientThreadPrivate lives on that thread and owns the socket's
// descriptor, which it reads and writes directly.
//
// Threads: the data bus's thread constructs, configures, starts, closes and
// deletes the object. The connection's own thread runs every private slot,
// the framing and the dispatch of incoming packets. Any thread may Write.
#pragma once

#include "api/SpinWait.h"
#include "api/Types.h"
#include "transport/BufferRecycler.h"
#include "transport/HeaderPacket.h"
#include "transport/PacketFramer.h"
#include "transport/StreamNotifier.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QThread>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

class QTimer;

namespace lpcserver {

class CClientThread;
class CWorkThread;

class CClientThreadPrivate : public QObject {
    Q_OBJECT
public:
    explicit CClientThreadPrivate(CClientThread* ptr_thread);
    ~CClientThreadPrivate() override;

public Q_SLOTS:
    void OnSetSocketIdentifier();
    void OnReadyRead();
    void OnReadyWrite();
    void OnDisconnected();
    void OnClose();
    void OnCloseAfterReading();
    void OnPeerGone();
    void OnReleaseTimer();

private:
    void ReleaseSocket();
    // One read of up to wanted bytes into the framer, its whole packets
    // dispatched. Returns what ReceiveNonBlocking returns.
    int64_t ReceiveAndDispatch(qint64 wanted);
    // Reads until the peer's end (or a failure), dispatching every whole
    // packet, for at most timeout_ms.
    void ReadToEnd(int timeout_ms);
    void DropNotifiers();
    void ArmReleaseTimer();
    void ArmReleaseTimerIfInUse();
    bool PollForNextPacket();

    friend class CClientThread;
    // Connection thread only: the adopted descriptor until it is released,
    // with a notifier for bytes to read and one, enabled while bytes wait
    // for room in the socket, for writing.
    intptr_t fd_ = -1;
    CStreamNotifier* ptr_read_notifier_ = nullptr;
    CStreamNotifier* ptr_write_notifier_ = nullptr;
    // Lets the recyclers' memory go once large packets stop.
    QTimer* ptr_release_timer_ = nullptr;
    bool reading_ = false;  // OnReadyRead is running
    CClientThread* ptr_thread_;  // back pointer, not owned
};

class CClientThread : public QThread {
    Q_OBJECT
public:
    // Soft bound on bytes waiting to be sent (our buffer plus the socket's).
    static constexpr qint64 kWriteBufferLimit = 0x1E00000;  // 30 MiB

    CClientThread(quintptr socket_descriptor, QObject* parent);
    ~CClientThread() override;

    void SetComponentID(CID component_id);
    CID GetComponentID() const { return component_id_; }
    void SetWorkThread(CWorkThread* ptr_work_thread);
    int GetErrorCode() const { return error_code_.load(); }
    quintptr GetSocketDescriptor() const { return socket_descriptor_; }
    // The peer's process id, as the bus learned it at the accept.
    void SetPeerProcessID(qint64 process_id) { peer_process_id_ = process_id; }
    void Start();

    // Packets and bytes written to and read from this connection; any thread.
    struct Traffic {
        quint64 packets_sent = 0;
        quint64 bytes_sent = 0;
        quint64 packets_received = 0;
        quint64 bytes_received = 0;
    };
    Traffic GetTraffic() const;
    // For tests: the bytes both recyclers keep for the next large packets.
    qsizetype RecycledBytes();

    // Queues bytes for sending; true means accepted, not sent. Fails with
    // 1008 when closed and 1009 when not writable (not attached yet, peer
    // gone, more than the limit waiting, or no memory for the bytes).
    bool Write(QByteArray data);
    // The same for a packet in two pieces, saving one copy of the body; a
    // body above kMaxBodyBytes fails with 2001 before any lock is taken.
    bool Write(const QByteArray& header, const QByteArray& body);
    // The same for a caller that found this connection under held_lock (the
    // data bus's registry): it is released as soon as this connection's own
    // lock is taken. The object can't go away meanwhile, because whoever
    // deletes it takes that lock first.
    bool Write(QByteArray data, QReadWriteLock* held_lock);
    bool Write(const QByteArray& header, const QByteArray& body, QReadWriteLock* held_lock);

    // Ends the connection on request; error code stays 0. Data bus thread.
    void Close();
    // The same for a peer that has ended (its process is gone): what it sent
    // before its end is read and dispatched first, for at most
    // kReadToEndMs, so none of its last packets is lost. Writes fail from
    // now on. Data bus thread, instead of Close.
    void CloseAfterReading();
    // Also how long a connection whose write failed goes on reading: the
    // peer may have ended only its reading half, or died with packets
    // still unread.
    static constexpr int kReadToEndMs = 2000;

    // Out of the bus's registry (replaced or closed): its end no longer
    // cancels the requests pending for its id, which may by then travel
    // over a newer connection. Data bus thread, before Close.
    void Retire() { is_registered_.store(false); }

    // Closes the accepted descriptor if no socket has adopted it. For a
    // connection that is refused and never started.
    void CloseUnadoptedDescriptor();

    bool IsClosed() const { return is_closed_.load(); }
    bool IsWritable() const { return is_writable_.load(); }

    // Connection thread only.
    void ProcessReadBuffer();

Q_SIGNALS:
    void SignalClientConnected(CID component_id);

private:
    friend class CClientThreadPrivate;
    bool CanWrite();
    // With ptr_mutex_ held.
    bool SendOrQueueLocked(
        const char* first, qsizetype first_size, const char* second, qsizetype second_size);
    qint64 SendWhileReadLocked(const char* first, qsizetype first_size, const char* second,
        qsizetype second_size, qint64 sent, qint64 start_ns);
    void FlushLocked();
    void PostFlushLocked();  // queues OnReadyWrite on the connection's thread
    // Connection thread; false when the socket failed. Writes for one turn
    // at most: *gave_way says it stopped for the event loop, bytes pending.
    bool SendPendingLocked(bool* gave_way);
    // packet_size: the whole packet's, when part of it already went out; a
    // large chunk gets room for all of it, so that its memory fits the next
    // packet of the same size.
    bool QueueLocked(const char* first, qsizetype first_size, const char* second,
        qsizetype second_size, qsizetype packet_size);
    qint64 PendingLocked() const { return pending_bytes_; }
    qint64 WaitingLocked() const;
    void UpdateWritable();  // connection thread, socket attached
    void FailConnection(int error_code);
    // Queues a call of the private object's slot; false once it is gone.
    bool PostToPrivate(const char* slot);
    void CountSent(qint64 bytes);
    void ReleasePrivate();

    CClientThreadPrivate* ptr_private_;
    std::atomic<bool> is_closed_{false};
    std::atomic<bool> is_writable_{false};
    std::atomic<int> error_code_{0};
    std::atomic<bool> is_registered_{true};
    std::atomic<bool> is_closing_after_read_{false};
    bool peer_gone_posted_ = false;  // connection thread only
    CID component_id_;
    const quintptr socket_descriptor_;
    std::atomic<bool> owns_descriptor_{true};  // until a socket adopts it
    // Recursive: a Write made on the connection's own thread (a component
    // sending to itself) flushes directly while still holding it.
    QRecursiveMutex* ptr_mutex_;
    // Guarded by ptr_mutex_, like the rest of this block. Every byte goes
    // to the socket under that lock, from whichever thread writes, so the
    // order of packets is the order of the Write calls.
    // Bytes not yet out, in order: one chunk per large packet, small ones
    // gathered into chunks of up to 64 KiB, so nothing is ever moved.
    std::deque<QByteArray> write_chunks_;
    qsizetype write_offset_ = 0;  // bytes of the first chunk already out
    // Chunks at the front that a flush is writing with the lock let go:
    // nothing may be appended to them meanwhile.
    std::size_t chunks_in_flight_ = 0;
    qint64 pending_bytes_ = 0;
    intptr_t write_fd_ = -1;  // the attached socket, until it is released
    qint64 last_send_ns_ = 0;  // when bytes last went to the socket
    quint64 received_at_last_send_ = 0;  // packets_received_ then
    bool flush_posted_ = false;
    // flush_posted_ for the connection's thread while it polls its socket:
    // the posted flush waits for the poll to end.
    std::atomic<bool> flush_waiting_{false};
    bool broken_ = false;  // part of a packet is out and the rest was lost
    // Memory of large chunks sent, for the next large chunk queued.
    CBufferRecycler write_recycler_;
    CPacketFramer framer_;  // connection thread only
    // Large bodies read come back here once delivered or forwarded; shared
    // with the packets on their way, which may outlive this connection.
    std::shared_ptr<CBufferRecycler> read_recycler_;
    std::vector<ReceivedPacket> received_;  // connection thread only: one read's packets
    qint64 peer_process_id_ = 0;  // set before Start()
    bool source_refusal_logged_ = false;  // connection thread only
    spin::CHistory read_poll_history_;  // connection thread only
    qint64 last_read_end_ns_ = 0;  // connection thread only: a wait without a poll began
    // Relaxed counters: one increment each per packet or read.
    std::atomic<quint64> packets_sent_{0};
    std::atomic<quint64> bytes_sent_{0};
    std::atomic<quint64> packets_received_{0};
    std::atomic<quint64> bytes_received_{0};
    CWorkThread* ptr_work_thread_ = nullptr;
};

}  // namespace lpcserver
