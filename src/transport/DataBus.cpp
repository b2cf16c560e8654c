#include "transport/DataBus.h"

#include "api/LastError.h"
#include "api/ThreadJoin.h"
#include "components/ComponentManager.h"
#include "dispatch/BusinessProcessor.h"
#include "dispatch/TrafficTap.h"
#include "dispatch/WorkThread.h"
#include "log/Refusals.h"
#include "log/VorlixLog.h"
#include "lpcserver/lpcmonitor.h"
#include "platform/platform.h"
#include "transport/ClientThread.h"
#include "transport/HeaderPacket.h"
#include "transport/LocalServer.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

namespace lpcserver {

namespace {

// How long StartListen waits for an answer under the name before it takes
// the name over. connect(2) on a Unix socket answers at once; this only
// bounds a server that is alive but stuck.
const int kProbeTimeoutMs = 1000;

// Listening again after a failed accept: up to this many attempts, the
// delay doubling from 20 ms to at most 1 s between them (about two minutes).
const int kRelistenAttempts = 125;
const int kRelistenMaxDelayMs = 1000;

// Checked before anything is locked or built: body-size, Borrow and the
// JSON reader of "0" hold sizes in 32 bits, and a peer ends a connection
// that announces more than the bound.
bool BodyFits(const std::string& body)
{
    if (body.size() > kMaxBodyBytes) {
        SetLPCLastError(kErrorBodyTooLarge);
        return false;
    }
    return true;
}

// Extra headers often carry outside data: one that would end its line
// early could forge a field of the packet.
bool HeadersFit(const std::map<std::string, std::string>& extra)
{
    for (const auto& [key, value] : extra) {
        if (!IsSafeExtraHeader(key, value)) {
            SetLPCLastError(kErrorBadExtraHeader);
            return false;
        }
    }
    return true;
}

// The caller's body without a copy; SendToClient copies it once into the
// connection's buffer. Only for a body that BodyFits.
QByteArray Borrow(const std::string& body)
{
    return QByteArray::fromRawData(body.data(), static_cast<int>(body.size()));
}

// Also where the host's packets meet the traffic tap.
QByteArray BuildHeader(const CID& destination, quint64 message_id, bool need_response,
    bool is_response, const std::map<std::string, std::string>& extra, const QByteArray& body)
{
    const size_t body_size = static_cast<size_t>(body.size());
    HeaderPacket header;
    header.version = "1";
    header.source_id = kServerID;
    header.destination_id = destination;
    header.message_id = message_id;
    header.need_response = need_response;
    header.is_response = is_response;
    header.body_size = static_cast<quint32>(body_size);  // within kMaxBodyBytes: BodyFits
    header.extra_headers = extra;
    TapPacket(kTrafficHostToComponent, header, body);
    return SerializeHeaderPacket(header);
}

// Where QLocalServer puts the socket for this name.
QString SocketPath(const QString& server_name)
{
#if defined(Q_OS_WIN)
    // QLocalServer's pipe for the name.
    static const QString kPipePrefix = QStringLiteral("\\\\.\\pipe\\");
    return server_name.startsWith(kPipePrefix) ? server_name : kPipePrefix + server_name;
#endif
    if (server_name.startsWith(QLatin1Char('/'))) {
        return server_name;
    }
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + server_name;
}

}  // namespace

CDataBus::CDataBus(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<CID>("CID");
}

CDataBus::~CDataBus() = default;

void CDataBus::Init()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (is_init_) {
        return;
    }
    ptr_work_thread_ = new CWorkThread(this);
    ptr_work_thread_->SetDataBus(this);
    ptr_work_thread_->start(QThread::InheritPriority);
    ptr_local_server_ = new CLocalServer(this);
    ptr_local_server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(
        ptr_local_server_, &CLocalServer::SignalNewConnection, this, &CDataBus::OnNewConnection);
    is_init_ = true;
}

std::size_t CDataBus::MaxSocketPathBytes()
{
    return platform::MaxSocketPathBytes() - (QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) ? 1 : 0);
}

