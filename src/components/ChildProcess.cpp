#include "components/ChildProcess.h"

#include "log/VorlixLog.h"

#include <QDeadlineTimer>
#include <QEvent>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace lpcserver {

namespace {

// Once the handle shows the child ended, the raised SIGCHLD normally lets
// QProcess see it at once; this only bounds a thread that blocks SIGCHLD.
constexpr int kSeeEndMs = 1000;
// The step of a wait: how often the handle is looked at, and SIGCHLD raised
// where there is none.
constexpr int kStepMs = 20;

int RemainingMs(const QDeadlineTimer& deadline)
{
    return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0));
}

// Readable once the child has ended. Its activation is taken in event():
// activated() has an overload on Qt 5 that a functor connect can't pick.
class EndNotifier : public QSocketNotifier {
public:
    EndNotifier(platform::ProcessHandle handle, std::function<void()> shown, QObject* parent)
        : QSocketNotifier(handle, QSocketNotifier::Read, parent), shown_(std::move(shown))
    {
    }

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::SockAct) {
            return QSocketNotifier::event(event);
        }
        // The raise may let QProcess see the end at once and release this
        // notifier: nothing of it is used after.
        const std::function<void()> shown = shown_;
        setEnabled(false);  // stays readable from now on
        platform::RaiseChildSignalHere();
        if (shown) {
            shown();
        }
        return true;
    }

private:
    std::function<void()> shown_;
};

}  // namespace

CChildProcess::CChildProcess(QObject* parent) : QProcess(parent)
{
    connect(this, &QProcess::stateChanged, this, [this](QProcess::ProcessState state) {
        if (state == QProcess::Starting) {
            finished_seen_ = false;  // a new run: waiters wait for its end
        }
    });
    connect(this, &QProcess::started, this, [this]() {
        int error = 0;
        if (ends_with_host_ && !platform::AdoptComponentChild(processId(), &error)) {
            // Left suspended outside the job: it must not run unwatched.
            LPC_LOG_ERROR("[LPC] a component could not join the host's job, errno %d", error);
            kill();
        }
        OpenHandle();
    });
    connect(this, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
        [this](int code, QProcess::ExitStatus status) {
            finished_seen_ = true;
            // Its work is done: the object itself may wait long for its
            // deferred delete (an Uninit in direct mode runs no event loop).
            CloseHandle();
            auto waiters = std::move(exit_waiters_);
            exit_waiters_.clear();
            for (const auto& fn : waiters) {
                fn(code, status);
            }
        });
}

CChildProcess::~CChildProcess()
{
    // Destroyed while running, QProcess's own destructor kills the child and
    // emits finished(): by then this part is gone, so nothing here may run.
    disconnect(this, nullptr, this, nullptr);
    CloseHandle();
}

void CChildProcess::OpenHandle()
{
    CloseHandle();
    // Right after the exec: the number can only name another process if the
    // child ended, was reaped and its pid was taken again in this moment.
    int error = 0;
    handle_ = processId() > 0 ? platform::OpenProcess(processId(), &error)
                              : platform::kInvalidProcessHandle;
    if (!platform::CanWatchProcessEnd(handle_)) {
        return;
    }
    end_notifier_ = new EndNotifier(handle_, end_shown_, this);
}

void CChildProcess::CloseHandle()
{
    // The notifier goes before the descriptor it watches.
    delete end_notifier_;
    end_notifier_ = nullptr;
    platform::CloseProcess(handle_);
    handle_ = platform::kInvalidProcessHandle;
}

void CChildProcess::WhenExitKnown(std::function<void(int, QProcess::ExitStatus)> fn)
{
    if (finished_seen_) {
        fn(exitCode(), exitStatus());
    } else {
        exit_waiters_.push_back(std::move(fn));
    }
}

void CChildProcess::Kill()
{
    if (state() == QProcess::NotRunning) {
        return;
    }
    int error = 0;
    // ESRCH: reaped already, QProcess has yet to see it.
    if (handle_ == platform::kInvalidProcessHandle ||
        (!platform::KillProcess(handle_, &error) && error != ESRCH)) {
        kill();
    }
}

bool CChildProcess::WaitForEnd(int timeout_ms)
{
    if (state() == QProcess::NotRunning) {
        return true;
    }
    const QDeadlineTimer deadline(std::max(timeout_ms, 0));
    QDeadlineTimer see_by = deadline;  // shorter once the handle shows the end
    bool ended = false;
    // In steps: waitForFinished() also drains the output channels, which a
    // child may be blocked writing to.
    for (;;) {
        if (!ended) {
            // Without a handle (still starting) the end can't be watched:
            // SIGCHLD is raised at every step then.
            int error = 0;
            ended = handle_ == platform::kInvalidProcessHandle ||
                platform::WaitProcessEnded(handle_, 0, &error) || error != 0;
            if (ended && handle_ != platform::kInvalidProcessHandle) {
                see_by = std::min(deadline, QDeadlineTimer(kSeeEndMs));
            }
        }
        if (ended) {
            platform::RaiseChildSignalHere();
        }
        if (waitForFinished(std::min(RemainingMs(see_by), kStepMs)) ||
            state() == QProcess::NotRunning) {
            return true;
        }
        if (see_by.hasExpired()) {
            return false;
        }
    }
}

void CChildProcess::ReleaseWhenEnded()
{
    if (state() == QProcess::NotRunning) {
        deleteLater();
        return;
    }
    WhenExitKnown([this](int, QProcess::ExitStatus) { deleteLater(); });
}

void CChildProcess::SetEndsWithHost(bool own_group)
{
    ends_with_host_ = true;
    const int64_t host_pid = platform::CurrentProcessId();
    SetChildSetup([host_pid, own_group]() {
        if (own_group) {
            platform::EnterOwnProcessGroup();
        }
        platform::PrepareComponentChild(host_pid);
    });
#if defined(Q_OS_WIN)
    const unsigned long flags = platform::ComponentCreationFlags(own_group);
    setCreateProcessArgumentsModifier(
        [flags](QProcess::CreateProcessArguments* arguments) { arguments->flags |= flags; });
#endif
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
