/*
 * Supports tests that drive the lpcserver library in-process and start real component programs
 * against it. A test brings the bus up under a fresh name, starts components from their own links
 * or copies of helper programs, and waits for what the library reports. Callbacks and log lines
 * may arrive on other threads, so both are stored under a mutex and handed out as copies. The
 * counters at the end read descriptors, threads and child processes from /proc or the Windows
 * system lists, with -1 for a list that can't be read, so that a test can compare the numbers
 * before and after.
 */
#include "TestSupport.h"

#include "SocketFolder.h"
#include "components/ComponentManager.h"
#include "platform/platform.h"
#include "transport/DataBus.h"

#if defined(LPC_LOG_STDERR)
#include "log/VorlixLog.h"
#else
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>
#endif

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <system_error>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#include <winternl.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace lpctest {

// Stretches a wait for slow machines: with a scale of 2.5, a base of 2000 gives 5000. An unset
// variable or text that is no number leaves ok false, and zero or a negative scale is refused, so
// the base then stands.
int TimeoutMs(int base_ms)
{
    bool ok = false;
    const double scale = qEnvironmentVariable("LPC_TEST_TIMEOUT_SCALE").toDouble(&ok);
    return ok && scale > 0 ? static_cast<int>(base_ms * scale) : base_ms;
}

// The scale can only shrink a load, never grow it: full 1000 with 0.2 gives 200, while 0.01 gives
// 10, which at_least 50 lifts to 50. A scale of 1 or more, or one that doesn't parse, leaves the
// full load.
int LoadScaled(int full, int at_least)
{
    bool ok = false;
    const double scale = qEnvironmentVariable("LPC_TEST_LOAD_SCALE").toDouble(&ok);
    return ok && scale > 0 && scale < 1 ? std::max(at_least, static_cast<int>(full * scale)) : full;
}

// The prefix is built once per process and the counter sets its names apart: pid 4242 and random
// value 0xbeef give "lpc-test-4242-0000beef-0", then "...-1".
QString UniqueServerName()
{
    SocketFolder();  // TMPDIR is short from here on
    // Not the pid alone: pids come round again, and a killed host's socket
    // file stays behind under its name.
    static const QString prefix =
        QStringLiteral("lpc-test-%1-%2-")
            .arg(QCoreApplication::applicationPid())
            .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    // Atomic, so calls from several threads get different numbers; relaxed order is enough because
    // no other data hangs on it.
    static QAtomicInt counter;
    return prefix + QString::number(counter.fetchAndAddRelaxed(1));
}

