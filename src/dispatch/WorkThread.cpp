#include "dispatch/WorkThread.h"
#include "api/Tsan.h"

#include "api/LastError.h"
#include "api/SpinWait.h"
#include "components/ComponentManager.h"
#include "dispatch/BusinessProcessor.h"
#include "dispatch/TrafficTap.h"
#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"
#include "transport/DataBus.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>

namespace lpcserver {

CWorkThread::CWorkThread(QObject* parent) : QThread(parent)
{
}

CWorkThread::~CWorkThread() = default;

void CWorkThread::SetDataBus(CDataBus* ptr_data_bus)
{
    if (ptr_data_bus_) {
        return;
    }
    ptr_data_bus_ = ptr_data_bus;
    ptr_business_processor_ = new CBusinessProcessor(this);
    ptr_business_processor_->ptr_data_bus_ = ptr_data_bus;
}

void CWorkThread::Stop()
{
    // Flag and wake under the queue lock, so the wake can't fall between
    // run()'s test and its wait.
    QMutexLocker locker(&queue_mutex_);
    is_stop_.store(true);
    queue_condition_.wakeOne();
    delivered_condition_.wakeAll();
}

CWorkThread::Delivery CWorkThread::RunAfterDelivered(std::function<void()> call, int timeout_ms)
{
    Q_ASSERT(QThread::currentThread() != this);
    QDeadlineTimer deadline(timeout_ms);
    QMutexLocker locker(&queue_mutex_);
    const quint64 target = queued_total_;
    Delivery how = Delivery::kRanHere;
    if (!after_delivered_.empty() || host_waits_for_bus_ > 0) {
        // The host callback waits for the caller's thread, or an earlier
        // call waits here for that reason: a wait could only run out.
        how = Delivery::kHostWaitsForUs;
    } else if (stalled_ && delivered_total_ == stalled_at_) {
        // Nothing delivered since a wait ran out: this one would run out
        // too, and a burst of ends would add up their waits.
        how = Delivery::kStillBehind;
    } else {
        stalled_ = false;
        ++delivery_waiters_;
        bool timed_out = false;
        while (delivered_total_ < target && !is_stop_.load() && isRunning() &&
            host_waits_for_bus_ == 0 && !timed_out) {
            timed_out = !delivered_condition_.wait(&queue_mutex_, deadline);
        }
        --delivery_waiters_;
        if (delivered_total_ < target && !is_stop_.load() && isRunning()) {
            if (host_waits_for_bus_ > 0) {
                how = Delivery::kHostWaitsForUs;
            } else {
                how = Delivery::kTimedOut;
                stalled_ = true;
                stalled_at_ = delivered_total_;
            }
        }
    }
    if (how != Delivery::kHostWaitsForUs) {
        locker.unlock();
        call();
        return how;
    }
    after_delivered_.push_back(AfterDelivered{target, std::move(call)});
    queue_condition_.wakeOne();
    return how;
}

CWorkThread::WaitingForBusThread::WaitingForBusThread(CWorkThread* thread)
    : thread_(thread && QThread::currentThread() == thread ? thread : nullptr)
{
    if (thread_) {
        QMutexLocker locker(&thread_->queue_mutex_);
        ++thread_->host_waits_for_bus_;
        thread_->delivered_condition_.wakeAll();  // a wait meanwhile ends now
    }
}

CWorkThread::WaitingForBusThread::~WaitingForBusThread()
{
    if (thread_) {
        QMutexLocker locker(&thread_->queue_mutex_);
        --thread_->host_waits_for_bus_;
    }
}

void CWorkThread::run()
{
    tsan::ThreadEnd(this);
    // Everything queued is taken at each wake-up, so a burst costs one lock
    // and one wake, not one per packet.
    std::vector<ReceivedPacket> batch;
    // RunAfterDelivered's calls, each run once the packets before it are.
    std::deque<AfterDelivered> calls;
    quint64 first_index = 0;  // the batch's first packet, counted from the start
    std::size_t delivered = 0;  // the last batch's, counted under the next lock
    while (true) {
        {
            QMutexLocker locker(&queue_mutex_);
            delivered_total_ += delivered;
            delivered = 0;
            if (delivery_waiters_ > 0) {
                delivered_condition_.wakeAll();
            }
            while (!is_stop_.load() && packet_queue_.empty() && after_delivered_.empty()) {
                queue_condition_.wait(&queue_mutex_);
            }
            if (!is_stop_.load()) {
                batch.swap(packet_queue_);
                // Every call's packets are delivered or in this batch.
                calls.swap(after_delivered_);
                first_index = delivered_total_;
            }
        }
        std::size_t next_call = 0;
        const auto run_calls_until = [&](quint64 index) {
            while (
                next_call < calls.size() && calls[next_call].after <= index && !is_stop_.load()) {
                calls[next_call++].call();
            }
        };
        // A stop takes precedence over the packets not yet delivered.
        for (std::size_t i = 0; i < batch.size() && !is_stop_.load(); ++i) {
            run_calls_until(first_index + i);
            ReceivedPacket& packet = batch[i];
            if (ptr_business_processor_) {
                ptr_business_processor_->DeliverToHost(
                    packet.header, packet.BodyData(), static_cast<size_t>(packet.BodySize()));
            }
            if (packet.recycler) {
                packet.recycler->Give(std::move(packet.storage));
            }
        }
        run_calls_until(first_index + batch.size());
        calls.clear();
        delivered = batch.size();
        batch.clear();
        if (is_stop_.load()) {
            // Not terminable from here: the processor must outlive every
            // worker, so this waits for them all; a terminate() meanwhile
            // only leaves this thread, and the processor, behind.
            setTerminationEnabled(false);
            CancelPendingRequests();
            if (ptr_business_processor_) {
                ptr_business_processor_->CancelAllWorkers();
                ptr_business_processor_->WaitForLeftBehindWorkers();
            }
            setTerminationEnabled(true);
            return;
        }
    }
}

namespace {

// {"method":"componentReady"} from a component tells the manager, and goes
// on to the host like any notification. Only a short body is looked at, and
// only of a notification: a late response with that body says nothing.
void NoteReadiness(const HeaderPacket& header, const char* body, qint64 size)
{
    static const char kMethod[] = "componentReady";
    if (header.need_response || header.is_response || size > 256 ||
        size < static_cast<qint64>(sizeof(kMethod)) ||
        std::search(body, body + size, kMethod, kMethod + sizeof(kMethod) - 1) == body + size) {
        return;
    }
    QJsonValue method;
    if (!TakeJsonValue(
            std::string(body, static_cast<size_t>(size)), QStringLiteral("method"), method) ||
        method != QLatin1String(kMethod)) {
        return;
    }
    if (CComponentManager* manager = CComponentManager::Instance()) {
        manager->MarkReady(header.source_id);
    }
}

}  // namespace

bool CWorkThread::JoinsHostQueue(
    ReceivedPacket& packet, const std::shared_ptr<CBufferRecycler>& recycler)
{
    // A response may complete a waiting SendEx: DispatchPacket decides.
    if (packet.header.destination_id != kServerID || packet.header.is_response) {
        return false;
    }
    TapPacket(kTrafficComponentToHost, packet.header,
        QByteArray::fromRawData(packet.BodyData(), packet.BodySize()));
    NoteReadiness(packet.header, packet.BodyData(), packet.BodySize());
    if (packet.offset == 0 && packet.storage.size() == packet.BodySize() &&
        packet.BodySize() >= CBufferRecycler::kMinBytes) {
        packet.recycler = recycler;  // a large body alone in its buffer
    }
    return true;
}

void CWorkThread::QueueForHost(std::vector<ReceivedPacket>& run)
{
    if (run.empty()) {
        return;
    }
    {
        QMutexLocker locker(&queue_mutex_);
        queued_total_ += run.size();
        if (packet_queue_.empty()) {
            packet_queue_.swap(run);  // the whole run at once; run gets the spare capacity
        } else {
            for (ReceivedPacket& packet : run) {
                packet_queue_.push_back(std::move(packet));
            }
        }
        queue_condition_.wakeOne();
    }
    run.clear();
}

void CWorkThread::DispatchPackets(
    std::vector<ReceivedPacket>& packets, const std::shared_ptr<CBufferRecycler>& recycler)
{
    // Packets for the host callback gather at the front as a run; any other
    // packet first lets the run go, so everything keeps its arrival order.
    std::size_t run_end = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (JoinsHostQueue(packets[i], recycler)) {
            if (run_end != i) {
                packets[run_end] = std::move(packets[i]);
            }
            ++run_end;
            continue;
        }
        if (run_end > 0) {
            std::vector<ReceivedPacket> run(std::make_move_iterator(packets.begin()),
                std::make_move_iterator(packets.begin() + static_cast<std::ptrdiff_t>(run_end)));
            QueueForHost(run);
            run_end = 0;
        }
        DispatchPacket(packets[i].header, packets[i].TakeBody(), recycler);
    }
    packets.resize(run_end);
    QueueForHost(packets);
}

