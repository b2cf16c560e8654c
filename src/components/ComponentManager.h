// The library's one process-wide object: owns the data bus and the monitor,
// and keeps the component table (id -> the QProcess running it) and the
// about-to-close list.
//
// Lives on the manager's thread: the hosting thread in own-thread mode, the
// thread that called lpcserver::Init in direct mode. Every slot and every
// component QProcess runs there. Load and unload workers call
// AddComponentWithID and the list operations directly on their threads; host
// threads reach the queries through the business processor.
//
// Lock order: ptr_components_mutex_, then ptr_about_to_close_mutex_, the
// monitor's lock or the data bus's registry lock. Nobody calls into the
// manager while holding the bus's or the monitor's lock.
#pragma once

#include "api/ObjectSingleton.h"
#include "api/Types.h"
#include "components/ComponentOptions.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace lpcserver {

class CBusinessProcessor;
class CChildProcess;
class CComponentMonitor;
class CDataBus;
namespace platform {
class ProcessImageCache;
}

class CComponentManager : public QObject, public CObjectSingleton<CComponentManager> {
    Q_OBJECT
public:
    CComponentManager();
    ~CComponentManager() override;

    bool IsInit() const { return is_init_; }
    CDataBus* GetDataBus() const { return ptr_data_bus_; }
    CComponentMonitor* GetComponentMonitor() const { return ptr_component_monitor_; }

    // The component a connecting pid belongs to; empty for a stranger.
    // Manager's thread.
    CID GetComponentIDByProcessID(qint64 process_id);
    qint64 GetComponentProcessID(const CID& component_id);
    QList<CID> GetLoadedComponentIDs();
    void AddComponentAboutToClose(const CID& component_id);
    void RemoveComponentAboutToClose(const CID& component_id);
    bool IsComponentAboutToClose(const CID& component_id);
    // The data bus, when a component's connection has ended by itself: true
    // while an unload waits for the component, whose process then stays
    // until it exits or the unload's time-out ends it. Should the unload
    // stop waiting with the process still there (cancelled), the component
    // is ended then, as any whose connection ended. Manager's thread.
    bool KeepAfterConnectionEnd(const CID& component_id);

    // Ends every running process whose image is `file_path` (a stale
    // instance of the component's program), never the calling process nor a
    // pid for which `spare`, asked just before the kill, says true; each one
    // ended is logged (Warn) with `for_component`, the component whose load
    // ended it. False, with 1005 or 1006, when one could not be ended.
    // `images`, when given, is what earlier searches read of /proc (see
    // ProcessImageCache).
    static bool TerminateProcessesByImagePath(const QString& file_path,
        platform::ProcessImageCache* images = nullptr,
        const std::function<bool(int64_t)>& spare = nullptr, const CID& for_component = CID());

    // AddComponentWithID for one entry of a load batch: the search for stale
    // instances reuses what the batch's earlier entries read of /proc, so a
    // batch reads each process's exe link once, not once per entry.
    // `options`, when given, are the entry's environment, folder and
    // restart policy.
    bool AddBatchComponent(const CID& component_id, const QString& file_path,
        const QStringList& arguments, platform::ProcessImageCache* images,
        const ComponentOptions* options = nullptr);

    // The component said it is ready ({"method":"componentReady"} to "0");
    // emits SignalComponentReady when it is in the table. Any thread.
    void MarkReady(const CID& component_id);
    // An unload takes a component that waits to be restarted: the restart
    // is dropped and the id leaves the table; true when there was one. Any
    // thread.
    bool CancelRestart(const CID& component_id);
    // A load batch gave up on the component: its end is no reason to
    // restart it. Any thread.
    void ForgoRestart(const CID& component_id);

    // One loaded component as "getComponentStatus" reports it.
    struct ComponentStatus {
        CID id;
        qint64 pid = 0;
        const char* state = "starting";  // "starting", "connected", "closing" or "restarting"
        qint64 seconds = 0;  // since the process started running
        std::optional<double> cpu_percent;  // from the monitor, once it has sampled
        std::optional<qulonglong> memory_kib;
    };
    // Every loaded component in id order; any thread. The first call starts
    // the monitor, so CPU and memory appear from the call after its first
    // two passes on.
    QList<ComponentStatus> GetComponentStatus();

    // Why the component last failed to load or ended on its own, in words;
    // empty when nothing went wrong since it was last added. Any thread.
    std::string GetFailure(const CID& component_id);
    // Logs the one line that says why a component failed or ended
    // ("Component ID: CAUSE", Error or Warn) and keeps CAUSE for GetFailure.
    void NoteFailure(const CID& component_id, const std::string& cause, bool is_error);

