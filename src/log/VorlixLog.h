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

// file without its leading root, told apart as Windows tells paths apart
// (any case, '/' and '\' alike); file itself when it is not under root.
constexpr const char* SourceRelative(const char* file, const char* root)
{
    const char* f = file;
    for (; *root != '\0'; ++f, ++root) {
        const auto fold = [](char c) {
            return c == '\\' ? '/' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        };
        if (*f == '\0' || fold(*f) != fold(*root)) {
            return file;
        }
    }
    return f;
}

#if defined(LPC_SOURCE_ROOT)
// cl has no -fmacro-prefix-map: __FILE__ is the build machine's path there.
#define LPC_LOG_SOURCE_FILE ::Vorlix::details::SourceRelative(__FILE__, LPC_SOURCE_ROOT)
#else
#define LPC_LOG_SOURCE_FILE __FILE__
#endif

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
        LPC_LOG_SOURCE_FILE, __func__, __LINE__                                                    \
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
#if defined(LPC_SOURCE_ROOT)
#define LPC_LOG_LOCATION                                                                           \
    ::log4cxx::spi::LocationInfo(LPC_LOG_SOURCE_FILE,                                              \
        ::log4cxx::spi::LocationInfo::calcShortFileName(__FILE__), __LOG4CXX_FUNC__, __LINE__)
#else
#define LPC_LOG_LOCATION LOG4CXX_LOCATION
#endif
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
#elif defined(__GNUC__)
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
// cl checks no formats (the GCC builds do); its C library has %zu and %lld.
std::string FormatString(const char* format, ...);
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
