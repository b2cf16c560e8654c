// Samples cpu and private memory of the component processes and reports
// them through SignalComponentStatus.
#pragma once

#include "api/Types.h"
#include "platform/platform.h"

#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>
#include <optional>

namespace lpcserver {

// Share of all processors one process used over a span, in percent (100 =
// every processor busy the whole span). Not clamped: tick-granular process
// times can exceed the span slightly. nullopt when no time elapsed.
std::optional<double> CpuUsagePercent(uint64_t busy_100ns, uint64_t elapsed_100ns, int processors);

// Bytes as whole KiB, rounded down.
qulonglong BytesToKiB(uint64_t bytes);

// The sampler runs on its own thread (run()), emitting SignalComponentStatus
// from there; the object itself belongs to its creator's thread. Start, Stop,
// SetInterval, AddProcess, RemoveProcess and MonitoredIds may be called from
// any thread, a slot directly connected to SignalComponentStatus included.
class CComponentMonitor : public QThread {
    Q_OBJECT
public:
    CComponentMonitor();
    ~CComponentMonitor() override;

    void Start();
    // Returns at once; the thread ends after at most one record's sample (a
    // pause in progress is cut short).
    void Stop();
    // Pause between passes; values below 1 ms count as 1 ms.
    void SetInterval(int ms);

    // Does nothing when the process can't be opened or the id is already
    // monitored.
    void AddProcess(CID component_id, qint64 process_id);
    // Waits at most for the one sample in progress.
    void RemoveProcess(CID component_id);

    // Monitored ids in registration order (for tests and diagnostics).
    QList<CID> MonitoredIds() const;

    // One pass over the records on the calling thread, emitting from it; a
    // pass ends early once Stop was called. run() loops over this; tests call
    // it to step passes one at a time. follow_ups_only: only the records
    // whose first sample the pass before took.
    void SampleOnce(bool follow_ups_only = false);

    // How soon after a record's first sample its second is taken, so that
    // its first figures come without waiting a whole interval.
    static constexpr int kFollowUpMs = 200;

Q_SIGNALS:
    // cpu_usage in percent of all processors, memory_usage in KiB.
    void SignalComponentStatus(CID component_id, double cpu_usage, qulonglong memory_usage);

protected:
    void run() override;

private:
    struct MonitoredProcess {
        uint64_t last_system_time = 0;  // 100 ns units
        uint64_t last_kernel_time = 0;
        uint64_t last_user_time = 0;
        platform::SampleHandle handle;
        CID component_id;
        bool has_first_sample = false;
        bool follow_up = false;  // first sample just taken: the second comes soon
    };
    struct Report {
        double cpu_usage = 0;
        qulonglong memory_usage = 0;
    };

    // Takes one sample into `sample` (a copy of a record). Returns whether the
    // copy changed and should be written back; fills *report when there is
    // something to emit.
    bool TakeSample(MonitoredProcess& sample, std::optional<Report>* report) const;
    bool AnyFollowUp() const;
    // Sleeps ms, or less when Stop comes meanwhile.
    void Pause(int ms);

    std::atomic<bool> is_stop_{false};
    std::atomic<int> interval_{500};  // ms
    mutable QMutex mutex_;
    QList<MonitoredProcess*> processes_;  // guarded by mutex_; owned

    // Held by the sampler from copying a record until its copy is written
    // back; RemoveProcess takes it before closing and deleting a record, so a
    // handle in use is never closed and a record's address is never reused
    // while the sampler may compare it. Lock order: sampling_mutex_, then mutex_.
    QMutex sampling_mutex_;

    // Makes run()'s decision to end and Start()'s decision to start one step
    // each, so a Start right after a Stop can't land while run() is leaving.
    QMutex start_mutex_;
    bool sampler_active_ = false;  // guarded by start_mutex_

    // Stop wakes the pause; is_stop_ is tested under pause_mutex_, so the
    // wake can't fall between the test and the wait.
    QMutex pause_mutex_;
    QWaitCondition pause_;
};

}  // namespace lpcserver
