// The exported functions. Init and Uninit must not run concurrently with each
// other or with any other function here (the host's duty); the send
// functions may be called from any number of threads while initialised.
#include "api/LastError.h"
#include "components/AbstractWorker.h"
#include "components/ComponentManager.h"
#include "components/ComponentMonitor.h"
#include "dispatch/ControlServer.h"
#include "dispatch/WorkThread.h"
#include "log/Trace.h"
#include "log/VorlixLog.h"
#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"
#include "platform/platform.h"
#include "transport/ClientThread.h"
#include "transport/DataBus.h"
#include "transport/HeaderPacket.h"

#include <QCoreApplication>
#include <QFile>
#include <QSemaphore>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace lpcserver {

namespace {

// Process-wide state; no lock (see above). Function-local statics, so that
// loading the library constructs nothing.
struct ApiState {
    CComponentManager* ptr_object = nullptr;
    bool own_thread_mode = false;
    // Direct mode: the thread that called Init, whose event loop runs the bus.
    std::thread::id direct_thread;
    // Set once the hosting thread was created; never cleared, so a process
    // runs the hosting thread at most once.
    bool host_thread_created = false;
    std::thread host_thread;
    QSemaphore host_thread_semaphore{0};

    ~ApiState()
    {
        // Destroying a joinable thread aborts the process; UninitAtExit has
        // joined it unless it could not.
        if (host_thread.joinable()) {
            host_thread.detach();
        }
    }
};

ApiState& State()
{
    static ApiState state;
    return state;
}

void HostThreadProc()
{
    ApiState& state = State();
    int argc = 0;
    QCoreApplication application(argc, nullptr);
    state.ptr_object = CComponentManager::CreateInstance();
    state.host_thread_semaphore.release(1);
    QCoreApplication::exec();
    // No event loop runs here any more: deliver what is still queued (a
    // finished worker's release, for one) and what Uninit handed to
    // deleteLater (component processes, cancelled workers).
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool IsInitialised()
{
    const ApiState& state = State();
    return state.ptr_object && state.ptr_object->IsInit();
}

// A host that exits without Uninit in own-thread mode: its components are
// ended as Uninit ends them and the hosting thread is joined. Registered
// once the hosting thread is set up, so that it runs before the statics that
// this set-up constructed are destroyed.
// A thread the library started: the work thread, a batch worker, a
// connection's thread, the monitor's. Host callbacks and the traffic tap run
// on them.
bool OnLibraryThread()
{
    QThread* thread = QThread::currentThread();
    return dynamic_cast<CWorkThread*>(thread) || dynamic_cast<CAbstractWorker*>(thread) ||
        dynamic_cast<CClientThread*>(thread) || dynamic_cast<CComponentMonitor*>(thread);
}

void UninitAtExit()
{
    ApiState& state = State();
    if (!state.host_thread.joinable()) {
        return;
    }
    // Windows ended the hosting thread and every other one before this
    // library's exit handlers: a teardown would wait for them for good.
    // The components end with the process's job.
    if (platform::ProcessEndingWithoutThreads()) {
        state.host_thread.detach();
        return;
    }
    // exit() from a callback on one of the library's threads: the teardown
    // would wait for that very thread, which never returns from exit(), or
    // for the hosting thread while that waits for it. Nothing is torn down;
    // the components end with the process (they die with their parent).
    if (state.host_thread.get_id() == std::this_thread::get_id() || OnLibraryThread()) {
        return;
    }
    if (IsInitialised()) {
        Uninit();
        return;
    }
    // The manager's set-up failed, but the hosting thread runs its loop.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
    state.host_thread.join();
}

// Statics are destroyed in the reverse order of their construction,
// interleaved with exit handlers: what the teardown uses is built before
// UninitAtExit is registered, so that it is still there when that runs.
void BuildTeardownStatics()
{
    Vorlix::details::CLog::PrepareStatics();
    lpcTrace();
    HeaderTerminator();
}

CDataBus* Bus()
{
    return State().ptr_object->GetDataBus();
}

// A call that blocks until the bus's thread has run it. From a callback on
// the work thread, the bus's thread must not wait meanwhile for that
// thread's deliveries.
template <class Call> void OnBusThread(QObject* context, Call call)
{
    const CWorkThread::WaitingForBusThread waiting(Bus()->GetWorkThread());
    QMetaObject::invokeMethod(context, std::move(call), Qt::BlockingQueuedConnection);
}

}  // namespace

LPCSERVER_EXPORT bool Init(const std::string& server_name, bool own_thread)
{
    ApiState& state = State();
    if (state.ptr_object || state.host_thread_created) {
        SetLPCLastError(kErrorAlreadyInitialised);
        return false;
    }
    // Nothing would run the bus: no event loop could deliver its sockets'
    // events or its queued calls, and every wait for it would time out.
    if (!own_thread && !QCoreApplication::instance()) {
        LPC_LOG_ERROR("[LPC] Init in direct mode refused: the process has no QCoreApplication; "
                      "create one on this thread first, or call Init(name, true)");
        SetLPCLastError(kErrorNoQtApplication);
        return false;
    }
    // Each connected component costs a few descriptors; the common soft
    // limit of 1024 would end a bus near 200 components.
    int limit_error = 0;
    if (!platform::RaiseDescriptorLimit(&limit_error)) {
        LPC_LOG_WARN("[LPC] could not raise the open-file limit, errno %d", limit_error);
    }
    const QString name = QString::fromStdString(server_name);
    if (!own_thread) {
        state.own_thread_mode = false;
        state.direct_thread = std::this_thread::get_id();
        state.ptr_object = CComponentManager::CreateInstance();
        return state.ptr_object->Init(name);
    }
    // A second application object in one process is undefined in Qt; a Qt
    // host already has its event loop and uses direct mode.
    if (QCoreApplication::instance()) {
        LPC_LOG_ERROR("[LPC] Init in own-thread mode refused: the process already has a "
                      "QCoreApplication; call Init(name, false) on its thread instead");
        SetLPCLastError(kErrorHostThread);
        return false;
    }
    state.own_thread_mode = true;
    try {
        state.host_thread = std::thread(HostThreadProc);
    } catch (const std::system_error&) {
        SetLPCLastError(kErrorHostThread);
        return false;
    }
    state.host_thread_created = true;
    state.host_thread_semaphore.acquire(1);
    bool result = false;
    QMetaObject::invokeMethod(state.ptr_object, "Init", Qt::BlockingQueuedConnection,
        Q_RETURN_ARG(bool, result), Q_ARG(QString, name));
    BuildTeardownStatics();
    std::atexit(&UninitAtExit);
    return result;
}

LPCSERVER_EXPORT bool Uninit()
{
    ApiState& state = State();
    bool result = false;
    if (!IsInitialised()) {
        return false;
    }
    if (!state.own_thread_mode) {
        LPC_TRACE() << "zkr Start ptr_object->Uninit";
        result = state.ptr_object->Uninit();
    } else {
        // Traced from the hosting thread: Qt gives every thread that logs
        // through it per-thread data, and a host thread that outlives the
        // application object would never get it back.
        QMetaObject::invokeMethod(
            state.ptr_object, []() { LPC_TRACE() << "zkr Start invokeMethod Uninit"; },
            Qt::BlockingQueuedConnection);
        QMetaObject::invokeMethod(
            state.ptr_object, "Uninit", Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, result));
        QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
        if (state.host_thread.joinable()) {
            state.host_thread.join();
        }
    }
    CComponentManager::DestroyInstance();
    state.ptr_object = nullptr;
    return result;
}

