// Routes every packet a component sends, and delivers the ones for the host.
//
// DispatchPacket runs on the sending connection's thread (many at once).
// run() is the one thread that empties the host queue and calls the host
// callback; it has no event loop. Host threads register pending requests
// through PendingRequestWaiter.
//
// Locks: queue_mutex_ and a pending shard's lock are never held together,
// and none of them is held while the bus or the host callback is called. A
// shard's lock is never held with a PendingRequest's own mutex: a record
// leaves its shard first and is completed after, kept alive by its
// shared_ptr.
#pragma once

#include "api/Types.h"
#include "transport/BufferRecycler.h"
#include "transport/HeaderPacket.h"
#include "transport/PacketFramer.h"

#include <QByteArray>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace lpcserver {

class CBusinessProcessor;
class CDataBus;

struct PendingRequest {
    QMutex mutex;
    QWaitCondition condition;
    CID destination_id;  // only a response from this id completes it
    QByteArray response_body;  // guarded by mutex
    HeaderPacket response_header;  // message_id stays kNoMessageID unless answered
    bool is_done = false;  // guarded by mutex
    // Set once is_done is, after the lock is free: a waiter that polls
    // reads this instead of taking the lock over and over.
    std::atomic<bool> is_done_flag{false};
};

class CWorkThread : public QThread {
public:
    explicit CWorkThread(QObject* parent);
    ~CWorkThread() override;

    // Once, before start: stores the bus and creates the business processor.
    void SetDataBus(CDataBus* ptr_data_bus);
    CBusinessProcessor* GetBusinessProcessor() const { return ptr_business_processor_; }

    void Stop();
    // A large body goes back to recycler (when given) once it was delivered
    // or forwarded, for the sending connection's next large body.
    void DispatchPacket(const HeaderPacket& header, QByteArray body,
        const std::shared_ptr<CBufferRecycler>& recycler = nullptr);
    // The packets of one read, in order, as DispatchPacket would route them
    // one by one; those for the host callback are queued with one lock and
    // one wake. Leaves `packets` empty, its capacity kept for the next read.
    void DispatchPackets(std::vector<ReceivedPacket>& packets,
        const std::shared_ptr<CBufferRecycler>& recycler = nullptr);

    // A registered record is shared until it is completed or unregistered.
    void RegisterPendingRequest(
        quint64 message_id, std::shared_ptr<PendingRequest> ptr_pending_request);
    void UnregisterPendingRequest(quint64 message_id);
    // Completes, without a response, every pending request addressed to
    // `component_id`: its connection is gone, so no answer can come.
    void CancelPendingRequestsFor(const CID& component_id);

    // Runs call once every packet queued for the host callback before this
    // call has been handed to it, as far as that can be had: here after a
    // wait of at most timeout_ms (kRanHere; kTimedOut when the wait ran
    // out), here at once when nothing was delivered since an earlier wait
    // ran out (kStillBehind), or on this thread right after those packets
    // when the host callback here waits for the caller's thread (see
    // WaitingForBusThread) or an earlier call waits here for that
    // (kHostWaitsForUs; dropped should the thread stop first). Not on this
    // thread.
    enum class Delivery { kRanHere, kTimedOut, kStillBehind, kHostWaitsForUs };
    Delivery RunAfterDelivered(std::function<void()> call, int timeout_ms);

    // Held by a host call on this thread (inside the host callback) that
    // blocks until the bus's own thread has run something for it: a wait
    // there for this thread's deliveries could only run out.
    class WaitingForBusThread {
    public:
        explicit WaitingForBusThread(CWorkThread* thread);
        ~WaitingForBusThread();
        WaitingForBusThread(const WaitingForBusThread&) = delete;
        WaitingForBusThread& operator=(const WaitingForBusThread&) = delete;

    private:
        CWorkThread* thread_;  // null when not called on the work thread
    };

protected:
    void run() override;

private:
    // Taps a packet that waits for the host callback (a large body of its
    // own gets the recycler) and says so; false for one that
    // DispatchPacket routes.
    bool JoinsHostQueue(ReceivedPacket& packet, const std::shared_ptr<CBufferRecycler>& recycler);
    void QueueForHost(std::vector<ReceivedPacket>& run);

    // The pending table, split by message id: host threads waiting for
    // different requests, and the connections answering them, rarely meet
    // on one lock. Ids come from one counter, so concurrent calls spread
    // over the shards in turn.
    struct alignas(64) PendingShard {
        QMutex mutex;
        std::unordered_map<quint64, std::shared_ptr<PendingRequest>> requests;  // guarded by mutex
    };
    static constexpr std::size_t kPendingShards = 16;
    PendingShard& ShardFor(quint64 message_id)
    {
        return pending_shards_[message_id % kPendingShards];
    }
    // Takes the record registered for a response to `header`, if any.
    bool TakePendingRequest(const HeaderPacket& header, std::shared_ptr<PendingRequest>* request);
    // Takes every record that `matches`, out of all shards.
    template <class Predicate>
    std::vector<std::shared_ptr<PendingRequest>> TakePendingIf(Predicate matches);
    void CancelPendingRequests();
    static void CompleteWithoutResponse(PendingRequest* request);
    void SendErrorResponse(const HeaderPacket& request, int error_code);

    std::atomic<bool> is_stop_{false};
    CDataBus* ptr_data_bus_ = nullptr;
    QMutex queue_mutex_;
    QWaitCondition queue_condition_;
    // Guarded by queue_mutex_. A vector, swapped with the work thread's
    // emptied one at each wake-up: no block is allocated by one thread and
    // freed by the other per packet.
    std::vector<ReceivedPacket> packet_queue_;
    // Packets ever queued for the host callback, and ever delivered (or
    // dropped by a stop); guarded by queue_mutex_.
    quint64 queued_total_ = 0;
    quint64 delivered_total_ = 0;
    int delivery_waiters_ = 0;  // guarded by queue_mutex_
    QWaitCondition delivered_condition_;
    // Calls of RunAfterDelivered that wait here, each with the count of
    // packets to deliver before it, in order; guarded by queue_mutex_.
    struct AfterDelivered {
        quint64 after;
        std::function<void()> call;
    };
    std::deque<AfterDelivered> after_delivered_;
    int host_waits_for_bus_ = 0;  // WaitingForBusThread held; guarded by queue_mutex_
    // A wait of RunAfterDelivered ran out with delivered_total_ at
    // stalled_at_; guarded by queue_mutex_.
    bool stalled_ = false;
    quint64 stalled_at_ = 0;
    std::array<PendingShard, kPendingShards> pending_shards_;
    CBusinessProcessor* ptr_business_processor_ = nullptr;  // Qt child
};

// The sending side of one synchronous request; lives on the sender's stack.
// Register before the packet is written, so an immediate answer isn't lost.
class PendingRequestWaiter {
public:
    PendingRequestWaiter(quint64 message_id, CID destination_id, CDataBus* ptr_data_bus);
    ~PendingRequestWaiter();
    PendingRequestWaiter(const PendingRequestWaiter&) = delete;
    PendingRequestWaiter& operator=(const PendingRequestWaiter&) = delete;

    // time_out in ms; 0xFFFFFFFF waits without limit. True only when a real
    // response arrived. Unregisters in every case.
    bool Wait(quint32 time_out);
    PendingRequest* GetPendingRequest() const { return ptr_pending_request_.get(); }

private:
    void Unregister();

    std::atomic<bool> is_answered_{false};
    std::atomic<quint64> message_id_;
    std::shared_ptr<PendingRequest> ptr_pending_request_;
    CDataBus* ptr_data_bus_;
};

}  // namespace lpcserver
