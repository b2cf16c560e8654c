#include "components/ChildProcess.h"

#include <utility>

namespace lpcserver {

CChildProcess::CChildProcess(QObject* parent) : QProcess(parent)
{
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
