#include "components/ComponentManager.h"

#include "api/LastError.h"
#include "components/ChildProcess.h"
#include "components/ComponentMonitor.h"
#include "dispatch/BusinessProcessor.h"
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

std::string Utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

}  // namespace

std::atomic<bool> CComponentManager::own_process_groups_{false};

CComponentManager::CComponentManager()
    : QObject(nullptr),
      ptr_components_mutex_(new QRecursiveMutex),
      ptr_about_to_close_mutex_(new QRecursiveMutex)
{
    qRegisterMetaType<CID>("CID");
    qRegisterMetaType<QProcess::ProcessState>("QProcess::ProcessState");
    qRegisterMetaType<QProcess*>("QProcess*");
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
        connect(ptr_data_bus_, &CDataBus::SignalClientConnected, this, [this](CID id) {
            QMutexLocker locker(ptr_components_mutex_);
            const auto it = details_.find(id);
            if (it != details_.end()) {
                it->connected = true;
                components_.value(id)->setProperty(kConnected, true);
            }
        });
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
        while (!components_.isEmpty()) {
            LPC_TRACE() << "zkr CComponentManager Uninit";
            const CID id = components_.firstKey();
            RemoveComponent(id);
        }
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
    if (process_id == 0) {
        return CID();
    }
    QMutexLocker locker(ptr_components_mutex_);
    for (auto it = components_.cbegin(); it != components_.cend(); ++it) {
        if (it.value()->processId() == process_id) {
            return it.key();
        }
    }
    return CID();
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
    return components_.keys();
}

void CComponentManager::AddComponentAboutToClose(const CID& component_id)
{
    QMutexLocker locker(ptr_about_to_close_mutex_);
    about_to_close_ids_.append(component_id);
}

void CComponentManager::RemoveComponentAboutToClose(const CID& component_id)
{
    QMutexLocker locker(ptr_about_to_close_mutex_);
    about_to_close_ids_.removeAll(component_id);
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
    const QStringList& arguments, platform::ProcessImageCache* images)
{
    QMutexLocker locker(ptr_components_mutex_);
    const char* id = component_id.c_str();
    if (components_.contains(component_id)) {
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
    ptr_data_bus_->ReserveClient(component_id);
    components_.insert(component_id, process);
    details_.insert(component_id, Details{file_path, QElapsedTimer(), false});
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
    } else if (!TerminateProcessesByImagePath(file_path, images)) {
        NoteFailure(component_id,
            "an earlier instance of its program could not be ended: " + Utf8(file_path), true);
        ok = false;
    }
    if (!ok) {
        RemoveComponent(component_id);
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
    {
        // Removed while this start was queued: nothing may run for it. The
        // object is still alive, as its deleteLater was posted after this call.
        QMutexLocker locker(ptr_components_mutex_);
        bool in_table = false;
        for (auto it = components_.cbegin(); it != components_.cend() && !in_table; ++it) {
            in_table = it.value() == ptr_process;
        }
        if (!in_table) {
            return;
        }
    }
    program = QDir::fromNativeSeparators(QDir::toNativeSeparators(program));
    LPC_LOG_INFO("[log2.0]CComponentManager::StartProcess:Start process, program: %s",
        program.toUtf8().constData());
    ptr_process->start(program, args, QIODevice::ReadWrite);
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
    RemoveComponent(component_id);
    if (need_notify) {
        LPC_TRACE() << "zkr OnComponentDumped need_notify:" << component_id.c_str();
        if (CBusinessProcessor* processor =
                ptr_data_bus_ ? ptr_data_bus_->GetBusinessProcessor() : nullptr) {
            processor->NotifyComponentClosed(component_id);
        }
    }
    LPC_TRACE() << "zkr StartSignalComponentProcessClosed";
    emit SignalComponentProcessClosed(component_id);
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
        components_.erase(it);
        details_.remove(component_id);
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
        ptr_data_bus_->CloseClient(component_id);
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
    }
    for (ComponentStatus& status : list) {
        if (IsComponentAboutToClose(status.id)) {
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

bool CComponentManager::TerminateProcessesByImagePath(
    const QString& file_path, platform::ProcessImageCache* images)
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
        const std::optional<std::string> image = platform::ProcessImagePath(handle, pid, &error);
        if (image && platform::SameProgramPath(*image, target)) {
            if (platform::KillProcess(handle, &error)) {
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
