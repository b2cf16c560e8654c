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

#include <filesystem>
#include <system_error>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace lpctest {

int TimeoutMs(int base_ms)
{
    bool ok = false;
    const double scale = qEnvironmentVariable("LPC_TEST_TIMEOUT_SCALE").toDouble(&ok);
    return ok && scale > 0 ? static_cast<int>(base_ms * scale) : base_ms;
}

QString UniqueServerName()
{
    SocketFolder();  // TMPDIR is short from here on
    // Not the pid alone: pids come round again, and a killed host's socket
    // file stays behind under its name.
    static const QString prefix =
        QStringLiteral("lpc-test-%1-%2-")
            .arg(QCoreApplication::applicationPid())
            .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    static QAtomicInt counter;
    return prefix + QString::number(counter.fetchAndAddRelaxed(1));
}

bool UnderWine()
{
#if defined(Q_OS_WIN)
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

bool ProcessAlive(qint64 pid)
{
#if defined(Q_OS_WIN)
    int error = 0;
    const lpcserver::platform::ProcessHandle handle = lpcserver::platform::OpenProcess(pid, &error);
    if (handle == lpcserver::platform::kInvalidProcessHandle) {
        return false;
    }
    const bool ended = lpcserver::platform::WaitProcessEnded(handle, 0, &error);
    lpcserver::platform::CloseProcess(handle);
    return !ended;
#else
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

bool KillProcess(qint64 pid)
{
#if defined(Q_OS_WIN)
    int error = 0;
    const lpcserver::platform::ProcessHandle handle = lpcserver::platform::OpenProcess(pid, &error);
    if (handle == lpcserver::platform::kInvalidProcessHandle) {
        return false;
    }
    const bool killed = lpcserver::platform::KillProcess(handle, &error);
    lpcserver::platform::CloseProcess(handle);
    return killed;
#else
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
        path += QLatin1String(".exe");
    }
#endif
    return path;
}

QString ComponentProgram(const QString& tag, const QString& helper)
{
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
    if (error) {
        QFile::copy(source, target);
        QFile::setPermissions(target, QFile::permissions(source));
    }
    return target;
}

bool StartComponent(const std::string& id, const QStringList& args, QString program)
{
    lpcserver::CComponentManager* manager = lpcserver::CComponentManager::Instance();
    if (!manager || !manager->GetDataBus()) {
        return false;
    }
    if (program.isEmpty()) {
        program = ComponentProgram(QString::fromStdString(id));
    }
    QSignalSpy connected(manager->GetDataBus(), &lpcserver::CDataBus::SignalClientConnected);
    if (!manager->AddComponentWithID(id, program, args)) {
        return false;
    }
    QDeadlineTimer deadline(TimeoutMs());
    while (!deadline.hasExpired()) {
        for (const QList<QVariant>& arguments : connected) {
            if (arguments.at(0).value<lpcserver::CID>() == id) {
                return true;
            }
        }
        connected.wait(50);
    }
    return false;
}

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

bool DirectBusTest::TearDownBus()
{
    // Uninit first: after it no callback runs any more.
    lpcserver::Uninit();
    recorder_.reset();
    return !lpcserver::CComponentManager::Instance();
}

// ---- CallbackRecorder ---------------------------------------------------------

CallbackRecorder::CallbackRecorder() = default;

CallbackRecorder::~CallbackRecorder()
{
    lpcserver::SetInvokeCallBack(nullptr, nullptr);
}

bool CallbackRecorder::Install()
{
    return lpcserver::SetInvokeCallBack(&CallbackRecorder::Callback, this);
}

bool CallbackRecorder::Callback(const lpcserver::tag_LPCCallBackData& data, void* user_data)
{
    auto* self = static_cast<CallbackRecorder*>(user_data);
    {
        QMutexLocker locker(&self->mutex_);
        self->records_.push_back(data);
    }
    QMetaObject::invokeMethod(self, "Received", Qt::QueuedConnection);
    return true;
}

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

int CallbackRecorder::CountClosed(const std::string& id)
{
    int count = 0;
    for (const lpcserver::tag_LPCCallBackData& record : WithMethod("componentClosed")) {
        count += record.body.find("\"id\":\"" + id + "\"") != std::string::npos ? 1 : 0;
    }
    return count;
}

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

void CallbackRecorder::Clear()
{
    QMutexLocker locker(&mutex_);
    records_.clear();
}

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

QString MethodOf(const std::string& body)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<int>(body.size())));
    return document.object().value(QStringLiteral("method")).toString();
}

// ---- TracesOn --------------------------------------------------------------------

TracesOn::TracesOn()
{
    QLoggingCategory::setFilterRules(QStringLiteral("lpcserver.trace.debug=true"));
}

TracesOn::~TracesOn()
{
    QLoggingCategory::setFilterRules(QString());
}

// ---- LogCapture ------------------------------------------------------------------

namespace {

#if defined(LPC_LOG_STDERR)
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

int LogCapture::Count(const QString& text)
{
    int count = 0;
    for (const QString& message : Messages()) {
        count += message.contains(text) ? 1 : 0;
    }
    return count;
}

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
        const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[pidfd]") {
            ++count;
        }
    }
    ::closedir(fds);
    return count;
#endif
}

}  // namespace lpctest
