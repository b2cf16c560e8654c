/*
 * Reads LPCSERVER_LOG on first use and answers every later question from that stored result, so
 * changing the variable afterwards has no effect. A missing or unknown level stays distinct from
 * an explicit "warn": one caller can keep its own default while another falls back to kWarn.
 */
#include "log/LogLevel.h"

#include <QByteArray>
#include <QtGlobal>

#include <string>

namespace Vorlix {
namespace details {

namespace {

struct EnvironmentLevel {
    bool set = false;
    LogLevel level = LogLevel::kWarn;
};

EnvironmentLevel ReadEnvironment()
{
    EnvironmentLevel result;
    // qgetenv, not getenv: the same on every platform, and thread-safe
    // against Qt's own qputenv.
    if (!qEnvironmentVariableIsSet("LPCSERVER_LOG")) {
        return result;
    }
    // Lower-cased so that "WARN" matches; blanks are not trimmed, so "warn " names no level and
    // leaves set false.
    const std::string lower = qgetenv("LPCSERVER_LOG").toLower().toStdString();
    static const struct {
        const char* name;
        LogLevel level;
    } kNames[] = {{"debug", LogLevel::kDebug}, {"info", LogLevel::kInfo}, {"warn", LogLevel::kWarn},
        {"warning", LogLevel::kWarn}, {"error", LogLevel::kError}, {"off", LogLevel::kOff}};
    for (const auto& name : kNames) {
        if (lower == name.name) {
            result.set = true;
            result.level = name.level;
        }
    }
    return result;
}

const EnvironmentLevel& Environment()
{
    static const EnvironmentLevel environment = ReadEnvironment();
    return environment;
}

}  // namespace

bool LevelFromEnvironment(LogLevel* level)
{
    if (Environment().set) {
        *level = Environment().level;
    }
    return Environment().set;
}

LogLevel FallbackLevel()
{
    LogLevel level = LogLevel::kWarn;
    // The result can be ignored: on false, level keeps the kWarn it started with.
    LevelFromEnvironment(&level);
    return level;
}

bool TracesForced()
{
    static const bool forced = Environment().set && Environment().level == LogLevel::kDebug;
    return forced;
}

}  // namespace details
}  // namespace Vorlix
