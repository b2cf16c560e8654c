// The maker's logger interface, backed by log4cxx under the logger named
// "lpcserver". When the host has configured log4cxx, its configuration
// decides where entries go; until then they go to stderr with time, level,
// source file and line, warnings and errors only unless LPCSERVER_LOG asks
// for another level (log/LogLevel.h). Where log4cxx isn't built (the
// Windows cross build) the same entries, in the same line format and by the
// same level rule, go to stderr through a writer of our own
// (LPC_LOG_STDERR), which tests can tap.
#pragma once

#if !defined(LPC_LOG_STDERR)
#include <log4cxx/spi/location/locationinfo.h>
#endif

#include <string>

namespace Vorlix {

// One instance per T for the life of the process; safe to reach from any
// thread (function-local static).
template <class T> class CSingleton {
public:
    static T* Instance()
    {
        static T instance;
        return &instance;
    }
};

namespace details {

#if defined(LPC_LOG_STDERR)
// Where an entry was written: what log4cxx's location holds and the line
// format shows.
struct LocationInfo {
    const char* file_name;
    const char* method_name;
    int line_number;
};
#define LPC_LOG_LOCATION                                                                           \
    ::Vorlix::details::LocationInfo                                                                \
    {                                                                                              \
        __FILE__, __func__, __LINE__                                                               \
    }

// Sees every entry besides stderr, while added (tests).
class LogSink {
public:
    virtual ~LogSink() = default;
    // level_name as log4cxx names it: "INFO", "WARN", "ERROR".
    virtual void Write(
        const char* level_name, const std::string& message, const LocationInfo& location) = 0;
};
void AddLogSink(LogSink* sink);
void RemoveLogSink(LogSink* sink);
#else
using LocationInfo = log4cxx::spi::LocationInfo;
#define LPC_LOG_LOCATION LOG4CXX_LOCATION
#endif

// Any thread may call every method.
class CLog {
public:
    CLog();
    // Builds the logger's process-wide objects now, without writing; they
    // are then destroyed after any exit handler registered later.
    static void PrepareStatics();
    // `tag` is accepted for call-site compatibility and is not used.
    void Info(const std::string& tag, const std::string& message, const LocationInfo& location);
    void Warn(const std::string& tag, const std::string& message, const LocationInfo& location);
    void Error(const std::string& tag, const std::string& message, const LocationInfo& location);

private:
    void Write(int level, const std::string& message, const LocationInfo& location);
};

}  // namespace details

namespace StringUtil {
// printf-style formatting into a std::string of any length.
#if defined(__MINGW32__)
// mingw's C++ library formats as glibc does (%zu, %lld), not as msvcrt.
std::string FormatString(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
}  // namespace StringUtil

}  // namespace Vorlix

#define LPC_LOG_INFO(...)                                                                          \
    Vorlix::CSingleton<Vorlix::details::CLog>::Instance()->Info(                                   \
        "", Vorlix::StringUtil::FormatString(__VA_ARGS__), LPC_LOG_LOCATION)
#define LPC_LOG_WARN(...)                                                                          \
    Vorlix::CSingleton<Vorlix::details::CLog>::Instance()->Warn(                                   \
        "", Vorlix::StringUtil::FormatString(__VA_ARGS__), LPC_LOG_LOCATION)
#define LPC_LOG_ERROR(...)                                                                         \
    Vorlix::CSingleton<Vorlix::details::CLog>::Instance()->Error(                                  \
        "", Vorlix::StringUtil::FormatString(__VA_ARGS__), LPC_LOG_LOCATION)
