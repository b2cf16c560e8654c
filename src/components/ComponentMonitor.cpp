#include "components/ComponentMonitor.h"
#include "api/Tsan.h"

#include "log/Trace.h"

#include <algorithm>

namespace lpcserver {

namespace {

// Process-wide; every construction refreshes it, since processors can come
// online while the host runs. Atomic: another monitor's sampler may read it.
std::atomic<int> number_of_processors{1};

QString IdText(const CID& id)
{
    return QString::fromStdString(id);
}

}  // namespace

std::optional<double> CpuUsagePercent(uint64_t busy_100ns, uint64_t elapsed_100ns, int processors)
{
    if (elapsed_100ns == 0) {
        return std::nullopt;
    }
    const double fraction = static_cast<double>(busy_100ns) / static_cast<double>(elapsed_100ns) /
        static_cast<double>(std::max(processors, 1));
    return fraction * 100.0;
}

qulonglong BytesToKiB(uint64_t bytes)
{
    return bytes / 1024u;
}

CComponentMonitor::CComponentMonitor()
{
    qRegisterMetaType<CID>("CID");
    number_of_processors = platform::ProcessorCount();
}

CComponentMonitor::~CComponentMonitor()
{
    // Destroying a QThread whose run() is still executing aborts the process.
    Stop();
    wait();
    for (MonitoredProcess* record : qAsConst(processes_)) {
        platform::CloseSampleHandle(record->handle);
        delete record;
    }
    processes_.clear();
}

void CComponentMonitor::Start()
{
    QMutexLocker lock(&start_mutex_);
    is_stop_ = false;
    if (sampler_active_) {
        return;  // run() sees is_stop_ false at its next check and goes on
    }
    // run() may have decided to end and not have returned yet.
    wait();
    sampler_active_ = true;
    start(QThread::InheritPriority);
}

void CComponentMonitor::Stop()
{
    QMutexLocker lock(&pause_mutex_);
    is_stop_ = true;
    pause_.wakeAll();
}

void CComponentMonitor::Pause(int ms)
{
    QMutexLocker lock(&pause_mutex_);
    if (!is_stop_) {
        pause_.wait(&pause_mutex_, static_cast<unsigned long>(ms));
    }
}

void CComponentMonitor::SetInterval(int ms)
{
    interval_ = std::max(ms, 1);
}

void CComponentMonitor::AddProcess(CID component_id, qint64 process_id)
{
    int error = 0;
    std::optional<platform::SampleHandle> handle = platform::OpenSampleHandle(process_id, &error);
    if (!handle) {
        LPC_TRACE() << "component monitor: cannot open process" << process_id << "of"
                    << IdText(component_id) << "errno" << error;
        return;
    }
    QMutexLocker lock(&mutex_);
    for (const MonitoredProcess* record : qAsConst(processes_)) {
        if (record->component_id == component_id) {
            // Never seen by the sampler, so closing it here is safe.
            platform::CloseSampleHandle(*handle);
            return;
        }
    }
    auto* record = new MonitoredProcess;
    record->handle = *handle;
    record->component_id = std::move(component_id);
    processes_.append(record);
}

void CComponentMonitor::RemoveProcess(CID component_id)
{
    MonitoredProcess* record = nullptr;
    {
        QMutexLocker lock(&mutex_);
        for (int i = 0; i < processes_.size(); ++i) {
            if (processes_.at(i)->component_id == component_id) {
                record = processes_.takeAt(i);
                break;
            }
        }
    }
    if (!record) {
        return;
    }
    // The sampler may have copied this record just before we took it out and
    // still be reading through the copied handle: closing now could hand its
    // descriptor number to another open. The sampler holds sampling_mutex_
    // from copy to write-back, so once we hold it that sample is over.
    QMutexLocker sampling(&sampling_mutex_);
    platform::CloseSampleHandle(record->handle);
    sampling.unlock();
    delete record;
}

QList<CID> CComponentMonitor::MonitoredIds() const
{
    QMutexLocker lock(&mutex_);
    QList<CID> ids;
    for (const MonitoredProcess* record : processes_) {
        ids.append(record->component_id);
    }
    return ids;
}

void CComponentMonitor::run()
{
    tsan::ThreadEnd(this);
    for (;;) {
        {
            QMutexLocker lock(&start_mutex_);
            if (is_stop_) {
                sampler_active_ = false;
                return;
            }
        }
        SampleOnce();
        // A record that just got its first sample gets its second after a
        // short pause, so that a status asked for soon after shows figures.
        if (!is_stop_ && AnyFollowUp()) {
            Pause(std::min(kFollowUpMs, interval_.load()));
            if (is_stop_) {
                continue;
            }
            SampleOnce(true);
        }
        Pause(interval_.load());
    }
}

bool CComponentMonitor::AnyFollowUp() const
{
    QMutexLocker lock(&mutex_);
    return std::any_of(processes_.cbegin(), processes_.cend(),
        [](const MonitoredProcess* record) { return record->follow_up; });
}

void CComponentMonitor::SampleOnce(bool follow_ups_only)
{
    for (int i = 0;; ++i) {
        if (is_stop_) {
            return;
        }
        QMutexLocker sampling(&sampling_mutex_);
        const MonitoredProcess* record = nullptr;
        MonitoredProcess sample;
        {
            QMutexLocker lock(&mutex_);
            if (i >= processes_.size()) {
                return;
            }
            record = processes_.at(i);
            sample = *record;
        }
        if (follow_ups_only && !sample.follow_up) {
            continue;
        }

        std::optional<Report> report;
        // One quick follow-up at most, whether or not this sample reads.
        const bool had_follow_up = sample.follow_up;
        sample.follow_up = false;
        if (TakeSample(sample, &report) || had_follow_up) {
            QMutexLocker lock(&mutex_);
            // Same pointer, same record: RemoveProcess frees a record only
            // after taking sampling_mutex_, so its address can't be reused yet.
            if (i < processes_.size() && processes_.at(i) == record) {
                MonitoredProcess* target = processes_.at(i);
                target->last_system_time = sample.last_system_time;
                target->last_kernel_time = sample.last_kernel_time;
                target->last_user_time = sample.last_user_time;
                target->has_first_sample = sample.has_first_sample;
                target->follow_up = sample.follow_up;
            }
        }
        sampling.unlock();

        // Unlocked, so a directly connected slot may call RemoveProcess.
        if (report) {
            Q_EMIT SignalComponentStatus(
                sample.component_id, report->cpu_usage, report->memory_usage);
        }
    }
}

bool CComponentMonitor::TakeSample(MonitoredProcess& sample, std::optional<Report>* report) const
{
    const uint64_t now = platform::SystemTime100ns();
    uint64_t kernel = 0;
    uint64_t user = 0;
    int error = 0;
    if (!platform::ReadProcessTimes(sample.handle, &kernel, &user, &error)) {
        LPC_TRACE() << "component monitor: cannot read times of" << IdText(sample.component_id)
                    << "errno" << error;
        return false;
    }

    if (!sample.has_first_sample) {
        sample.last_system_time = now;
        sample.last_kernel_time = kernel;
        sample.last_user_time = user;
        sample.has_first_sample = true;
        sample.follow_up = true;
        return true;
    }

    const uint64_t busy = (user - sample.last_user_time) + (kernel - sample.last_kernel_time);
    const std::optional<double> cpu =
        CpuUsagePercent(busy, now - sample.last_system_time, number_of_processors);
    if (!cpu) {
        // Keep the old marks: the next sample then covers the whole span.
        return false;
    }

    uint64_t bytes = 0;
    if (!platform::ReadPrivateMemory(sample.handle, &bytes, &error)) {
        LPC_TRACE() << "component monitor: cannot read memory of" << IdText(sample.component_id)
                    << "errno" << error;
        return false;
    }
    sample.last_system_time = now;
    sample.last_kernel_time = kernel;
    sample.last_user_time = user;
    *report = Report{*cpu, BytesToKiB(bytes)};
    return true;
}

}  // namespace lpcserver