// Wine's ntdll.dll exports wine_get_version and that of Windows doesn't, so finding the symbol
// decides it.
bool UnderWine()
{
#if defined(Q_OS_WIN)
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

#if defined(Q_OS_WIN)
namespace {

// use(handle, &error) on the process of that id; false when it can't be
// opened.
template <typename Use> bool WithProcess(qint64 pid, Use use)
{
    int error = 0;
    const lpcserver::platform::ProcessHandle handle = lpcserver::platform::OpenProcess(pid, &error);
    if (handle == lpcserver::platform::kInvalidProcessHandle) {
        return false;
    }
    // The result is kept until the handle is closed, so use must not hold on to the handle after
    // it returns.
    const bool result = use(handle, &error);
    lpcserver::platform::CloseProcess(handle);
    return result;
}

}  // namespace
#endif

// On Windows a wait of zero only asks whether the process has ended, and one that can't be opened
// counts as not alive. Elsewhere signal 0 delivers nothing and only checks that the process could
// be signalled; a child that has ended but isn't reaped yet still counts as alive.
bool ProcessAlive(qint64 pid)
{
#if defined(Q_OS_WIN)
    return WithProcess(pid, [](lpcserver::platform::ProcessHandle handle, int* error) {
        return !lpcserver::platform::WaitProcessEnded(handle, 0, error);
    });
#else
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

bool KillProcess(qint64 pid)
{
#if defined(Q_OS_WIN)
    return WithProcess(pid, lpcserver::platform::KillProcess);
#else
    // The check on pid matters: kill takes 0 as the caller's own process group and -1 as every
    // process it may signal. True means that the signal was sent, not that the process is gone
    // already.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
#endif
}

QString CrashCause()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("crashed with status 0xC000001D (illegal instruction)");
#else
    return QStringLiteral("killed by signal 6 (SIGABRT)");
#endif
}

// An absolute name is kept. Another is looked up in LPC_TEST_BIN_DIR at run time, or, when that is
// unset or empty, in the folder compiled in as LPC_TEST_HELPER_DIR. Whether the program exists
// isn't checked.
QString HelperPath(const QString& name)
{
    QString path = name;
    if (!QDir::isAbsolutePath(name)) {
        QString dir = qEnvironmentVariable("LPC_TEST_BIN_DIR");
        if (dir.isEmpty()) {
            dir = QStringLiteral(LPC_TEST_HELPER_DIR);
        }
        path = QDir(dir).absoluteFilePath(name);
    }
#if defined(Q_OS_WIN)
    // The programs the tests name by their Linux names.
    if (QFileInfo(path).suffix().isEmpty() && QFileInfo::exists(path + QLatin1String(".exe"))) {
        // Added only when the name has no suffix and the .exe is there, so a name that already
        // carries one stays as it is.
        path += QLatin1String(".exe");
    }
#endif
    return path;
}

// Gives each call a program path of its own, so that processes started from one helper can be told
// apart by path. Helper "bin/echo" with tag "a" becomes "echo-a-0" on the first call; the counter
// keeps a repeated tag from meeting an existing file.
QString ComponentProgram(const QString& tag, const QString& helper)
{
    // Made at the first call and shared by the later ones; it goes with its programs when the
    // process's statics are destroyed, so a returned path holds until then.
    static QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("lpc-test-programs-XXXXXX")));
    static QAtomicInt counter;
    const QString source = HelperPath(helper);
    // Windows runs a program by its full name, suffix included.
    const QString target = dir.filePath(QStringLiteral("%1-%2-%3")
                                            .arg(QFileInfo(helper).fileName(), tag)
                                            .arg(counter.fetchAndAddRelaxed(1))) +
        (source.endsWith(QLatin1String(".exe")) ? QStringLiteral(".exe") : QString());
    std::error_code error;
    // Wine names a process after the first path its image file was mapped
    // by: one started through a link, while another link of that file
    // runs, shows the other's path, and a sweep would take it for that
    // program. A copy is a file of its own there.
    if (UnderWine()) {
        error = std::make_error_code(std::errc::not_supported);
    } else {
        std::filesystem::create_hard_link(QFile::encodeName(source).toStdString(),
            QFile::encodeName(target).toStdString(), error);
    }
    // A hard link can't cross file systems, which happens when the build tree and the temporary
    // folder lie on different ones. The copy is then given the source's permissions, so that it
    // can be executed too.
    if (error) {
        QFile::copy(source, target);
        QFile::setPermissions(target, QFile::permissions(source));
    }
    return target;
}

// Needs a running bus, as SetUpBus leaves it, and returns true only once the component has
// connected, not merely been started. An empty program means a fresh link or copy of the default
// helper, tagged with the id. After a timeout the component is not taken back from the manager
// here.
bool StartComponent(const std::string& id, const QStringList& args, QString program)
{
    lpcserver::CComponentManager* manager = lpcserver::CComponentManager::Instance();
    if (!manager || !manager->GetDataBus()) {
        return false;
    }
    if (program.isEmpty()) {
        program = ComponentProgram(QString::fromStdString(id));
    }
    // The spy must exist before the component is added; a connection reported during that call
    // would otherwise be missed and the wait would run to its end.
    QSignalSpy connected(manager->GetDataBus(), &lpcserver::CDataBus::SignalClientConnected);
    if (!manager->AddComponentWithID(id, program, args)) {
        return false;
    }
    QDeadlineTimer deadline(TimeoutMs());
    while (!deadline.hasExpired()) {
        // Every round scans all signals caught so far, since another component may connect first
        // and one round may bring several.
        for (const QList<QVariant>& arguments : connected) {
            if (arguments.at(0).value<lpcserver::CID>() == id) {
                return true;
            }
        }
        // Runs the event loop, which delivers signals queued from other threads. The short slice
        // lets the loop look at the deadline again even when nothing connects.
        connected.wait(50);
    }
    return false;
}

