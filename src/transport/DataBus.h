// The switchboard: listens under the server name, accepts the connections of
// the component processes the manager started, keeps the registry from
// component id to connection, and builds the host's packets.
//
// Lives on the manager's thread, where all its slots run. SendToClient and
// the send operations may be called from any thread.
//
// Lock order: the manager's table lock, then clients_lock_, then a
// connection's write lock. Never call into the manager while holding
// clients_lock_.
#pragma once

#include "api/Types.h"
#include "lpcserver/lpcserver.h"
#include "transport/ClientThread.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QReadWriteLock>
#include <QSocketNotifier>
#include <QString>

#include <optional>

namespace lpcserver {

class CBusinessProcessor;
class CLocalServer;
class CWorkThread;

class CDataBus : public QObject {
    Q_OBJECT
public:
    explicit CDataBus(QObject* parent);
    ~CDataBus() override;

    void SetServerName(QString server_name) { server_name_ = std::move(server_name); }
    QString GetServerName() const { return server_name_; }

    void Init();
    void Stop();
    void Uninit();

    void ReserveClient(CID id);
    // read_to_end: the component's process has ended; its connection is
    // read to its end (bounded), every whole packet dispatched, before it
    // goes.
    void CloseClient(CID id, bool read_to_end = false);
    bool SendToClient(CID id, QByteArray data);
    // The same for a packet in two pieces (header text and body).
    bool SendToClient(const CID& id, const QByteArray& header, const QByteArray& body);

    CBusinessProcessor* GetBusinessProcessor() const;
    CWorkThread* GetWorkThread() const { return ptr_work_thread_; }
    CLocalServer* GetLocalServer() const { return ptr_local_server_; }
    // Counters of the connection of `id`; nothing when it has none.
    std::optional<CClientThread::Traffic> GetTraffic(const CID& id);
    // For tests: whether `id` has a live connection registered.
    bool HasConnection(const CID& id);
    // Takes, now, the connections the listening socket holds and the event
    // loop has not yet reported: a component that connected, wrote and
    // ended may have its end seen first. Manager's thread.
    void AcceptPending();

    // The host's operations.
    bool Notify(const tag_LPCNotifyData& notify);
    bool Reply(const tag_LPCReplyData& reply);
    unsigned long long Send(const tag_LPCRequestData& request);
    bool SendEx(tag_LPCResponseData& response, const tag_LPCRequestData& request,
        unsigned long long& message_id, int time_out);
    bool SetInvokeCallBack(LPCInvokeCallBack callback, void* user_data);

Q_SIGNALS:
    void SignalClientConnected(CID id);
    // A registered connection ended by itself.
    void SignalClientDisconnected(CID id);

public Q_SLOTS:
    void OnNewConnection();
    bool StartListen();
    // The longest socket path that listens: the system's bound, less the
    // byte that Qt 6's QLocalServer keeps spare.
    static std::size_t MaxSocketPathBytes();
    void StopListen();

public:
    // The code of the last StartListen that failed with one, 0 after one
    // that succeeded or failed without: for a caller on another thread, in
    // own-thread mode.
    int GetListenError() const { return listen_error_; }

private:
    // A registered connection that ended by itself (peer gone, write failed).
    void OnClientThreadFinished(CClientThread* client);
    // Listening again after QLocalServer closed itself on a failed accept.
    void WatchAccepts();
    void CheckListening();
    bool IsAccepting() const;
    void Relisten();
    // Closes, joins and deletes a connection that has left the registry.
    void DestroyClient(CClientThread* client, bool read_to_end = false);
    // The connection registered for id with clients_lock_ left locked for
    // reading, for its Write to release; null (unlocked, last error 1007)
    // if none.
    CClientThread* LockedClient(const CID& id);

    bool is_init_ = false;
    CLocalServer* ptr_local_server_ = nullptr;  // Qt child
    CWorkThread* ptr_work_thread_ = nullptr;  // Qt child
    QMap<CID, CClientThread*> clients_;  // guarded by clients_lock_; owned
    // Every send reads the registry; only the bus's thread (and the
    // manager's ReserveClient) changes it. Senders to different components
    // don't exclude each other. Never taken again by a thread holding it,
    // and no connection is closed or joined while it is held.
    QReadWriteLock clients_lock_;
    QString server_name_;
    bool want_listening_ = false;  // StartListen succeeded, no StopListen since
    int listen_error_ = 0;  // bus's thread; read after a blocking StartListen
    int relisten_attempts_ = 0;  // while listening again
    QPointer<QSocketNotifier> accept_notifier_;  // QLocalServer's, on the listening socket
};

}  // namespace lpcserver
