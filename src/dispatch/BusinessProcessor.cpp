#include "dispatch/BusinessProcessor.h"

#include "api/LastError.h"
#include "api/ThreadJoin.h"
#include "components/ComponentManager.h"
#include "components/LoadComponentWorker.h"
#include "components/UnloadComponentWorker.h"
#include "log/VorlixLog.h"
#include "transport/DataBus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QThreadStorage>

#include <cmath>
#include <cstring>

namespace lpcserver {

namespace {

// Milliseconds, used when a batch request gives no "timeOut".
const int kDefaultLoadTimeOut = 30000;
const int kDefaultUnloadTimeOut = 5000;

QString MethodName(const QJsonValue& value)
{
    // A value that is not a string gives an empty name, which matches no method, so the request
    // ends as an unknown method and not as a malformed one.
    return value.toString();
}

// "timeOut" of a batch request: a number; anything else that is present
// reads as 0, an absent or null one gives the default.
int ReadTimeOut(const QJsonObject& data, int default_value)
{
    const QJsonValue value = data.value(QStringLiteral("timeOut"));
    if (value.isUndefined() || value.isNull()) {
        return default_value;
    }
    // A number with a fraction reads as 0 too: 2500 gives 2500, but 2500.5 gives 0.
    return value.toInt(0);
}

// "getComponentStatus": one object per loaded component, in id order.
QJsonArray ComponentStatusList(CComponentManager* manager)
{
    QJsonArray list;
    if (!manager) {
        return list;
    }
    CDataBus* bus = manager->GetDataBus();
    // JSON numbers are sent as doubles, so a counter is exact up to 2^53 and rounded above that.
    const auto number = [](quint64 value) { return QJsonValue(static_cast<double>(value)); };
    for (const CComponentManager::ComponentStatus& status : manager->GetComponentStatus()) {
        QJsonObject item;
        item.insert(QStringLiteral("id"), QString::fromStdString(status.id));
        item.insert(QStringLiteral("pid"), QJsonValue(static_cast<double>(status.pid)));
        item.insert(QStringLiteral("state"), QLatin1String(status.state));
        item.insert(
            QStringLiteral("uptimeSeconds"), QJsonValue(static_cast<double>(status.seconds)));
        // Two decimals are all a sample over half a second can tell.
        item.insert(QStringLiteral("cpuPercent"),
            status.cpu_percent ? QJsonValue(std::round(*status.cpu_percent * 100.0) / 100.0)
                               : QJsonValue(QJsonValue::Null));
        // Null and not 0 when there is no value, so the host can tell "not known" from "none
        // used".
        item.insert(QStringLiteral("memoryKiB"),
            status.memory_kib ? number(*status.memory_kib) : QJsonValue(QJsonValue::Null));
        const CClientThread::Traffic traffic =
            (bus ? bus->GetTraffic(status.id) : std::nullopt).value_or(CClientThread::Traffic());
        item.insert(QStringLiteral("packetsSent"), number(traffic.packets_sent));
        item.insert(QStringLiteral("bytesSent"), number(traffic.bytes_sent));
        item.insert(QStringLiteral("packetsReceived"), number(traffic.packets_received));
        item.insert(QStringLiteral("bytesReceived"), number(traffic.bytes_received));
        list.append(item);
    }
    return list;
}

}  // namespace

// Leaves value untouched on failure, so a caller may start from a default one and read a missing
// member as empty. The body is parsed anew on each call. A member that is present but null counts
// as found.
bool TakeJsonValue(const std::string& body, const QString& key, QJsonValue& value)
{
    if (body.empty()) {
        return false;
    }
    // Ends at the first NUL, so a body that carries its terminator still parses: {"a":1} plus a
    // NUL has size 8 and length 7.
    const size_t length = std::strlen(body.c_str());
    QJsonParseError error;
    // fromRawData borrows the bytes without copying them; body outlives the parse, so the borrowed
    // pointer stays valid.
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(body.data(), static_cast<int>(length)), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return false;
    }
    const QJsonObject object = document.object();
    const auto it = object.constFind(key);
    if (it == object.constEnd()) {
        return false;
    }
    value = it.value();
    return true;
}

