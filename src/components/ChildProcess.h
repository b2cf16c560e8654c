// A QProcess that runs a set-up function in the child, between fork and exec,
// and tells how it ended once that is known. Qt 5 offers the set-up as the
// virtual setupChildProcess(), Qt 6 as setChildProcessModifier(); Qt 6 also
// reports NotRunning before it has set exitStatus(). This class is the one
// place that knows either.
#pragma once

#include <QProcess>

#include <functional>
#include <vector>

namespace lpcserver {

class CChildProcess : public QProcess {
public:
    explicit CChildProcess(QObject* parent = nullptr);

    // Runs in the forked child of every later start(): only
    // async-signal-safe calls belong in it (the parent may have threads that
    // held locks at the fork). An empty function runs nothing.
    void SetChildSetup(std::function<void()> setup);

    // Calls `fn` with the exit code and status: at once when finished() was
    // already seen, else right after it (still before any deleteLater() can
    // take effect). Inside a stateChanged(NotRunning) handler exitStatus()
    // may still say NormalExit for a crash.
    void WhenExitKnown(std::function<void(int, QProcess::ExitStatus)> fn);

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;
#endif

private:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    std::function<void()> child_setup_;
#endif
    bool finished_seen_ = false;  // owner's thread only
    std::vector<std::function<void(int, QProcess::ExitStatus)>> exit_waiters_;
};

}  // namespace lpcserver
