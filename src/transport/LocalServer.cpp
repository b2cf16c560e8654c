/*
 * Queues a connection object for each accepted descriptor, then signals, so a receiver can already
 * take it during the emit; destruction deletes only those still queued, as taking one removes it.
 */
#include "transport/LocalServer.h"

#include "transport/ClientThread.h"

namespace lpcserver {

CLocalServer::CLocalServer(QObject* parent) : QLocalServer(parent)
{
}

CLocalServer::~CLocalServer()
{
    for (CClientThread* thread : pending_threads_) {
        delete thread;
    }
    pending_threads_.clear();
}

CClientThread* CLocalServer::TakePendingThread()
{
    return pending_threads_.isEmpty() ? nullptr : pending_threads_.takeFirst();
}

void CLocalServer::incomingConnection(quintptr socket_descriptor)
{
    pending_threads_.append(new CClientThread(socket_descriptor, nullptr));
    emit SignalNewConnection();
}

}  // namespace lpcserver