// A full round trip: the send must succeed in time, the body must come back unchanged, and the
// answer must name the same component as its source.
bool EchoesBack(const std::string& id, const std::string& body)
{
    lpcserver::tag_LPCRequestData request;
    request.destination_id = id;
    request.body = body;
    lpcserver::tag_LPCResponseData response;
    unsigned long long message_id = lpcserver::kNoMessageId;
    return lpcserver::SendEx(response, request, message_id, TimeoutMs()) && response.body == body &&
        response.source_id == id;
}

// The order counts: the manager is fetched only after Init and StartListen have succeeded, and the
// recorder is installed last. When either of the first two fails, manager_, bus_ and recorder_ are
// left untouched.
bool DirectBusTest::SetUpBus()
{
    name_ = UniqueServerName();
    if (!lpcserver::Init(name_.toStdString(), false) || !lpcserver::StartListen()) {
        return false;
    }
    manager_ = lpcserver::CComponentManager::Instance();
    bus_ = manager_->GetDataBus();
    recorder_ = std::make_unique<CallbackRecorder>();
    return recorder_->Install();
}

// True when the manager's instance is gone after Uninit, so a test can assert that the shutdown
// was complete.
bool DirectBusTest::TearDownBus()
{
    // Uninit first: after it no callback runs any more.
    lpcserver::Uninit();
    // The library was given a bare pointer to the recorder, which is why the recorder may go only
    // now.
    recorder_.reset();
    return !lpcserver::CComponentManager::Instance();
}

// ---- CallbackRecorder ---------------------------------------------------------

CallbackRecorder::CallbackRecorder() = default;

// Takes the registration back, since Install gave the library a pointer to this object.
CallbackRecorder::~CallbackRecorder()
{
    lpcserver::SetInvokeCallBack(nullptr, nullptr);
}

// Passes this as user_data, so the recorder must stay alive while it is registered.
bool CallbackRecorder::Install()
{
    return lpcserver::SetInvokeCallBack(&CallbackRecorder::Callback, this);
}

// Static, to fit the library's plain function pointer; user_data must be the recorder given to
// Install. It may run on a thread other than the test's.
bool CallbackRecorder::Callback(const lpcserver::tag_LPCCallBackData& data, void* user_data)
{
    auto* self = static_cast<CallbackRecorder*>(user_data);
    {
        // The record is stored before Received is queued, so whoever handles Received finds it.
        // The lock ends with this block and isn't held while the event is posted.
        QMutexLocker locker(&self->mutex_);
        self->records_.push_back(data);
    }
    // Queued, so Received runs in the thread the recorder belongs to and not in the callback's;
    // the posted event also wakes a loop that is waiting there.
    QMetaObject::invokeMethod(self, "Received", Qt::QueuedConnection);
    return true;
}

// Returns a copy, so callers can walk it without the lock while callbacks go on appending.
std::vector<lpcserver::tag_LPCCallBackData> CallbackRecorder::Records()
{
    QMutexLocker locker(&mutex_);
    return records_;
}

int CallbackRecorder::Count()
{
    QMutexLocker locker(&mutex_);
    return static_cast<int>(records_.size());
}

