// The server's own endpoint ("0") and the only holder of the host callback.
//
// Threads: host threads (ProcessNotifyRequest, ProcessSendRequest,
// SetInvokeCallBack), the work thread (DeliverToHost, CancelAllWorkers), the
// manager's thread (NotifyComponentClosed) and worker threads
// (InvokeCallBack, RemoveWorker) all enter at once.
#pragma once

#include "api/Types.h"
#include "components/ComponentOptions.h"
#include "lpcserver/lpcserver.h"
#include "transport/HeaderPacket.h"

#include <QJsonValue>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>

namespace lpcserver {

class CAbstractWorker;
class CDataBus;

struct ComponentLoadInfo {
    CID component_id;
    QString file_path;
    QStringList arguments;
    ComponentOptions options;  // the entry's optional keys
};

// Reads `key` of the JSON object in `body` (up to its first NUL byte). False
// for an empty body, a parse error, a non-object or a missing key.
bool TakeJsonValue(const std::string& body, const QString& key, QJsonValue& value);

// {"data":{...},"errorCode":..,"errorModule":..,"method":..}, compact; "data"
// only when `keys` isn't empty. Empty when keys and values differ in length.
QByteArray BuildJsonMessage(const QString& method, const QStringList& keys,
    const QList<QVariant>& values, const QString& error_code, const QString& error_module);

// A notification of the server itself: message id -1, no flags, "0" to "0".
tag_LPCCallBackData MakeServerNotification(const QByteArray& json);

class CBusinessProcessor : public QObject {
public:
    explicit CBusinessProcessor(QObject* parent);
    ~CBusinessProcessor() override;

    CDataBus* ptr_data_bus_ = nullptr;  // set by the work thread right after construction

    // Replaces the pair. When it returns, no call of the old pair is running
    // or about to start on another thread, so the host may free what its user
    // data points to. A callback may replace the pair from inside itself.
    void SetInvokeCallBack(LPCInvokeCallBack callback, void* user_data);
    // The server's own reports (batch progress, componentClosed, ...): to
    // the observer, then to the host callback.
    void InvokeCallBack(const tag_LPCCallBackData& data);
    // Also gets the body of every report, on the reporting thread; null
    // turns it off. For the control socket.
    using ReportObserver = std::function<void(const std::string& body)>;
    void SetReportObserver(ReportObserver observer);
    void DeliverToHost(const HeaderPacket& header, const QByteArray& body);
    void DeliverToHost(const HeaderPacket& header, const char* body, size_t body_size);
    void NotifyComponentClosed(CID component_id);
    // "componentRestarted": the attempt, why it ended, the delay waited.
    void NotifyComponentRestarted(
        const CID& component_id, int attempt, const std::string& cause, int delay_ms);

    bool ProcessNotifyRequest(const tag_LPCNotifyData& request);
    bool ProcessSendRequest(tag_LPCResponseData& response, const tag_LPCRequestData& request);

    // Cancels and joins every worker; one that doesn't end even after
    // terminate() is left running and kept.
    void CancelAllWorkers();
    // Waits, without limit, for the workers CancelAllWorkers left running.
    // Before the processor goes.
    void WaitForLeftBehindWorkers();
    // True when the worker was still registered.
    bool RemoveWorker(CAbstractWorker* worker);

    bool StartLoadWorker(const QList<ComponentLoadInfo>& list, int time_out);
    bool StartUnloadWorker(const QList<CID>& ids, int time_out);
    bool UnloadAllComponents(int time_out);
    bool IsAnyComponentBusy(const QList<CID>& ids);

    // For tests: workers registered and not yet removed.
    int RunningWorkerCount();

private:
    // Replaced as one pair, so a delivery sees the old pair or the new one.
    struct Callback {
        LPCInvokeCallBack function;
        void* user_data;
        int active = 0;  // calls running; guarded by callback_mutex_
    };
    // The current pair, counted as active; null when none is set.
    std::shared_ptr<Callback> BeginCall();
    // Calls a pair from BeginCall and ends its count.
    void RunCall(Callback& callback, const tag_LPCCallBackData& data);
    void CallHost(const tag_LPCCallBackData& data);
    bool IsAnyComponentBusyLocked(const QList<CID>& ids) const;
    bool StartWorker(CAbstractWorker* worker, const QList<CID>& ids);

    QMutex callback_mutex_;
    QWaitCondition callback_done_;  // a call of some pair ended
    std::shared_ptr<Callback> callback_;  // guarded by callback_mutex_
    int replacing_ = 0;  // SetInvokeCallBack calls waiting; guarded by callback_mutex_
    QMutex observer_mutex_;
    std::shared_ptr<const ReportObserver> observer_;  // guarded by observer_mutex_
    QMutex workers_mutex_;
    QList<CAbstractWorker*> workers_;  // guarded by workers_mutex_; workers release themselves
    QList<CAbstractWorker*> left_behind_;  // guarded by workers_mutex_
};

}  // namespace lpcserver
