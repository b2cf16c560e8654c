// Loads a batch: starts each component through the manager and waits until
// it has connected, reporting "loadComponents" progress to the host.
#pragma once

#include "components/AbstractWorker.h"
#include "dispatch/BusinessProcessor.h"
#include "platform/platform.h"

namespace lpcserver {

class CLoadComponentWorker : public CAbstractWorker {
    Q_OBJECT
public:
    CLoadComponentWorker(CBusinessProcessor* processor, QObject* parent);

    void SetComponentList(const QList<ComponentLoadInfo>& list);
    void SetTimeOut(int time_out) { time_out_ = time_out; }
    int GetWorkerType() override { return 0; }
    QList<CID> GetComponentIDs() const override;

protected:
    void run() override;

private Q_SLOTS:
    // Both run on the manager's thread, inside the emission.
    void OnClientConnected(CID component_id);
    // On the ready component's connection thread.
    void OnComponentReady(CID component_id);
    void OnComponentProcessClosed(CID component_id);

private:
    void NotifyProgress(int remaining, bool complete, int error_code);
    void RemovePending(const CID& component_id);

    int total_count_ = 0;
    int time_out_ = -1;
    QMutex list_mutex_;
    QList<ComponentLoadInfo> pending_list_;  // guarded by list_mutex_; first is current
    QList<ComponentLoadInfo> component_list_;  // written before start, then read-only
    platform::ProcessImageCache images_;  // the batch's reads of /proc; run() only
};

}  // namespace lpcserver
