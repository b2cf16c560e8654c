#include "dispatch/WorkThread.h"
#include "api/Tsan.h"

#include "api/LastError.h"
#include "dispatch/BusinessProcessor.h"
#include "dispatch/TrafficTap.h"
#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"
#include "transport/DataBus.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>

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
}

void CWorkThread::run()
{
    tsan::ThreadEnd(this);
    // Everything queued is taken at each wake-up, so a burst costs one lock
    // and one wake, not one per packet.
    std::deque<QueuedPacket> batch;
    while (true) {
        {
            QMutexLocker locker(&queue_mutex_);
            while (!is_stop_.load() && packet_queue_.empty()) {
                queue_condition_.wait(&queue_mutex_);
            }
            if (!is_stop_.load()) {
                batch.swap(packet_queue_);
            }
        }
        // A stop takes precedence over the packets not yet delivered.
        while (!batch.empty() && !is_stop_.load()) {
            QueuedPacket packet = std::move(batch.front());
            batch.pop_front();
            if (ptr_business_processor_) {
                ptr_business_processor_->DeliverToHost(packet.header, std::move(packet.body));
            }
        }
        if (is_stop_.load()) {
            batch.clear();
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

void CWorkThread::DispatchPacket(const HeaderPacket& header, QByteArray body)
{
    TapPacket(
        header.destination_id == kServerID ? kTrafficComponentToHost : kTrafficComponentToComponent,
        header, body);
    if (header.destination_id == kServerID) {
        if (header.is_response) {
            QMutexLocker locker(&pending_mutex_);
            auto it = pending_requests_.find(header.message_id);
            if (it != pending_requests_.end() &&
                (!it.value() || it.value()->destination_id == header.source_id)) {
                PendingRequest* request = it.value();
                pending_requests_.erase(it);
                if (request) {
                    {
                        QMutexLocker request_locker(&request->mutex);
                        request->response_header = header;
                        request->response_body = std::move(body);
                        request->is_done = true;
                    }
                    // Woken after the record's lock is free, so the caller
                    // doesn't wake only to wait for it; pending_mutex_ still
                    // keeps the record alive.
                    request->condition.wakeAll();
                }
                return;
            }
        }
        QMutexLocker locker(&queue_mutex_);
        packet_queue_.push_back(QueuedPacket{header, std::move(body)});
        queue_condition_.wakeOne();
        return;
    }

    // The forwarded header is written anew, in the writer's normal form.
    if (ptr_data_bus_ &&
        ptr_data_bus_->SendToClient(header.destination_id, SerializeHeaderPacket(header), body)) {
        return;
    }
    SendErrorResponse(header, GetLPCLastError());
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

void CWorkThread::RegisterPendingRequest(quint64 message_id, PendingRequest* ptr_pending_request)
{
    QMutexLocker locker(&pending_mutex_);
    if (!pending_requests_.contains(message_id)) {
        pending_requests_.insert(message_id, ptr_pending_request);
    }
}

void CWorkThread::UnregisterPendingRequest(quint64 message_id)
{
    QMutexLocker locker(&pending_mutex_);
    pending_requests_.remove(message_id);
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
    request->condition.wakeAll();
}

void CWorkThread::CancelPendingRequests()
{
    QMutexLocker locker(&pending_mutex_);
    while (!pending_requests_.isEmpty()) {
        PendingRequest* request = pending_requests_.take(pending_requests_.firstKey());
        CompleteWithoutResponse(request);
    }
}

void CWorkThread::CancelPendingRequestsFor(const CID& component_id)
{
    QMutexLocker locker(&pending_mutex_);
    for (auto it = pending_requests_.begin(); it != pending_requests_.end();) {
        PendingRequest* request = it.value();
        if (request && request->destination_id == component_id) {
            it = pending_requests_.erase(it);
            CompleteWithoutResponse(request);
        } else {
            ++it;
        }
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
    ptr_pending_request_ = new PendingRequest();
    ptr_pending_request_->destination_id = std::move(destination_id);
    message_id_.store(message_id);
    work_thread->RegisterPendingRequest(message_id, ptr_pending_request_);
}

PendingRequestWaiter::~PendingRequestWaiter()
{
    // Unregister before delete: a completion touches the record only while it
    // is registered and only under pending_mutex_, which Unregister takes.
    Unregister();
    delete ptr_pending_request_;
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
        PendingRequest* request = ptr_pending_request_;
        QMutexLocker locker(&request->mutex);
        // Loop on the condition: a wait may wake without a completion.
        QDeadlineTimer deadline = time_out == 0xFFFFFFFFu
            ? QDeadlineTimer(QDeadlineTimer::Forever)
            : QDeadlineTimer(static_cast<qint64>(time_out));
        while (!request->is_done) {
            if (!request->condition.wait(&request->mutex, deadline)) {
                result = request->is_done;
                break;
            }
        }
        if (request->response_header.message_id == kNoMessageID) {
            result = false;
        }
        is_answered_.store(result);
    }
    Unregister();
    return result;
}

}  // namespace lpcserver
