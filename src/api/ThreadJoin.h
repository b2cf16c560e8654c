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
    thread->terminate();
    // A second for the termination to take: it needs a cancellation point.
    if (thread->wait(1000)) {
        return true;
    }
    qWarning("lpcserver: a thread did not end; leaving it behind");
    return false;
}

}  // namespace lpcserver
