#include "components/ComponentManager.h"

#include "api/LastError.h"
#include "components/ChildProcess.h"
#include "components/ComponentMonitor.h"
#include "dispatch/BusinessProcessor.h"
#include "dispatch/WorkThread.h"
#include "log/Trace.h"
#include "log/VorlixLog.h"
#include "lpcserver/lpcserver.h"
#include "platform/platform.h"
#include "transport/DataBus.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>

#include <cerrno>

namespace lpcserver {

namespace {

QString Now()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz"));
}

// What a component's process went through, kept on the process object:
// its end is reported by QProcess after the component has left the table,
// and the order of QProcess's signals differs between Qt versions.
const char kRan[] = "lpcRan";  // it reached Running
const char kConnected[] = "lpcConnected";  // its connection came up
const char kEndedOnItsOwn[] = "lpcEndedOnItsOwn";  // NotRunning came before any removal
const char kAskedToEnd[] = "lpcAskedToEnd";  // an unload had asked it to exit
const char kStartExplained[] = "lpcStartExplained";  // its failure to start is logged

// How long a removal waits for a killed process's end to be seen.
constexpr int kEndWaitMs = 10000;

// How long a process kept after its connection's end may take to show
// QProcess its end, once the kernel has shown it.
constexpr int kSeeKeptEndMs = 1000;

// How long "componentClosed" waits for the component's last packets to
// reach the host callback.
constexpr int kDeliveredWaitMs = 2000;

std::string Utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// Why an id can never be on the wire (a header field's value ends at CR LF,
// its name at ':'; "0" is the server itself), or empty when it can.
std::string InvalidIdCause(const CID& id)
{
    if (id.empty()) {
        return "invalid id: it is empty";
    }
    if (id == "0") {
        return "invalid id: \"0\" is the server's own";
    }
    for (const char c : id) {
        switch (c) {
        case ':':
            return "invalid id: it holds ':'";
        case '\r':
            return "invalid id: it holds a carriage return (CR)";
        case '\n':
            return "invalid id: it holds a line feed (LF)";
        case '\0':
            return "invalid id: it holds a NUL byte";
        default:
            break;
        }
    }
    return std::string();
}

// The id for a log line: the bytes that would break the line, escaped.
std::string Printable(const CID& id)
{
    std::string text = "\"";
    for (const char c : id) {
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\0') {
            text += "\\0";
        } else {
            text += c;
        }
    }
    return text + "\"";
}

}  // namespace

std::atomic<bool> CComponentManager::own_process_groups_{false};
std::atomic<bool> CComponentManager::stale_instance_sweep_{true};

CComponentManager::CComponentManager()
    : QObject(nullptr),
      ptr_components_mutex_(new QRecursiveMutex),
      ptr_about_to_close_mutex_(new QRecursiveMutex)
{
    qRegisterMetaType<CID>("CID");
    qRegisterMetaType<QProcess::ProcessState>("QProcess::ProcessState");
    qRegisterMetaType<QProcess*>("QProcess*");
    clock_.start();
}

CComponentManager::~CComponentManager()
{
    delete ptr_components_mutex_;
    delete ptr_about_to_close_mutex_;
}

bool CComponentManager::Init(QString server_name)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (is_init_) {
        return true;
    }
    if (!ptr_component_monitor_) {
        ptr_component_monitor_ = new CComponentMonitor();
    }
    if (!ptr_data_bus_) {
        ptr_data_bus_ = new CDataBus(this);
        ptr_data_bus_->SetServerName(server_name);
        connect(ptr_data_bus_, &CDataBus::SignalClientConnected, this,
            [](CID id) { LPC_TRACE() << "connected: " << id.c_str(); });
        connect(ptr_data_bus_, &CDataBus::SignalClientConnected, this,
            &CComponentManager::MarkConnected);
        connect(ptr_data_bus_, &CDataBus::SignalClientDisconnected, this,
            &CComponentManager::OnComponentDumped);
        ptr_data_bus_->Init();
    }
    // Direct: the figures are stored on the monitor's own thread.
    connect(
        ptr_component_monitor_, &CComponentMonitor::SignalComponentStatus, this,
        [this](CID id, double cpu_usage, qulonglong memory_usage) {
            QMutexLocker locker(&figures_mutex_);
            figures_.insert(id, Figures{cpu_usage, memory_usage});
        },
        Qt::DirectConnection);
    is_init_ = true;
    return true;
}

