// Ends every stale instance of its own program, as a host that launches its
// own executable as a component would, then says it survived.
#include "components/ComponentManager.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char** argv)
{
#if defined(Q_OS_WIN)
    const QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
#endif
    const bool ok = lpcserver::CComponentManager::TerminateProcessesByImagePath(self);
    std::printf("%s\n", ok ? "alive" : "failed");
    return ok ? 0 : 1;
}
