#include "dispatch/ControlServer.h"

#include "api/LastError.h"
#include "dispatch/BusinessProcessor.h"
#include "dispatch/TrafficTap.h"
#include "log/VorlixLog.h"
#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"
#include "platform/platform.h"
#include "transport/DataBus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace lpcserver {

namespace {

// A request line longer than this ends the connection.
constexpr int kMaxRequestBytes = 1 << 20;
// Event lines waiting for the manager's thread, and bytes waiting in one
// connection; past these, packet events are dropped rather than kept: a
// reader that doesn't keep up must not grow the host without bound.
constexpr int kMaxQueuedEvents = 4096;
constexpr qint64 kMaxUnsentBytes = 4 << 20;
// connect(2) on a local socket answers at once; this only bounds the odd case.
constexpr int kProbeMs = 200;

const QString kObjectName = QStringLiteral("lpcserver-control");

const char kChangeMethods[][24] = {
    "loadComponents", "unloadComponents", "unloadAllComponents", "cancelLoadWorker"};

QByteArray Line(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray Answer(const QString& method, int code, const QJsonObject& data = {})
{
    QJsonObject reply{{QStringLiteral("method"), method},
        {QStringLiteral("errorCode"), QString::number(code)},
        {QStringLiteral("errorModule"), QStringLiteral("0")}};
    if (!data.isEmpty()) {
        reply.insert(QStringLiteral("data"), data);
    }
    return Line(reply);
}

QJsonObject PacketEvent(const tag_LPCTrafficRecord& record)
{
    QJsonObject headers;
    for (const auto& [key, value] : record.extra_headers) {
        headers.insert(QString::fromStdString(key), QString::fromStdString(value));
    }
    return QJsonObject{{QStringLiteral("event"), QStringLiteral("packet")},
        {QStringLiteral("direction"), record.direction},
        {QStringLiteral("messageId"), QString::number(record.message_id)},
        {QStringLiteral("isResponse"), record.is_response},
        {QStringLiteral("needResponse"), record.need_response},
        {QStringLiteral("sourceId"), QString::fromStdString(record.source_id)},
        {QStringLiteral("destinationId"), QString::fromStdString(record.destination_id)},
        {QStringLiteral("extraHeaders"), headers},
        {QStringLiteral("bodySize"), static_cast<double>(record.body_size)},
        // Latin-1: every byte stays one character, whatever the body holds.
        {QStringLiteral("body"),
            QString::fromLatin1(record.body.data(), static_cast<int>(record.body.size()))}};
}

}  // namespace

// Carries events from any thread to the server on the manager's thread; the
// server's destructor cuts it off, so a late event finds no server.
struct ControlHub {
    std::mutex mutex;
    CControlServer* target = nullptr;  // guarded by mutex
    std::atomic<int> queued{0};

    template <typename Deliver> void Post(bool droppable, Deliver deliver)
    {
        if (droppable && queued.load() >= kMaxQueuedEvents) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (!target) {
            return;
        }
        ++queued;
        QMetaObject::invokeMethod(
            target,
            [this, deliver]() {
                --queued;
                deliver();
            },
            Qt::QueuedConnection);
    }
};

QString CControlServer::SocketPath(const QString& server_name)
{
    QString file = server_name;
    file.replace(QLatin1Char('%'), QLatin1String("%25"));
    file.replace(QLatin1Char('/'), QLatin1String("%2F"));
    return QDir::tempPath() +
        QStringLiteral("/lpcserver-control-%1/").arg(platform::CurrentUserId()) + file;
}

bool CControlServer::Start(CDataBus* bus, bool allow_changes, int* error)
{
    Q_ASSERT(QThread::currentThread() == bus->thread());
    // By name: the class has no meta-object of its own for findChild to tell it by.
    if (QObject* running = bus->findChild<QObject*>(kObjectName, Qt::FindDirectChildrenOnly)) {
        static_cast<CControlServer*>(running)->allow_changes_ = allow_changes;
        return true;
    }
    auto* server = new CControlServer(bus, allow_changes);
    if (!server->Listen(error)) {
        delete server;
        return false;
    }
    return true;
}

CControlServer::CControlServer(CDataBus* bus, bool allow_changes)
    : QObject(bus),
      ptr_data_bus_(bus),
      allow_changes_(allow_changes),
      hub_(std::make_shared<ControlHub>())
{
    hub_->target = this;
    setObjectName(kObjectName);
}

CControlServer::~CControlServer()
{
    {
        std::lock_guard<std::mutex> lock(hub_->mutex);
        hub_->target = nullptr;
    }
    if (tapping_) {
        SetControlTap(nullptr);
    }
    // The report observer stays with the processor: it holds the hub weakly
    // and does nothing once the hub is gone. The bus may be half destroyed
    // here, so it is not asked for the processor.
}

bool CControlServer::Listen(int* error)
{
    const QString path = SocketPath(ptr_data_bus_->GetServerName());
    *error = 0;
    if (!platform::MakePrivateFolder(
            QFile::encodeName(QFileInfo(path).path()).toStdString(), error)) {
        LPC_LOG_ERROR("[LPC] control socket: the folder %s is not private to this user (errno %d)",
            QFileInfo(path).path().toUtf8().constData(), *error);
        return false;
    }
    ptr_server_ = new QLocalServer(this);
    ptr_server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by an ended host of the same name goes; one that a
    // live host answers on is that host's.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(kProbeMs)) {
        LPC_LOG_ERROR(
            "[LPC] control socket: another host answers on %s", path.toUtf8().constData());
        *error = EADDRINUSE;
        return false;
    }
    QLocalServer::removeServer(path);
    if (!ptr_server_->listen(path)) {
        LPC_LOG_ERROR("[LPC] control socket: cannot listen on %s: %s", path.toUtf8().constData(),
            ptr_server_->errorString().toUtf8().constData());
        return false;
    }
    connect(ptr_server_, &QLocalServer::newConnection, this, &CControlServer::OnNewConnection);
    if (CBusinessProcessor* processor = ptr_data_bus_->GetBusinessProcessor()) {
        std::weak_ptr<ControlHub> hub = hub_;
        processor->SetReportObserver([hub](const std::string& body) {
            if (const std::shared_ptr<ControlHub> live = hub.lock()) {
                const QByteArray line =
                    Line(QJsonObject{{QStringLiteral("event"), QStringLiteral("report")},
                        {QStringLiteral("report"),
                            QJsonDocument::fromJson(QByteArray::fromStdString(body)).object()}});
                live->Post(false, [live, line]() { live->target->Broadcast(line, false); });
            }
        });
    }
    LPC_LOG_INFO("[LPC] control socket listening on %s (%s)", path.toUtf8().constData(),
        allow_changes_ ? "look and change" : "look only");
    return true;
}

