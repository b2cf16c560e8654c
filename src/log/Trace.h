// Developer traces. They go to a logging category of their own so that a
// host silences them with QT_LOGGING_RULES="lpcserver.trace=false" without
// touching its own qDebug output.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lpcTrace)

#define LPC_TRACE() qCDebug(lpcTrace)
