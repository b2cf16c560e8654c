// Ends every stale instance of its own program, as a host that launches its
// own executable as a component would, then says it survived.
#include "components/ComponentManager.h"

#include <QFileInfo>

#include <cstdio>

int main()
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    const bool ok = lpcserver::CComponentManager::TerminateProcessesByImagePath(self);
    std::printf("%s\n", ok ? "alive" : "failed");
    return ok ? 0 : 1;
}
