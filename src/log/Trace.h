// Developer traces. They go to a logging category of their own, off unless
// asked for: QT_LOGGING_RULES="lpcserver.trace.debug=true", or
// LPCSERVER_LOG=debug. The host's own qDebug output is left alone.
#pragma once

#include "log/LogLevel.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lpcTrace)

// What qCDebug(lpcTrace) does, spelled out: that form passes no argument to
// the macro's "...", which clang's -Wpedantic refuses. The stream is built
// only when the category is on.
#define LPC_TRACE()                                                                                \
    for (bool lpc_trace_on = lpcTrace().isDebugEnabled() || Vorlix::details::TracesForced();       \
         lpc_trace_on; lpc_trace_on = false)                                                       \
    QMessageLogger(                                                                                \
        QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, lpcTrace().categoryName())     \
        .debug()
