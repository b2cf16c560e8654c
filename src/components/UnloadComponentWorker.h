// Unloads a batch: asks each loaded component to quit ("componentUninit")
// and waits for its process to end; past the time-out the manager removes it
// by force. Reports "unloadComponents" progress to the host.
#pragma once

#include "components/AbstractWorker.h"

namespace lpcserver {

class CUnloadComponentWorker : public CAbstractWorker {
    Q_OBJECT
public:
    CUnloadComponentWorker(CBusinessProcessor* processor, QObject* parent);

    void SetComponentList(const QList<CID>& list);
    void SetTimeOut(int time_out) { time_out_ = time_out; }
    int GetWorkerType() override { return 1; }
    QList<CID> GetComponentIDs() const override { return component_list_; }

protected:
    void run() override;

private Q_SLOTS:
    // Runs on the manager's thread, inside the emission.
    void OnComponentProcessClosed(CID component_id);

private:
    void NotifyProgress(int remaining, bool complete, int error_code);
    void RemovePendingComponent(const CID& component_id);

    int total_count_ = 0;
    int time_out_ = 5000;
    QMutex list_mutex_;
    QList<CID> pending_list_;  // guarded by list_mutex_; first is current
    QList<CID> component_list_;  // written before start, then read-only
};

}  // namespace lpcserver
