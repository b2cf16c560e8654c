#include "components/UnloadComponentWorker.h"
#include "api/Tsan.h"

#include "components/ComponentManager.h"
#include "dispatch/BusinessProcessor.h"
#include "log/Trace.h"
#include "transport/DataBus.h"

#include <QJsonArray>
#include <QJsonObject>

namespace lpcserver {

CUnloadComponentWorker::CUnloadComponentWorker(CBusinessProcessor* processor, QObject* parent)
    : CAbstractWorker(processor, parent)
{
}

void CUnloadComponentWorker::SetComponentList(const QList<CID>& list)
{
    // An empty list leaves the counts at 0; run() then skips its loop and goes straight to the
    // final report.
    if (list.isEmpty()) {
        return;
    }
    total_count_ = list.size();
    component_list_ = list;
    QMutexLocker locker(&list_mutex_);
    pending_list_ = list;
}

void CUnloadComponentWorker::RemovePendingComponent(const CID& component_id)
{
    QMutexLocker locker(&list_mutex_);
    pending_list_.removeAll(component_id);
}

void CUnloadComponentWorker::run()
{
    tsan::ThreadEnd(this);
    CComponentManager* manager = CComponentManager::Instance();
    CDataBus* bus = ptr_processor_->ptr_data_bus_;
    if (!manager || !bus) {
        Unregister();
        return;
    }
    const QMetaObject::Connection closed =
        connect(manager, &CComponentManager::SignalComponentProcessClosed, this,
            &CUnloadComponentWorker::OnComponentProcessClosed, Qt::DirectConnection);

    wait_mutex_.lock();
    while (!is_canceled_.load()) {
        CID id;
        int remaining = 0;
        {
            QMutexLocker locker(&list_mutex_);
            if (pending_list_.isEmpty()) {
                break;
            }
            id = pending_list_.first();
            remaining = pending_list_.size();
        }
        if (remaining != total_count_) {
            NotifyProgress(remaining, false, 0);
        }
        // Armed before the check: a process that ends from here on must
        // count, not be cleared by a later arming.
        ArmWake();
        // One waiting to restart has no process to ask: the restart is dropped.
        if (!manager->GetLoadedComponentIDs().contains(id) || manager->CancelRestart(id)) {
            RemovePendingComponent(id);
            continue;
        }
        manager->AddComponentAboutToClose(id);
        LPC_TRACE() << "[LPC] Unload component. component_id: " << id.c_str();
        tag_LPCNotifyData uninit;
        uninit.destination_id = id;
        uninit.body = "{\"method\":\"componentUninit\"}";
        bus->Notify(uninit);
        // An int time-out read as unsigned milliseconds: -1 waits without
        // limit, other negative values for about 49 days.
        const quint32 wait_ms = static_cast<quint32>(time_out_);
        if (!WaitForWake(wait_ms == 0xFFFFFFFFu ? -1 : static_cast<qint64>(wait_ms))) {
            LPC_TRACE() << "zkr CUnloadComponentWorker::run";
            // The mark goes with the removal: a cancel returns from the wait
            // while the removal may still be queued, and an end of the
            // process before it runs must not be reported as a close.
            RunOnThreadOf(manager, [manager, id]() {
                manager->RemoveComponent(id);
                manager->RemoveComponentAboutToClose(id);
            });
            RemovePendingComponent(id);
        } else {
            manager->RemoveComponentAboutToClose(id);
        }
        LPC_TRACE() << "zkr CComponentManager::Instance()->RemoveComponentAboutToClose";
    }
    wait_mutex_.unlock();
    disconnect(closed);

    if (!is_canceled_.load()) {
        MarkDone();
        int remaining = 0;
        {
            QMutexLocker locker(&list_mutex_);
            remaining = pending_list_.size();
        }
        NotifyProgress(remaining, true, 0);
    }
    Unregister();
}

void CUnloadComponentWorker::OnComponentProcessClosed(CID component_id)
{
    QMutexLocker locker(&list_mutex_);
    if (!pending_list_.isEmpty() && pending_list_.first() == component_id) {
        Wake();
    }
}

// Takes the count instead of reading the list. Components go in list order, so with 5 ids and 2
// remaining the first 3 are reported as unloaded.
void CUnloadComponentWorker::NotifyProgress(int remaining, bool complete, int error_code)
{
    const int n = component_list_.size();
    QStringList unloaded;
    for (int i = 0; i < n - remaining; ++i) {
        unloaded.append(QString::fromStdString(component_list_[i]));
    }
    QJsonObject data;
    data.insert(QStringLiteral("componentUnloadingPercent"), Percent(total_count_, remaining));
    data.insert(QStringLiteral("complete"), complete);
    data.insert(QStringLiteral("componentUnloaded"), QJsonArray::fromStringList(unloaded));
    Report(QStringLiteral("unloadComponents"), data, error_code);
}

}  // namespace lpcserver