// Takes only records whose source_id is "0"; a message from another source with the same method in
// its body is left out.
std::vector<lpcserver::tag_LPCCallBackData> CallbackRecorder::WithMethod(const QString& method)
{
    std::vector<lpcserver::tag_LPCCallBackData> result;
    for (const auto& record : Records()) {
        if (record.source_id == "0" && MethodOf(record.body) == method) {
            result.push_back(record);
        }
    }
    return result;
}

int CallbackRecorder::CountMethod(const QString& method)
{
    return static_cast<int>(WithMethod(method).size());
}

// Searches the body's text, so it relies on JSON written without spaces, as in "id":"7". The
// quotes are part of the search, which keeps id 7 from matching 71.
int CallbackRecorder::CountClosed(const std::string& id)
{
    int count = 0;
    for (const lpcserver::tag_LPCCallBackData& record : WithMethod("componentClosed")) {
        count += record.body.find("\"id\":\"" + id + "\"") != std::string::npos ? 1 : 0;
    }
    return count;
}

// The predicate gets all records since the last Clear, not just new ones, and is tried before the
// deadline is looked at, so a timeout of 0 still tests once. Other queued events of this thread
// are handled during the wait, so their slots may run inside this call.
bool CallbackRecorder::WaitFor(
    const std::function<bool(const std::vector<lpcserver::tag_LPCCallBackData>&)>& pred,
    int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!pred(Records())) {
        if (deadline.hasExpired()) {
            return false;
        }
        // Wakes on the next record (queued Received) or after 50 ms.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Call it before the step under test, so that WaitFor and the counts don't match records of an
// earlier step. A callback already under way may still add its record afterwards.
void CallbackRecorder::Clear()
{
    QMutexLocker locker(&mutex_);
    records_.clear();
}

// Does the work of a callback that answers: it records through Callback first, so user_data must
// be a CallbackRecorder here as well. The reply goes back to the request's source under the same
// message_id, and only when a response is wanted.
bool CallbackRecorder::RecordAndReply(const lpcserver::tag_LPCCallBackData& data, void* user_data,
    const std::map<std::string, std::string>& extra_headers)
{
    Callback(data, user_data);
    if (data.need_response) {
        lpcserver::tag_LPCReplyData reply;
        reply.message_id = data.message_id;
        reply.destination_id = data.source_id;
        reply.extra_headers = extra_headers;
        reply.body = "pong";
        lpcserver::Reply(reply);
    }
    return true;
}

// A body that isn't a JSON object, or has no string under "method", gives an empty string rather
// than an error, so WithMethod can run over mixed records.
QString MethodOf(const std::string& body)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<int>(body.size())));
    return document.object().value(QStringLiteral("method")).toString();
}

// ---- TracesOn --------------------------------------------------------------------

TracesOn::TracesOn()
{
    // Filter rules hold for the whole process and each call replaces the set before it. Two
    // TracesOn objects therefore don't stack: the first to go turns the traces off for both.
    QLoggingCategory::setFilterRules(QStringLiteral("lpcserver.trace.debug=true"));
}

TracesOn::~TracesOn()
{
    QLoggingCategory::setFilterRules(QString());
}

// ---- LogCapture ------------------------------------------------------------------

namespace {

#if defined(LPC_LOG_STDERR)
// Write runs on whichever thread logs, so the two lists change only under the mutex, which
// LogCapture also takes to read them. Both lists get an item per call, so equal indexes belong to
// the same message.
class CaptureAppender : public Vorlix::details::LogSink {
public:
    QMutex mutex;
    QStringList messages;
    QStringList entries;  // with the level in front

    void Write(const char* level_name, const std::string& message,
        const Vorlix::details::LocationInfo&) override
    {
        QMutexLocker locker(&mutex);
        messages.append(QString::fromStdString(message));
        // The inner parentheses make a std::string first; without them this would add a pointer to
        // a literal, which doesn't compile.
        entries.append(QString::fromStdString(level_name + (" " + message)));
    }
};
#else
class CaptureAppender : public log4cxx::AppenderSkeleton {
public:
    QMutex mutex;
    QStringList messages;
    QStringList entries;  // with the level in front

