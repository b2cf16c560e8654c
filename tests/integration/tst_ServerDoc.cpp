// Replays every session of docs/SERVER.md (the ```text transcript=NAME
// blocks) against the real server in direct mode: each host call is made
// with the documented body and must return what the document says, and the
// server's reports must reach the callback in the documented order, byte
// for byte, with no others. Program paths in the document stand for private
// copies of real programs: /opt/app/never-connects, /opt/app/ignores-uninit,
// /opt/app/ready (tells it is ready once connected) and
// /opt/app/exits-at-once (exit code 1) for the test component in those modes,
// /opt/app/missing for a file that does not exist, any other for the
// example calculator.
#include "TestSupport.h"
#include "api/LastError.h"
#include "lpcserver/lpcserver.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QtTest>

using namespace lpcserver;

namespace {

// A step is either a host call, with its result, or a report expected at the callback. For a
// report, function, destination and result stay empty.
struct Step {
    // Counted from 1, as an editor does, and used to point to the document in failure messages.
    int line = 0;
    bool is_callback = false;
    QString function;  // Notify, SendEx, Send
    QString destination;
    QString body;  // the call's body, or the expected report
    // While parsing, an empty value means that the call's result line hasn't been seen yet.
    QString result;  // what follows "->"
};

struct Transcript {
    QString name;
    int line = 0;
    QList<Step> steps;
};

// Returns the blocks in document order. On the first line it can't accept it sets *error and
// returns an empty list; on success it leaves *error alone, so callers must pass in an empty
// string.
QList<Transcript> ReadTranscripts(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ") + path;
        return {};
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    static const QRegularExpression open(QStringLiteral("^```text\\s+transcript=(\\S+)\\s*$"));
    // The body is all that follows the second space, so it may contain spaces itself: "Notify 0
    // {"a": 1}" gives "Notify", "0" and "{"a": 1}".
    static const QRegularExpression call(QStringLiteral("^(Notify|SendEx|Send) (\\S+) (.*)$"));
    QList<Transcript> transcripts;
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = open.match(lines[i]);
        if (!match.hasMatch()) {
            continue;
        }
        Transcript transcript{match.captured(1), i + 1, {}};
        // Goes on with the outer loop's index, so the lines of a block are consumed once. It stops
        // on the closing fence, which the outer ++i then steps over; a block without one runs to
        // the end of the file.
        for (++i; i < lines.size() && !lines[i].startsWith(QLatin1String("```")); ++i) {
            const QString& text = lines[i];
            const int number = i + 1;
            // Inside a block a line must be a result, a callback or a call. Anything else is an
            // error, even a blank line, so that a typing mistake in the document can't silently
            // drop a step.
            if (text.startsWith(QLatin1String("  -> "))) {
                // A result must directly follow its call. This rejects one at the start of a
                // block, one after a callback and a second one for the same call.
                if (transcript.steps.isEmpty() || transcript.steps.last().is_callback ||
                    !transcript.steps.last().result.isEmpty()) {
                    *error = QStringLiteral("line %1: a result without its call").arg(number);
                    return {};
                }
                // Skips the five characters of "  -> ", so "  -> true" stores "true".
                transcript.steps.last().result = text.mid(5);
            } else if (text.startsWith(QLatin1String("callback "))) {
                transcript.steps.append(Step{number, true, {}, {}, text.mid(9), {}});
            } else if (const QRegularExpressionMatch m = call.match(text); m.hasMatch()) {
                transcript.steps.append(
                    Step{number, false, m.captured(1), m.captured(2), m.captured(3), {}});
            } else {
                *error = QStringLiteral("line %1: not a transcript line: %2").arg(number).arg(text);
                return {};
            }
        }
        // Can be checked only once the block is complete, since a call's result stands on a later
        // line. It also keeps Matches() from being given an empty expectation for a call.
        for (const Step& step : transcript.steps) {
            if (!step.is_callback && step.result.isEmpty()) {
                *error = QStringLiteral("line %1: a call without its result").arg(step.line);
                return {};
            }
        }
        transcripts.append(transcript);
    }
    return transcripts;
}

QString DocPath()
{
    return QStringLiteral(LPC_SOURCE_DIR "/docs/SERVER.md");
}