bool CComponentManager::Uninit()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!is_init_) {
        return false;
    }
    if (ptr_data_bus_) {
        ptr_data_bus_->Stop();
    }
    {
        QMutexLocker locker(ptr_components_mutex_);
        supervision_.clear();  // nothing restarts from here on
    }
    // Each removal without the table's lock: a connection's thread may
    // need it (a readiness notice looks its component up) before it can
    // end, and the removal waits for that thread.
    for (;;) {
        CID id;
        {
            QMutexLocker locker(ptr_components_mutex_);
            if (components_.isEmpty()) {
                break;
            }
            id = components_.firstKey();
        }
        LPC_TRACE() << "zkr CComponentManager Uninit";
        RemoveComponent(id);
    }
    if (ptr_data_bus_) {
        LPC_TRACE() << "zkr ptr_data_bus_ Uninit";
        ptr_data_bus_->Uninit();
        delete ptr_data_bus_;
        ptr_data_bus_ = nullptr;
    }
    if (ptr_component_monitor_) {
        ptr_component_monitor_->Stop();
        ptr_component_monitor_->wait();
        delete ptr_component_monitor_;
        ptr_component_monitor_ = nullptr;
    }
    is_init_ = false;
    return is_init_;
}

CID CComponentManager::GetComponentIDByProcessID(qint64 process_id)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (process_id == 0) {
        return CID();
    }
    QMutexLocker locker(ptr_components_mutex_);
    for (auto it = components_.cbegin(); it != components_.cend(); ++it) {
        if (it.value()->processId() == process_id) {
            return it.key();
        }
    }
    // QProcess forgets the pid of a process whose end it has seen; while
    // that end is being handled, the pid recorded at its start still names it.
    if (!ending_id_.empty()) {
        QMutexLocker pids(&pids_mutex_);
        if (pids_.value(ending_id_, 0) == process_id) {
            return ending_id_;
        }
    }
    return CID();
}

void CComponentManager::MarkConnected(CID component_id)
{
    QMutexLocker locker(ptr_components_mutex_);
    const auto it = details_.find(component_id);
    if (it != details_.end()) {
        it->connected = true;
        components_.value(component_id)->setProperty(kConnected, true);
    }
}

void CComponentManager::TakeLastConnection(const CID& component_id, QProcess* process)
{
    if (!ptr_data_bus_ || !process->property(kRan).toBool()) {
        return;
    }
    // A component that connects, writes and exits at once: the event loop
    // may show its end before the accept of its connection, and once the
    // process is removed its pid names nobody, so the connection would be
    // refused with everything it sent. The listener is emptied first.
    if (!ptr_data_bus_->HasConnection(component_id)) {
        ending_id_ = component_id;
        ptr_data_bus_->AcceptPending();
        ending_id_.clear();
    }
    // Its own report of the connection may still be queued behind this end.
    if (ptr_data_bus_->HasConnection(component_id)) {
        MarkConnected(component_id);
    }
}

qint64 CComponentManager::GetComponentProcessID(const CID& component_id)
{
    QMutexLocker locker(ptr_components_mutex_);
    const auto it = components_.constFind(component_id);
    return it == components_.cend() ? 0 : it.value()->processId();
}

QList<CID> CComponentManager::GetLoadedComponentIDs()
{
    QMutexLocker locker(ptr_components_mutex_);
    QList<CID> ids = components_.keys();
    bool restarting = false;
    for (auto it = supervision_.cbegin(); it != supervision_.cend(); ++it) {
        if (it->waiting && !components_.contains(it.key())) {
            ids.append(it.key());
            restarting = true;
        }
    }
    if (restarting) {
        std::sort(ids.begin(), ids.end());
    }
    return ids;
}

void CComponentManager::AddComponentAboutToClose(const CID& component_id)
{
    QMutexLocker locker(ptr_about_to_close_mutex_);
    about_to_close_ids_.append(component_id);
}

void CComponentManager::RemoveComponentAboutToClose(const CID& component_id)
{
    {
        QMutexLocker locker(ptr_about_to_close_mutex_);
        about_to_close_ids_.removeAll(component_id);
    }
    // An unload that stops waiting (cancelled) while the process it kept
    // after its connection's end still runs: that end now counts as any
    // other's. Looked at again on the manager's thread, where a removal the
    // unload queued before (its time-out) has run by then.
    if (HasEndedConnection(component_id)) {
        QMetaObject::invokeMethod(
            this,
            [this, component_id]() {
                if (HasEndedConnection(component_id)) {
                    OnComponentDumped(component_id);
                }
            },
            Qt::QueuedConnection);
    }
}

