// The logger layer: formatting, and who decides where entries go.
#include "log/Trace.h"
#include "log/VorlixLog.h"

#if !defined(LPC_LOG_STDERR)
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>
#endif

#include <QLoggingCategory>
#include <QStringList>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#if !defined(LPC_LOG_STDERR)
namespace {

class Collector : public log4cxx::AppenderSkeleton {
public:
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<std::string> files;

    void close() override { }
    bool requiresLayout() const override { return false; }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(event->getMessage());
        files.push_back(event->getLocationInformation().getFileName());
    }
};

Vorlix::details::CLog* Log()
{
    return Vorlix::CSingleton<Vorlix::details::CLog>::Instance();
}

}  // namespace

TEST(CLog, FallbackUntilTheHostConfiguresThenTheHostsRules)
{
    const log4cxx::LoggerPtr ours = log4cxx::Logger::getLogger("lpcserver");
    const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    ASSERT_TRUE(root->getAllAppenders().empty());

    // Nothing configured: our own stderr appender, and ours alone.
    LPC_LOG_INFO("before %s", "configuration");
    EXPECT_EQ(ours->getAllAppenders().size(), 1u);
    EXPECT_FALSE(ours->getAdditivity());

    // The host configures log4cxx later: its appender gets the entries, with
    // the call site's location, and our fallback steps aside.
    auto host = std::make_shared<Collector>();
    root->addAppender(host);
    LPC_LOG_WARN("after %s", "configuration");
    EXPECT_TRUE(ours->getAllAppenders().empty());
    EXPECT_TRUE(ours->getAdditivity());
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        ASSERT_EQ(host->messages.size(), 1u);
        EXPECT_EQ(host->messages[0], "after configuration");
        EXPECT_NE(host->files[0].find("tst_Log.cpp"), std::string::npos);
        // Relative to the source tree, not the build machine's path.
        EXPECT_EQ(host->files[0], "tests/unit/tst_Log.cpp");
    }
    Log()->Error("", "direct call", LOG4CXX_LOCATION);
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        EXPECT_EQ(host->messages.size(), 2u);
    }
    root->removeAppender(host);
}

#else

// Without log4cxx: the library's own writer. Each entry reaches a sink with
// its level, text and call site, and stderr in the fallback's line format;
// below the level rule's threshold (Warn unless LPCSERVER_LOG says
// otherwise) only the sink sees it.
class Sink : public Vorlix::details::LogSink {
public:
    struct Entry {
        std::string level;
        std::string message;
        std::string file;
        int line;
    };
    std::mutex mutex;
    std::vector<Entry> entries;

    void Write(const char* level_name, const std::string& message,
        const Vorlix::details::LocationInfo& location) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({level_name, message, location.file_name, location.line_number});
    }
};

TEST(CLog, OwnWriterKeepsLevelsTextsAndLocations)
{
    Sink sink;
    Vorlix::details::AddLogSink(&sink);
    testing::internal::CaptureStderr();
    const int line = __LINE__ + 1;
    LPC_LOG_WARN("component %s: %d", "c1", 7);
    LPC_LOG_INFO("progress %s", "only for the sink");
    LPC_LOG_ERROR("failed");
    const std::string err = testing::internal::GetCapturedStderr();
    Vorlix::details::RemoveLogSink(&sink);
    LPC_LOG_ERROR("after removal");

    std::lock_guard<std::mutex> lock(sink.mutex);
    ASSERT_EQ(sink.entries.size(), 3u);
    EXPECT_EQ(sink.entries[0].level, "WARN");
    EXPECT_EQ(sink.entries[0].message, "component c1: 7");
    // Relative to the source tree, not the build machine's path.
    EXPECT_EQ(sink.entries[0].file, "tests/unit/tst_Log.cpp");
    EXPECT_EQ(sink.entries[0].line, line);
    EXPECT_EQ(sink.entries[1].level, "INFO");
    EXPECT_EQ(sink.entries[2].level, "ERROR");
    const std::regex format("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                            "WARN  \\[lpcserver\\] tests/unit/tst_Log\\.cpp:" +
        std::to_string(line) +
        " component c1: 7\r?\n"
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
        "ERROR \\[lpcserver\\] tests/unit/tst_Log\\.cpp:[0-9]+ failed\r?\n");
    EXPECT_TRUE(std::regex_match(err, format)) << err;
}
#endif

TEST(FormatString, AnyLength)
{
    EXPECT_EQ(Vorlix::StringUtil::FormatString("id: %s, state: %d", "c1", 2), "id: c1, state: 2");
    const std::string long_text(100000, 'x');
    EXPECT_EQ(Vorlix::StringUtil::FormatString("<%s>", long_text.c_str()), "<" + long_text + ">");
    EXPECT_EQ(Vorlix::StringUtil::FormatString("%s", ""), "");
}

// Where cl builds (no prefix map), entries drop the source tree's part of
// __FILE__ however the build spelled it.
struct SourceRelativeCase {
    const char* file;
    const char* expected;
};
class SourceRelative : public testing::TestWithParam<SourceRelativeCase> { };

TEST_P(SourceRelative, CutsTheTreeOffAsWindowsComparesPaths)
{
    static_assert(*Vorlix::details::SourceRelative("C:/lpc/src/a.cpp", "c:\\LPC\\") == 's');
    EXPECT_STREQ(
        Vorlix::details::SourceRelative(GetParam().file, "C:/Work/lpc/"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, SourceRelative,
    testing::Values(SourceRelativeCase{"C:/Work/lpc/src/api/Api.cpp", "src/api/Api.cpp"},
        SourceRelativeCase{"c:\\work\\LPC\\src\\api\\Api.cpp", "src\\api\\Api.cpp"},
        SourceRelativeCase{"C:/Work/lpc-other/src/a.cpp", "C:/Work/lpc-other/src/a.cpp"},
        SourceRelativeCase{"C:/Work/lp", "C:/Work/lp"},
        SourceRelativeCase{"D:/Work/lpc/src/a.cpp", "D:/Work/lpc/src/a.cpp"},
        SourceRelativeCase{"src/api/Api.cpp", "src/api/Api.cpp"}));

namespace {
QStringList g_seen;  // "category|text", filled by SeenHandler
void SeenHandler(QtMsgType, const QMessageLogContext& context, const QString& text)
{
    g_seen << QString::fromLatin1(context.category) + QLatin1Char('|') + text;
}
}  // namespace

// Traces have their category, off by default: a rule turns them on, and
// neither touches the host's own debug output.
TEST(Trace, OwnCategoryOffUntilARuleTurnsItOn)
{
    const QtMessageHandler previous = qInstallMessageHandler(SeenHandler);
    LPC_TRACE() << "zkr off by default";
    qDebug() << "host";
    QLoggingCategory::setFilterRules(QStringLiteral("lpcserver.trace.debug=true"));
    LPC_TRACE() << "zkr on";
    QLoggingCategory::setFilterRules(QStringLiteral("lpcserver.trace=false"));
    LPC_TRACE() << "zkr off again";
    qDebug() << "host again";
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_seen,
        (QStringList{QStringLiteral("default|host"), QStringLiteral("lpcserver.trace|zkr on"),
            QStringLiteral("default|host again")}));
}
