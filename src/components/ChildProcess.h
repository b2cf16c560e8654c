// A QProcess that runs a set-up function in the child, between fork and exec,
// tells how it ended once that is known, and is ended without a wait that
// has no bound. Qt 5 offers the set-up as the virtual setupChildProcess(),
// Qt 6 as setChildProcessModifier(); Qt 6 also reports NotRunning before it
// has set exitStatus(). This class is the one place that knows either.
#pragma once

#include "platform/platform.h"

#include <QProcess>
#include <QSocketNotifier>

#include <functional>
#include <vector>

namespace lpcserver {

class CChildProcess : public QProcess {
public:
    explicit CChildProcess(QObject* parent = nullptr);
    ~CChildProcess() override;

    // Runs in the forked child of every later start(): only
    // async-signal-safe calls belong in it (the parent may have threads that
    // held locks at the fork). An empty function runs nothing.
    void SetChildSetup(std::function<void()> setup);

    // Every later start() makes a component: it ends when the host ends,
    // however the host ends (a death signal set in the child; on Windows
    // the host's job object, joined before the child's first instruction),
    // and with own_group it runs in a process group of its own.
    void SetEndsWithHost(bool own_group);

    // Calls `fn` with the exit code and status: at once when finished() was
    // already seen, else right after it (still before any deleteLater() can
    // take effect). Inside a stateChanged(NotRunning) handler exitStatus()
    // may still say NormalExit for a crash.
    void WhenExitKnown(std::function<void(int, QProcess::ExitStatus)> fn);

    // The child's end is also watched through a handle (a pidfd) opened
    // when it started: once the handle shows the end, SIGCHLD is raised on
    // this thread, so Qt 5 sees the end even when the kernel's signal waits
    // in a thread that doesn't run its handler.
    // Then calls fn, on this object's thread: for an end that must be acted
    // on even where QProcess doesn't learn of it (every thread blocks
    // SIGCHLD). Set before start().
    void OnEndShown(std::function<void()> fn) { end_shown_ = std::move(fn); }

    // SIGKILL through that handle, so a pid reused after the child's end is
    // never hit; QProcess::kill() while there is no handle.
    void Kill();
    // Waits, at most timeout_ms, until QProcess has seen the child's end
    // (finished() is emitted inside, and output is read meanwhile, as in
    // waitForFinished()); true once it has, or when nothing runs. Once the
    // handle shows the end it raises SIGCHLD here: an end whose signal is
    // late or stuck in another thread can't hold it up. Unlike close(), it
    // never waits without limit.
    bool WaitForEnd(int timeout_ms);
    // deleteLater() now, or once the end is seen: a QProcess destroyed while
    // running blocks until its child ends.
    void ReleaseWhenEnded();

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;
#endif

private:
    void OpenHandle();
    void CloseHandle();

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    std::function<void()> child_setup_;
#endif
    bool finished_seen_ = false;  // owner's thread only
    bool ends_with_host_ = false;  // Windows: adopt into the job when started
    std::vector<std::function<void(int, QProcess::ExitStatus)>> exit_waiters_;
    std::function<void()> end_shown_;
    platform::ProcessHandle handle_ = platform::kInvalidProcessHandle;  // owner's thread only
    QSocketNotifier* end_notifier_ = nullptr;  // on handle_, a child of this
};

}  // namespace lpcserver
