// Developer traces. They go to a logging category of their own so that a
// host silences them with QT_LOGGING_RULES="lpcserver.trace=false" without
// touching its own qDebug output.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lpcTrace)

// What qCDebug(lpcTrace) does, spelled out: that form passes no argument to
// the macro's "...", which clang's -Wpedantic refuses. The stream is built
// only when the category is on.
#define LPC_TRACE()                                                                                \
    for (bool lpc_trace_on = lpcTrace().isDebugEnabled(); lpc_trace_on; lpc_trace_on = false)      \
    QMessageLogger(                                                                                \
        QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, lpcTrace().categoryName())     \
        .debug()
