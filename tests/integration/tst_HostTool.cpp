// The host tool run as a user runs it: a real lpchost process with the real
// example components, driven through its stdin. Its stdout is read back as
// JSON record lines and "# " notes.
//
// Loading a component ends every other running process of the same program
// file, so two tools loading the examples at once would end each other's
// components. The cases here run one after another, and each tool has exited
// before the next starts.
#include "TestSupport.h"
#include "components/ChildProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <utility>

#if !defined(Q_OS_WIN)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace {

// The build names the tool's file (lpchost, or lpchost-qt6 on Qt 6) and the
// examples' folder. LPC_HOST_TOOL names another tool binary.
QString ToolPath()
{
    const QString path = qEnvironmentVariable("LPC_HOST_TOOL");
    return path.isEmpty() ? QStringLiteral(LPCHOST_PROGRAM) : path;
}

QString ManifestPath()
{
    return QStringLiteral(LPC_EXAMPLES_DIR "/manifest.json");
}

// Greek, Han and Hebrew: no one ANSI code page of Windows has them all, so
// main's argv there, or a path opened through a narrow string, has '?' for
// some of them.
const QString kOutsideCodePage = QStringLiteral("\u03bb-\u811a\u672c-\u05d0");

bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A manifest of the calculator alone, at `program`, and a session that
// shows the manifest and the script were these.
const QByteArray kOwnSession = "request calculator {\"op\":\"add\",\"a\":20,\"b\":22}\n"
                               "wait response\n";

bool WriteOwnManifest(const QString& path, const QString& program)
{
    const QJsonObject entry{{QStringLiteral("id"), QStringLiteral("calculator")},
        {QStringLiteral("filePath"), program}};
    return WriteFile(path,
        QJsonDocument(QJsonObject{{QStringLiteral("componentList"), QJsonArray{entry}}}).toJson());
}

struct Record {
    QString line;
    QJsonObject fields;
    QJsonObject body;  // fields["body"] parsed, when it is a JSON object

    QString Source() const { return fields.value(QStringLiteral("source_id")).toString(); }
    QString Method() const { return body.value(QStringLiteral("method")).toString(); }
    QJsonObject Data() const { return body.value(QStringLiteral("data")).toObject(); }
    bool IsResponse() const { return fields.value(QStringLiteral("is_response")).toBool(); }
};

// What one run of the tool printed, and how it ended.
struct ToolOutput {
    int exit_code = -1;
    bool crashed = false;
    QStringList lines;  // stdout
    QString errors;  // stderr: the tool's and its components'
    QList<Record> records;  // the JSON lines of stdout, in order
    QStringList bad_records;  // lines that start with '{' but are no record

    int Find(const std::function<bool(const Record&)>& match, int from = 0) const
    {
        for (int i = from; i < records.size(); ++i) {
            if (match(records[i])) {
                return i;
            }
        }
        return -1;
    }
    int FindServerReport(const QString& method, bool complete_only = false) const
    {
        return Find([&](const Record& r) {
            return r.Source() == QLatin1String("0") && !r.IsResponse() && r.Method() == method &&
                (!complete_only || r.Data().value(QStringLiteral("complete")).toBool());
        });
    }
    // The N of "# <what> N ..." notes, such as "# request 4 sent to calculator".
    qint64 NoteNumber(const QString& pattern) const
    {
        const QRegularExpression re(pattern);
        for (const QString& line : lines) {
            const QRegularExpressionMatch match = re.match(line);
            if (match.hasMatch()) {
                return match.captured(1).toLongLong();
            }
        }
        return -1;
    }
    QString Dump() const
    {
        return QStringLiteral("exit code %1\n--- stdout\n%2\n--- stderr\n%3")
            .arg(exit_code)
            .arg(lines.join(QLatin1Char('\n')), errors);
    }
};

const QStringList kRecordFields = {QStringLiteral("message_id"), QStringLiteral("is_response"),
    QStringLiteral("need_response"), QStringLiteral("source_id"), QStringLiteral("destination_id"),
    QStringLiteral("extra_headers"), QStringLiteral("body")};

void ParseStdout(const QByteArray& out, ToolOutput* output)
{
    for (const QByteArray& raw : out.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (raw.isEmpty()) {
            continue;
        }
        output->lines.append(line);
        if (!raw.startsWith('{')) {
            continue;
        }
        Record record;
        record.line = line;
        QJsonParseError error;
        record.fields = QJsonDocument::fromJson(raw, &error).object();
        // Fields in their documented order: the line starts with the first.
        if (error.error != QJsonParseError::NoError || record.fields.keys().size() != 7 ||
            !raw.startsWith("{\"message_id\":") ||
            !record.fields.value(QStringLiteral("body")).isString()) {
            output->bad_records.append(line);
            continue;
        }
        for (const QString& field : kRecordFields) {
            if (!record.fields.contains(field)) {
                output->bad_records.append(line);
            }
        }
        record.body =
            QJsonDocument::fromJson(record.fields.value(QStringLiteral("body")).toString().toUtf8())
                .object();
        output->records.append(record);
    }
}

// One tool process, ended and reaped by the destructor whatever happens.
class CToolRun {
public:
    explicit CToolRun(QString tool = ToolPath()) : tool_(std::move(tool)) { }
    ~CToolRun()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.Kill();
            process_.WaitForEnd(lpctest::TimeoutMs());
        }
    }

    // own_group: the tool leads a process group of its own, as a shell
    // starts a job, so a signal for the group reaches what a terminal's
    // Ctrl-C would reach.
    bool Start(const QStringList& arguments, bool own_group = false)
    {
#if !defined(Q_OS_WIN)
        if (own_group) {
            process_.SetChildSetup([]() { ::setpgid(0, 0); });
        }
#else
        Q_UNUSED(own_group);
#endif
        process_.start(tool_, arguments);
        return process_.waitForStarted(lpctest::TimeoutMs());
    }

    void Write(const QByteArray& input)
    {
        process_.write(input);
    }
    void CloseInput()
    {
        process_.closeWriteChannel();
    }
    qint64 Pid() const
    {
        return process_.processId();
    }

    // Until a stdout line starts with `prefix`, for at most timeout_ms.
    bool WaitForLine(const QString& prefix, int timeout_ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            out_ += process_.readAllStandardOutput();
            for (const QByteArray& line : out_.split('\n')) {
                if (QString::fromUtf8(line).startsWith(prefix)) {
                    return true;
                }
            }
            const qint64 left = timeout_ms - timer.elapsed();
            if (left <= 0 || process_.state() == QProcess::NotRunning) {
                return false;
            }
            process_.waitForReadyRead(static_cast<int>(left));
        }
    }

    // Waits for the exit; a tool still running then is killed.
    ToolOutput Finish(int timeout_ms)
    {
        ToolOutput output;
        // WaitForEnd, not waitForFinished(): Qt 5 sees the end only through
        // SIGCHLD, which ThreadSanitizer can leave undelivered.
        if (!process_.WaitForEnd(timeout_ms)) {
            process_.Kill();
            process_.WaitForEnd(timeout_ms);
            output.errors = QStringLiteral("(killed: still running after %1 ms)\n").arg(timeout_ms);
        }
        output.crashed = process_.exitStatus() != QProcess::NormalExit;
        output.exit_code = output.crashed ? -1 : process_.exitCode();
        QByteArray out = out_ + process_.readAllStandardOutput();
        QByteArray errors = process_.readAllStandardError();
#if defined(Q_OS_WIN)
        // Text mode there: each line ends in CR LF.
        out.replace("\r\n", "\n");
        errors.replace("\r\n", "\n");
#endif
        ParseStdout(out, &output);
        output.errors += QString::fromUtf8(errors);
        return output;
    }