bool CDataBus::StartListen()
{
    Q_ASSERT(QThread::currentThread() == thread());
    listen_error_ = 0;
    if (!ptr_local_server_ || ptr_local_server_->isListening()) {
        return false;
    }
    // Too long a path fails in listen() and in the probe below with no
    // cause given: say it.
    const QByteArray path = QFile::encodeName(SocketPath(server_name_));
    const std::size_t limit = MaxSocketPathBytes();
    if (static_cast<std::size_t>(path.size()) > limit) {
        LPC_LOG_ERROR("[LPC] StartListen failed: the socket path %s is %d bytes long, longer "
                      "than the %d bytes a local socket's path may have",
            path.constData(), static_cast<int>(path.size()), static_cast<int>(limit));
        listen_error_ = kErrorSocketPathTooLong;
        SetLPCLastError(kErrorSocketPathTooLong);
        return false;
    }
    // QLocalServer binds elsewhere and renames onto the name, so listen()
    // never fails on a name in use: a second host would silently take over
    // the first one's components and later delete its socket file. Ask the
    // name first; only a file nobody answers on (a crashed host) is replaced.
    {
        QLocalSocket probe;
        probe.connectToServer(server_name_);
        if (probe.waitForConnected(kProbeTimeoutMs)) {
            probe.abort();
            LPC_LOG_ERROR("[LPC] StartListen failed: another server is listening on %s",
                server_name_.toUtf8().constData());
            return false;
        }
    }
    if (!ptr_local_server_->listen(server_name_)) {
        return false;
    }
    want_listening_ = true;
    WatchAccepts();
    return true;
}

void CDataBus::WatchAccepts()
{
    // A failed accept (no descriptor left, EMFILE) makes QLocalServer close
    // its socket and remove the socket file, and say nothing: isListening()
    // stays true. Its notifier on
    // the listening socket is the only witness: look after each of its
    // activations, once Qt's own handler has run.
    // On that failure Qt disables it and deletes it later.
    accept_notifier_ = ptr_local_server_->findChild<QSocketNotifier*>();
    if (accept_notifier_) {
        connect(accept_notifier_, &QSocketNotifier::activated, this, &CDataBus::CheckListening,
            Qt::QueuedConnection);
    }
}

void CDataBus::CheckListening()
{
    if (!want_listening_ || !ptr_local_server_ || IsAccepting() || relisten_attempts_ > 0) {
        return;
    }
    LPC_LOG_ERROR("[LPC] accepting a connection failed (%s); the server closed; listening anew "
                  "on %s",
        ptr_local_server_->errorString().toUtf8().constData(), server_name_.toUtf8().constData());
    Relisten();
}

bool CDataBus::IsAccepting() const
{
    // (QLocalServer::socketDescriptor() would crash on a server in that
    // state.)
    return ptr_local_server_->isListening() && accept_notifier_ && accept_notifier_->isEnabled();
}

void CDataBus::Relisten()
{
    if (!want_listening_ || !ptr_local_server_ || IsAccepting()) {
        relisten_attempts_ = 0;
        return;
    }
    ptr_local_server_->close();  // forgets the name, so that listen() may take it again
    want_listening_ = false;  // StartListen sets it again
    if (StartListen()) {
        LPC_LOG_INFO("[LPC] listening again on %s after %d attempt(s)",
            server_name_.toUtf8().constData(), relisten_attempts_ + 1);
        relisten_attempts_ = 0;
        return;
    }
    want_listening_ = true;
    // Descriptors come back when connections or components end: retry
    // soon, then less often, for a bounded time.
    ++relisten_attempts_;
    if (relisten_attempts_ >= kRelistenAttempts) {
        LPC_LOG_ERROR("[LPC] could not listen again on %s; gave up after %d attempts",
            server_name_.toUtf8().constData(), relisten_attempts_);
        want_listening_ = false;
        relisten_attempts_ = 0;
        return;
    }
    const int delay_ms = std::min(kRelistenMaxDelayMs, 10 << std::min(relisten_attempts_, 7));
    QTimer::singleShot(delay_ms, this, &CDataBus::Relisten);
}