LPCSERVER_EXPORT bool StartListen()
{
    if (!IsInitialised()) {
        SetLPCLastError(kErrorNotInitialised);
        return false;
    }
    if (!State().own_thread_mode) {
        return Bus()->StartListen();
    }
    bool result = false;
    CDataBus* bus = Bus();
    OnBusThread(bus, [bus, &result]() { result = bus->StartListen(); });
    // Its code landed on the hosting thread; the caller reads its own.
    if (!result && Bus()->GetListenError() != 0) {
        SetLPCLastError(Bus()->GetListenError());
    }
    return result;
}

LPCSERVER_EXPORT bool EnableControl(bool allow_changes)
{
    if (!IsInitialised()) {
        SetLPCLastError(kErrorNotInitialised);
        return false;
    }
    bool ok = false;
    int error = 0;
    CDataBus* bus = Bus();
    const auto start = [&]() { ok = CControlServer::Start(bus, allow_changes, &error); };
    if (QThread::currentThread() == bus->thread()) {
        start();
    } else {
        OnBusThread(bus, start);
    }
    if (!ok) {
        SetLPCLastError(kErrorControlUnavailable);
    }
    return ok;
}

LPCSERVER_EXPORT std::string ControlSocketPath(const std::string& server_name)
{
    return QFile::encodeName(CControlServer::SocketPath(QString::fromStdString(server_name)))
        .toStdString();
}