void CControlServer::OnNewConnection()
{
    while (QLocalSocket* socket = ptr_server_->nextPendingConnection()) {
        const std::optional<uint32_t> user = platform::PeerUserId(socket->socketDescriptor());
        if (!user || *user != platform::CurrentUserId()) {
            LPC_LOG_WARN("[LPC] control socket: refused a connection of user %s",
                user ? std::to_string(*user).c_str() : "unknown");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        clients_.insert(socket, Client());
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() { OnReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket]() {
            clients_.remove(socket);
            socket->deleteLater();
            UpdateTap();
        });
    }
}

void CControlServer::OnReadyRead(QLocalSocket* socket)
{
    auto it = clients_.find(socket);
    if (it == clients_.end()) {
        return;
    }
    it->pending += socket->readAll();
    int end = 0;
    while ((end = it->pending.indexOf('\n')) >= 0) {
        const QByteArray line = it->pending.left(end);
        it->pending.remove(0, end + 1);
        socket->write(Handle(socket, line));
        it = clients_.find(socket);  // Handle may have changed the table
    }
    if (it->pending.size() > kMaxRequestBytes) {
        LPC_LOG_WARN("[LPC] control socket: a request longer than %d bytes; connection closed",
            kMaxRequestBytes);
        socket->disconnectFromServer();
    }
}

QByteArray CControlServer::Handle(QLocalSocket* socket, const QByteArray& line)
{
    Client& client = clients_[socket];
    QJsonValue method_value;
    const std::string body = line.toStdString();
    if (!TakeJsonValue(body, QStringLiteral("method"), method_value)) {
        return Answer(QString(), kErrorBadServerRequest);
    }
    const QString method = method_value.toString();
    if (method == QLatin1String("getControlInfo")) {
        return Answer(method, 0,
            {{QStringLiteral("server"), ptr_data_bus_->GetServerName()},
                {QStringLiteral("pid"), static_cast<double>(platform::CurrentProcessId())},
                {QStringLiteral("allowChanges"), allow_changes_}});
    }
    if (method == QLatin1String("monitor")) {
        client.reports = true;
        client.packets = true;
        UpdateTap();
        return Answer(method, 0);
    }
    CBusinessProcessor* processor = ptr_data_bus_->GetBusinessProcessor();
    if (!processor) {
        return Answer(method, kErrorNotInitialised);
    }
    bool is_change = false;
    for (const char* name : kChangeMethods) {
        is_change = is_change || method == QLatin1String(name);
    }
    if (is_change && !allow_changes_) {
        return Answer(method, kErrorControlRefused);
    }
    if (method == QLatin1String("cancelLoadWorker") || !is_change) {
        tag_LPCRequestData request;
        request.destination_id = kServerID;
        request.body = body;
        tag_LPCResponseData response;
        SetLPCLastError(kErrorNone);
        if (!processor->ProcessSendRequest(response, request)) {
            return Answer(method, GetLPCLastError());
        }
        return QByteArray::fromStdString(response.body) + '\n';
    }
    // From here on its reports come on this connection, the batch's among them.
    client.reports = true;
    tag_LPCNotifyData notify;
    notify.destination_id = kServerID;
    notify.body = body;
    SetLPCLastError(kErrorNone);
    if (!processor->ProcessNotifyRequest(notify)) {
        const int code = GetLPCLastError();
        return Answer(method, code == kErrorNone ? kErrorBadServerRequest : code);
    }
    return Answer(method, 0);
}

void CControlServer::Broadcast(const QByteArray& line, bool is_packet)
{
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (!(is_packet ? it->packets : it->reports)) {
            continue;
        }
        if (is_packet && it.key()->bytesToWrite() > kMaxUnsentBytes) {
            continue;
        }
        it.key()->write(line);
    }
}

void CControlServer::UpdateTap()
{
    bool wanted = false;
    for (const Client& client : clients_) {
        wanted = wanted || client.packets;
    }
    if (wanted == tapping_) {
        return;
    }
    tapping_ = wanted;
    if (!wanted) {
        SetControlTap(nullptr);
        return;
    }
    std::weak_ptr<ControlHub> hub = hub_;
    SetControlTap([hub](const tag_LPCTrafficRecord& record) {
        if (const std::shared_ptr<ControlHub> live = hub.lock()) {
            const QByteArray line = Line(PacketEvent(record));
            live->Post(true, [live, line]() { live->target->Broadcast(line, true); });
        }
    });
}

}  // namespace lpcserver