void CComponentManager::OnKeptProcessEnded(const CID& component_id, CChildProcess* process)
{
    const auto kept = [this, &component_id, process]() {
        QMutexLocker locker(ptr_components_mutex_);
        return components_.value(component_id) == process &&
            details_.value(component_id).connection_ended;
    };
    if (!kept()) {
        return;
    }
    // QProcess sees the end within this wait and runs the usual dump; where
    // it can't (SIGCHLD blocked in every thread), the dump starts here.
    process->WaitForEnd(kSeeKeptEndMs);
    if (kept()) {
        OnComponentDumped(component_id);
    }
}

bool CComponentManager::HasEndedConnection(const CID& component_id)
{
    QMutexLocker locker(ptr_components_mutex_);
    const auto it = details_.constFind(component_id);
    return it != details_.cend() && it->connection_ended && !IsComponentAboutToClose(component_id);
}

bool CComponentManager::KeepAfterConnectionEnd(const CID& component_id)
{
    Q_ASSERT(QThread::currentThread() == thread());
    QMutexLocker locker(ptr_components_mutex_);
    const auto it = details_.find(component_id);
    if (it == details_.end() || !IsComponentAboutToClose(component_id)) {
        return false;
    }
    it->connection_ended = true;
    LPC_LOG_INFO("Component %s closed its connection while being unloaded; its process has the "
                 "unload's time-out to exit",
        component_id.c_str());
    return true;
}

bool CComponentManager::IsComponentAboutToClose(const CID& component_id)
{
    QMutexLocker locker(ptr_about_to_close_mutex_);
    return about_to_close_ids_.contains(component_id);
}

bool CComponentManager::AddComponentWithID(
    const CID& component_id, QString file_path, QStringList arguments)
{
    return AddBatchComponent(component_id, file_path, arguments, nullptr);
}

bool CComponentManager::AddBatchComponent(const CID& component_id, const QString& file_path,
    const QStringList& arguments, platform::ProcessImageCache* images,
    const ComponentOptions* options)
{
    // Refused before anything starts: the component could never connect
    // under it, nor be addressed.
    const std::string invalid = InvalidIdCause(component_id);
    if (!invalid.empty()) {
        SetLPCLastError(kErrorInvalidComponentId);
        LPC_LOG_ERROR("Component %s: %s", Printable(component_id).c_str(), invalid.c_str());
        QMutexLocker failures(&failures_mutex_);
        failures_[component_id] = invalid;
        return false;
    }
    QMutexLocker locker(ptr_components_mutex_);
    const char* id = component_id.c_str();
    const auto supervised = supervision_.constFind(component_id);
    if (components_.contains(component_id) ||
        (supervised != supervision_.cend() && supervised->waiting)) {
        LPC_LOG_WARN("Component is already loaded, compent_id: %s", id);
        return true;
    }
    if (!ptr_data_bus_) {
        return false;
    }
    auto* process = new CChildProcess();
    // Output goes where the host's goes; no input: no pipe to keep open.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    // A component dies with its host, which started it from this (the
    // manager's) thread: a killed host can't end it itself.
    process->SetEndsWithHost(own_process_groups_.load());
    if (options && options->HasEnvironment()) {
        process->setProcessEnvironment(options->Environment());
    }
    if (options && !options->working_directory.isEmpty()) {
        process->setWorkingDirectory(options->working_directory);
    }
    process->moveToThread(thread());
    connect(process, &QProcess::stateChanged, this, &CComponentManager::OnComponentStateChanged);
    connect(process, &QProcess::errorOccurred, this,
        [this, component_id, process](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                ExplainStartFailure(component_id, process);
            }
        });
    // A removal whose end QProcess saw late leaves the process object
    // behind; the manager may be gone by the time it sees it.
    process->WhenExitKnown([manager = QPointer<CComponentManager>(this), component_id, process](
                               int exit_code, QProcess::ExitStatus exit_status) {
        if (manager) {
            manager->OnProcessFinished(component_id, process, exit_code, exit_status);
        }
    });
    // Kept after its connection's end (an unload waits for it), a process's
    // own end is all that tells the component has gone.
    process->OnEndShown([manager = QPointer<CComponentManager>(this), component_id,
                            watched = QPointer<CChildProcess>(process)]() {
        // Queued: the notifier that calls this may go with the end it shows.
        if (manager) {
            QMetaObject::invokeMethod(
                manager,
                [manager, component_id, watched]() {
                    if (manager && watched) {
                        manager->OnKeptProcessEnded(component_id, watched.data());
                    }
                },
                Qt::QueuedConnection);
        }
    });
    ptr_data_bus_->ReserveClient(component_id);
    components_.insert(component_id, process);
    details_.insert(component_id, Details{file_path, QElapsedTimer(), false});
    if (options && options->restart.kind != RestartPolicy::kNever) {
        // Restart puts back the restarts counted so far.
        Supervision& supervision = supervision_[component_id];
        supervision = Supervision();
        supervision.program = file_path;
        supervision.arguments = arguments;
        supervision.options = *options;
    } else {
        supervision_.remove(component_id);  // left by an earlier instance's forced removal
    }
    {
        QMutexLocker failures(&failures_mutex_);
        failures_.erase(component_id);
    }

    bool ok = true;
    if (file_path.isEmpty()) {
        SetLPCLastError(kErrorEmptyProgramPath);
        NoteFailure(component_id, "no program path given", true);
        ok = false;
    } else if (!QFile::exists(file_path)) {
        NoteFailure(component_id, "no such file: " + Utf8(file_path), true);
        ok = false;
    } else if (options && !options->working_directory.isEmpty() &&
        !QFileInfo(options->working_directory).isDir()) {
        SetLPCLastError(kErrorNoWorkingDirectory);
        NoteFailure(
            component_id, "no such working folder: " + Utf8(options->working_directory), true);
        ok = false;
    } else if (stale_instance_sweep_.load() &&
        !TerminateProcessesByImagePath(
            file_path, images, [this](int64_t pid) { return IsComponentProcess(pid); },
            component_id)) {
        NoteFailure(component_id,
            "an earlier instance of its program could not be ended: " + Utf8(file_path), true);
        ok = false;
    }
    if (!ok) {
        RemoveComponent(component_id);
        supervision_.remove(component_id);
        return false;
    }

    QStringList command_line;
    command_line << ptr_data_bus_->GetServerName() << QString::fromStdString(component_id)
                 << arguments;
    QMetaObject::invokeMethod(this, "StartProcess", Qt::QueuedConnection, Q_ARG(QProcess*, process),
        Q_ARG(QString, file_path), Q_ARG(QStringList, command_line));
    LPC_LOG_INFO("Start process invokeMethod, compent_id: %s", id);
    return true;
}