void CWorkThread::DispatchPacket(
    const HeaderPacket& header, QByteArray body, const std::shared_ptr<CBufferRecycler>& recycler)
{
    TapPacket(
        header.destination_id == kServerID ? kTrafficComponentToHost : kTrafficComponentToComponent,
        header, body);
    if (header.destination_id == kServerID) {
        std::shared_ptr<PendingRequest> request;
        if (header.is_response && TakePendingRequest(header, &request)) {
            if (request) {
                {
                    QMutexLocker request_locker(&request->mutex);
                    request->response_header = header;
                    request->response_body = std::move(body);
                    request->is_done = true;
                }
                // Woken after the record's lock is free, so the caller
                // doesn't wake only to wait for it; our reference keeps the
                // record alive. A caller that polls needs no wake, and one
                // with no sleeper to wake is cheap.
                request->is_done_flag.store(true, std::memory_order_release);
                request->condition.wakeAll();
            }
            return;
        }
        NoteReadiness(header, body.constData(), body.size());
        std::shared_ptr<CBufferRecycler> back_to =
            body.size() >= CBufferRecycler::kMinBytes ? recycler : nullptr;
        ReceivedPacket packet{header, std::move(body), 0, std::move(back_to)};
        packet.header.body_size = static_cast<quint32>(packet.storage.size());
        QMutexLocker locker(&queue_mutex_);
        ++queued_total_;
        packet_queue_.push_back(std::move(packet));
        queue_condition_.wakeOne();
        return;
    }

    // The forwarded header is written anew, in the writer's normal form.
    const bool forwarded = ptr_data_bus_ &&
        ptr_data_bus_->SendToClient(header.destination_id, SerializeHeaderPacket(header), body);
    if (!forwarded) {
        SendErrorResponse(header, GetLPCLastError());
    }
    if (recycler) {
        recycler->Give(std::move(body));  // what the socket didn't take was copied
    }
}