private:
    const QString tool_;
    lpcserver::CChildProcess process_;
    QByteArray out_;
};

// The lines of the first ```text block under "## The demo" in README.md.
QStringList ReadmeDemoTranscript()
{
    QFile file(QStringLiteral(LPC_SOURCE_DIR "/README.md"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    int at = static_cast<int>(lines.indexOf(QStringLiteral("## The demo")));
    at = at < 0 ? -1 : static_cast<int>(lines.indexOf(QStringLiteral("```text"), at));
    QStringList block;
    for (int i = at + 1; at >= 0 && i < lines.size() && lines[i] != QLatin1String("```"); ++i) {
        block << lines[i];
    }
    return block;
}

// Ended, or a zombie nobody reaped yet.
bool ProcessEnded(qint64 pid)
{
#if defined(Q_OS_WIN)
    return !lpctest::ProcessAlive(pid);  // no zombies there
#endif
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray text = stat.readAll();
    const int paren = text.lastIndexOf(')');
    return paren < 0 || text.mid(paren + 2, 1) == "Z";
}

}  // namespace

class TestHostTool : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void SessionThroughStdin();
    void Demo();
    void DemoFindsTheExamplesBesideTheTool_data();
    void DemoFindsTheExamplesBesideTheTool();
    void TextOutsideTheCodePage_data();
    void TextOutsideTheCodePage();
    void FailuresAndExitStatus_data();
    void FailuresAndExitStatus();
    void SignalUnloadsAndExits_data();
    void SignalUnloadsAndExits();
    void HeadersRepliesAndEscaping();
    void WaitsTakeRecordsInArrivalOrder();
    void ListStatusMonitorAndProgress();
    void CtrlCReachesTheToolNotTheComponents();
    void VerboseShowsTraces_data();
    void VerboseShowsTraces();
    void EveryLoadableIdCanBeNamed_data();
    void EveryLoadableIdCanBeNamed();
    void VersionAndPretty();
    void TopRedrawsOnATerminal();
    void ManualPageNamesEveryCommand();

private:
    ToolOutput Run(
        const QStringList& arguments, const QByteArray& input, const QString& tool = ToolPath());
    QStringList NameArgs() const { return {QStringLiteral("--name"), lpctest::UniqueServerName()}; }

    QTemporaryDir temp_dir_;
    QString last_dump_;
};

ToolOutput TestHostTool::Run(
    const QStringList& arguments, const QByteArray& input, const QString& tool)
{
    CToolRun run(tool);
    if (!run.Start(NameArgs() + arguments)) {
        ToolOutput failed;
        failed.errors = QStringLiteral("could not start ") + ToolPath();
        last_dump_ = failed.Dump();
        return failed;
    }
    run.Write(input);
    run.CloseInput();
    ToolOutput output = run.Finish(lpctest::TimeoutMs(60000));
    last_dump_ = output.Dump();
    return output;
}

void TestHostTool::initTestCase()
{
    QVERIFY2(QFile::exists(ToolPath()), qPrintable(ToolPath() + QStringLiteral(" is not built")));
    QVERIFY2(QFile::exists(ManifestPath()),
        qPrintable(ManifestPath() + QStringLiteral(" is not generated")));
    QVERIFY(temp_dir_.isValid());
}

void TestHostTool::cleanup()
{
    if (QTest::currentTestFailed()) {
        qWarning("%s", qPrintable(last_dump_));
    }
    last_dump_.clear();
}

void TestHostTool::SessionThroughStdin()
{
    const QByteArray input = "request calculator {\"op\":\"add\",\"a\":2,\"b\":3}\n"
                             "wait response\n"
                             "request greeter {\"name\":\"Ada\",\"a\":6,\"b\":7}\n"
                             "wait response\n"
                             "server {\"method\":\"getLoadedComponentIDs\"}\n"
                             "pid calculator\n"
                             "pid greeter\n"
                             "notify calculator {\"op\":\"crash\"}\n"
                             "wait componentClosed calculator\n";
    const ToolOutput out = Run({QStringLiteral("--manifest"), ManifestPath()}, input);
    QCOMPARE(out.exit_code, 0);
    QVERIFY2(out.bad_records.isEmpty(), qPrintable(out.bad_records.join(QLatin1Char('\n'))));

    const int loaded = out.FindServerReport(QStringLiteral("loadComponents"), true);
    QVERIFY(loaded >= 0);
    QCOMPARE(out.records[loaded].body.value(QStringLiteral("errorCode")).toString(),
        QStringLiteral("0"));
    QVERIFY(out.lines.contains(QStringLiteral("# load 100% complete, loaded: calculator greeter")));

    // The async request's note names the message id its response carries.
    const qint64 sum_id = out.NoteNumber(QStringLiteral("^# request (\\d+) sent to calculator$"));
    QVERIFY(sum_id >= 0);
    const int sum = out.Find([&](const Record& r) {
        return r.IsResponse() && r.Source() == QLatin1String("calculator") &&
            r.fields.value(QStringLiteral("message_id")).toVariant().toLongLong() == sum_id;
    });
    QVERIFY(sum > loaded);
    QCOMPARE(out.records[sum].body.value(QStringLiteral("result")).toDouble(), 5.0);

    // The greeter's answer holds what the calculator told it, and the
    // calculator logged a request from the greeter, not from the host.
    const int greeting = out.Find(
        [](const Record& r) { return r.IsResponse() && r.Source() == QLatin1String("greeter"); });
    QVERIFY(greeting > sum);
    QCOMPARE(out.records[greeting].body.value(QStringLiteral("greeting")).toString(),
        QStringLiteral("Hello, Ada! The calculator says 6 * 7 = 42."));
    QVERIFY(out.errors.contains(
        QStringLiteral("calculator: request from greeter: {\"op\":\"mul\",\"a\":6,\"b\":7}")));

    const int ids = out.Find([](const Record& r) {
        return r.IsResponse() && r.Method() == QLatin1String("getLoadedComponentIDs");
    });
    QVERIFY(ids > greeting);
    QCOMPARE(out.records[ids].Data().value(QStringLiteral("ids")).toArray(),
        QJsonArray({QStringLiteral("calculator"), QStringLiteral("greeter")}));

    const int closed = out.FindServerReport(QStringLiteral("componentClosed"));
    QVERIFY(closed > ids);
    QCOMPARE(out.records[closed].Data().value(QStringLiteral("id")).toString(),
        QStringLiteral("calculator"));

    // End of input unloads what is left, after the crash report.
    const int unloaded = out.FindServerReport(QStringLiteral("unloadComponents"), true);
    QVERIFY(unloaded > closed);
    QCOMPARE(out.records[unloaded].Data().value(QStringLiteral("componentUnloaded")).toArray(),
        QJsonArray({QStringLiteral("greeter")}));

    for (const QString& id : {QStringLiteral("calculator"), QStringLiteral("greeter")}) {
        const qint64 pid = out.NoteNumber(QStringLiteral("^# pid of %1: (\\d+)$").arg(id));
        QVERIFY2(pid > 0, qPrintable(id));
        QTRY_VERIFY_WITH_TIMEOUT(ProcessEnded(pid), lpctest::TimeoutMs());
    }
}

