// The maker's logger interface, backed by log4cxx under the logger named
// "lpcserver". When the host has configured log4cxx, its configuration
// decides where entries go; until then they go to stderr with time, level,
// source file and line, warnings and errors only unless LPCSERVER_LOG asks
// for another level (log/LogLevel.h).
#pragma once

#include <log4cxx/spi/location/locationinfo.h>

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

// Any thread may call every method.
class CLog {
public:
    CLog();
    // Builds the logger's process-wide objects now, without writing; they
    // are then destroyed after any exit handler registered later.
    static void PrepareStatics();
    // `tag` is accepted for call-site compatibility and is not used.
    void Info(const std::string& tag, const std::string& message,
        const log4cxx::spi::LocationInfo& location);
    void Warn(const std::string& tag, const std::string& message,
        const log4cxx::spi::LocationInfo& location);
    void Error(const std::string& tag, const std::string& message,
        const log4cxx::spi::LocationInfo& location);

private:
    void Write(int level, const std::string& message, const log4cxx::spi::LocationInfo& location);
};

}  // namespace details

namespace StringUtil {
// printf-style formatting into a std::string of any length.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace StringUtil

}  // namespace Vorlix

#define LPC_LOG_INFO(...)                                                                          \
    Vorlix::CSingleton<Vorlix::details::CLog>::Instance()->Info(                                   \
        "", Vorlix::StringUtil::FormatString(__VA_ARGS__), LOG4CXX_LOCATION)
#define LPC_LOG_WARN(...)                                                                          \
    Vorlix::CSingleton<Vorlix::details::CLog>::Instance()->Warn(                                   \
        "", Vorlix::StringUtil::FormatString(__VA_ARGS__), LOG4CXX_LOCATION)
#define LPC_LOG_ERROR(...)                                                                         \
    Vorlix::CSingleton<Vorlix::details::CLog>::Instance()->Error(                                  \
        "", Vorlix::StringUtil::FormatString(__VA_ARGS__), LOG4CXX_LOCATION)