    void close() override { }
    // The message is stored as it was logged, without a layout to format it.
    bool requiresLayout() const override { return false; }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override
    {
        std::string level;
        event->getLevel()->toString(level);
        QMutexLocker locker(&mutex);
        messages.append(QString::fromStdString(event->getMessage()));
        entries.append(QString::fromStdString(level + " " + event->getMessage()));
    }
};
#endif

}  // namespace

// Shared ownership is what log4cxx's addAppender takes. The stderr log gets only the bare pointer,
// so there this struct alone keeps the sink alive.
struct LogCapture::Impl {
    std::shared_ptr<CaptureAppender> appender = std::make_shared<CaptureAppender>();
};

LogCapture::LogCapture() : impl_(new Impl)
{
#if defined(LPC_LOG_STDERR)
    Vorlix::details::AddLogSink(impl_->appender.get());
#else
    log4cxx::Logger::getLogger("lpcserver")->addAppender(impl_->appender);
#endif
}

LogCapture::~LogCapture()
{
#if defined(LPC_LOG_STDERR)
    Vorlix::details::RemoveLogSink(impl_->appender.get());
#else
    log4cxx::Logger::getLogger("lpcserver")->removeAppender(impl_->appender);
#endif
    // Only after the sink or appender is off the logger, as the stderr log would otherwise be left
    // with a pointer to a destroyed object.
    delete impl_;
}

QStringList LogCapture::Messages()
{
    QMutexLocker locker(&impl_->appender->mutex);
    return impl_->appender->messages;
}

QStringList LogCapture::Entries()
{
    QMutexLocker locker(&impl_->appender->mutex);
    return impl_->appender->entries;
}

// Counts messages, not occurrences: one that holds the text twice adds 1. The case must match, and
// the level isn't searched because it is only in Entries.
int LogCapture::Count(const QString& text)
{
    int count = 0;
    for (const QString& message : Messages()) {
        count += message.contains(text) ? 1 : 0;
    }
    return count;
}

// Recognises a pidfd by what its link under /proc/self/fd points to. Returns -1 when that folder
// can't be opened, which a caller must tell apart from a count of 0.
int OpenPidfdCount()
{
#if defined(Q_OS_WIN)
    return 0;  // no pidfds
#else
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminating zero, so the text is cut by n. It fails for "." and "..",
        // which are no links, and they drop out. A target cut off at 63 bytes is too long to be
        // the one looked for.
        const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[pidfd]") {
            ++count;
        }
    }
    ::closedir(fds);
    return count;
#endif
}