void CWorkThread::SendErrorResponse(const HeaderPacket& request, int error_code)
{
    if (!ptr_data_bus_) {
        return;
    }
    HeaderPacket reply = request;
    reply.need_response = false;
    reply.is_response = true;
    reply.source_id = kServerID;
    reply.destination_id = request.source_id;
    QJsonObject object;
    object.insert(QStringLiteral("errorCode"), QStringLiteral("%1").arg(error_code));
    object.insert(QStringLiteral("errorModule"), QString::fromStdString(kServerID));
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    reply.body_size = static_cast<quint32>(json.size());
    TapPacket(kTrafficErrorResponse, reply, json);
    // If the sender can't be reached either, nothing more happens.
    ptr_data_bus_->SendToClient(reply.destination_id, SerializeHeaderPacket(reply), json);
}

void CWorkThread::RegisterPendingRequest(
    quint64 message_id, std::shared_ptr<PendingRequest> ptr_pending_request)
{
    PendingShard& shard = ShardFor(message_id);
    QMutexLocker locker(&shard.mutex);
    shard.requests.emplace(message_id, std::move(ptr_pending_request));  // the first one stays
}

void CWorkThread::UnregisterPendingRequest(quint64 message_id)
{
    PendingShard& shard = ShardFor(message_id);
    QMutexLocker locker(&shard.mutex);
    shard.requests.erase(message_id);
}

bool CWorkThread::TakePendingRequest(
    const HeaderPacket& header, std::shared_ptr<PendingRequest>* request)
{
    PendingShard& shard = ShardFor(header.message_id);
    QMutexLocker locker(&shard.mutex);
    const auto it = shard.requests.find(header.message_id);
    // Only the addressed component answers; a record's destination never
    // changes once registered.
    if (it == shard.requests.end() ||
        (it->second && it->second->destination_id != header.source_id)) {
        return false;
    }
    *request = std::move(it->second);
    shard.requests.erase(it);
    return true;
}

