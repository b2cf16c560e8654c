/*
 * Defines the trace category; its debug output starts enabled.
 */
#include "log/Trace.h"

Q_LOGGING_CATEGORY(lpcTrace, "lpcserver.trace")