void TestHostTool::Demo()
{
    const ToolOutput out = Run({QStringLiteral("--demo")}, QByteArray());
    QCOMPARE(out.exit_code, 0);
    QVERIFY(out.bad_records.isEmpty());

    // The milestones, in this order.
    const QList<std::function<bool(const Record&)>> milestones = {
        [](const Record& r) {
            return r.Method() == QLatin1String("loadComponents") &&
                r.Data().value(QStringLiteral("complete")).toBool() &&
                r.body.value(QStringLiteral("errorCode")).toString() == QLatin1String("0");
        },
        [](const Record& r) {
            return r.IsResponse() && r.body.value(QStringLiteral("result")).toDouble() == 5.0;
        },
        [](const Record& r) {
            return r.IsResponse() &&
                r.body.value(QStringLiteral("greeting"))
                    .toString()
                    .contains(QStringLiteral("6 * 7 = 42"));
        },
        [](const Record& r) {
            return r.Method() == QLatin1String("componentClosed") &&
                r.Data().value(QStringLiteral("id")).toString() == QLatin1String("calculator");
        },
        [](const Record& r) {
            return r.Method() == QLatin1String("unloadComponents") &&
                r.Data().value(QStringLiteral("complete")).toBool();
        },
    };
    int at = 0;
    for (int i = 0; i < milestones.size(); ++i) {
        at = out.Find(milestones[i], at);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("milestone %1 missing").arg(i)));
    }
    QVERIFY(out.errors.contains(QStringLiteral("calculator: request from greeter")));

    // The README's transcript of the demo, against this run: each of its
    // lines, in order ("..." standing for what it leaves out, its bus name
    // for any), among stdout's lines or, failing that, stderr's; and
    // every note, command and narration line of the run in the README.
    const QStringList readme = ReadmeDemoTranscript();
    QVERIFY2(!readme.isEmpty(), "no transcript under \"## The demo\" in README.md");
    const QStringList errors = out.errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    int out_at = 0;
    int err_at = 0;
    QSet<int> matched;  // stdout lines the README shows
    for (const QString& line : readme) {
        QString pattern = QRegularExpression::escape(line);
        pattern.replace(QStringLiteral("\\.\\.\\."), QStringLiteral(".*"));
        pattern.replace(
            QRegularExpression(QStringLiteral("lpchost\\\\-\\d+")), QStringLiteral("[^\"]+"));
        const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
        const int in_out = static_cast<int>(out.lines.indexOf(re, out_at));
        if (in_out >= 0) {
            out_at = in_out + 1;
            matched.insert(in_out);
            continue;
        }
#if defined(Q_OS_WIN)
        // The README shows the library's log lines of a Linux run: another
        // layout there, and another crash cause.
        if (line.startsWith(QLatin1String("lpcserver: "))) {
            continue;
        }
#endif
        const int in_err = static_cast<int>(errors.indexOf(re, err_at));
        QVERIFY2(in_err >= 0, qPrintable(QStringLiteral("README line not in the run: ") + line));
        err_at = in_err + 1;
    }
    for (int i = 0; i < out.lines.size(); ++i) {
        if (!out.lines[i].startsWith(QLatin1Char('{'))) {
            QVERIFY2(matched.contains(i),
                qPrintable(QStringLiteral("run's line not in the README: ") + out.lines[i]));
        }
    }
}

void TestHostTool::DemoFindsTheExamplesBesideTheTool_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain folder") << QStringLiteral("installed");
    QTest::newRow("folder outside the code page")
        << QStringLiteral("installed-") + kOutsideCodePage;
}

// A tool in an installed tree runs that tree's demo, not its build tree's.
void TestHostTool::DemoFindsTheExamplesBesideTheTool()
{
    QFETCH(QString, folder);
    const QString bin = temp_dir_.filePath(folder + QStringLiteral("/bin"));
    const QString examples =
        QDir::cleanPath(bin + QLatin1Char('/') + QStringLiteral(LPCHOST_EXAMPLES_FROM_BINDIR));
    QVERIFY(QDir().mkpath(bin) && QDir().mkpath(examples));
    const QString tool = bin + QLatin1Char('/') + QFileInfo(ToolPath()).fileName();
    QVERIFY(QFile::copy(ToolPath(), tool));
    QVERIFY(QFile::setPermissions(tool, QFile::permissions(ToolPath())));
    QVERIFY(WriteOwnManifest(examples + QStringLiteral("/manifest.json"),
        lpctest::ComponentProgram(
            QStringLiteral("demo"), QStringLiteral(LPC_EXAMPLES_DIR "/lpc-example-calculator"))));
    QVERIFY(WriteFile(examples + QStringLiteral("/demo-session.txt"), kOwnSession));

    const ToolOutput out = Run({QStringLiteral("--demo")}, QByteArray(), tool);
    QCOMPARE(out.exit_code, 0);
    QVERIFY(out.lines.contains(QStringLiteral("# load 100% complete, loaded: calculator")));
    QVERIFY(out.Find([](const Record& r) {
        return r.IsResponse() && r.body.value(QStringLiteral("result")).toDouble() == 42.0;
    }) >= 0);
}

