// How much the library shows when nobody configured it: warnings and errors
// only, unless LPCSERVER_LOG asks for more (or less). Kept apart from the
// backend so that every backend applies the same rule.
#pragma once

namespace Vorlix {
namespace details {

enum class LogLevel { kDebug, kInfo, kWarn, kError, kOff };

// LPCSERVER_LOG, read once: "debug" (every entry and the developer traces),
// "info", "warn", "error" or "off", in any case. False when it is unset or
// names no level; *level is then left alone.
bool LevelFromEnvironment(LogLevel* level);

// What the library's own stderr output shows: LPCSERVER_LOG's level, else
// kWarn.
LogLevel FallbackLevel();

// LPCSERVER_LOG=debug: the traces are on whatever the Qt logging rules say.
bool TracesForced();

}  // namespace details
}  // namespace Vorlix