void CDataBus::StopListen()
{
    Q_ASSERT(QThread::currentThread() == thread());
    want_listening_ = false;
    QWriteLocker locker(&clients_lock_);
    if (ptr_local_server_) {
        ptr_local_server_->close();
    }
}

void CDataBus::OnNewConnection()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!ptr_local_server_ || !ptr_local_server_->isListening()) {
        return;
    }
    CClientThread* client = ptr_local_server_->TakePendingThread();
    if (!client) {
        return;
    }
    // SO_PEERCRED gives the pid that called connect(). It names our child
    // only while QProcess hasn't reaped it, which is why the lookup goes
    // through the live table on this very thread.
    const qint64 process_id =
        platform::PeerProcessId(static_cast<intptr_t>(client->GetSocketDescriptor()));
    CComponentManager* manager = CComponentManager::Instance();
    const CID id = manager ? manager->GetComponentIDByProcessID(process_id) : CID();
    if (id.empty()) {
        LogRefusedPeer("a connection", process_id, "not a process this host started");
        // Close now, so the peer sees the refusal and refused peers can't
        // use up our descriptors.
        client->CloseUnadoptedDescriptor();
        client->deleteLater();
        return;
    }
    // Queued from the connection's thread. CloseClient may delete the object
    // before the call arrives, so it travels with a guard, not as sender().
    connect(client, &QThread::finished, this, [this, guard = QPointer<CClientThread>(client)]() {
        if (guard) {
            OnClientThreadFinished(guard.data());
        }
    });
    connect(client, &CClientThread::SignalClientConnected, this, &CDataBus::SignalClientConnected);
    client->SetComponentID(id);
    client->SetPeerProcessID(process_id);
    client->SetWorkThread(ptr_work_thread_);
    // The old connection is swapped out under the lock but closed after it:
    // its thread may be forwarding a packet, waiting for this very lock.
    CClientThread* replaced = nullptr;
    {
        QWriteLocker locker(&clients_lock_);
        replaced = clients_.value(id, nullptr);
        clients_.insert(id, client);
    }
    if (replaced) {
        DestroyClient(replaced);
    }
    client->Start();
}

void CDataBus::AcceptPending()
{
    Q_ASSERT(QThread::currentThread() == thread());
    // Bounded by what is queued now, not by peers that keep coming. Each
    // accept reaches OnNewConnection through SignalNewConnection, directly.
    constexpr int kMaxAccepts = 1024;
    const bool watched = !accept_notifier_.isNull();  // none where pipes are served
    for (int i = 0; i < kMaxAccepts && ptr_local_server_ && ptr_local_server_->isListening(); ++i) {
        bool timed_out = false;
        ptr_local_server_->waitForNewConnection(0, &timed_out);
        if (timed_out) {
            break;
        }
    }
    if (!watched) {
        return;
    }
    // The event loop may already hold a readiness of the listening socket
    // from before this drain; Qt would answer it with an accept that finds
    // nothing, and close the server on that. Registering the notifier anew
    // drops it.
    if (accept_notifier_ && accept_notifier_->isEnabled()) {
        accept_notifier_->setEnabled(false);
        accept_notifier_->setEnabled(true);
    }
    CheckListening();  // a failed accept closes the server here as well
}

void CDataBus::ReserveClient(CID id)
{
    QWriteLocker locker(&clients_lock_);
    if (!id.empty() && !clients_.contains(id)) {
        clients_.insert(id, nullptr);
    }
}

void CDataBus::CloseClient(CID id, bool read_to_end)
{
    CClientThread* client = nullptr;
    {
        QWriteLocker locker(&clients_lock_);
        const auto it = clients_.find(id);
        if (id.empty() || it == clients_.end()) {
            return;
        }
        client = it.value();
        clients_.erase(it);
    }
    if (!client) {
        return;
    }
    DestroyClient(client, read_to_end);
    // No answer can come over a closed connection: let waiting callers go.
    if (ptr_work_thread_) {
        ptr_work_thread_->CancelPendingRequestsFor(id);
    }
}

