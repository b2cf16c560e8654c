// What tells a connection's thread that its descriptor can be read or
// written: a QSocketNotifier on the socket, and on Windows, where a pipe
// handle can't be watched so, the same interface over the platform layer's
// events (StreamNotifier_win.h).
#pragma once

#if defined(_WIN32)
#include "transport/StreamNotifier_win.h"
#else
#include <QSocketNotifier>
namespace lpcserver {
using CStreamNotifier = QSocketNotifier;
}  // namespace lpcserver
#endif