void CComponentManager::StartProcess(QProcess* ptr_process, QString program, QStringList args)
{
    Q_ASSERT(QThread::currentThread() == thread());
    CID id;
    // Held until the pid is recorded: a sweep runs under this lock, so the
    // sweep of another load never meets this child between its exec and
    // that record, where it would take it for a stale instance.
    QMutexLocker table(ptr_components_mutex_);
    // Removed while this start was queued: nothing may run for it. The
    // object is still alive, as its deleteLater was posted after this call.
    bool in_table = false;
    for (auto it = components_.cbegin(); it != components_.cend() && !in_table; ++it) {
        in_table = it.value() == ptr_process;
        if (in_table) {
            id = it.key();
        }
    }
    if (!in_table) {
        return;
    }
    program = QDir::fromNativeSeparators(QDir::toNativeSeparators(program));
    LPC_LOG_INFO("[log2.0]CComponentManager::StartProcess:Start process, program: %s",
        program.toUtf8().constData());
    ptr_process->start(program, args, QIODevice::ReadWrite);
    if (started_hook_for_testing_) {
        started_hook_for_testing_(ptr_process->processId());
    }
    if (ptr_process->processId() > 0) {
        QMutexLocker locker(&pids_mutex_);
        pids_.insert(id, ptr_process->processId());
    }
}

bool CComponentManager::IsComponentProcess(int64_t pid)
{
    QMutexLocker locker(&pids_mutex_);
    for (const qint64 known : pids_) {
        if (known == pid) {
            return true;
        }
    }
    return false;
}

void CComponentManager::OnComponentStateChanged(QProcess::ProcessState state)
{
    Q_ASSERT(QThread::currentThread() == thread());
    auto* process = qobject_cast<QProcess*>(sender());
    CID component_id;
    bool found = false;
    {
        // Only the look-up is locked: a dump calls the host, and a host call
        // on another thread may need the table (a query to "0") while the
        // callback here waits for it (a replaced callback pair).
        QMutexLocker locker(ptr_components_mutex_);
        for (auto it = components_.cbegin(); it != components_.cend(); ++it) {
            if (it.value() == process) {
                component_id = it.key();
                found = true;
                break;
            }
        }
    }
    if (!found) {
        LPC_LOG_ERROR("Cannot find componet, component_id: %s", "");
        return;
    }
    const char* id = component_id.c_str();
    switch (state) {
    case QProcess::NotRunning: {
        // An exit after the library asked for it (an unload) is no error.
        const bool asked = IsComponentAboutToClose(component_id);
        if (asked) {
            LPC_LOG_INFO("QProcess NotRunning.[component_id:%s]", id);
        } else {
            LPC_LOG_ERROR("QProcess NotRunning.[component_id:%s]", id);
        }
        TakeLastConnection(component_id, process);
        process->setProperty(kEndedOnItsOwn, true);
        process->setProperty(kAskedToEnd, asked);
        if (!process->property(kRan).toBool()) {
            // Explained before the dump sequence reports it; the system's
            // message only comes with errorOccurred.
            ExplainStartFailure(component_id, process);
        }
        OnComponentDumped(component_id);
        break;
    }
    case QProcess::Starting:
        LPC_LOG_INFO("QProcess Starting.[component_id:%s]", id);
        break;
    case QProcess::Running:
        LPC_LOG_INFO("QProcess Running.[component_id:%s]", id);
        {
            QMutexLocker locker(ptr_components_mutex_);
            details_[component_id].running_since.start();
        }
        process->setProperty(kRan, true);
        if (ptr_component_monitor_) {
            ptr_component_monitor_->AddProcess(component_id, process->processId());
        }
        break;
    default:
        LPC_LOG_INFO("QProcess StateChanged state error.[component_id:%s][state:%d]", id,
            static_cast<int>(state));
        break;
    }
}

