// The listening socket. Takes over QLocalServer's accept step so that a
// connection object exists for every accepted descriptor before the bus sees
// it. Lives on the manager's thread.
#pragma once

#include <QList>
#include <QLocalServer>

namespace lpcserver {

class CClientThread;

class CLocalServer : public QLocalServer {
    Q_OBJECT
public:
    explicit CLocalServer(QObject* parent);
    // Deletes the connections never taken, first to last.
    ~CLocalServer() override;

    // Null when nothing is pending; otherwise the oldest accepted connection.
    CClientThread* TakePendingThread();

Q_SIGNALS:
    void SignalNewConnection();

protected:
    void incomingConnection(quintptr socket_descriptor) override;

private:
    QList<CClientThread*> pending_threads_;
};

}  // namespace lpcserver
