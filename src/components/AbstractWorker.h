// One load or unload batch, run on its own thread. The business processor
// creates, starts and registers it. Whoever takes it out of the processor's
// list releases it: the worker itself at the end of run() (deleteLater once
// its thread has ended, on the manager's thread, which the processor hands
// it to before the start), or CancelAllWorkers after joining it.
#pragma once

#include "api/Types.h"

#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>

namespace lpcserver {

class CBusinessProcessor;

class CAbstractWorker : public QThread {
public:
    CAbstractWorker(CBusinessProcessor* processor, QObject* parent);

    // Any thread. The current step finishes; a wait ends as if woken.
    virtual void Cancel();
    // 0 load, 1 unload.
    virtual int GetWorkerType() = 0;
    // Every id of the whole batch, for the processor's busy check.
    virtual QList<CID> GetComponentIDs() const = 0;

    bool IsCanceled() const { return is_canceled_.load(); }
    // deleteLater once the thread has ended.
    void ReleaseWhenFinished();
    // Set just before the final report: the batch is over, so its ids no
    // longer count as busy, even though the thread is still ending.
    bool IsDone() const { return is_done_.load(); }

protected:
    // Percentage of a batch: the division in single precision, then times
    // 100.0 truncated, so 7 of 10 gives 69. An empty batch counts as done.
    static int Percent(int total_count, int remaining);
    // One progress notification to the host: the server's envelope around
    // `data`, from "0" to "0", without a message id.
    void Report(const QString& method, const QJsonObject& data, int error_code);

    // A component may connect or end between the worker's action and the
    // start of its wait; a bare wait condition would lose that wake and take
    // it for a time-out. So a wake is a flag set under wake_mutex_, and the
    // wait tests it under the same lock. Arm before the action.
    void ArmWake();
    void Wake();
    // time_out_ms < 0 waits without limit. True when woken (or cancelled).
    bool WaitForWake(qint64 time_out_ms);
    // Runs `call` on the thread of `context` (the manager's) and waits until
    // it has run or the worker is cancelled; the call is made either way.
    // Never a blocking queued call: whoever cancels may be on that thread,
    // waiting for this worker to end. Uses the wake flag.
    void RunOnThreadOf(QObject* context, std::function<void()> call);

    void MarkDone() { is_done_.store(true); }
    // The last step of run(): unregisters from the processor. If the worker
    // was still registered, nobody else holds it and it releases itself once
    // its thread has ended; otherwise CancelAllWorkers took it and releases it.
    void Unregister();

    CBusinessProcessor* ptr_processor_;  // not owned
    std::atomic<bool> is_canceled_{false};
    std::atomic<bool> is_done_{false};
    // Held by run() for its whole loop. The slots never take it: they run on
    // the manager's thread, for which run() may be blocked waiting.
    QMutex wait_mutex_;

private:
    QMutex wake_mutex_;  // taken last: the slots hold their list lock around Wake()
    QWaitCondition wait_condition_;
    bool wake_pending_ = false;  // guarded by wake_mutex_
};

}  // namespace lpcserver
