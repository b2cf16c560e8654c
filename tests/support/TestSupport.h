// Shared helpers for the test binaries.
#pragma once

#include "lpcserver/lpcserver.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace lpcserver {
class CComponentManager;
class CDataBus;
}  // namespace lpcserver

namespace lpctest {

// Base time-out for waits on events, scaled by LPC_TEST_TIMEOUT_SCALE (for
// sanitizer and valgrind runs).
int TimeoutMs(int base_ms = 10000);

// A load test's count, shrunk by LPC_TEST_LOAD_SCALE (0..1) for slow builds,
// to no fewer than at_least.
int LoadScaled(int full, int at_least);

// True in ThreadSanitizer builds, for the few tests that must skip there
// (each says why; docs/RELIABILITY.md lists them).
constexpr bool kUnderThreadSanitizer =
#if defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// True in AddressSanitizer (and UBSan) builds.
constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// A server name nobody else uses: lpc-test-<pid>-<random>-<n>, so ctest -j
// is safe. Its socket is made in SocketFolder() (SocketFolder.h), which
// TMPDIR names for this process and its children.
QString UniqueServerName();

// Absolute path of a test helper program (tests/helpers in the build tree);
// an absolute name is taken as it is.
QString HelperPath(const QString& name);

// True in a Windows build that runs under Wine, which can't show some of
// what Windows does (another process's CPU time and private memory).
bool UnderWine();

// How the library reports a test helper's or an example's deliberate crash:
// "killed by signal 6 (SIGABRT)", on Windows "crashed with status 0xC000001D
// (illegal instruction)".
QString CrashCause();

// Whether a process of that id exists (on Linux a zombie too).
bool ProcessAlive(qint64 pid);

// Ends the process of that id at once (SIGKILL; on Windows TerminateProcess).
bool KillProcess(qint64 pid);

// A private program file for one component: a hard link (a copy under Wine,
// or where linking fails) of the helper (a program of tests/helpers, or any
// absolute path) under a per-process temporary folder. Loading a component ends
// every other running process of the same program file, so components that
// run side by side, here or in a parallel test binary, each need their own.
QString ComponentProgram(
    const QString& tag, const QString& helper = QStringLiteral("fake_component"));

// Starts a component through the manager of the running library (direct
// mode, on the manager's thread) and waits until its connection is
// attributed to it. The program defaults to a private copy of the test
// component.
bool StartComponent(const std::string& id, const QStringList& args, QString program = QString());

// A SendEx of `body` to an echoing component: true when the same body came
// back from it.
bool EchoesBack(const std::string& id, const std::string& body);

// Records what reaches the host callback, on whichever library thread, and
// re-emits each record on the recorder's own thread.
class CallbackRecorder : public QObject {
    Q_OBJECT
public:
    CallbackRecorder();
    ~CallbackRecorder() override;

    // Registers with lpcserver::SetInvokeCallBack.
    bool Install();
    static bool Callback(const lpcserver::tag_LPCCallBackData& data, void* user_data);
    // Records like Callback, then answers a request with body "pong" and
    // these extra headers. Recorded first: the reply may end the test's wait
    // before this returns.
    static bool RecordAndReply(const lpcserver::tag_LPCCallBackData& data, void* user_data,
        const std::map<std::string, std::string>& extra_headers = {});

    std::vector<lpcserver::tag_LPCCallBackData> Records();
    int Count();
    // Records whose JSON body has this "method" (server notifications).
    std::vector<lpcserver::tag_LPCCallBackData> WithMethod(const QString& method);
    int CountMethod(const QString& method);
    // "componentClosed" reports that name this component.
    int CountClosed(const std::string& id);
    // Waits until pred holds for the records, processing events meanwhile.
    bool WaitFor(
        const std::function<bool(const std::vector<lpcserver::tag_LPCCallBackData>&)>& pred,
        int timeout_ms = TimeoutMs());
    void Clear();

Q_SIGNALS:
    void Received();

private:
    QMutex mutex_;
    std::vector<lpcserver::tag_LPCCallBackData> records_;  // guarded by mutex_
};

// Base of the direct-mode end-to-end tests: the test's thread owns the
// QCoreApplication and is the manager's thread. SetUpBus inits the library
// under a fresh name, listens and installs a recorder; TearDownBus undoes it.
class DirectBusTest : public QObject {
protected:
    bool SetUpBus();
    bool TearDownBus();

    QString name_;
    lpcserver::CDataBus* bus_ = nullptr;
    lpcserver::CComponentManager* manager_ = nullptr;
    std::unique_ptr<CallbackRecorder> recorder_;
};

// Turns the library's developer traces on while it lives (they are off
// unless asked for), for the tests that read them.
class TracesOn {
public:
    TracesOn();
    ~TracesOn();
    TracesOn(const TracesOn&) = delete;
    TracesOn& operator=(const TracesOn&) = delete;
};

// Captures the library's log entries ("lpcserver" logger) while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList Messages();
    // Each entry as "LEVEL message", e.g. "ERROR Component c1: ...".
    QStringList Entries();
    // Messages that contain `text`.
    int Count(const QString& text);

private:
    struct Impl;
    Impl* impl_;
};

// "method" of a JSON body, or empty.
QString MethodOf(const std::string& body);

// How many process descriptors (pidfds) this process holds open.
int OpenPidfdCount();

// What this process holds open: its descriptors (/proc/self/fd); on Windows
// its handles (GetProcessHandleCount, under Wine the system's handle list).
// Windows tells events apart: Qt keeps one for each QMutex it ever saw
// contended and never closes it, so how many there are depends on timing.
// On Linux kButEvents is every descriptor and kEvents none. -1 when it can't
// be read.
enum class Descriptors { kAll, kButEvents, kEvents };
int OpenDescriptorCount(Descriptors which = Descriptors::kAll);

// What those are, for a failure's message: "socket x3, /dev/null x1, ...";
// on Windows by the handles' types, "File x9, Event x20, ...".
QString OpenDescriptorKinds();

// Threads of this process (/proc/self/task); on Windows the entries of a
// Tool Help thread snapshot that this pid owns, but for the workers of the
// system's thread pool, which come and go by themselves. -1 when it can't be
// read.
int ThreadCount();

// Processes whose parent is this one, zombies included; on Windows, which
// has none, the running processes that a Tool Help snapshot gives this pid
// as parent. -1 when it can't be read.
int ChildProcessCount();

}  // namespace lpctest
