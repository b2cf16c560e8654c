// The logger without log4cxx: each entry as one line on stderr, in the
// fallback's format of the log4cxx build
// ("2027-01-03 01:02:03.456 WARN  [lpcserver] src/x.cpp:12 text").
// What it writes there follows the library's own rule (log/LogLevel.h:
// warnings and errors unless LPCSERVER_LOG asks for another level); sinks
// see every entry.
#include "VorlixLog.h"

#include "log/LogLevel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace Vorlix {
namespace details {

namespace {

enum Level { kInfo, kWarn, kError };

struct Writer {
    std::mutex mutex;  // one line at a time; guards sinks
    std::vector<LogSink*> sinks;
    int threshold = kInfo;
};

int Threshold()
{
    switch (FallbackLevel()) {
    case LogLevel::kDebug:
    case LogLevel::kInfo:
        return kInfo;
    case LogLevel::kWarn:
        return kWarn;
    case LogLevel::kError:
        return kError;
    case LogLevel::kOff:
        break;
    }
    return kError + 1;
}

Writer& GetWriter()
{
    static Writer writer{{}, {}, Threshold()};
    return writer;
}

const char* LevelName(int level)
{
    return level == kInfo ? "INFO" : level == kWarn ? "WARN" : "ERROR";
}

}  // namespace

void AddLogSink(LogSink* sink)
{
    Writer& writer = GetWriter();
    std::lock_guard<std::mutex> lock(writer.mutex);
    writer.sinks.push_back(sink);
}

void RemoveLogSink(LogSink* sink)
{
    Writer& writer = GetWriter();
    std::lock_guard<std::mutex> lock(writer.mutex);
    writer.sinks.erase(
        std::remove(writer.sinks.begin(), writer.sinks.end(), sink), writer.sinks.end());
}

CLog::CLog() = default;

void CLog::PrepareStatics()
{
    GetWriter();
}

void CLog::Info(const std::string&, const std::string& message, const LocationInfo& location)
{
    Write(kInfo, message, location);
}

void CLog::Warn(const std::string&, const std::string& message, const LocationInfo& location)
{
    Write(kWarn, message, location);
}

void CLog::Error(const std::string&, const std::string& message, const LocationInfo& location)
{
    Write(kError, message, location);
}

void CLog::Write(int level, const std::string& message, const LocationInfo& location)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    Writer& writer = GetWriter();
    std::lock_guard<std::mutex> lock(writer.mutex);
    for (LogSink* sink : writer.sinks) {
        sink->Write(LevelName(level), message, location);
    }
    if (level < writer.threshold) {
        return;
    }
    char stamp[32] = "";
    if (const std::tm* local = std::localtime(&seconds)) {  // under the lock: a shared buffer
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
    }
    std::fprintf(stderr, "%s.%03d %-5s [lpcserver] %s:%d %s\n", stamp, millis, LevelName(level),
        location.file_name, location.line_number, message.c_str());
    std::fflush(stderr);
}

}  // namespace details
}  // namespace Vorlix
