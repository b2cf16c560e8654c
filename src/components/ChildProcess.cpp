#include "components/ChildProcess.h"

#include <utility>

namespace lpcserver {

CChildProcess::CChildProcess(QObject* parent) : QProcess(parent)
{
    connect(this, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
        [this](int code, QProcess::ExitStatus status) {
            finished_seen_ = true;
            auto waiters = std::move(exit_waiters_);
            exit_waiters_.clear();
            for (const auto& fn : waiters) {
                fn(code, status);
            }
        });
}

void CChildProcess::WhenExitKnown(std::function<void(int, QProcess::ExitStatus)> fn)
{
    if (finished_seen_) {
        fn(exitCode(), exitStatus());
    } else {
        exit_waiters_.push_back(std::move(fn));
    }
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)

void CChildProcess::SetChildSetup(std::function<void()> setup)
{
    child_setup_ = std::move(setup);
}

void CChildProcess::setupChildProcess()
{
    if (child_setup_) {
        child_setup_();
    }
}

#else

void CChildProcess::SetChildSetup(std::function<void()> setup)
{
    setChildProcessModifier(std::move(setup));
}

#endif

}  // namespace lpcserver
