// A QProcess that runs a set-up function in the child, between fork and exec.
// Qt 5 offers that as the virtual setupChildProcess(), Qt 6 as
// setChildProcessModifier(); this class is the one place that knows which.
#pragma once

#include <QProcess>

#include <functional>

namespace lpcserver {

class CChildProcess : public QProcess {
public:
    explicit CChildProcess(QObject* parent = nullptr);

    // Runs in the forked child of every later start(): only
    // async-signal-safe calls belong in it (the parent may have threads that
    // held locks at the fork). An empty function runs nothing.
    void SetChildSetup(std::function<void()> setup);

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;

private:
    std::function<void()> child_setup_;
#endif
};

}  // namespace lpcserver