void CDataBus::DestroyClient(CClientThread* client, bool read_to_end)
{
    // Its end no longer reaches the bus: a connection closed on request
    // raises no SignalClientDisconnected.
    QObject::disconnect(client, nullptr, this, nullptr);
    client->Retire();
    if (read_to_end) {
        client->CloseAfterReading();
    } else {
        client->Close();
    }
    // The reading to the end is bounded well within this.
    static_assert(CClientThread::kReadToEndMs < 3000, "a reading connection must not be cut");
    if (JoinOrTerminate(client, 3000)) {
        delete client;
    }
}

void CDataBus::OnClientThreadFinished(CClientThread* client)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!client || client->GetErrorCode() == 0) {
        return;
    }
    const CID id = client->GetComponentID();
    {
        QWriteLocker locker(&clients_lock_);
        const auto it = clients_.find(id);
        if (it == clients_.end() || it.value() != client) {
            return;
        }
        it.value() = nullptr;
        SetLPCLastError(client->GetErrorCode());
        client->deleteLater();
    }
    if (ptr_work_thread_) {
        ptr_work_thread_->CancelPendingRequestsFor(id);
    }
    CComponentManager* manager = CComponentManager::Instance();
    // An unload waits for this component's process: the end of its
    // connection is part of going, and the process is given the unload's
    // time-out to finish its work and exit.
    if (manager && manager->KeepAfterConnectionEnd(id)) {
        return;
    }
    if (manager) {
        manager->RemoveComponent(id);
    }
    emit SignalClientDisconnected(id);
}

// The registry lock is handed over to the connection's write lock: writers
// to different components don't wait for each other's sockets.
CClientThread* CDataBus::LockedClient(const CID& id)
{
    clients_lock_.lockForRead();
    const auto it = clients_.constFind(id);
    if (it != clients_.cend() && it.value()) {
        return it.value();  // Write releases the registry lock
    }
    clients_lock_.unlock();
    SetLPCLastError(kErrorNoConnection);
    return nullptr;
}

bool CDataBus::SendToClient(CID id, QByteArray data)
{
    CClientThread* client = LockedClient(id);
    return client && client->Write(std::move(data), &clients_lock_);
}

bool CDataBus::SendToClient(const CID& id, const QByteArray& header, const QByteArray& body)
{
    CClientThread* client = LockedClient(id);
    return client && client->Write(header, body, &clients_lock_);
}

std::optional<CClientThread::Traffic> CDataBus::GetTraffic(const CID& id)
{
    QReadLocker locker(&clients_lock_);
    const CClientThread* client = clients_.value(id, nullptr);
    if (!client) {
        return std::nullopt;
    }
    return client->GetTraffic();
}

bool CDataBus::HasConnection(const CID& id)
{
    QReadLocker locker(&clients_lock_);
    return clients_.value(id, nullptr) != nullptr;
}

CBusinessProcessor* CDataBus::GetBusinessProcessor() const
{
    return ptr_work_thread_ ? ptr_work_thread_->GetBusinessProcessor() : nullptr;
}

void CDataBus::Stop()
{
    Q_ASSERT(QThread::currentThread() == thread());
    want_listening_ = false;
    if (ptr_local_server_) {
        ptr_local_server_->close();
    }
    if (ptr_work_thread_) {
        ptr_work_thread_->Stop();
        ptr_work_thread_->wait(3000);
    }
}

void CDataBus::Uninit()
{
    Q_ASSERT(QThread::currentThread() == thread());
    want_listening_ = false;
    if (!is_init_) {
        return;
    }
    // Entries leave under the lock, in ascending id order; the connections
    // are closed after it, for the reason given in OnNewConnection.
    QList<CID> connected;
    {
        QWriteLocker locker(&clients_lock_);
        if (ptr_local_server_) {
            ptr_local_server_->close();
            delete ptr_local_server_;
            ptr_local_server_ = nullptr;
        }
        for (auto it = clients_.cbegin(); it != clients_.cend(); ++it) {
            if (it.value()) {
                connected.append(it.key());
            }
        }
    }
    for (const CID& id : connected) {
        CloseClient(id);
    }
    if (ptr_work_thread_) {
        ptr_work_thread_->Stop();
        if (JoinOrTerminate(ptr_work_thread_, 3000)) {
            delete ptr_work_thread_;
        } else {
            ptr_work_thread_->setParent(nullptr);  // left behind, never deleted
        }
        ptr_work_thread_ = nullptr;
    }
    is_init_ = false;
}