void TestHostTool::TextOutsideTheCodePage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("in_stdout");
    QTest::addColumn<QString>("answers");  // the id whose response adds up

    // The manifest names its program relative to its own folder.
    const QString folder = temp_dir_.filePath(QStringLiteral("files-") + kOutsideCodePage);
    QVERIFY(QDir().mkpath(folder));
    const QString calculator =
        lpctest::HelperPath(QStringLiteral(LPC_EXAMPLES_DIR "/lpc-example-calculator"));
    const QString program = QStringLiteral("calculator-") + kOutsideCodePage +
        (calculator.endsWith(QLatin1String(".exe")) ? QStringLiteral(".exe") : QString());
    QVERIFY(QFile::copy(calculator, folder + QLatin1Char('/') + program));
    QVERIFY(
        QFile::setPermissions(folder + QLatin1Char('/') + program, QFile::permissions(calculator)));
    QVERIFY(WriteOwnManifest(folder + QStringLiteral("/manifest.json"), program));
    QVERIFY(WriteFile(folder + QStringLiteral("/session.txt"), kOwnSession));

    // The bus name and the id reach a C++ component on its command line.
    const QString name = lpctest::UniqueServerName() + kOutsideCodePage;
    const QString id = QStringLiteral("calculator-") + kOutsideCodePage;
    QTest::newRow("--name, and a component's id")
        << QStringList{QStringLiteral("--name"), name, QStringLiteral("--component"),
               id + QLatin1Char('=') +
                   lpctest::ComponentProgram(QStringLiteral("outside"),
                       QStringLiteral(LPC_EXAMPLES_DIR "/lpc-example-calculator"))}
        << QByteArray(kOwnSession).replace("calculator", id.toUtf8())
        << QStringList{QStringLiteral("# bus \"%1\" is listening").arg(name),
               QStringLiteral("# load 100% complete, loaded: ") + id}
        << id;
    QTest::newRow("--manifest and --script")
        << QStringList{QStringLiteral("--manifest"), folder + QStringLiteral("/manifest.json"),
               QStringLiteral("--script"), folder + QStringLiteral("/session.txt")}
        << QByteArray()
        << QStringList{QStringLiteral("# load 100% complete, loaded: calculator"),
               QStringLiteral("> wait response")}
        << QStringLiteral("calculator");
}

// Options and the files they name reach the tool as given, and the tool's
// components connect and answer.
void TestHostTool::TextOutsideTheCodePage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QStringList, in_stdout);
    QFETCH(QString, answers);

    const ToolOutput out = Run(arguments, input);
    QCOMPARE(out.exit_code, 0);
    for (const QString& text : in_stdout) {
        QVERIFY2(out.lines.contains(text), qPrintable(text));
    }
    QVERIFY(out.Find([&answers](const Record& r) {
        return r.IsResponse() && r.Source() == answers &&
            r.body.value(QStringLiteral("result")).toDouble() == 42.0;
    }) >= 0);
}

void TestHostTool::FailuresAndExitStatus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QStringList>("in_stdout");
    QTest::addColumn<QString>("not_in_stdout");
    QTest::addColumn<QString>("in_stderr");

    const QStringList examples = {QStringLiteral("--manifest"), ManifestPath()};
    const QString bad_manifest = temp_dir_.filePath(QStringLiteral("bad.json"));
    QFile file(bad_manifest);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{\"method\":\"loadComponents\",\"data\":{\"componentList\":[{\"id\":\"x\"}]}}");
    file.close();

    // A failed step ends a script, and everything is still unloaded.
    QTest::newRow("wait times out")
        << examples << QByteArray("wait -t 200 componentClosed calculator\necho not reached\n") << 1
        << QStringList{QStringLiteral("# unload 100% complete, unloaded: calculator greeter")}
        << QStringLiteral("not reached") << QStringLiteral("nothing matched within 200 ms");
    QTest::newRow("unknown command")
        << QStringList() << QByteArray("frobnicate\necho not reached\n") << 1 << QStringList()
        << QStringLiteral("not reached") << QStringLiteral("unknown command \"frobnicate\"");
    QTest::newRow("keep going") << QStringList{QStringLiteral("--keep-going")}
                                << QByteArray("frobnicate\necho reached\n") << 1
                                << QStringList{QStringLiteral("reached")} << QString()
                                << QStringLiteral("unknown command");
    QTest::newRow("quit stops reading") << QStringList() << QByteArray("quit\nfrobnicate\n") << 0
                                        << QStringList() << QString() << QString();
    QTest::newRow("request to nobody")
        << QStringList() << QByteArray("request nobody {}\n") << 1 << QStringList() << QString()
        << QStringLiteral("request to nobody failed: error 1007");
    QTest::newRow("program missing")
        << QStringList{QStringLiteral("--component"),
               QStringLiteral("ghost=/nonexistent/lpc-no-such-program")}
        << QByteArray("echo not reached\n") << 1
        << QStringList{QStringLiteral(
               "# load 0% failed, errorCode 1001, loaded: (none), not loaded: ghost")}
        << QStringLiteral("not reached") << QStringLiteral("loadComponents failed: errorCode 1001");
    // The tool's message names the component and the library's cause, and
    // the library's own line shows too.
    const QString no_x = temp_dir_.filePath(QStringLiteral("not-executable"));
    QVERIFY(QFile::copy(lpctest::HelperPath(QStringLiteral("fake_component")), no_x));
    QVERIFY(QFile::setPermissions(no_x, QFile::ReadOwner | QFile::WriteOwner));
    const QString fake = lpctest::ComponentProgram(QStringLiteral("cause"));
    QTest::newRow("cause: no such file")
        << QStringList{QStringLiteral("--component"),
               QStringLiteral("ghost=/nonexistent/lpc-no-such-program")}
        << QByteArray() << 1 << QStringList() << QString()
        << QStringLiteral("loadComponents failed: errorCode 1001 (an entry failed to start, or "
                          "its process ended); ghost: no such file: ")
#if !defined(Q_OS_WIN)  // there the path shows with its drive, in native form
            + QStringLiteral("/nonexistent/lpc-no-such-program\n")
