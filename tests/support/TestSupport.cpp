#include "TestSupport.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>

#include <unistd.h>

namespace lpctest {

int TimeoutMs(int base_ms)
{
    bool ok = false;
    const double scale = qEnvironmentVariable("LPC_TEST_TIMEOUT_SCALE").toDouble(&ok);
    return ok && scale > 0 ? static_cast<int>(base_ms * scale) : base_ms;
}

QString UniqueServerName()
{
    static QAtomicInt counter;
    return QStringLiteral("lpc-test-%1-%2").arg(::getpid()).arg(counter.fetchAndAddRelaxed(1));
}

QString HelperPath(const QString& name)
{
    const QString dir = qEnvironmentVariable("LPC_TEST_BIN_DIR");
    return QDir(dir).absoluteFilePath(name);
}

} // namespace lpctest
