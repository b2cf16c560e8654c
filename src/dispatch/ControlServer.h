// The control socket: lets lpcctl, run by the host's own user in another
// process, look at the bus (the server's query methods, the traffic, the
// reports) and, when the host allows it, load and unload components.
//
// One JSON object per line each way. A request is what a host sends "0"
// ({"method":...,"data":...}), plus "getControlInfo" and "monitor"; each
// gets one reply line. After a batch or "monitor" the connection also gets
// event lines: {"event":"report","report":{...}} for each report of the
// server, and with "monitor" {"event":"packet",...} for each routed packet.
//
// Lives on the manager's thread, a Qt child of the data bus. Separate from
// the components' socket, in a folder only the host's user may enter, and
// every connection's peer credentials are checked again.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

namespace lpcserver {

class CDataBus;
struct ControlHub;

class CControlServer : public QObject {
public:
    // Starts the one control server of `bus`, or sets what the running one
    // allows. False, with errno or 0 in *error, when its socket can't be set
    // up. Manager's thread.
    static bool Start(CDataBus* bus, bool allow_changes, int* error);

    // <temp folder>/lpcserver-control-<uid>/<server name, '%' and '/' escaped>.
    static QString SocketPath(const QString& server_name);

    ~CControlServer() override;

private:
    CControlServer(CDataBus* bus, bool allow_changes);
    bool Listen(int* error);
    void OnNewConnection();
    void OnReadyRead(QLocalSocket* socket);
    QByteArray Handle(QLocalSocket* socket, const QByteArray& line);
    // An event line to every connection that asked for its kind.
    void Broadcast(const QByteArray& line, bool is_packet);
    void UpdateTap();

    struct Client {
        bool reports = false;  // after a batch or "monitor"
        bool packets = false;  // after "monitor"
        QByteArray pending;  // a request line not yet whole
    };

    CDataBus* ptr_data_bus_;
    bool allow_changes_;
    QLocalServer* ptr_server_ = nullptr;  // Qt child
    QHash<QLocalSocket*, Client> clients_;
    std::shared_ptr<ControlHub> hub_;
    bool tapping_ = false;
};

}  // namespace lpcserver