// Expected text with <pid> standing for a process id, <n> for any number.
// The document shows Linux's words for a crash; the test's system has its own.
bool Matches(const QString& expected, const QString& actual)
{
    QString text = expected;
    // Replaced before the escaping below, so that the system's own words are matched literally
    // too.
    text.replace(QStringLiteral("killed by signal 6 (SIGABRT)"), lpctest::CrashCause());
    // Everything is escaped first, since JSON is full of characters special to a regular
    // expression. The placeholders are therefore looked up in their escaped form. A <pid> then
    // matches 4711 but not 0 or 007, and <n> matches 12 and 0.5 but not -1.
    QString pattern = QRegularExpression::escape(text);
    pattern.replace(
        QRegularExpression::escape(QStringLiteral("<pid>")), QStringLiteral("[1-9][0-9]*"));
    pattern.replace(
        QRegularExpression::escape(QStringLiteral("<n>")), QStringLiteral("[0-9]+(\\.[0-9]+)?"));
    // \A and \z demand the whole text. With $ a trailing newline would slip through.
    return QRegularExpression(QStringLiteral("\\A") + pattern + QStringLiteral("\\z"))
        .match(actual)
        .hasMatch();
}

}  // namespace

// Each transcript in the document becomes one row. transcripts() sets up a bus and walks the
// steps: Call() performs a host call and puts its outcome into the document's words,
// ServerRecords() supplies the reports, and Matches() compares either with the documented text.
class TestServerDoc : public lpctest::DirectBusTest {
    Q_OBJECT

    // Document path -> private program file, for one session.
    QMap<QString, QString> programs_;

    // The body with the document's program paths replaced.
    QString WithPrograms(const QString& body)
    {
        QJsonDocument document = QJsonDocument::fromJson(body.toUtf8());
        QJsonObject request = document.object();
        // Other bodies go out exactly as documented. That includes malformed JSON: it parses to an
        // empty object, has no method and is returned unchanged.
        if (request.value(QStringLiteral("method")).toString() != QLatin1String("loadComponents") ||
            !request.value(QStringLiteral("data"))
                 .toObject()
                 .contains(QStringLiteral("componentList"))) {
            return body;
        }
        // Qt's JSON types hand out copies, so each changed level must be put back into the one
        // above: entry into list, list into data, data into request.
        QJsonObject data = request.value(QStringLiteral("data")).toObject();
        QJsonArray list = data.value(QStringLiteral("componentList")).toArray();
        for (int i = 0; i < list.size(); ++i) {
            QJsonObject entry = list[i].toObject();
            const QString path = entry.value(QStringLiteral("filePath")).toString();
            const QString base = QFileInfo(path).fileName();
            // A missing or empty list gives no arguments; the entry then goes out with an empty
            // array.
            QStringList arguments =
                entry.value(QStringLiteral("arguments")).toVariant().toStringList();
            // For these four names the arguments in the document are replaced by those that put
            // the test component into the mode.
            if (base == QLatin1String("never-connects")) {
                arguments = QStringList{QStringLiteral("never-connect")};
            } else if (base == QLatin1String("ignores-uninit")) {
                arguments = QStringList{QStringLiteral("ignore-uninit")};
            } else if (base == QLatin1String("ready")) {
                arguments = QStringList{QStringLiteral("ready")};
            } else if (base == QLatin1String("exits-at-once")) {
                arguments = QStringList{QStringLiteral("exit"), QStringLiteral("1")};
            }
            // A path met again in the session, as when a component is loaded a second time, keeps
            // the file it got at first. The whole path is the key, so two directories with the
            // same file name have separate entries.
            if (!programs_.contains(path)) {
                QString program;
                if (base == QLatin1String("missing")) {
                    program = QDir::temp().filePath(QStringLiteral("lpc-no-such-program"));
                } else if (base == QLatin1String("never-connects") ||
                    base == QLatin1String("ignores-uninit") || base == QLatin1String("ready") ||
                    base == QLatin1String("exits-at-once")) {
                    program = lpctest::ComponentProgram(base);
                } else {
                    program = lpctest::ComponentProgram(
                        base, QStringLiteral(LPC_EXAMPLES_DIR "/lpc-example-calculator"));
                }
                programs_.insert(path, program);
            }
            entry.insert(QStringLiteral("filePath"), programs_.value(path));
            entry.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(arguments));
            list[i] = entry;
        }
        data.insert(QStringLiteral("componentList"), list);
        request.insert(QStringLiteral("data"), data);
        return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
    }

    // Keeps just the server's own reports, source id "0", in the order recorded. Messages from
    // components would otherwise shift the index that transcripts() counts with.
    std::vector<tag_LPCCallBackData> ServerRecords()
    {
        std::vector<tag_LPCCallBackData> records;
        for (const tag_LPCCallBackData& record : recorder_->Records()) {
            if (record.source_id == "0") {
                records.push_back(record);
            }
        }
        return records;
    }

    // Makes the call and returns what it returned, in the document's words.
    QString Call(const Step& step)
    {
        const std::string destination = step.destination.toStdString();
        const std::string body = WithPrograms(step.body).toStdString();
        // A failure that sets no code leaves this one in place.
        const int sentinel = 987654;
        SetLPCLastError(sentinel);
        // Must be called after the API call, since it reads the code at that moment. A failure
        // with code 1001 gives "error 1001".
        const auto error = [&]() {
            const int code = GetLPCLastError();
            return code == sentinel ? QStringLiteral("error unchanged")
                                    : QStringLiteral("error %1").arg(code);
        };
        if (step.function == QLatin1String("Notify")) {
            tag_LPCNotifyData notify;
            notify.destination_id = destination;
            notify.body = body;
            return Notify(notify) ? QStringLiteral("true") : QStringLiteral("false, ") + error();
        }
        tag_LPCRequestData request;
        request.destination_id = destination;
        request.body = body;
        if (step.function == QLatin1String("Send")) {
            // The id differs from run to run only as far as the document allows: it can say
            // "message id <n>" to accept any.
            const unsigned long long id = Send(request);
            return id == kNoMessageId ? QStringLiteral("no message id, ") + error()
                                      : QStringLiteral("message id %1").arg(id);
        }
        tag_LPCResponseData response;
        // An arbitrary value set beforehand, to show whether the call writes to it.
        unsigned long long message_id = 42;
        if (!SendEx(response, request, message_id, lpctest::TimeoutMs())) {
            return QStringLiteral("false, ") + error();
        }
        // A request answered by the server itself must come back from "0" and leave message_id at
        // 42. Otherwise this text is returned in place of the body, so the comparison fails and
        // shows both values. Replies from components aren't held to this.
        if (destination == "0" && (response.source_id != "0" || message_id != 42)) {
            return QStringLiteral("a reply from '%1', message id %2")
                .arg(QString::fromStdString(response.source_id))
                .arg(message_id);
        }
        return QString::fromStdString(response.body);
    }