#endif
        ;
    // Not on Windows: a file there has no execute permission to take away.
#if !defined(Q_OS_WIN)
    QTest::newRow("cause: not executable")
        << QStringList{QStringLiteral("--component"), QStringLiteral("nx=") + no_x} << QByteArray()
        << 1 << QStringList() << QString()
        << QStringLiteral("; nx: not executable (permission denied): ") + no_x;
#endif
    // The library's line, in the stderr log's own layout.
#if defined(Q_OS_WIN)
    const QString library_line = QStringLiteral("Component ex: ");
#else
    const QString library_line = QStringLiteral("lpcserver: ERROR Component ex: ");
#endif
    QTest::newRow("cause: exits before connecting")
        << QStringList{QStringLiteral("--component"), QStringLiteral("ex=%1,exit,3").arg(fake)}
        << QByteArray() << 1 << QStringList() << QString()
        << library_line + QStringLiteral("exited with code 3 before connecting\n");
    QTest::newRow("cause: never connects")
        << QStringList{QStringLiteral("--load-timeout"), QStringLiteral("300"),
               QStringLiteral("--component"), QStringLiteral("nc=%1,never-connect").arg(fake)}
        << QByteArray() << 1 << QStringList() << QString()
        << QStringLiteral("; nc: did not connect within 300 ms");
    QTest::newRow("manifest without filePath")
        << QStringList{QStringLiteral("--manifest"), bad_manifest} << QByteArray() << 2
        << QStringList() << QStringLiteral("# loading")
        << QStringLiteral("needs a non-empty \"id\" and \"filePath\"");
    // The last --name counts; a path the system can't take as a socket's.
    const QString long_name = QLatin1Char('/') + QString(120, QLatin1Char('x'));
    // Not on Windows: a pipe's name has no such bound.
#if !defined(Q_OS_WIN)
    QTest::newRow("socket path too long")
        << QStringList{QStringLiteral("--name"), long_name} << QByteArray() << 3 << QStringList()
        << QString()
        << QStringLiteral("lpchost: cannot listen under the name \"%1\": error 2003 (socket "
                          "path longer than a local socket may have (107 bytes; 106 with Qt 6))")
               .arg(long_name);
#endif
    QTest::newRow("bad option") << QStringList{QStringLiteral("--frobnicate"), QStringLiteral("1")}
                                << QByteArray() << 2 << QStringList() << QString()
                                << QStringLiteral("unknown option --frobnicate");
}

void TestHostTool::FailuresAndExitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, exit_code);
    QFETCH(QStringList, in_stdout);
    QFETCH(QString, not_in_stdout);
    QFETCH(QString, in_stderr);

    const ToolOutput out = Run(arguments, input);
    QCOMPARE(out.exit_code, exit_code);
    for (const QString& text : in_stdout) {
        QVERIFY2(out.lines.contains(text), qPrintable(text));
    }
    if (!not_in_stdout.isEmpty()) {
        QVERIFY(!out.lines.join(QLatin1Char('\n')).contains(not_in_stdout));
    }
    QVERIFY(out.errors.contains(in_stderr));
}

void TestHostTool::SignalUnloadsAndExits_data()
{
    QTest::addColumn<int>("signal_number");
#if defined(Q_OS_WIN)
    QSKIP("sends POSIX signals (SIGINT, SIGTERM) to the tool");
#else
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
#endif
}

void TestHostTool::SignalUnloadsAndExits()
{
    QFETCH(int, signal_number);
#if defined(Q_OS_WIN)
    Q_UNUSED(signal_number);
#else
    CToolRun run;
    QVERIFY(run.Start(NameArgs() + QStringList{QStringLiteral("--manifest"), ManifestPath()}));
    // stdin stays open: the signal has to wake the tool from its read.
    QVERIFY(run.WaitForLine(QStringLiteral("# load 100% complete"), lpctest::TimeoutMs()));
    QCOMPARE(::kill(static_cast<pid_t>(run.Pid()), signal_number), 0);
    const ToolOutput out = run.Finish(lpctest::TimeoutMs(30000));
    last_dump_ = out.Dump();
    QCOMPARE(out.exit_code, 128 + signal_number);
    QVERIFY(out.lines.contains(QStringLiteral("# unloading calculator greeter")));
    QVERIFY(
        out.lines.contains(QStringLiteral("# unload 100% complete, unloaded: calculator greeter")));
#endif
}

// A component's request to the host and the host's reply, extra headers both
// ways, and bodies that need escaping, with the SDK's test component.
void TestHostTool::HeadersRepliesAndEscaping()
{
    const QString fake = lpctest::ComponentProgram(QStringLiteral("fc"));
    QVERIFY2(QFile::exists(fake), qPrintable(fake));
    // fake_component forwards a request carrying x-cmd:request to x-to and
    // answers with the forwarded request's response.
    const QByteArray input = "request -H x-cmd=request -H x-to=0 fc ping\n"
                             "wait request fc\n"
                             "reply fc last pong\n"
                             "wait response\n"
                             "request -H note=hi fc caf\xc3\xa9 \xff \"q\"\\\n"
                             "wait response\n";
    const ToolOutput out =
        Run({QStringLiteral("--component"), QStringLiteral("fc=%1,echo").arg(fake)}, input);
    QCOMPARE(out.exit_code, 0);
    QVERIFY2(out.bad_records.isEmpty(), qPrintable(out.bad_records.join(QLatin1Char('\n'))));

    const int asked = out.Find([](const Record& r) {
        return r.Source() == QLatin1String("fc") &&
            r.fields.value(QStringLiteral("need_response")).toBool();
    });
    QVERIFY(asked >= 0);
    QCOMPARE(
        out.records[asked].fields.value(QStringLiteral("body")).toString(), QStringLiteral("ping"));

    const qint64 forward_id = out.NoteNumber(QStringLiteral("^# request (\\d+) sent to fc$"));
    const int answered = out.Find([&](const Record& r) {
        return r.IsResponse() &&
            r.fields.value(QStringLiteral("message_id")).toVariant().toLongLong() == forward_id;
    });
    QVERIFY(answered > asked);
    QCOMPARE(out.records[answered].fields.value(QStringLiteral("body")).toString(),
        QStringLiteral("pong"));
    QCOMPARE(out.records[answered].fields.value(QStringLiteral("extra_headers")).toObject(),
        QJsonObject({{QStringLiteral("x-result"), QStringLiteral("ok")}}));

    // Echoed back: UTF-8 kept, the stray byte 0xff as the character U+00FF,
    // quote and backslash escaped, the header returned.
    const int echoed = out.Find(
        [](const Record& r) {
            return r.IsResponse() && r.Source() == QLatin1String("fc") &&
                r.fields.value(QStringLiteral("extra_headers"))
                    .toObject()
                    .contains(QStringLiteral("note"));
        },
        answered);
    QVERIFY(echoed > answered);
    QCOMPARE(out.records[echoed].fields.value(QStringLiteral("body")).toString(),
        QString::fromUtf8("caf\xc3\xa9 ") + QChar(0xff) + QStringLiteral(" \"q\"\\"));
    QVERIFY(
        out.records[echoed].line.contains(QString::fromUtf8("caf\xc3\xa9 \xc3\xbf \\\"q\\\"\\\\")));
}

