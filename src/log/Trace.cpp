#include "log/Trace.h"

// Info as the threshold: debug lines need a rule that turns them on.
Q_LOGGING_CATEGORY(lpcTrace, "lpcserver.trace", QtInfoMsg)