// ---- the host's operations --------------------------------------------------

bool CDataBus::Notify(const tag_LPCNotifyData& notify)
{
    if (notify.destination_id.empty()) {
        SetLPCLastError(kErrorNotifyNoDestination);
        return false;
    }
    if (!BodyFits(notify.body)) {
        return false;
    }
    if (notify.destination_id == kServerID) {
        CBusinessProcessor* processor = GetBusinessProcessor();
        return processor && processor->ProcessNotifyRequest(notify);
    }
    if (!HeadersFit(notify.extra_headers)) {
        return false;
    }
    const QByteArray header = BuildHeader(notify.destination_id, GenerateMessageID(), false, false,
        notify.extra_headers, Borrow(notify.body));
    return SendToClient(notify.destination_id, header, Borrow(notify.body));
}

bool CDataBus::Reply(const tag_LPCReplyData& reply)
{
    if (reply.destination_id.empty() || reply.message_id == kNoMessageID) {
        SetLPCLastError(kErrorReplyInvalid);
        return false;
    }
    if (!BodyFits(reply.body) || !HeadersFit(reply.extra_headers)) {
        return false;
    }
    const QByteArray header = BuildHeader(reply.destination_id, reply.message_id, false, true,
        reply.extra_headers, Borrow(reply.body));
    return SendToClient(reply.destination_id, header, Borrow(reply.body));
}

unsigned long long CDataBus::Send(const tag_LPCRequestData& request)
{
    if (request.destination_id.empty()) {
        SetLPCLastError(kErrorSendNoDestination);
        return kNoMessageID;
    }
    if (!BodyFits(request.body) || !HeadersFit(request.extra_headers)) {
        return kNoMessageID;
    }
    const quint64 message_id = GenerateMessageID();
    const QByteArray header = BuildHeader(request.destination_id, message_id, true, false,
        request.extra_headers, Borrow(request.body));
    return SendToClient(request.destination_id, header, Borrow(request.body)) ? message_id
                                                                              : kNoMessageID;
}

bool CDataBus::SendEx(tag_LPCResponseData& response, const tag_LPCRequestData& request,
    unsigned long long& message_id, int time_out)
{
    if (request.destination_id.empty()) {
        SetLPCLastError(kErrorSendNoDestination);
        return false;
    }
    if (!BodyFits(request.body)) {
        return false;
    }
    if (request.destination_id == kServerID) {
        CBusinessProcessor* processor = GetBusinessProcessor();
        return processor && processor->ProcessSendRequest(response, request);
    }
    if (!HeadersFit(request.extra_headers)) {
        return false;
    }
    message_id = GenerateMessageID();
    const QByteArray header = BuildHeader(request.destination_id, message_id, true, false,
        request.extra_headers, Borrow(request.body));
    PendingRequestWaiter waiter(message_id, request.destination_id, this);
    if (!SendToClient(request.destination_id, header, Borrow(request.body))) {
        return false;
    }
    if (!waiter.Wait(static_cast<quint32>(time_out))) {
        SetLPCLastError(kErrorNoResponse);
        return false;
    }
    const PendingRequest* answer = waiter.GetPendingRequest();
    response.source_id = answer->response_header.source_id;
    response.extra_headers = answer->response_header.extra_headers;
    response.body.assign(
        answer->response_body.constData(), static_cast<size_t>(answer->response_body.size()));
    return true;
}

bool CDataBus::SetInvokeCallBack(LPCInvokeCallBack callback, void* user_data)
{
    CBusinessProcessor* processor = GetBusinessProcessor();
    if (!processor) {
        return false;
    }
    processor->SetInvokeCallBack(callback, user_data);
    return true;
}

}  // namespace lpcserver