// Every record matches at most one wait, oldest first, however long ago it
// came: two waits take the two notifications of a burst, even with other
// commands between the burst and the waits.
void TestHostTool::WaitsTakeRecordsInArrivalOrder()
{
    const QString fake = lpctest::ComponentProgram(QStringLiteral("fq"));
    const QByteArray input = "call -H x-cmd=burst -H x-to=0 fq 2\n"
                             "echo between\n"
                             "wait notification fq\n"
                             "wait notification fq\n"
                             "wait -t 300 notification fq\n";
    const ToolOutput out =
        Run({QStringLiteral("--component"), QStringLiteral("fq=%1,echo").arg(fake)}, input);
    QCOMPARE(out.exit_code, 1);
    const QRegularExpression matched(
        QStringLiteral("^# matched record (\\d+): a notification from fq$"));
    QList<int> numbers;
    for (const QString& line : out.lines) {
        const QRegularExpressionMatch match = matched.match(line);
        if (match.hasMatch()) {
            numbers << match.captured(1).toInt();
        }
    }
    QCOMPARE(numbers.size(), 2);
    QVERIFY(numbers[0] < numbers[1]);
    // The records the waits name are the burst's, in its order.
    const int first = out.Find([](const Record& r) {
        return r.Source() == QLatin1String("fq") && r.fields.value("body").toString() == "0";
    });
    const int second = out.Find([](const Record& r) {
        return r.Source() == QLatin1String("fq") && r.fields.value("body").toString() == "1";
    });
    QVERIFY(first >= 0 && second > first);
    QVERIFY(
        out.errors.contains(QStringLiteral("wait notification fq: nothing matched within 300")));
}

void TestHostTool::ListStatusMonitorAndProgress()
{
    const QByteArray input = "list\n"
                             "status\n"
                             "monitor -b 8 calculator\n"
                             "request calculator {\"op\":\"add\",\"a\":2,\"b\":3}\n"
                             "wait response\n"
                             "request greeter {\"name\":\"Ada\",\"a\":6,\"b\":7}\n"
                             "wait response\n"
                             "monitor off\n"
                             "call calculator {\"op\":\"add\",\"a\":1,\"b\":1}\n"
                             "unload-all\n";
    const ToolOutput out = Run({QStringLiteral("--manifest"), ManifestPath()}, input);
    QCOMPARE(out.exit_code, 0);
    QVERIFY2(out.bad_records.isEmpty(), qPrintable(out.bad_records.join(QLatin1Char('\n'))));
    const QString text = out.lines.join(QLatin1Char('\n'));

    // list and status: a header, then one row per component in id order.
    const QRegularExpression list(QStringLiteral(
        "> list\nID +PID +STATE\ncalculator +\\d+ +connected\ngreeter +\\d+ +connected\n"));
    QVERIFY2(list.match(text).hasMatch(), qPrintable(text));
    const QRegularExpression status(
        QStringLiteral("> status\nID +PID +STATE +UP +CPU% +MEM KiB +TX +TX BYTES +RX +RX BYTES\n"
                       "calculator +\\d+ +connected +\\d+s +\\S+ +\\S+ +\\d+ +\\d+ +\\d+ +\\d+\n"
                       "greeter "));
    QVERIFY2(status.match(text).hasMatch(), qPrintable(text));

    // The monitor: the calculator's packets only, the host's and the
    // greeter's, bodies cut at 8 bytes; nothing once it is off.
    const QStringList packets = out.lines.filter(QRegularExpression(QStringLiteral("^@ ")));
    const QStringList expected = {
        QStringLiteral(
            "^@ request 0 -> calculator id=\\d+ size=24 \"\\{\\\\\"op\\\\\":\\\\\"a\"\\.\\.\\.$"),
        QStringLiteral("^@ response calculator -> 0 id=\\d+ size=12 "),
        QStringLiteral("^@ request greeter -> calculator id=\\d+ size=24 "),
        QStringLiteral("^@ response calculator -> greeter id=\\d+ size=13 "),
    };
    QCOMPARE(packets.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QVERIFY2(
            QRegularExpression(expected[i]).match(packets[i]).hasMatch(), qPrintable(packets[i]));
    }

    // Progress: the not yet loaded are pending; the unload batch's second,
    // identical 50% report is shown once, as a note and as a record.
    QVERIFY(out.lines.contains(QStringLiteral("# load 50%, loaded: calculator, pending: greeter")));
    QCOMPARE(out.lines.count(QStringLiteral("# unload 50%, unloaded: calculator")), 1);
    int half_reports = 0;
    for (const Record& record : out.records) {
        half_reports += record.Method() == QLatin1String("unloadComponents") &&
                !record.Data().value(QStringLiteral("complete")).toBool()
            ? 1
            : 0;
    }
    QCOMPARE(half_reports, 1);
}

// A terminal's Ctrl-C goes to its foreground process group: the tool's, and
// the components' too unless they have groups of their own. Here the
// components live on to be unloaded in order.
void TestHostTool::CtrlCReachesTheToolNotTheComponents()
{
#if defined(Q_OS_WIN)
    QSKIP("sends SIGINT to a POSIX process group");
#else
    CToolRun run;
    QVERIFY(
        run.Start(NameArgs() + QStringList{QStringLiteral("--manifest"), ManifestPath()}, true));
    QVERIFY(run.WaitForLine(QStringLiteral("# load 100% complete"), lpctest::TimeoutMs()));
    QCOMPARE(::kill(-static_cast<pid_t>(run.Pid()), SIGINT), 0);
    const ToolOutput out = run.Finish(lpctest::TimeoutMs(30000));
    last_dump_ = out.Dump();
    QCOMPARE(out.exit_code, 128 + SIGINT);
    QVERIFY(
        out.lines.contains(QStringLiteral("# unload 100% complete, unloaded: calculator greeter")));
    QCOMPARE(out.FindServerReport(QStringLiteral("componentClosed")), -1);
#endif
}