    // Components started after this call lead a process group of their own
    // (a terminal's Ctrl-C then reaches the host alone). Any thread, also
    // before Init.
    static void SetOwnProcessGroups(bool on) { own_process_groups_.store(on); }
    // Off: loads no longer end stale instances of a component's program.
    // Any thread, also before Init.
    static void SetStaleInstanceSweep(bool on) { stale_instance_sweep_.store(on); }
    // Tests: runs on the manager's thread right after a component's process
    // has started, before its pid is recorded (with the table lock held).
    void SetStartedHookForTesting(std::function<void(qint64 pid)> hook)
    {
        started_hook_for_testing_ = std::move(hook);
    }

Q_SIGNALS:
    // Once per dumped component, after it left the table; manager's thread.
    void SignalComponentProcessClosed(CID component_id);
    // A component said it is ready; on its connection's thread.
    void SignalComponentReady(CID component_id);

public Q_SLOTS:
    bool Init(QString server_name);
    bool Uninit();
    bool AddComponentWithID(const CID& component_id, QString file_path, QStringList arguments);
    void RemoveComponent(const CID& component_id);

private Q_SLOTS:
    void OnComponentStateChanged(QProcess::ProcessState state);
    void OnComponentDumped(CID component_id);
    void StartProcess(QProcess* ptr_process, QString program, QStringList args);

private:
    // What the table doesn't say about a component; guarded by the table lock.
    struct Details {
        QString program;
        QElapsedTimer running_since;  // valid once the process runs
        bool connected = false;
        bool connection_ended = false;  // kept by KeepAfterConnectionEnd
    };
    // A component's process has ended: says how, unless the library ended
    // it or an unload asked it to.
    void OnProcessFinished(const CID& component_id, QProcess* process, int exit_code,
        QProcess::ExitStatus exit_status);
    // The end of a process kept by KeepAfterConnectionEnd, as its handle
    // shows it.
    void OnKeptProcessEnded(const CID& component_id, CChildProcess* process);
    // Kept by KeepAfterConnectionEnd, and no unload waits for it any more.
    bool HasEndedConnection(const CID& component_id);
    // Its connection came up (the table's "connected" and the process's mark).
    void MarkConnected(CID component_id);
    // Before the end of a process that has no connection yet is handled:
    // adopts one it made that the listener still holds.
    void TakeLastConnection(const CID& component_id, QProcess* process);
    // Why a process that never ran could not start, once.
    void ExplainStartFailure(const CID& component_id, QProcess* process);
    // Whether pid is the process of a component in the table.
    bool IsComponentProcess(int64_t pid);

    // Runs notify once the host callback has had what the component sent
    // before its end, waiting a bounded time; `method` names the report in
    // the warning when the wait runs out.
    void NotifyAfterLastPackets(const CID& component_id, const char* method,
        const std::function<void(CBusinessProcessor*)>& notify);

    enum class RestartPlan { kNone, kPlanned, kCancelled };
    // After a dump of a supervised component: starts the delay before its
    // restart, or says why not.
    // `clean`: it ran and exited with code 0.
    RestartPlan PlanRestart(const CID& component_id, bool clean);
    // The delay's end (manager's thread): starts the component again.
    void Restart(const CID& component_id, quint64 generation);
    // "componentClosed" (unless `notify` is false) and the signal, with no lock held.
    void FinishDump(const CID& component_id, bool notify);

    static std::atomic<bool> own_process_groups_;
    static std::atomic<bool> stale_instance_sweep_;

    bool is_init_ = false;
    QRecursiveMutex* ptr_components_mutex_;  // recursive: Uninit, dumps and AddComponentWithID nest
    QMap<CID, CChildProcess*> components_;  // guarded by ptr_components_mutex_
    CDataBus* ptr_data_bus_ = nullptr;  // Qt child
    CComponentMonitor* ptr_component_monitor_ = nullptr;  // owned
    QRecursiveMutex* ptr_about_to_close_mutex_;  // recursive
    QList<CID> about_to_close_ids_;  // guarded by ptr_about_to_close_mutex_
    QMap<CID, Details> details_;  // guarded by ptr_components_mutex_
    struct Figures {
        double cpu_percent = 0;
        qulonglong memory_kib = 0;
    };
    QMutex figures_mutex_;  // taken last; the monitor's thread writes under it
    QMap<CID, Figures> figures_;  // guarded by figures_mutex_
    // The pids of the table's started processes, by id. Its own leaf lock,
    // not the table's: a start records its pid at once, also while a load's
    // sweep for stale instances holds the table lock and asks for it.
    std::function<void(qint64)> started_hook_for_testing_;  // manager's thread
    QMutex pids_mutex_;  // taken last
    QMap<CID, qint64> pids_;  // guarded by pids_mutex_
    // The component whose process end is being handled, while the listener
    // is emptied for its last connection; manager's thread.
    CID ending_id_;
    // A component with a restart policy, from its load until it ends for
    // good; guarded by the table lock.
    struct Supervision {
        QString program;
        QStringList arguments;
        ComponentOptions options;
        QList<qint64> restart_times;  // ms on clock_, of the restarts in the last window
        QPointer<CChildProcess> ended;  // the process the last removal took
        bool forgo = false;  // ForgoRestart
        bool waiting = false;  // ended; in its delay (the id is held, as "restarting")
        quint64 generation = 0;  // the delay's timer that counts
        int attempt = 0;
        int delay_ms = 0;
        std::string cause;  // GetFailure's words for the end that led to the delay
    };
    QMap<CID, Supervision> supervision_;  // guarded by ptr_components_mutex_
    QElapsedTimer clock_;  // monotonic, started at construction
    QMutex failures_mutex_;  // taken last
    std::map<CID, std::string> failures_;  // guarded by failures_mutex_
};

}  // namespace lpcserver