#if defined(Q_OS_WIN)
namespace {

// Closes a Tool Help snapshot when it goes.
struct Snapshot {
    explicit Snapshot(DWORD what) : handle(::CreateToolhelp32Snapshot(what, 0)) { }
    ~Snapshot()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
    // A copy would close the same handle a second time.
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    HANDLE handle;
};

// Calls visit(entry) for each entry of a Tool Help snapshot; false when the
// snapshot can't be taken.
template <typename Entry, typename First, typename Next, typename Visit>
bool ForEachInSnapshot(DWORD what, First first, Next next, Visit visit)
{
    const Snapshot snapshot(what);
    if (snapshot.handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    Entry entry{};
    // The Tool Help calls check this size and fail without it, so it must be set before the first
    // one.
    entry.dwSize = sizeof entry;
    for (BOOL more = first(snapshot.handle, &entry); more; more = next(snapshot.handle, &entry)) {
        visit(entry);
    }
    return true;
}

// When the process started, in FILETIME units; 0 when it can't be read.
ULONGLONG CreationTime(HANDLE process)
{
    // GetProcessTimes wants all four places, though only the first is used.
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (ULONGLONG(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Whether the process runs a program from the Windows folder: the helpers
// the system starts as a child of a program (a console's host; under Wine
// also explorer.exe, for the first program that needs a desktop).
bool IsSystemProgram(HANDLE process)
{
    wchar_t folder[MAX_PATH] = {};
    const UINT folder_size = ::GetWindowsDirectoryW(folder, MAX_PATH);
    wchar_t image[MAX_PATH] = {};
    // Goes in as the room in characters and comes back as the length without the terminating zero,
    // which the comparison below relies on.
    DWORD image_size = MAX_PATH;
    if (folder_size == 0 || folder_size >= MAX_PATH ||
        !::QueryFullProcessImageNameW(process, 0, image, &image_size)) {
        return false;
    }
    // The character after the folder must be a backslash: for "C:\Windows" (10 characters),
    // "C:\WindowsApps\a.exe" has an A at index 10 and is refused. The comparison ignores case, as
    // Windows paths do.
    return image_size > folder_size && image[folder_size] == L'\\' &&
        ::CompareStringOrdinal(image, static_cast<int>(folder_size), folder,
            static_cast<int>(folder_size), TRUE) == CSTR_EQUAL;
}

// How many handles this process holds, all of them or events only, from the
// system's handle list (NtQuerySystemInformation,
// SystemExtendedHandleInformation); -1 when it can't be read.
struct HandleCounts {
    int all = -1;
    int events = -1;
    // Type number -> one of its handles and how many there are.
    std::map<USHORT, std::pair<HANDLE, int>> types;
};
HandleCounts ListedHandles()
{
    // This and List are laid over the raw bytes that the system fills in, so the order and width
    // of the fields must not change.
    struct Entry {
        PVOID object;
        ULONG_PTR pid;
        ULONG_PTR handle;
        ULONG access;
        USHORT back_trace;
        USHORT type;
        ULONG attributes;
        ULONG reserved;
    };
    struct List {
        ULONG_PTR count;
        ULONG_PTR reserved;
        Entry entries[1];
    };
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    constexpr ULONG kExtendedHandleInformation = 64;
    constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto query = ntdll ? reinterpret_cast<Query>(reinterpret_cast<void*>(
                                   ::GetProcAddress(ntdll, "NtQuerySystemInformation")))
                             : nullptr;
    // An event of our own shows which type number stands for events.
    const HANDLE probe = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!query || !probe) {
        if (probe) {
            ::CloseHandle(probe);
        }
        return {};
    }
    std::vector<char> buffer(1 << 16);
    LONG status = kLengthMismatch;
    while (status == kLengthMismatch) {
        ULONG needed = 0;
        status = query(
            kExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        // The list's size isn't known beforehand, so the buffer grows until it fits. From 65536
        // bytes with 200000 needed it goes to 204096, the larger of twice the size and the need
        // plus 4096. Another status ends the loop.
        if (status == kLengthMismatch) {
            // Others may open handles before the next try.
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
        }
    }
    ::CloseHandle(probe);
    if (status != 0) {
        return {};
    }
    const List* list = reinterpret_cast<const List*>(buffer.data());
    const Entry* entries = list->entries;
    // Bounds the count by what the buffer can hold, so that the walk can't leave it.
    const ULONG_PTR fits = (buffer.size() - offsetof(List, entries)) / sizeof(Entry);
    const ULONG_PTR count = std::min(list->count, fits);
    const ULONG_PTR self = ::GetCurrentProcessId();
    // Handle values repeat between processes, so the pid must match too. The probe is closed by
    // now, but its entry is still in the list and only its number is compared.
    const Entry* probe_entry = std::find_if(entries, entries + count, [&](const Entry& entry) {
        return entry.pid == self && entry.handle == reinterpret_cast<ULONG_PTR>(probe);
    });
    if (probe_entry == entries + count) {
        return {};
    }
    HandleCounts counts;
    // The counts stay at -1 until here, so each early return above reads as "not known" and not as
    // none.
    counts.all = 0;
    counts.events = 0;
    for (const Entry* entry = entries; entry != entries + count; ++entry) {
        // Leaves out the probe, which would add one event to every count.
        if (entry->pid == self && entry != probe_entry) {
            ++counts.all;
            counts.events += entry->type == probe_entry->type ? 1 : 0;
            std::pair<HANDLE, int>& type = counts.types[entry->type];
            // The last handle seen stands for its type; OpenDescriptorKinds asks it for the type's
            // name.
            type.first = reinterpret_cast<HANDLE>(entry->handle);
            ++type.second;
        }
    }
    return counts;
}

// Whether the thread starts in ntdll.dll: a worker of the system's thread
// pool, which the system starts and ends by itself.
bool IsPoolThread(DWORD thread_id, const char* ntdll_begin, const char* ntdll_end)
{
    using Query = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    constexpr ULONG kWin32StartAddress = 9;
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    const HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread_id);
    // A thread that can't be opened, for instance because it has just ended, isn't taken for a
    // pool thread, so ThreadCount still counts it.
    if (!thread) {
        return false;
    }
    void* start = nullptr;
    const bool read =
        query && query(thread, kWin32StartAddress, &start, sizeof start, nullptr) == 0;
    ::CloseHandle(thread);
    const char* at = static_cast<const char*>(start);
    return read && at >= ntdll_begin && at < ntdll_end;
}

}  // namespace
#else
namespace {

// Entries of a folder of /proc, -1 without it.
int CountEntries(const QString& dir)
{
    // The System filter is needed for sockets and pipes: their links under /proc/self/fd point to
    // no real file, and the listing would leave them out.
    const QDir folder(dir);
    return folder.exists()
        ? folder.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size()
        : -1;
}

}  // namespace
#endif

// Off Windows kEvents gives 0 and the other kinds give the full count. On Windows the kinds come
// from the handle list, where whatever isn't an event is the total less the events.
int OpenDescriptorCount(Descriptors which)
{
#if defined(Q_OS_WIN)
    if (which != Descriptors::kAll) {
        const HandleCounts counts = ListedHandles();
        if (counts.all < 0) {
            return -1;
        }
        return which == Descriptors::kEvents ? counts.events : counts.all - counts.events;
    }
    // Wine's GetProcessHandleCount succeeds with 0 (it doesn't count them);
    // a running Qt program always holds some.
    DWORD count = 0;
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) {
        return -1;
    }
    return count > 0 ? static_cast<int>(count) : ListedHandles().all;
#else
    if (which == Descriptors::kEvents) {
        return 0;
    }
    // The listing holds a descriptor of its own while it reads, so compare two such counts rather
    // than trust one as exact.
    return CountEntries(QStringLiteral("/proc/self/fd"));
#endif
}

// Names what is open, for a message when a count is off, such as "pipe x2, socket x3". The map
// sorts the kinds, so two texts can be compared by eye.
QString OpenDescriptorKinds()
{
    std::map<QString, int> kinds;
#if defined(Q_OS_WIN)
    using Query = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    constexpr ULONG kObjectTypeInformation = 2;
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    for (const auto& type : ListedHandles().types) {
        // Starts with the type's name (a UNICODE_STRING); names only: a
        // pipe's own name can block while a read waits on it.
        alignas(8) char info[1024] = {};
        const auto* name = reinterpret_cast<const UNICODE_STRING*>(info);
        // Length is in bytes and a wide character takes two here, hence the half. When the query
        // fails the type's number stands in, as in "type 37".
        const QString kind = query &&
                query(type.second.first, kObjectTypeInformation, info, sizeof info, nullptr) == 0
            ? QString::fromWCharArray(name->Buffer, name->Length / 2)
            : QStringLiteral("type %1").arg(type.first);
        kinds[kind.isEmpty() ? QStringLiteral("?") : kind] += type.second.second;
    }
#else
    const QDir folder(QStringLiteral("/proc/self/fd"));
    for (const QString& fd :
        folder.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        // "socket:[123]" and "pipe:[123]" by kind, files by path.
        char link[512] = {};
        const QByteArray path = folder.filePath(fd).toLocal8Bit();
        const ssize_t size = ::readlink(path.constData(), link, sizeof link - 1);
        if (size <= 0) {
            continue;  // the listing's own
        }
        const QString target = QString::fromLocal8Bit(link, static_cast<int>(size));
        // For "socket:[123]" the index is 6 and "socket" is left, so all sockets fall together. An
        // anon_inode keeps its whole text, because the part in brackets tells its kind, as in
        // "anon_inode:[eventfd]". A plain path has no ":[" and is kept whole.
        const int inode = target.indexOf(QLatin1String(":["));
        ++kinds[inode > 0 && !target.startsWith(QLatin1String("anon_inode")) ? target.left(inode)
                                                                             : target];
    }
#endif
    QStringList parts;
    for (const auto& kind : kinds) {
        parts.append(QStringLiteral("%1 x%2").arg(kind.first).arg(kind.second));
    }
    return parts.join(QStringLiteral(", "));
}

int ThreadCount()
{
#if defined(Q_OS_WIN)
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // A module's handle is the address it is loaded at. Its PE headers give the size of the image,
    // and the two bound the range that IsPoolThread checks start addresses against.
    const char* ntdll_begin = reinterpret_cast<const char*>(ntdll);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(ntdll);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(ntdll_begin + dos->e_lfanew);
    const char* ntdll_end = ntdll_begin + headers->OptionalHeader.SizeOfImage;
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    const bool listed = ForEachInSnapshot<THREADENTRY32>(
        TH32CS_SNAPTHREAD, ::Thread32First, ::Thread32Next, [&](const THREADENTRY32& entry) {
            // A thread snapshot covers the whole system whatever process id it is given, so the
            // owner must be compared.
            count += entry.th32OwnerProcessID == self &&
                    !IsPoolThread(entry.th32ThreadID, ntdll_begin, ntdll_end)
                ? 1
                : 0;
        });
    return listed ? count : -1;
#else
    return CountEntries(QStringLiteral("/proc/self/task"));
#endif
}

// Counts direct children only, not theirs. Off Windows a child that has ended stays in /proc until
// it is waited for, and so still counts.
int ChildProcessCount()
{
#if defined(Q_OS_WIN)
    const DWORD self = ::GetCurrentProcessId();
    const ULONGLONG self_created = CreationTime(::GetCurrentProcess());
    int count = 0;
    const bool listed = ForEachInSnapshot<PROCESSENTRY32W>(
        TH32CS_SNAPPROCESS, ::Process32FirstW, ::Process32NextW, [&](const PROCESSENTRY32W& entry) {
            if (entry.th32ParentProcessID != self || entry.th32ProcessID == self) {
                return;
            }
            // The parent's pid is not updated when the parent ends, and pids
            // are reused: a process older than this one was another's child.
            const HANDLE process =
                ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
            if (!process) {
                return;  // ended in between
            }
            // CreationTime gives 0 when it can't read the time, which is older than this process,
            // so such an entry isn't counted.
            count += CreationTime(process) >= self_created && !IsSystemProgram(process) ? 1 : 0;
            ::CloseHandle(process);
        });
    return listed ? count : -1;
#else
    int count = 0;
    const QString self = QString::number(::getpid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // /proc also has folders that are no processes, and a process may end between the listing
        // and the open; both are passed over.
        if (!pid.at(0).isDigit() || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray text = stat.readAll();
        // The program's name stands in parentheses and may hold spaces or parentheses itself, so
        // the split starts after the last one. "17 (a) b) S 42 ..." leaves "S 42 ...", where field
        // 0 is the state and field 1 the parent's pid.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        count += fields.size() > 1 && fields.at(1) == self.toLatin1() ? 1 : 0;
    }
    return count;
#endif
}

}  // namespace lpctest