void TestHostTool::VerboseShowsTraces_data()
{
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<bool>("bus_taken");
    QTest::newRow("quiet") << false << false;
    QTest::newRow("verbose") << true << false;
    QTest::newRow("quiet, bus did not start") << false << true;
    QTest::newRow("verbose, bus did not start") << true << true;
}

// Traces and progress entries only with --verbose, on the failure path of
// a bus that did not start as well.
void TestHostTool::VerboseShowsTraces()
{
    QFETCH(bool, verbose);
    QFETCH(bool, bus_taken);
    const QStringList name = NameArgs();
    CToolRun first;
    if (bus_taken) {
        QVERIFY(first.Start(name));
        QVERIFY(first.WaitForLine(QStringLiteral("# bus "), lpctest::TimeoutMs()));
    }
    CToolRun run;
    QStringList arguments = name;
    if (!bus_taken) {
        arguments
            << QStringLiteral("--component")
            << QStringLiteral("v=%1,echo").arg(lpctest::ComponentProgram(QStringLiteral("v")));
    }
    if (verbose) {
        arguments << QStringLiteral("--verbose");
    }
    QVERIFY(run.Start(arguments));
    run.CloseInput();
    const ToolOutput out = run.Finish(lpctest::TimeoutMs(30000));
    last_dump_ = out.Dump();
    QCOMPARE(out.exit_code, bus_taken ? 3 : 0);
    QCOMPARE(out.errors.contains(QStringLiteral("zkr ")), verbose);
    // The library's progress entries, in the stderr log's own layout there.
#if defined(Q_OS_WIN)
    const QString info = QStringLiteral("INFO  [lpcserver]");
#else
    const QString info = QStringLiteral("lpcserver: INFO");
#endif
    QCOMPARE(out.errors.contains(info), verbose && !bus_taken);
    if (bus_taken) {
        first.CloseInput();
        QCOMPARE(first.Finish(lpctest::TimeoutMs()).exit_code, 0);
    }
}

void TestHostTool::EveryLoadableIdCanBeNamed_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("in_stdout");
    QTest::addColumn<QString>("in_stderr");

    const QString loaded = QStringLiteral("# load 100% complete");
    const QString from_space =
        QStringLiteral(R"("source_id":"a b","destination_id":"0","extra_headers":{},"body":"hi")");
    const QString from_dash =
        QStringLiteral(R"("source_id":"-x","destination_id":"0","extra_headers":{},"body":"hi")");
    QTest::newRow("double quotes")
        << QByteArray("call \"a b\" hi\n") << 0 << from_space << QString();
    QTest::newRow("single quotes, never an option")
        << QByteArray("call '-x' hi\n") << 0 << from_dash << QString();
    QTest::newRow("-- ends the options")
        << QByteArray("call -t 5000 -- -x hi\n") << 0 << from_dash << QString();
    QTest::newRow("request and wait")
        << QByteArray("request \"a b\" hi\nwait response\n") << 0 << from_space << QString();
    QTest::newRow("pid") << QByteArray("pid \"a b\"\n") << 0 << QStringLiteral("# pid of \"a b\": ")
                         << QString();
    // A note's id pasted back names the same component.
    QTest::newRow("a leading dash noted quoted")
        << QByteArray("pid '-x'\n") << 0 << QStringLiteral("# pid of \"-x\": ") << QString();
    QTest::newRow("the noted dash pasted back")
        << QByteArray("call \"-x\" hi\n") << 0 << from_dash << QString();
    QTest::newRow("load notes a leading dash quoted")
        << QByteArray("unload -- -x\nload -- -x=%1,echo\n")
               .replace("%1", lpctest::ComponentProgram(QStringLiteral("dash")).toUtf8())
        << 0 << QStringLiteral("# load 100% complete, loaded: \"-x\"") << QString();
    // Unquoted, a space still ends the id, and '-' still starts an option.
    QTest::newRow("unquoted space")
        << QByteArray("call a b hi\n") << 1 << loaded
        << QStringLiteral("call a failed: error 1007 (no connection for that destination)");
    QTest::newRow("dash without --")
        << QByteArray("call -x hi\n") << 1 << loaded
        << QStringLiteral(R"(bad option -x hi (an id that starts with '-' goes after "--"))");
    // Sent as valid UTF-8 (0xFF as U+00FF): the final report names it so.
    QTest::newRow("load an id that is not UTF-8")
        << QByteArray("load n\xff=%1,echo\n")
               .replace("%1", lpctest::ComponentProgram(QStringLiteral("latin")).toUtf8())
        << 0 << QString::fromUtf8("# load 100% complete, loaded: n\xc3\xbf") << QString();
    QTest::newRow("unload names one id twice")
        << QByteArray("unload \"a b\" 'a b'\n") << 0
        << QStringLiteral("# unload 100% complete, unloaded: \"a b\"")
        << QStringLiteral(R"(warning: the batch lists "a b" more than once)");
    QTest::newRow("load names one id twice")
        << QByteArray("load d=%1,echo d=%1,echo\nids\n")
               .replace("%1", lpctest::ComponentProgram(QStringLiteral("twice")).toUtf8())
        << 0 << QStringLiteral("# loaded: \"-x\" \"a b\" d")
        << QStringLiteral(R"(warning: the batch lists "d" more than once)");
    QTest::newRow("batch through server")
        << QByteArray(R"(server {"method":"loadComponents","data":{"componentList":[]}})"
                      "\n")
        << 1 << loaded
        << QStringLiteral(
               R"(error 1500 (unknown method); batches go through "notify 0 JSON" or "load")");
    // Fails without a code of its own: the tool says what was wrong, not
    // the thread's older code.
    QTest::newRow("load batch without entries")
        << QByteArray("call nobody x\n"
                      R"(notify 0 {"method":"loadComponents","data":{"componentList":[]}})"
                      "\n")
        << 1 << loaded
        << QStringLiteral(R"(notify 0 failed: the loadComponents request lists no component)");
}