LPCSERVER_EXPORT bool StopListen()
{
    if (!IsInitialised()) {
        SetLPCLastError(kErrorNotInitialised);
        return false;
    }
    if (!State().own_thread_mode) {
        Bus()->StopListen();
    } else {
        CDataBus* bus = Bus();
        OnBusThread(bus, [bus]() { bus->StopListen(); });
    }
    return true;
}

LPCSERVER_EXPORT unsigned long long Send(const tag_LPCRequestData& request)
{
    if (!IsInitialised()) {
        SetLPCLastError(kErrorNotInitialised);
        return kNoMessageId;
    }
    return Bus()->Send(request);
}

LPCSERVER_EXPORT bool Send(
    tag_LPCResponseData& response, const tag_LPCRequestData& request, int time_out)
{
    unsigned long long message_id = kNoMessageId;
    return SendEx(response, request, message_id, time_out);
}

LPCSERVER_EXPORT bool SendEx(tag_LPCResponseData& response, const tag_LPCRequestData& request,
    unsigned long long& message_id, int time_out)
{
    if (!IsInitialised()) {
        SetLPCLastError(kErrorNotInitialised);
        return false;
    }
    return Bus()->SendEx(response, request, message_id, time_out);
}

LPCSERVER_EXPORT bool Reply(const tag_LPCReplyData& reply)
{
    if (!IsInitialised()) {
        SetLPCLastError(kErrorNotInitialised);
        return false;
    }
    return Bus()->Reply(reply);
}

LPCSERVER_EXPORT bool Notify(const tag_LPCNotifyData& notify)
{
    if (!IsInitialised()) {
        SetLPCLastError(kErrorNotInitialised);
        return false;
    }
    return Bus()->Notify(notify);
}

LPCSERVER_EXPORT bool SetInvokeCallBack(LPCInvokeCallBack callback, void* user_data)
{
    if (!IsInitialised()) {
        SetLPCLastError(kErrorNotInitialised);
        return false;
    }
    return Bus()->SetInvokeCallBack(callback, user_data);
}

LPCSERVER_EXPORT bool MayWaitForBus()
{
    // No Qt call: a host thread that asks gets no Qt thread data.
    const ApiState& state = State();
    if (!IsInitialised()) {
        return true;
    }
    const std::thread::id bus_thread =
        state.own_thread_mode ? state.host_thread.get_id() : state.direct_thread;
    if (bus_thread != std::this_thread::get_id()) {
        return true;
    }
    SetLPCLastError(kErrorWouldBlockEventLoop);
    return false;
}

LPCSERVER_EXPORT std::string GetComponentFailure(const std::string& component_id)
{
    if (!IsInitialised()) {
        return std::string();
    }
    return CComponentManager::Instance()->GetFailure(component_id);
}

LPCSERVER_EXPORT void SetComponentsInOwnProcessGroup(bool on)
{
    CComponentManager::SetOwnProcessGroups(on);
}

LPCSERVER_EXPORT void SetStaleInstanceSweep(bool on)
{
    CComponentManager::SetStaleInstanceSweep(on);
}

}  // namespace lpcserver