private Q_SLOTS:
    // Rows carry an index instead of the transcript; transcripts() reads the document again and
    // picks the same entry. Parse errors and a document without blocks are reported here, so a
    // changed fence can't turn the test into one that checks nothing.
    void transcripts_data()
    {
        QTest::addColumn<int>("index");
        QString error;
        const QList<Transcript> transcripts = ReadTranscripts(DocPath(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(!transcripts.isEmpty(), "no transcript blocks in docs/SERVER.md");
        for (int i = 0; i < transcripts.size(); ++i) {
            QTest::newRow(qPrintable(transcripts[i].name)) << i;
        }
    }

    void transcripts()
    {
        QFETCH(int, index);
        QString error;
        const Transcript transcript = ReadTranscripts(DocPath(), &error).value(index);
        // Paths from the session before must not carry over: each session gets program files of
        // its own.
        programs_.clear();
        QVERIFY(SetUpBus());
        // The number of reports matched so far, and so also the index of the next one expected.
        size_t reports = 0;
        for (const Step& step : transcript.steps) {
            const QByteArray where = QStringLiteral("docs/SERVER.md:%1").arg(step.line).toUtf8();
            if (step.is_callback) {
                // Waits until there is a report beyond those matched: with reports at 2, until
                // there are three, and then index 2 is checked. One that arrived early, say during
                // a SendEx, is still in the recorder and satisfies this at once. The order among
                // reports is thus strict, but a report may come before the call it is listed after
                // has returned.
                const bool arrived = recorder_->WaitFor(
                    [&](const auto&) { return ServerRecords().size() > reports; });
                QVERIFY2(arrived, where.constData());
                const std::string actual = ServerRecords()[reports].body;
                QVERIFY2(Matches(step.body, QString::fromStdString(actual)),
                    QByteArray(where + " got " + QByteArray::fromStdString(actual)).constData());
                ++reports;
            } else {
                const QString actual = Call(step);
                QVERIFY2(Matches(step.result, actual),
                    QByteArray(where + " got " + actual.toUtf8()).constData());
            }
        }
        // Taken before TearDownBus(), so that nothing reported during the teardown is counted. The
        // message may be built even when the check passes, hence its own test before it reads
        // records[reports].
        const std::vector<tag_LPCCallBackData> records = ServerRecords();
        QVERIFY2(records.size() == reports,
            qPrintable(
                QStringLiteral("%1 more reports, the first: %2")
                    .arg(records.size() - reports)
                    .arg(records.size() > reports ? QString::fromStdString(records[reports].body)
                                                  : QString())));
        QVERIFY(TearDownBus());
    }

    void cleanup()
    {
        // A failed check returns from transcripts() at once and leaves the bus up. A recorder that
        // still exists is the sign of that, and the bus is taken down here so that the next
        // session can set up its own.
        if (recorder_) {
            TearDownBus();
        }
    }
};

QTEST_GUILESS_MAIN(TestServerDoc)
#include "tst_ServerDoc.moc"