// Ids with a space or a leading '-' load, each command can name them, and
// the notes show them as a command reads them back.
void TestHostTool::EveryLoadableIdCanBeNamed()
{
    QFETCH(QByteArray, input);
    QFETCH(int, exit_code);
    QFETCH(QString, in_stdout);
    QFETCH(QString, in_stderr);

    const QString manifest = temp_dir_.filePath(QStringLiteral("odd-ids.json"));
    QFile file(manifest);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QJsonArray list = {
        QJsonObject{{"id", "a b"}, {"filePath", lpctest::ComponentProgram(QStringLiteral("space"))},
            {"arguments", QJsonArray{"echo"}}},
        QJsonObject{{"id", "-x"}, {"filePath", lpctest::ComponentProgram(QStringLiteral("dash"))},
            {"arguments", QJsonArray{"echo"}}}};
    file.write(QJsonDocument(
        QJsonObject{{"method", "loadComponents"}, {"data", QJsonObject{{"componentList", list}}}})
                   .toJson(QJsonDocument::Compact));
    file.close();

    const ToolOutput out =
        Run({QStringLiteral("--keep-going"), QStringLiteral("--manifest"), manifest}, input);
    QCOMPARE(out.exit_code, exit_code);
    QVERIFY(out.lines.join(QLatin1Char('\n')).contains(in_stdout));
    QVERIFY(out.errors.contains(in_stderr));
    if (!in_stderr.contains(QStringLiteral("warning"))) {
        QVERIFY(!out.errors.contains(QStringLiteral("warning")));
    }
    QVERIFY(!out.errors.contains(QStringLiteral("error 0 ")));
}

void TestHostTool::VersionAndPretty()
{
    const ToolOutput version = Run({QStringLiteral("--version")}, QByteArray());
    QCOMPARE(version.exit_code, 0);
    QCOMPARE(version.lines.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^lpchost \\d+\\.\\d+\\.\\d+$"))
                 .match(version.lines[0])
                 .hasMatch(),
        qPrintable(version.lines[0]));

    // A record over several lines, its JSON body as JSON.
    const ToolOutput out =
        Run({QStringLiteral("--pretty"), QStringLiteral("--manifest"), ManifestPath()},
            "call calculator {\"op\":\"add\",\"a\":2,\"b\":3}\n");
    QCOMPARE(out.exit_code, 0);
    const QString text = out.lines.join(QLatin1Char('\n'));
    QVERIFY2(text.contains(QStringLiteral("  \"source_id\": \"calculator\",\n"
                                          "  \"destination_id\": \"0\",\n"
                                          "  \"extra_headers\": {},\n"
                                          "  \"body\": {\n"
                                          "    \"result\": 5\n"
                                          "  }\n"
                                          "}")),
        qPrintable(text));
}

// The tool's stdout on a pseudo-terminal, as in a terminal window: progress
// is a bar, and top redraws the screen in place.
void TestHostTool::TopRedrawsOnATerminal()
{
#if defined(Q_OS_WIN)
    QSKIP("the tool's stdout on a POSIX pseudo-terminal");
#else
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    const auto close_master = qScopeGuard([master]() { ::close(master); });
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const std::string terminal = ::ptsname(master);

    lpcserver::CChildProcess process;
    // In the child before exec: async-signal-safe calls only.
    process.SetChildSetup([&terminal]() {
        const int fd = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::close(fd);
        }
    });
    const auto reap = qScopeGuard([&process]() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(lpctest::TimeoutMs());
        }
    });
    process.start(
        ToolPath(), NameArgs() + QStringList{QStringLiteral("--manifest"), ManifestPath()});
    QVERIFY(process.waitForStarted(lpctest::TimeoutMs()));
    process.write("top -n 2 -d 100\n");
    process.closeWriteChannel();

    // Read the terminal while the tool runs, so it never blocks on a full one.
    QByteArray screen;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < lpctest::TimeoutMs(30000)) {
        pollfd fd = {master, POLLIN, 0};
        ssize_t got = 0;
        char chunk[4096];
        if (::poll(&fd, 1, 50) > 0) {
            got = ::read(master, chunk, sizeof chunk);  // fails once the tool is gone
        }
        if (got > 0) {
            screen.append(chunk, static_cast<int>(got));
        } else if (process.waitForFinished(0) || process.state() == QProcess::NotRunning) {
            break;
        }
    }
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QString text = QString::fromUtf8(screen);
    QVERIFY2(text.contains(QStringLiteral("load   [")), qPrintable(text));
    // Each refresh homes the cursor and clears the screen, then draws it all.
    QCOMPARE(screen.count("\033[H\033[J"), 2);
    const QRegularExpression refresh(QStringLiteral(
        "\\x1b\\[H\\x1b\\[Jlpchost top: every 100 ms, Ctrl-C to end\r?\n\r?\nID +PID +STATE +UP"
        " +CPU% +MEM KiB +TX +TX BYTES +RX +RX BYTES\r?\ncalculator +\\d+ +connected "));
    QVERIFY2(refresh.match(text).hasMatch(), qPrintable(text));
#endif
}

// The manual page keeps up with --help: every command it lists is on a
// .B line of the page.
void TestHostTool::ManualPageNamesEveryCommand()
{
    const ToolOutput help = Run({QStringLiteral("--help")}, QByteArray());
    QCOMPARE(help.exit_code, 0);
    int start = 0;
    while (start < help.lines.size() && !help.lines[start].startsWith(QLatin1String("Commands"))) {
        ++start;
    }
    QVERIFY(start < help.lines.size());
    QStringList commands;
    const QRegularExpression command(QStringLiteral("^  ([a-z][a-z-]*)(\\s|$)"));
    for (int i = start; i < help.lines.size(); ++i) {
        const QRegularExpressionMatch match = command.match(help.lines[i]);
        if (match.hasMatch()) {
            commands << match.captured(1);
        }
    }
    QVERIFY(commands.contains(QStringLiteral("monitor")));
    QFile page(QStringLiteral(LPC_SOURCE_DIR "/tools/lpchost/lpchost.1"));
    QVERIFY(page.open(QIODevice::ReadOnly));
    QStringList bold;
    for (const QString& line : QString::fromUtf8(page.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String(".B"))) {
            bold << line;
        }
    }
    // Roff's escaped hyphens and font changes aside.
    QString page_text = bold.join(QLatin1Char('\n'));
    page_text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    page_text.remove(QRegularExpression(QStringLiteral("\\\\f[BIR]")));
    for (const QString& name : commands) {
        const QRegularExpression named(
            QStringLiteral("(^|[\\s\"])") + QRegularExpression::escape(name) + "([\\s\"]|$)",
            QRegularExpression::MultilineOption);
        QVERIFY2(named.match(page_text).hasMatch(), qPrintable(name));
    }
}

QTEST_GUILESS_MAIN(TestHostTool)
#include "tst_HostTool.moc"
