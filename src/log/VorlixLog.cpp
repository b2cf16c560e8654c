#include "VorlixLog.h"

#include "log/LogLevel.h"

#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/spi/loggerrepository.h>

#include <mutex>

namespace Vorlix {
namespace details {

namespace {

const char kLoggerName[] = "lpcserver";

// Our stderr fallback, attached while the host's log4cxx is unconfigured and
// taken off again as soon as the host configures it, so the host's rules win
// even when they arrive after our first entry.
struct Fallback {
    std::mutex mutex;
    log4cxx::AppenderPtr appender;  // guarded by mutex
};

Fallback& GetFallback()
{
    static Fallback fallback;
    return fallback;
}

int Log4cxxLevel(LogLevel level)
{
    switch (level) {
    case LogLevel::kDebug:
        return log4cxx::Level::DEBUG_INT;
    case LogLevel::kInfo:
        return log4cxx::Level::INFO_INT;
    case LogLevel::kWarn:
        return log4cxx::Level::WARN_INT;
    case LogLevel::kError:
        return log4cxx::Level::ERROR_INT;
    case LogLevel::kOff:
        break;
    }
    return log4cxx::Level::OFF_INT;
}

log4cxx::LoggerPtr MakeLogger()
{
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(kLoggerName);
    // LPCSERVER_LOG is the user's word: it holds also under the host's own
    // log4cxx configuration.
    LogLevel level = LogLevel::kWarn;
    if (LevelFromEnvironment(&level)) {
        logger->setLevel(log4cxx::Level::toLevel(Log4cxxLevel(level)));
    }
    return logger;
}

log4cxx::LoggerPtr GetLogger()
{
    static log4cxx::LoggerPtr logger = MakeLogger();
    return logger;
}

// The host counts as having configured log4cxx once the root logger, or our
// logger itself, has an appender that isn't our fallback. (The repository's
// own "configured" flag is also set by a default configuration that found
// no file and added nothing.)
bool HostConfigured(const log4cxx::LoggerPtr& logger, const log4cxx::AppenderPtr& fallback)
{
    if (!logger->getLoggerRepository()->getRootLogger()->getAllAppenders().empty()) {
        return true;
    }
    for (const log4cxx::AppenderPtr& appender : logger->getAllAppenders()) {
        if (appender != fallback) {
            return true;
        }
    }
    return false;
}

// True while our fallback is the one output: it shows only the entries at
// FallbackLevel() and above.
bool SyncFallback(const log4cxx::LoggerPtr& logger)
{
    Fallback& fallback = GetFallback();
    std::lock_guard<std::mutex> lock(fallback.mutex);
    const bool configured = HostConfigured(logger, fallback.appender);
    if (!configured && !fallback.appender) {
        auto layout = std::make_shared<log4cxx::PatternLayout>(
            LOG4CXX_STR("%d{yyyy-MM-dd HH:mm:ss.SSS} %-5p [%c] %F:%L %m%n"));
        auto appender = std::make_shared<log4cxx::ConsoleAppender>(
            layout, log4cxx::ConsoleAppender::getSystemErr());
        appender->setThreshold(log4cxx::Level::toLevel(Log4cxxLevel(FallbackLevel())));
        fallback.appender = appender;
        logger->addAppender(appender);
        logger->setAdditivity(false);
    } else if (configured && fallback.appender) {
        logger->removeAppender(fallback.appender);
        logger->setAdditivity(true);
        fallback.appender.reset();
    }
    return !configured;
}

}  // namespace

CLog::CLog() = default;

void CLog::PrepareStatics()
{
    SyncFallback(GetLogger());
    // log4cxx builds its level objects on first use; built here, before the
    // library's exit handler is registered, they are destroyed after it has
    // joined the threads that log with them.
    for (const int level : {log4cxx::Level::DEBUG_INT, log4cxx::Level::INFO_INT,
             log4cxx::Level::WARN_INT, log4cxx::Level::ERROR_INT, log4cxx::Level::OFF_INT}) {
        log4cxx::Level::toLevel(level);
    }
}

void CLog::Info(const std::string&, const std::string& message, const LocationInfo& location)
{
    Write(log4cxx::Level::INFO_INT, message, location);
}

void CLog::Warn(const std::string&, const std::string& message, const LocationInfo& location)
{
    Write(log4cxx::Level::WARN_INT, message, location);
}

void CLog::Error(const std::string&, const std::string& message, const LocationInfo& location)
{
    Write(log4cxx::Level::ERROR_INT, message, location);
}

void CLog::Write(int level, const std::string& message, const LocationInfo& location)
{
    const log4cxx::LoggerPtr logger = GetLogger();
    if (SyncFallback(logger) && level < Log4cxxLevel(FallbackLevel())) {
        return;  // not shown: nothing to build
    }
    const log4cxx::LevelPtr level_ptr = log4cxx::Level::toLevel(level);
    if (logger->isEnabledFor(level_ptr)) {
        logger->forcedLog(level_ptr, message, location);
    }
}

}  // namespace details

}  // namespace Vorlix