template <class Predicate>
std::vector<std::shared_ptr<PendingRequest>> CWorkThread::TakePendingIf(Predicate matches)
{
    std::vector<std::shared_ptr<PendingRequest>> taken;
    for (PendingShard& shard : pending_shards_) {
        QMutexLocker locker(&shard.mutex);
        for (auto it = shard.requests.begin(); it != shard.requests.end();) {
            if (matches(it->second.get())) {
                taken.push_back(std::move(it->second));
                it = shard.requests.erase(it);
            } else {
                ++it;
            }
        }
    }
    return taken;
}

void CWorkThread::CompleteWithoutResponse(PendingRequest* request)
{
    if (!request) {
        return;
    }
    QMutexLocker request_locker(&request->mutex);
    request->response_header = HeaderPacket();
    request->response_body.clear();
    request->is_done = true;
    request->is_done_flag.store(true, std::memory_order_release);
    request->condition.wakeAll();
}

void CWorkThread::CancelPendingRequests()
{
    for (const auto& request : TakePendingIf([](const PendingRequest*) { return true; })) {
        CompleteWithoutResponse(request.get());
    }
}

void CWorkThread::CancelPendingRequestsFor(const CID& component_id)
{
    const auto taken = TakePendingIf([&component_id](const PendingRequest* request) {
        return request && request->destination_id == component_id;
    });
    for (const auto& request : taken) {
        CompleteWithoutResponse(request.get());
    }
}

// ---- PendingRequestWaiter ---------------------------------------------------

PendingRequestWaiter::PendingRequestWaiter(
    quint64 message_id, CID destination_id, CDataBus* ptr_data_bus)
    : message_id_(kNoMessageID), ptr_data_bus_(ptr_data_bus)
{
    CWorkThread* work_thread = ptr_data_bus_ ? ptr_data_bus_->GetWorkThread() : nullptr;
    if (message_id == kNoMessageID || !work_thread) {
        return;
    }
    ptr_pending_request_ = std::make_shared<PendingRequest>();
    ptr_pending_request_->destination_id = std::move(destination_id);
    message_id_.store(message_id);
    work_thread->RegisterPendingRequest(message_id, ptr_pending_request_);
}

PendingRequestWaiter::~PendingRequestWaiter()
{
    // A completion that took the record still holds its own reference.
    Unregister();
}

void PendingRequestWaiter::Unregister()
{
    const quint64 id = message_id_.exchange(kNoMessageID);
    if (id == kNoMessageID) {
        return;
    }
    if (CWorkThread* work_thread = ptr_data_bus_ ? ptr_data_bus_->GetWorkThread() : nullptr) {
        work_thread->UnregisterPendingRequest(id);
    }
}

bool PendingRequestWaiter::Wait(quint32 time_out)
{
    if (!ptr_pending_request_ || message_id_.load() == kNoMessageID) {
        return is_answered_.load();
    }
    bool result = true;
    {
        PendingRequest* request = ptr_pending_request_.get();
        QDeadlineTimer deadline = time_out == 0xFFFFFFFFu
            ? QDeadlineTimer(QDeadlineTimer::Forever)
            : QDeadlineTimer(static_cast<qint64>(time_out));
        // Per host thread: one whose calls are answered within the bound
        // polls, one whose answers take longer soon stops.
        thread_local spin::CHistory history;
        const qint64 bound = deadline.isForever()
            ? spin::BoundNs()
            : std::min(spin::BoundNs(), deadline.remainingTimeNSecs());
        const qint64 start = spin::NowNs();
        history.Poll(bound, 64,
            [request]() { return request->is_done_flag.load(std::memory_order_acquire); });
        QMutexLocker locker(&request->mutex);
        // Loop on the condition: a wait may wake without a completion.
        while (!request->is_done) {
            if (!request->condition.wait(&request->mutex, deadline)) {
                result = request->is_done;
                break;
            }
        }
        if (request->response_header.message_id == kNoMessageID) {
            result = false;
        }
        if (request->is_done) {
            history.NoteUnpolled(spin::NowNs() - start, bound);
        }
        is_answered_.store(result);
    }
    Unregister();
    return result;
}

}  // namespace lpcserver
