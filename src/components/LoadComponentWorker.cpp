#include "components/LoadComponentWorker.h"
#include "api/Tsan.h"

#include "api/LastError.h"
#include "components/ComponentManager.h"
#include "log/Trace.h"
#include "log/VorlixLog.h"
#include "lpcserver/lpcserver.h"
#include "transport/DataBus.h"

#include <QJsonArray>
#include <QJsonObject>

namespace lpcserver {

CLoadComponentWorker::CLoadComponentWorker(CBusinessProcessor* processor, QObject* parent)
    : CAbstractWorker(processor, parent)
{
}

void CLoadComponentWorker::SetComponentList(const QList<ComponentLoadInfo>& list)
{
    if (list.isEmpty()) {
        return;
    }
    // Stays at the full batch size while pending_list_ shrinks, so it serves as the base of the
    // percentage and as the test for "nothing done yet".
    total_count_ = list.size();
    component_list_ = list;
    QMutexLocker locker(&list_mutex_);
    pending_list_ = list;
}

QList<CID> CLoadComponentWorker::GetComponentIDs() const
{
    QList<CID> ids;
    ids.reserve(component_list_.size());
    for (const ComponentLoadInfo& info : component_list_) {
        ids.append(info.component_id);
    }
    return ids;
}

// Removes each entry with this id, so an id listed twice is done after its first load. Going
// backwards keeps the indexes still to be visited valid after removeAt.
void CLoadComponentWorker::RemovePending(const CID& component_id)
{
    QMutexLocker locker(&list_mutex_);
    for (int i = pending_list_.size() - 1; i >= 0; --i) {
        if (pending_list_[i].component_id == component_id) {
            pending_list_.removeAt(i);
        }
    }
}

void CLoadComponentWorker::run()
{
    tsan::ThreadEnd(this);
    CComponentManager* manager = CComponentManager::Instance();
    CDataBus* bus = ptr_processor_->ptr_data_bus_;
    if (!manager || !bus) {
        Unregister();
        return;
    }
    const QMetaObject::Connection connected = connect(bus, &CDataBus::SignalClientConnected, this,
        &CLoadComponentWorker::OnClientConnected, Qt::DirectConnection);
    const QMetaObject::Connection ready = connect(manager, &CComponentManager::SignalComponentReady,
        this, &CLoadComponentWorker::OnComponentReady, Qt::DirectConnection);
    const QMetaObject::Connection closed =
        connect(manager, &CComponentManager::SignalComponentProcessClosed, this,
            &CLoadComponentWorker::OnComponentProcessClosed, Qt::DirectConnection);

    int result = 0;
    wait_mutex_.lock();
    while (!is_canceled_.load()) {
        ComponentLoadInfo current;
        int remaining = 0;
        {
            QMutexLocker locker(&list_mutex_);
            if (pending_list_.isEmpty()) {
                break;
            }
            current = pending_list_.first();
            remaining = pending_list_.size();
        }
        const char* id = current.component_id.c_str();
        LPC_TRACE() << "[LPC] Load component. component_id: " << id;
        LPC_LOG_INFO("[LPC] Load component. component_id: %s", id);
        if (remaining != total_count_) {
            NotifyProgress(remaining, false, 0);
        }
        if (manager->GetLoadedComponentIDs().contains(current.component_id)) {
            RemovePending(current.component_id);
            continue;
        }
        ArmWake();
        SetLPCLastError(kErrorNone);  // this thread's: tells a missing folder apart below
        if (!manager->AddBatchComponent(current.component_id, current.file_path, current.arguments,
                &images_, &current.options)) {
            LPC_TRACE() << "[LPC] AddComponentWithID failed. component_id: " << id;
            LPC_LOG_ERROR("[LPC] AddComponentWithID failed. component_id: %s", id);
            // A missing working folder says so in the last report: only an
            // entry with "workingDirectory" can fail that way.
            result = GetLPCLastError() == kErrorNoWorkingDirectory ? kErrorNoWorkingDirectory
                                                                   : kErrorBatchLoadFailed;
            break;
        }
        LPC_TRACE() << "[LPC] AddComponentWithID success. component_id: " << id
                    << ". timeOut: " << time_out_;
        if (!WaitForWake(time_out_)) {
            LPC_TRACE() << "[LPC] wait failed. component_id: " << id;
            LPC_LOG_ERROR("[LPC] wait failed. component_id: %s", id);
            manager->NoteFailure(current.component_id,
                (current.options.wait_for_ready ? "did not report ready within "
                                                : "did not connect within ") +
                    std::to_string(time_out_) + " ms",
                true);
            manager->ForgoRestart(current.component_id);  // the batch gave up on it
            // The manager's dump sequence ends in SignalComponentProcessClosed,
            // whose handler here makes the final report.
            const CID dumped = current.component_id;
            RunOnThreadOf(manager, [manager, dumped]() {
                if (!QMetaObject::invokeMethod(
                        manager, "OnComponentDumped", Qt::DirectConnection, Q_ARG(CID, dumped))) {
                    qWarning("lpcserver: OnComponentDumped could not be invoked");
                }
            });
            result = kErrorBatchWaitTimedOut;
            break;
        }
        if (is_canceled_.load()) {
            // Cancelled, or the component's process ended: no success, so
            // no "wait success" line either.
            break;
        }
        LPC_TRACE() << "[LPC] wait success. component_id: " << id;
        LPC_LOG_INFO("[LPC] wait success. component_id: %s", id);
        RemovePending(current.component_id);
    }
    wait_mutex_.unlock();
    disconnect(connected);
    disconnect(ready);
    disconnect(closed);

    if (!is_canceled_.load()) {
        MarkDone();
        int remaining = 0;
        {
            QMutexLocker locker(&list_mutex_);
            remaining = pending_list_.size();
        }
        NotifyProgress(remaining, true, result);
    }
    Unregister();
}

void CLoadComponentWorker::OnClientConnected(CID component_id)
{
    QMutexLocker locker(&list_mutex_);
    if (!pending_list_.isEmpty() && pending_list_.first().component_id == component_id &&
        !pending_list_.first().options.wait_for_ready) {
        Wake();
    }
}

void CLoadComponentWorker::OnComponentReady(CID component_id)
{
    QMutexLocker locker(&list_mutex_);
    if (!pending_list_.isEmpty() && pending_list_.first().component_id == component_id &&
        pending_list_.first().options.wait_for_ready) {
        Wake();
    }
}

void CLoadComponentWorker::OnComponentProcessClosed(CID component_id)
{
    QMutexLocker locker(&list_mutex_);
    if (is_canceled_.load()) {
        // A cancelled batch reports nothing, not even the 1001 of a
        // component that ends after the cancel.
        return;
    }
    if (!pending_list_.isEmpty() && pending_list_.first().component_id == component_id) {
        // The batch ends here: run() stops at its next check, as cancelled,
        // without a report of its own.
        Cancel();
        MarkDone();
        // The closed component is still on the list, so it is counted as remaining and reported as
        // not loaded.
        NotifyProgress(pending_list_.size(), true, kErrorBatchLoadFailed);
    }
}

// Must not lock list_mutex_: OnComponentProcessClosed calls this while holding it, which is why
// the count comes in as a parameter. The ids are split by position, as the batch runs in list
// order: with 4 ids and 1 remaining, the first 3 are loaded and the last is not.
void CLoadComponentWorker::NotifyProgress(int remaining, bool complete, int error_code)
{
    const int n = component_list_.size();
    QStringList loaded;
    QStringList not_loaded;
    for (int i = 0; i < n; ++i) {
        const QString id = QString::fromStdString(component_list_[i].component_id);
        (i < n - remaining ? loaded : not_loaded).append(id);
    }
    QJsonObject data;
    data.insert(QStringLiteral("componentsLoadingPercent"), Percent(total_count_, remaining));
    data.insert(QStringLiteral("complete"), complete);
    data.insert(QStringLiteral("componentLoaded"), QJsonArray::fromStringList(loaded));
    data.insert(QStringLiteral("componentUnloaded"), QJsonArray::fromStringList(not_loaded));
    Report(QStringLiteral("loadComponents"), data, error_code);
}

}  // namespace lpcserver