void CComponentManager::OnComponentDumped(CID component_id)
{
    Q_ASSERT(QThread::currentThread() == thread());
    LPC_LOG_INFO("Component dumped, component_id: %s", component_id.c_str());
    const bool need_notify = !IsComponentAboutToClose(component_id);
    QPointer<CChildProcess> process;
    bool supervised = false;
    {
        QMutexLocker locker(ptr_components_mutex_);
        const auto it = supervision_.find(component_id);
        if (it != supervision_.end()) {
            // A connection that ended first has had its process removed already.
            process = components_.value(component_id, it->ended);
            supervised = need_notify && process && !it->forgo && !it->waiting;
            if (supervised) {
                it->waiting = true;  // held from here on: a load of the id finds it loaded
            } else {
                supervision_.erase(it);
            }
        }
    }
    RemoveComponent(component_id);
    if (!supervised) {
        FinishDump(component_id, need_notify);
        return;
    }
    const auto plan = [this, component_id](bool clean) {
        switch (PlanRestart(component_id, clean)) {
        case RestartPlan::kPlanned:
            break;  // no close until the restarts give up
        case RestartPlan::kCancelled:
            FinishDump(component_id, false);  // an unload took it meanwhile
            break;
        case RestartPlan::kNone:
            FinishDump(component_id, true);
            break;
        }
    };
    if (process->property(kRan).toBool()) {
        // Decided once the end is known: inside a NotRunning notification
        // neither the exit status nor the cause is.
        process->WhenExitKnown([manager = QPointer<CComponentManager>(this), plan](
                                   int exit_code, QProcess::ExitStatus exit_status) {
            if (manager) {
                plan(exit_status == QProcess::NormalExit && exit_code == 0);
            }
        });
    } else {
        plan(false);  // it never ran: no end to wait for
    }
}

void CComponentManager::FinishDump(const CID& component_id, bool notify)
{
    if (notify) {
        LPC_TRACE() << "zkr OnComponentDumped need_notify:" << component_id.c_str();
        NotifyAfterLastPackets(
            component_id, "componentClosed", [component_id](CBusinessProcessor* processor) {
                processor->NotifyComponentClosed(component_id);
            });
    }
    LPC_TRACE() << "zkr StartSignalComponentProcessClosed";
    emit SignalComponentProcessClosed(component_id);
}

void CComponentManager::NotifyAfterLastPackets(const CID& component_id, const char* method,
    const std::function<void(CBusinessProcessor*)>& notify)
{
    // What the component sent before its end reaches the host before the
    // news of that end: its packets wait in the host queue, and this report
    // doesn't go through it. Where the host callback waits for this very
    // thread, the report follows them through that queue instead, and this
    // thread goes on.
    CWorkThread* work_thread = ptr_data_bus_ ? ptr_data_bus_->GetWorkThread() : nullptr;
    CBusinessProcessor* processor = ptr_data_bus_ ? ptr_data_bus_->GetBusinessProcessor() : nullptr;
    if (!processor) {
        return;
    }
    if (!work_thread) {
        notify(processor);
        return;
    }
    const auto how = work_thread->RunAfterDelivered(
        [processor, notify]() { notify(processor); }, kDeliveredWaitMs);
    if (how == CWorkThread::Delivery::kTimedOut) {
        LPC_LOG_WARN("[LPC] %s for %s goes to the host before all of its last packets: the "
                     "host callback is more than %d ms behind",
            method, component_id.c_str(), kDeliveredWaitMs);
    } else if (how == CWorkThread::Delivery::kStillBehind) {
        LPC_LOG_WARN("[LPC] %s for %s goes to the host before all of its last packets: the "
                     "host callback has not moved since an earlier wait for it ran out",
            method, component_id.c_str());
    }
}