// Pairs keys[i] with values[i], and gives an empty array when the counts differ. Without keys the
// message has no "data" member at all.
QByteArray BuildJsonMessage(const QString& method, const QStringList& keys,
    const QList<QVariant>& values, const QString& error_code, const QString& error_module)
{
    if (keys.size() != values.size()) {
        return QByteArray();
    }
    QJsonObject object;
    object.insert(QStringLiteral("errorCode"), error_code);
    object.insert(QStringLiteral("errorModule"), error_module);
    object.insert(QStringLiteral("method"), method);
    if (!keys.isEmpty()) {
        QJsonObject data;
        for (int i = 0; i < keys.size(); ++i) {
            data.insert(keys[i], QJsonValue::fromVariant(values[i]));
        }
        object.insert(QStringLiteral("data"), data);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

tag_LPCCallBackData MakeServerNotification(const QByteArray& json)
{
    tag_LPCCallBackData data;
    data.message_id = kNoMessageID;
    data.source_id = kServerID;
    data.destination_id = kServerID;
    data.body = json.toStdString();
    return data;
}

CBusinessProcessor::CBusinessProcessor(QObject* parent) : QObject(parent)
{
    // Queued calls look up their argument types by name, and quintptr is a mere typedef, so the
    // name has to be registered.
    qRegisterMetaType<quintptr>("quintptr");
}

// Joins no worker: CancelAllWorkers and then WaitForLeftBehindWorkers must have run before, as a
// worker still running would use this object after it is gone.
CBusinessProcessor::~CBusinessProcessor() = default;

namespace {
// The pair whose call is running on this thread, innermost first; a
// callback that replaces the pair must not wait for itself.
thread_local const void* t_running_callback = nullptr;
}  // namespace

// Swaps the pair, then waits until calls on the old one have returned, so the caller can then free
// the old user_data. Called from inside the old callback, it leaves that one call out, and
// user_data stays in use until the callback returns. The caller must not hold a lock that the
// callback needs. A null callback removes the pair.
void CBusinessProcessor::SetInvokeCallBack(LPCInvokeCallBack callback, void* user_data)
{
    auto pair = callback ? std::make_shared<Callback>(Callback{callback, user_data})
                         : std::shared_ptr<Callback>();
    QMutexLocker locker(&callback_mutex_);
    std::shared_ptr<Callback> old = std::move(callback_);
    callback_ = std::move(pair);
    if (!old) {
        return;
    }
    // Calls that loaded the old pair before the swap may still be running.
    const int own = t_running_callback == old.get() ? 1 : 0;
    // A count and not a flag, because several threads may be replacing at once. RunCall reads it
    // under the same mutex and skips the wake when nobody waits.
    ++replacing_;
    // Called from inside the old callback while one other thread is in it too, active is 2 and own
    // is 1: the loop waits for the other call and goes on at 1. Looping also covers wakes meant
    // for another pair.
    while (old->active > own) {
        callback_done_.wait(&callback_mutex_);
    }
    --replacing_;
}

// Counts the call under the lock that guards the swap, so a replacing thread either sees this call
// in the count or the call gets the new pair. Each pair returned must go through RunCall once, or
// a replacing thread waits forever.
std::shared_ptr<CBusinessProcessor::Callback> CBusinessProcessor::BeginCall()
{
    QMutexLocker locker(&callback_mutex_);
    if (callback_) {
        ++callback_->active;
    }
    return callback_;
}

void CBusinessProcessor::RunCall(Callback& callback, const tag_LPCCallBackData& data)
{
    // No lock during the call: callbacks run on several threads at once and
    // may take their time.
    const void* outer = t_running_callback;
    t_running_callback = &callback;
    callback.function(data, callback.user_data);
    // Restored and not cleared, since this call may itself run inside another callback on the same
    // thread.
    t_running_callback = outer;
    QMutexLocker locker(&callback_mutex_);
    --callback.active;
    if (replacing_ > 0) {
        callback_done_.wakeAll();
    }
}

void CBusinessProcessor::CallHost(const tag_LPCCallBackData& data)
{
    // The shared pointer keeps the pair alive until RunCall has lowered its count, even if the
    // callback replaces the pair meanwhile. Without a callback the message is dropped.
    if (const std::shared_ptr<Callback> callback = BeginCall()) {
        RunCall(*callback, data);
    }
}

void CBusinessProcessor::InvokeCallBack(const tag_LPCCallBackData& data)
{
    std::shared_ptr<const ReportObserver> observer;
    {
        QMutexLocker locker(&observer_mutex_);
        observer = observer_;
    }
    if (observer) {
        (*observer)(data.body);
    }
    CallHost(data);
}

void CBusinessProcessor::SetReportObserver(ReportObserver observer)
{
    auto next = observer ? std::make_shared<const ReportObserver>(std::move(observer)) : nullptr;
    QMutexLocker locker(&observer_mutex_);
    observer_ = std::move(next);
}

void CBusinessProcessor::DeliverToHost(const HeaderPacket& header, const QByteArray& body)
{
    DeliverToHost(header, body.constData(), static_cast<size_t>(body.size()));
}

namespace {
// One record per thread, filled anew for each packet: its strings and map
// nodes keep their memory from packet to packet. A callback that makes
// this thread deliver again gets a record of its own for that.
#if defined(Q_OS_WIN)
// Not a thread_local: MinGW's would be destroyed after its memory was
// freed, at every thread's end. Qt's storage ends it with the thread.
QThreadStorage<tag_LPCCallBackData> g_records;
tag_LPCCallBackData& ThisThreadsRecord()
{
    return g_records.localData();
}
#else
thread_local tag_LPCCallBackData t_record;
tag_LPCCallBackData& ThisThreadsRecord()
{
    return t_record;
}
#endif
thread_local bool t_record_in_use = false;
// A larger body's memory is not kept between packets.
constexpr size_t kKeptBodyBytes = 64 * 1024;
}  // namespace

void CBusinessProcessor::DeliverToHost(
    const HeaderPacket& header, const char* body, size_t body_size)
{
    const std::shared_ptr<Callback> callback = BeginCall();
    if (!callback) {
        return;  // dropped without building the record
    }
    tag_LPCCallBackData nested;
    const bool own = !t_record_in_use;
    tag_LPCCallBackData& data = own ? ThisThreadsRecord() : nested;
    t_record_in_use = true;
    data.message_id = header.message_id;
    data.is_response = header.is_response;
    data.need_response = header.need_response;
    data.source_id.assign(header.source_id);
    data.destination_id.assign(header.destination_id);
    if (header.extra_headers.empty()) {
        data.extra_headers.clear();
    } else {
        data.extra_headers = header.extra_headers;
    }
    data.body.assign(body, body_size);
    RunCall(*callback, data);
    if (own) {
        t_record_in_use = false;
        if (data.body.capacity() > kKeptBodyBytes) {
            std::string().swap(data.body);
        }
    }
}

void CBusinessProcessor::NotifyComponentClosed(CID component_id)
{
    // For id "a" this gives
    // {"data":{"id":"a"},"errorCode":"0","errorModule":"0","method":"componentClosed"}.
    const QByteArray json =
        BuildJsonMessage(QStringLiteral("componentClosed"), {QStringLiteral("id")},
            {QString::fromStdString(component_id)}, QStringLiteral("0"), QStringLiteral("0"));
    InvokeCallBack(MakeServerNotification(json));
}

void CBusinessProcessor::NotifyComponentRestarted(
    const CID& component_id, int attempt, const std::string& cause, int delay_ms)
{
    const QByteArray json = BuildJsonMessage(QStringLiteral("componentRestarted"),
        {QStringLiteral("id"), QStringLiteral("attempt"), QStringLiteral("cause"),
            QStringLiteral("delayMs")},
        {QString::fromStdString(component_id), attempt, QString::fromStdString(cause), delay_ms},
        QStringLiteral("0"), QStringLiteral("0"));
    InvokeCallBack(MakeServerNotification(json));
}

bool CBusinessProcessor::ProcessNotifyRequest(const tag_LPCNotifyData& request)
{
    QJsonValue method_value;
    if (!TakeJsonValue(request.body, QStringLiteral("method"), method_value)) {
        SetLPCLastError(kErrorBadServerRequest);
        return false;
    }
    const QString method = MethodName(method_value);
    QJsonValue data_value;
    const bool has_data = TakeJsonValue(request.body, QStringLiteral("data"), data_value);
    const QJsonObject data = data_value.toObject();

    if (method == QLatin1String("loadComponents")) {
        if (!has_data) {
            SetLPCLastError(kErrorBadServerRequest);
            return false;
        }
        QList<ComponentLoadInfo> list;
        const QJsonArray components = data.value(QStringLiteral("componentList")).toArray();
        for (const QJsonValue& element : components) {
            const QJsonObject entry = element.toObject();
            ComponentLoadInfo info;
            info.component_id = entry.value(QStringLiteral("id")).toString().toStdString();
            info.file_path = entry.value(QStringLiteral("filePath")).toString();
            info.arguments = entry.value(QStringLiteral("arguments")).toVariant().toStringList();
            QString error;
            if (!ReadComponentOptions(entry, &info.options, &error)) {
                LPC_LOG_WARN("[LPC] loadComponents refused, component_id: %s: %s",
                    info.component_id.c_str(), error.toUtf8().constData());
                SetLPCLastError(kErrorBadServerRequest);
                return false;
            }
            list.append(info);
        }
        return StartLoadWorker(list, ReadTimeOut(data, kDefaultLoadTimeOut));
    }
    if (method == QLatin1String("unloadAllComponents")) {
        const int time_out =
            has_data ? ReadTimeOut(data, kDefaultUnloadTimeOut) : kDefaultUnloadTimeOut;
        return UnloadAllComponents(time_out);
    }
    if (method == QLatin1String("unloadComponents")) {
        QList<CID> ids;
        int time_out = kDefaultUnloadTimeOut;
        if (has_data) {
            const QJsonArray components = data.value(QStringLiteral("componentList")).toArray();
            for (const QJsonValue& element : components) {
                ids.append(element.toString().toStdString());
            }
            time_out = ReadTimeOut(data, kDefaultUnloadTimeOut);
        }
        if (ids.isEmpty()) {
            SetLPCLastError(kErrorBadServerRequest);
            return false;
        }
        return StartUnloadWorker(ids, time_out);
    }
    SetLPCLastError(kErrorUnknownMethod);
    return false;
}

// Runs on the calling thread and fills response on success alone; on failure the last error is set
// and response is left as it was.
bool CBusinessProcessor::ProcessSendRequest(
    tag_LPCResponseData& response, const tag_LPCRequestData& request)
{
    QJsonValue method_value;
    if (!TakeJsonValue(request.body, QStringLiteral("method"), method_value)) {
        SetLPCLastError(kErrorBadServerRequest);
        return false;
    }
    const QString method = MethodName(method_value);
    QJsonObject reply;
    reply.insert(QStringLiteral("method"), method);
    reply.insert(QStringLiteral("errorCode"), QStringLiteral("0"));
    reply.insert(QStringLiteral("errorModule"), QStringLiteral("0"));
    QJsonObject data;

    CComponentManager* manager = CComponentManager::Instance();
    if (method == QLatin1String("getLoadedComponentIDs")) {
        QJsonArray ids;
        if (manager) {
            for (const CID& id : manager->GetLoadedComponentIDs()) {
                ids.append(QString::fromStdString(id));
            }
        }
        data.insert(QStringLiteral("ids"), ids);
    } else if (method == QLatin1String("getComponentProcessID")) {
        QString id;
        QJsonValue data_value;
        if (TakeJsonValue(request.body, QStringLiteral("data"), data_value)) {
            id = data_value.toObject().value(QStringLiteral("id")).toString();
        }
        const qint64 pid = manager ? manager->GetComponentProcessID(id.toStdString()) : 0;
        data.insert(QStringLiteral("pid"), QJsonValue::fromVariant(QVariant(pid)));
    } else if (method == QLatin1String("getComponentStatus")) {
        data.insert(QStringLiteral("components"), ComponentStatusList(manager));
    } else if (method == QLatin1String("cancelLoadWorker")) {
        // Cancels unload batches as well as load batches, and may block while the workers are
        // being joined.
        CancelAllWorkers();
    } else {
        SetLPCLastError(kErrorUnknownMethod);
        return false;
    }
    // Left out for cancelLoadWorker, which has nothing to return. The other methods insert their
    // key even when its list is empty, so their replies do carry "data".
    if (!data.isEmpty()) {
        reply.insert(QStringLiteral("data"), data);
    }
    response.source_id = kServerID;
    response.body = QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString();
    return true;
}

// Each worker is taken off the list under the lock, which makes this call responsible for
// releasing it. The lock is then dropped for the join, because a worker on its way out needs it in
// RemoveWorker. The list is read again each round, so workers added meanwhile are cancelled too.
void CBusinessProcessor::CancelAllWorkers()
{
    QMutexLocker locker(&workers_mutex_);
    while (!workers_.isEmpty()) {
        CAbstractWorker* worker = workers_.takeFirst();
        locker.unlock();
        worker->Cancel();
        if (worker == QThread::currentThread()) {
            // A host callback running on this worker asked to cancel: it
            // can't join itself; it ends after the callback and then
            // releases itself.
            worker->ReleaseWhenFinished();
        } else if (JoinOrTerminate(worker, 3000)) {
            worker->deleteLater();
        } else {
            // Still running (blocked on a lock or in a host callback): it
            // will come back to this processor, so it is kept for
            // WaitForLeftBehindWorkers.
            locker.relock();
            left_behind_.append(worker);
            // The lock is already held again, as the loop condition requires; the relock below
            // serves the other two branches.
            continue;
        }
        locker.relock();
    }
}

// Meant to follow CancelAllWorkers, which fills left_behind_. The wait runs unlocked, since the
// awaited worker may itself need workers_mutex_ before it can end.
void CBusinessProcessor::WaitForLeftBehindWorkers()
{
    QMutexLocker locker(&workers_mutex_);
    while (!left_behind_.isEmpty()) {
        CAbstractWorker* worker = left_behind_.takeFirst();
        locker.unlock();
        // However long it takes: freed under a running worker, this
        // processor and what the worker holds would be used after the free.
        qWarning("lpcserver: waiting for a batch worker that did not end");
        worker->wait();
        worker->deleteLater();
        locker.relock();
    }
}

// True when the worker was still on the list. Since CancelAllWorkers also takes workers off under
// this lock, just one side finds a given worker there.
bool CBusinessProcessor::RemoveWorker(CAbstractWorker* worker)
{
    QMutexLocker locker(&workers_mutex_);
    return workers_.removeAll(worker) > 0;
}

// Includes workers that are done but not yet removed, and leaves out those in left_behind_.
int CBusinessProcessor::RunningWorkerCount()
{
    QMutexLocker locker(&workers_mutex_);
    return workers_.size();
}

// The answer can be out of date as soon as it is returned, so StartWorker checks again under its
// own lock.
bool CBusinessProcessor::IsAnyComponentBusy(const QList<CID>& ids)
{
    QMutexLocker locker(&workers_mutex_);
    return IsAnyComponentBusyLocked(ids);
}

// The caller must hold workers_mutex_. Workers marked done are skipped although their threads may
// still be running, so the next batch for the same ids can start from the final report. An empty
// ids list never counts as busy.
bool CBusinessProcessor::IsAnyComponentBusyLocked(const QList<CID>& ids) const
{
    for (CAbstractWorker* worker : workers_) {
        if (worker->IsDone()) {
            continue;
        }
        const QList<CID> busy = worker->GetComponentIDs();
        for (const CID& id : busy) {
            if (ids.contains(id)) {
                return true;
            }
        }
    }
    return false;
}

// Takes ownership of the worker: when an id is busy it is deleted here, unstarted, and the caller
// must not touch it again.
bool CBusinessProcessor::StartWorker(CAbstractWorker* worker, const QList<CID>& ids)
{
    // Check and register under one hold, so two requests can't both pass the
    // check for the same id.
    QMutexLocker locker(&workers_mutex_);
    if (IsAnyComponentBusyLocked(ids)) {
        SetLPCLastError(kErrorComponentBusy);
        delete worker;
        return false;
    }
    // The requesting thread usually runs no event loop; give the finished
    // worker to the manager's thread to release.
    if (CComponentManager* manager = CComponentManager::Instance()) {
        // Must be called on the thread the worker belongs to, and Qt refuses to move an object
        // that has a parent, so the workers are created with a null one.
        worker->moveToThread(manager->thread());
    }
    // Started with the lock still held: a worker that ends at once has to wait in RemoveWorker
    // until it has been appended, and is then found.
    worker->start(QThread::InheritPriority);
    workers_.append(worker);
    return true;
}

bool CBusinessProcessor::StartLoadWorker(const QList<ComponentLoadInfo>& list, int time_out)
{
    QList<CID> ids;
    for (const ComponentLoadInfo& info : list) {
        ids.append(info.component_id);
    }
    {
        // An early check that saves building a worker. The lock is released afterwards, so the
        // check that counts is the one in StartWorker.
        QMutexLocker locker(&workers_mutex_);
        if (IsAnyComponentBusyLocked(ids)) {
            SetLPCLastError(kErrorComponentBusy);
            return false;
        }
    }
    if (list.isEmpty()) {
        return false;
    }
    auto* worker = new CLoadComponentWorker(this, nullptr);
    worker->SetComponentList(list);
    worker->SetTimeOut(time_out);
    return StartWorker(worker, ids);
}

bool CBusinessProcessor::StartUnloadWorker(const QList<CID>& ids, int time_out)
{
    // Time-out and list are set before StartWorker, because run() may read them as soon as the
    // thread starts.
    auto* worker = new CUnloadComponentWorker(this, nullptr);
    worker->SetTimeOut(time_out);
    worker->SetComponentList(ids);
    return StartWorker(worker, ids);
}

// Works on the ids loaded at this moment; components loaded later are not part of the batch. With
// a manager but nothing loaded, a worker still starts, so the host gets its final report.
bool CBusinessProcessor::UnloadAllComponents(int time_out)
{
    CComponentManager* manager = CComponentManager::Instance();
    return StartUnloadWorker(manager ? manager->GetLoadedComponentIDs() : QList<CID>(), time_out);
}

}  // namespace lpcserver
