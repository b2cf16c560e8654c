// Shared helpers for the test binaries.
#pragma once

#include <QString>

namespace lpctest {

// Base time-out for waits on events, scaled by LPC_TEST_TIMEOUT_SCALE (for
// sanitizer and valgrind runs).
int TimeoutMs(int base_ms = 10000);

// A server name nobody else uses: lpc-test-<pid>-<n>, so ctest -j is safe.
QString UniqueServerName();

// Absolute path of a test helper program (tests/helpers in the build tree).
QString HelperPath(const QString& name);

} // namespace lpctest