CComponentManager::RestartPlan CComponentManager::PlanRestart(const CID& component_id, bool clean)
{
    const char* id = component_id.c_str();
    QMutexLocker locker(ptr_components_mutex_);
    const auto it = supervision_.find(component_id);
    if (it == supervision_.end() || !it->waiting || IsComponentAboutToClose(component_id)) {
        supervision_.remove(component_id);
        return RestartPlan::kCancelled;
    }
    const RestartPolicy& policy = it->options.restart;
    if (policy.kind == RestartPolicy::kNever ||
        (policy.kind == RestartPolicy::kOnFailure && clean)) {
        supervision_.erase(it);
        return RestartPlan::kNone;
    }
    const qint64 now = clock_.elapsed();
    const qint64 window_ms = static_cast<qint64>(policy.within_seconds) * 1000;
    while (!it->restart_times.isEmpty() && now - it->restart_times.first() >= window_ms) {
        it->restart_times.removeFirst();
    }
    if (it->restart_times.size() >= policy.max_restarts) {
        LPC_LOG_ERROR("Component %s: restarted %d times within %d s; the brake is on, no more "
                      "restarts",
            id, static_cast<int>(it->restart_times.size()), policy.within_seconds);
        supervision_.erase(it);
        return RestartPlan::kNone;
    }
    it->attempt = static_cast<int>(it->restart_times.size()) + 1;
    it->delay_ms = policy.DelayBefore(it->attempt);
    it->cause = GetFailure(component_id);
    const quint64 generation = ++it->generation;
    LPC_LOG_WARN("Component %s: restart %d in %d ms", id, it->attempt, it->delay_ms);
    // A timer, not a wait: the manager's thread goes on, and a crash loop
    // costs one wake-up per attempt.
    QTimer::singleShot(it->delay_ms, this,
        [this, component_id, generation]() { Restart(component_id, generation); });
    return RestartPlan::kPlanned;
}

void CComponentManager::Restart(const CID& component_id, quint64 generation)
{
    Q_ASSERT(QThread::currentThread() == thread());
    int attempt = 0;
    int delay_ms = 0;
    std::string cause;
    bool started = false;
    {
        QMutexLocker locker(ptr_components_mutex_);
        const auto it = supervision_.find(component_id);
        if (it == supervision_.end() || !it->waiting || it->generation != generation) {
            return;  // unloaded, or the host went, during the delay
        }
        it->waiting = false;
        QList<qint64> restart_times = it->restart_times;
        restart_times.append(clock_.elapsed());
        const quint64 next_generation = it->generation + 1;
        attempt = it->attempt;
        delay_ms = it->delay_ms;
        cause = it->cause;
        // Copies: the start makes the record anew, or removes it when it fails.
        const QString program = it->program;
        const QStringList arguments = it->arguments;
        const ComponentOptions options = it->options;
        started = AddBatchComponent(component_id, program, arguments, nullptr, &options);
        const auto restarted = supervision_.find(component_id);
        if (started && restarted != supervision_.end()) {
            restarted->restart_times = restart_times;
            restarted->generation = next_generation;
        }
    }
    if (!started) {  // its cause is noted
        FinishDump(component_id, true);
        return;
    }
    LPC_LOG_INFO("Component %s: restarted, attempt %d", component_id.c_str(), attempt);
    // Behind the old instance's last packets, as a close would be; the new
    // instance can't have sent any yet: its connection is taken on this thread.
    NotifyAfterLastPackets(component_id, "componentRestarted",
        [component_id, attempt, cause, delay_ms](CBusinessProcessor* processor) {
            processor->NotifyComponentRestarted(component_id, attempt, cause, delay_ms);
        });
}

bool CComponentManager::CancelRestart(const CID& component_id)
{
    QMutexLocker locker(ptr_components_mutex_);
    const auto it = supervision_.find(component_id);
    if (it == supervision_.end() || !it->waiting || components_.contains(component_id)) {
        return false;
    }
    supervision_.erase(it);
    LPC_LOG_INFO("Component %s: unloaded while waiting to restart", component_id.c_str());
    return true;
}

void CComponentManager::ForgoRestart(const CID& component_id)
{
    QMutexLocker locker(ptr_components_mutex_);
    const auto it = supervision_.find(component_id);
    if (it != supervision_.end()) {
        it->forgo = true;
    }
}

