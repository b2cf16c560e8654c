#pragma once

#include <QThread>

namespace lpcserver {

// Waits up to wait_ms for `thread` to end, then terminates it. Termination
// is deferred to the thread's next cancellation point, and a thread blocked
// on a lock never reaches one: after a short grace period this gives up and
// returns false, and the caller must then leave the object alive (deleting
// a running QThread aborts the process).
inline bool JoinOrTerminate(QThread* thread, unsigned long wait_ms)
{
    if (thread->wait(wait_ms)) {
        return true;
    }
#if defined(Q_OS_WIN)
    // There terminate() ends the thread at once, wherever it is: inside a
    // host callback or holding a lock that then stays taken for good. The
    // thread is left to end by itself instead.
    qWarning("lpcserver: a thread did not end; leaving it behind");
    return false;
#endif
    thread->terminate();
    // A second for the termination to take: it needs a cancellation point.
    if (thread->wait(1000)) {
        return true;
    }
    qWarning("lpcserver: a thread did not end; leaving it behind");
    return false;
}

}  // namespace lpcserver