void CComponentManager::MarkReady(const CID& component_id)
{
    {
        QMutexLocker locker(ptr_components_mutex_);
        if (!components_.contains(component_id)) {
            return;
        }
    }
    emit SignalComponentReady(component_id);
}

void CComponentManager::RemoveComponent(const CID& component_id)
{
    CChildProcess* component = nullptr;
    {
        QMutexLocker locker(ptr_components_mutex_);
        const auto it = components_.find(component_id);
        if (it == components_.end()) {
            return;
        }
        component = it.value();
        const auto supervised = supervision_.find(component_id);
        if (supervised != supervision_.end()) {
            supervised->ended = component;  // for the dump that may follow
        }
        components_.erase(it);
        details_.remove(component_id);
    }
    {
        QMutexLocker pids(&pids_mutex_);
        pids_.remove(component_id);
    }
    {
        QMutexLocker figures(&figures_mutex_);
        figures_.remove(component_id);
    }
    // The library ends this process itself: its end is neither a failure to
    // explain nor a process to look for in the table.
    QObject::disconnect(
        component, &QProcess::stateChanged, this, &CComponentManager::OnComponentStateChanged);
    if (!component->property(kEndedOnItsOwn).toBool()) {
        component->setProperty(kAskedToEnd, IsComponentAboutToClose(component_id));
    }
    const char* id = component_id.c_str();
    if (ptr_component_monitor_) {
        ptr_component_monitor_->RemoveProcess(component_id);
    }
    // Killed before its connection goes: a component that saw the close
    // first could exit on its own, and that end would read as a failure.
    component->Kill();
    if (ptr_data_bus_) {
        // A process that ended by itself may have left its last packets in
        // the socket: they are read before the connection goes.
        ptr_data_bus_->CloseClient(component_id, component->property(kEndedOnItsOwn).toBool());
    }
    LPC_TRACE() << "zkr QProcess waitForFinished start component_id" << id << " time" << Now();
    // Bounded: an end that QProcess doesn't see in time (its SIGCHLD is late)
    // leaves the object to be released once it does.
    const bool finished = component->WaitForEnd(kEndWaitMs);
    const int exit_code = component->exitCode();
    const QString error_string = component->errorString();
    LPC_TRACE() << "zkr ptr_component->waitForFinished() begin " << id << " time" << Now()
                << " exitCode:" << exit_code << " errorString is " << error_string;
    LPC_TRACE() << "zkr ptr_component->waitForFinished() end, ret:" << finished << "id:" << id
                << " time" << Now();
    if (!finished) {
        LPC_LOG_WARN("Component %s: the end of its process was not seen in time; the process "
                     "object goes once it is",
            id);
    }
    if (exit_code != 0) {
        component->kill();
        LPC_TRACE() << "zkr kill errorString is " << component->errorString();
    }
    // Never a direct delete: this may run inside the process's own
    // stateChanged notification.
    component->ReleaseWhenEnded();
    LPC_TRACE() << "zkr ptr_component->deleteLater() time" << Now();
}

void CComponentManager::OnProcessFinished(
    const CID& component_id, QProcess* process, int exit_code, QProcess::ExitStatus exit_status)
{
    const bool crashed = exit_status == QProcess::CrashExit;
    if (!process->property(kRan).toBool() || process->property(kAskedToEnd).toBool()) {
        return;  // a failure to start is explained elsewhere; an unload is no failure
    }
    // The kill of a removal. A process whose connection ended because it
    // died (the usual order for a crash) is removed before its own end is
    // seen, and then ends with its own status, not with this one.
    if (!process->property(kEndedOnItsOwn).toBool() && crashed &&
        exit_code == platform::kKillSignal) {
        return;
    }
    const std::string when =
        process->property(kConnected).toBool() ? " while running" : " before connecting";
    if (crashed) {
        NoteFailure(component_id, platform::CrashText(exit_code) + when, true);
    } else {
        NoteFailure(
            component_id, "exited with code " + std::to_string(exit_code) + when, exit_code != 0);
    }
}

void CComponentManager::ExplainStartFailure(const CID& component_id, QProcess* process)
{
    if (!process->property(kEndedOnItsOwn).toBool() ||
        process->property(kStartExplained).toBool()) {
        return;  // ended by the library while it was starting, or told already
    }
    const QString program = process->program();
    const QFileInfo info(program);
    std::string cause;
    if (!info.exists()) {
        cause = "no such file: " + Utf8(program);
    } else if (info.isDir()) {
        cause = "is a folder, not a program: " + Utf8(program);
    } else if (!info.isExecutable()) {
        cause = "not executable (permission denied): " + Utf8(program);
    } else if (process->error() == QProcess::FailedToStart) {
        cause = "failed to start: " + Utf8(process->errorString());
    } else {
        return;  // the system's message follows with errorOccurred
    }
    process->setProperty(kStartExplained, true);
    NoteFailure(component_id, cause, true);
}

void CComponentManager::NoteFailure(
    const CID& component_id, const std::string& cause, bool is_error)
{
    if (is_error) {
        LPC_LOG_ERROR("Component %s: %s", component_id.c_str(), cause.c_str());
    } else {
        LPC_LOG_WARN("Component %s: %s", component_id.c_str(), cause.c_str());
    }
    QMutexLocker locker(&failures_mutex_);
    failures_[component_id] = cause;
}

std::string CComponentManager::GetFailure(const CID& component_id)
{
    QMutexLocker locker(&failures_mutex_);
    const auto it = failures_.find(component_id);
    return it == failures_.end() ? std::string() : it->second;
}

QList<CComponentManager::ComponentStatus> CComponentManager::GetComponentStatus()
{
    if (ptr_component_monitor_) {
        ptr_component_monitor_->Start();  // does nothing once it runs
    }
    QList<ComponentStatus> list;
    {
        QMutexLocker locker(ptr_components_mutex_);
        for (auto it = components_.cbegin(); it != components_.cend(); ++it) {
            ComponentStatus status;
            status.id = it.key();
            status.pid = it.value()->processId();
            const Details details = details_.value(it.key());
            if (details.connected) {
                status.state = "connected";
            }
            if (details.running_since.isValid()) {
                status.seconds = details.running_since.elapsed() / 1000;
            }
            list.append(status);
        }
        bool restarting = false;
        for (auto it = supervision_.cbegin(); it != supervision_.cend(); ++it) {
            if (it->waiting && !components_.contains(it.key())) {
                ComponentStatus status;
                status.id = it.key();
                status.state = "restarting";
                list.append(status);
                restarting = true;
            }
        }
        if (restarting) {
            std::sort(list.begin(), list.end(),
                [](const ComponentStatus& a, const ComponentStatus& b) { return a.id < b.id; });
        }
    }
    for (ComponentStatus& status : list) {
        if (IsComponentAboutToClose(status.id) && status.pid != 0) {
            status.state = "closing";
        }
        QMutexLocker figures(&figures_mutex_);
        const auto it = figures_.constFind(status.id);
        if (it != figures_.cend()) {
            status.cpu_percent = it->cpu_percent;
            status.memory_kib = it->memory_kib;
        }
    }
    return list;
}

bool CComponentManager::TerminateProcessesByImagePath(const QString& file_path,
    platform::ProcessImageCache* images, const std::function<bool(int64_t)>& spare,
    const CID& for_component)
{
    // Compared as the kernel names a running image: symbolic links resolved,
    // " (deleted)" dropped once the file was replaced. Not by inode: hard
    // links of one file are distinct programs here.
    int error = 0;
#if defined(Q_OS_WIN)
    const std::string path = file_path.toStdString();  // the platform layer takes UTF-8
#else
    const std::string path = QFile::encodeName(file_path).toStdString();
#endif
    const std::string target = platform::CanonicalProgramPath(path, &error).value_or(path);
    const int64_t self = platform::CurrentProcessId();
    bool ok = true;
    for (const int64_t pid : platform::FindProcessesByImage(target, images)) {
        // A host that launches its own executable as a component must not
        // end itself.
        if (pid == self) {
            continue;
        }
        const platform::ProcessHandle handle = platform::OpenProcess(pid, &error);
        if (handle == platform::kInvalidProcessHandle) {
            continue;
        }
        // Read again now that the process is pinned: the number may have
        // named another process when it was listed.
        // The bus's own components are no stale instances; asked this late,
        // one started during the search is known by now.
        const std::optional<std::string> image = platform::ProcessImagePath(handle, pid, &error);
        if (image && platform::SameProgramPath(*image, target) && !(spare && spare(pid))) {
            if (platform::KillProcess(handle, &error)) {
                LPC_LOG_WARN("Stale instance ended: pid %lld, program %s, for the load of "
                             "component %s",
                    static_cast<long long>(pid), target.c_str(), for_component.c_str());
                if (!platform::WaitProcessEnded(handle, 5000, &error)) {
                    LPC_TRACE() << error;
                    SetLPCLastError(kErrorStaleStillAlive);
                    ok = false;
                }
            } else if (error != ESRCH) {  // ESRCH: it has ended meanwhile
                SetLPCLastError(kErrorStaleKillFailed);
                ok = false;
            }
        }
        platform::CloseProcess(handle);
    }
    return ok;
}

}  // namespace lpcserver
