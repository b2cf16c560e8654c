// The optional keys of a load entry, end to end with real processes of the
// test component: environment and folder, waiting for readiness, and the
// restart policy with its delays and its brake. Direct mode: this test's
// thread is the manager's thread and runs its event loop.
#include "TestSupport.h"
#include "api/LastError.h"
#include "components/ComponentManager.h"
#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"
#include "platform/platform.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace lpcserver;

namespace {

// Text that is not a JSON object gives an empty object, so the chained value() lookups in the
// helpers below end in defaults.
QJsonObject Json(const std::string& body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

// One entry of the test component in `mode`, with `extra` keys added.
QJsonObject Entry(const QString& id, const QStringList& mode, const QJsonObject& extra = {})
{
    // The extra keys go in first: insert() replaces a key already there, so "id", "filePath" and
    // "arguments" cannot be overridden through `extra`.
    QJsonObject entry = extra;
    entry.insert(QStringLiteral("id"), id);
    entry.insert(QStringLiteral("filePath"), lpctest::ComponentProgram(id));
    entry.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(mode));
    return entry;
}

// time_out is in milliseconds and also bounds the wait for readiness: 500 here ends in "did not
// report ready within 500 ms" in readinessTimesOut.
std::string LoadBody(const QJsonObject& entry, int time_out)
{
    const QJsonObject data{{QStringLiteral("componentList"), QJsonArray{entry}},
        {QStringLiteral("timeOut"), time_out}};
    return QJsonDocument(QJsonObject{{QStringLiteral("method"), QStringLiteral("loadComponents")},
                             {QStringLiteral("data"), data}})
        .toJson(QJsonDocument::Compact)
        .toStdString();
}

// Returns an object with the single key "restart", ready to be passed to Entry as `extra`. The
// window is fixed at 60 seconds; the log line checked in brakeStopsACrashLoop repeats that number.
QJsonObject Restart(const QString& policy, int max_restarts, int delay_ms, int max_delay_ms)
{
    return QJsonObject{{QStringLiteral("restart"),
        QJsonObject{{QStringLiteral("policy"), policy},
            {QStringLiteral("maxRestarts"), max_restarts}, {QStringLiteral("withinSeconds"), 60},
            {QStringLiteral("delayMs"), delay_ms}, {QStringLiteral("maxDelayMs"), max_delay_ms}}}};
}

// False means the server refused the request on the spot, which unusableKeysRefuseTheBatch relies
// on. True means only that it was accepted: the outcome of a load comes later, in its reports.
bool NotifyServer(const std::string& body)
{
    tag_LPCNotifyData notify;
    notify.destination_id = "0";
    notify.body = body;
    return Notify(notify);
}

// An empty string stands for no answer. Json() turns that into an empty object, so StateOf then
// finds no component and can simply be polled again.
std::string AskServer(const std::string& body)
{
    tag_LPCRequestData request;
    request.destination_id = "0";
    request.body = body;
    tag_LPCResponseData response;
    unsigned long long message_id = 0;
    return SendEx(response, request, message_id, lpctest::TimeoutMs()) ? response.body
                                                                       : std::string();
}

// The component's answer to an x-cmd request, empty when none came.
QString Ask(const std::string& id, const std::string& command, const std::string& body = {},
    QString* result = nullptr)
{
    tag_LPCRequestData request;
    request.destination_id = id;
    request.body = body;
    request.extra_headers = {{"x-cmd", command}};
    tag_LPCResponseData response;
    unsigned long long message_id = 0;
    // On this path *result keeps the value the caller gave it; it is written only once a response
    // has come.
    if (!SendEx(response, request, message_id, lpctest::TimeoutMs())) {
        return QString();
    }
    if (result) {
        const auto it = response.extra_headers.find("x-result");
        *result =
            it == response.extra_headers.end() ? QString() : QString::fromStdString(it->second);
    }
    return QString::fromStdString(response.body);
}

// Fetches the status of all components on each call and picks out `id`. The string is null when
// the id is not listed or no answer came, which matches none of the states the tests wait for.
QString StateOf(const std::string& id)
{
    const QJsonArray list = Json(AskServer(R"({"method":"getComponentStatus"})"))
                                .value(QStringLiteral("data"))
                                .toObject()
                                .value(QStringLiteral("components"))
                                .toArray();
    for (const QJsonValue& item : list) {
        if (item.toObject().value(QStringLiteral("id")).toString().toStdString() == id) {
            return item.toObject().value(QStringLiteral("state")).toString();
        }
    }
    return QString();
}

}  // namespace

// Each test gets a fresh bus from init() and gives it up in cleanup(). The tests act through the
// host's own calls, Notify and SendEx, and read the outcome from recorder_, which keeps what the
// host callback received, and from manager_. QVERIFY and QCOMPARE return from the function they
// stand in, so the helpers return a value and leave the checking to the test.
class TestSupervision : public lpctest::DirectBusTest {
    Q_OBJECT

    // The "data" of every report with this method, in arrival order.
    QList<QJsonObject> Reports(const QString& method)
    {
        // Each element is the whole body, not just its "data": FinalLoadCode reads "errorCode"
        // beside it, and callers open "data" themselves.
        QList<QJsonObject> reports;
        for (const tag_LPCCallBackData& record : recorder_->WithMethod(method)) {
            reports.append(Json(record.body));
        }
        return reports;
    }

    // Waits for the load batch's last report and returns its "errorCode".
    QString FinalLoadCode()
    {
        QString code;
        // The predicate reads the recorder again through Reports() and passes over reports that
        // are not "complete". The first complete one wins, whichever batch it belongs to. If the
        // wait gives up, `code` stays empty and equals no expected code.
        recorder_->WaitFor([&](const auto&) {
            for (const QJsonObject& report : Reports(QStringLiteral("loadComponents"))) {
                if (report.value(QStringLiteral("data"))
                        .toObject()
                        .value(QStringLiteral("complete"))
                        .toBool()) {
                    code = report.value(QStringLiteral("errorCode")).toString();
                    return true;
                }
            }
            return false;
        });
        return code;
    }

    // A batch of one entry, to its last report; the records start afresh.
    bool Load(const QJsonObject& entry, int time_out = 10000)
    {
        // Without this, FinalLoadCode could return the result of an earlier batch at once. It also
        // means that Restarts() counts from the latest Load.
        recorder_->Clear();
        return NotifyServer(LoadBody(entry, time_out)) && FinalLoadCode() == QLatin1String("0");
    }

    int Restarts() { return recorder_->CountMethod(QStringLiteral("componentRestarted")); }

    // After a restart report: the new instance is up once it has connected.
    bool BackAgain(const std::string& id)
    {
        // The state alone would show only that something connected; the echo shows that requests
        // to this id reach the new instance and are answered.
        return QTest::qWaitFor([&]() { return StateOf(id) == QLatin1String("connected"); },
                   lpctest::TimeoutMs()) &&
            lpctest::EchoesBack(id, "back again");
    }

private Q_SLOTS:
    void init() { QVERIFY(SetUpBus()); }
    void cleanup() { TearDownBus(); }

    void environmentAndFolder()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // Both variables are set in the host before the load, so the component would inherit both.
        // LPC_TEST_REMOVED has to exist here, or its removal below would prove nothing.
        qputenv("LPC_TEST_INHERITED", "kept");
        qputenv("LPC_TEST_REMOVED", "there");
        // The value "a=b c" holds an equals sign and a space, and both must arrive intact. A null
        // value asks for the variable to be removed, which is not the same as setting it to an
        // empty string.
        QVERIFY(Load(Entry(QStringLiteral("env"), {QStringLiteral("echo")},
            QJsonObject{{QStringLiteral("environment"),
                            QJsonObject{{QStringLiteral("LPC_TEST_SET"), QStringLiteral("a=b c")},
                                {QStringLiteral("LPC_TEST_REMOVED"), QJsonValue::Null}}},
                {QStringLiteral("workingDirectory"), folder.path()}})));
        QString result;
        QCOMPARE(Ask("env", "env", "LPC_TEST_SET"), QStringLiteral("a=b c"));
        QCOMPARE(Ask("env", "env", "LPC_TEST_INHERITED"), QStringLiteral("kept"));
        // An empty body could mean an empty variable as well as a missing one, so the check is on
        // the x-result header, which says "unset".
        Ask("env", "env", "LPC_TEST_REMOVED", &result);
        QCOMPARE(result, QStringLiteral("unset"));
        // Both sides are made canonical because the temporary folder may be reached through a
        // symbolic link, while the component reports its folder as the system names it.
        QCOMPARE(QDir(Ask("env", "cwd")).canonicalPath(), QDir(folder.path()).canonicalPath());
        // Without the keys the component gets what the host has.
        QVERIFY(Load(Entry(QStringLiteral("plain"), {QStringLiteral("echo")})));
        // The removal applied to the component "env" alone: the host still has the variable and
        // hands it to the next component.
        QCOMPARE(Ask("plain", "env", "LPC_TEST_REMOVED"), QStringLiteral("there"));
        QCOMPARE(QDir(Ask("plain", "cwd")).canonicalPath(), QDir::current().canonicalPath());
        qunsetenv("LPC_TEST_INHERITED");
        qunsetenv("LPC_TEST_REMOVED");
    }

    void missingFolderFailsTheLoad()
    {
        const QString missing = QDir::temp().filePath(QStringLiteral("lpc-no-such-folder"));
        QVERIFY(NotifyServer(LoadBody(Entry(QStringLiteral("m"), {QStringLiteral("echo")},
                                          {{QStringLiteral("workingDirectory"), missing}}),
            10000)));
        // A missing folder does not make the request malformed, so NotifyServer accepts it and the
        // failure comes in the batch's final report. There is no "componentClosed", because no
        // component ever ran.
        QCOMPARE(FinalLoadCode(), QStringLiteral("2007"));
        QCOMPARE(QString::fromStdString(GetComponentFailure("m")),
            QStringLiteral("no such working folder: ") + missing);
        QCOMPARE(recorder_->CountClosed("m"), 0);
        QVERIFY(manager_->GetLoadedComponentIDs().isEmpty());
    }

    void unusableKeysRefuseTheBatch_data()
    {
        // Each row holds one key with one unusable value. In the last two rows the type is right
        // and the policy is valid, so only the range can be the reason: a delay of -1, and a
        // window of 0 seconds.
        QTest::addColumn<QString>("extra");
        QTest::newRow("environment not an object") << R"({"environment":["A"]})";
        QTest::newRow("variable not a string") << R"({"environment":{"A":1}})";
        QTest::newRow("name with =") << R"({"environment":{"A=B":"c"}})";
        QTest::newRow("folder not a string") << R"({"workingDirectory":7})";
        QTest::newRow("unknown waitFor") << R"({"waitFor":"started"})";
        QTest::newRow("unknown policy") << R"({"restart":{"policy":"sometimes"}})";
        QTest::newRow("negative delay") << R"({"restart":{"policy":"always","delayMs":-1}})";
        QTest::newRow("no window") << R"({"restart":{"policy":"always","withinSeconds":0}})";
    }

    void unusableKeysRefuseTheBatch()
    {
        QFETCH(QString, extra);
        const QJsonObject entry = Entry(QStringLiteral("u"), {QStringLiteral("echo")},
            QJsonDocument::fromJson(extra.toUtf8()).object());
        // Cleared first, so that the error read below can only come from this request. The refusal
        // is immediate, and no report has to be waited for.
        SetLPCLastError(0);
        QVERIFY(!NotifyServer(LoadBody(entry, 10000)));
        QCOMPARE(GetLPCLastError(), kErrorBadServerRequest);
        QVERIFY(manager_->GetLoadedComponentIDs().isEmpty());
    }

    void batchWaitsForReadiness()
    {
        const QJsonObject ready{{QStringLiteral("waitFor"), QStringLiteral("ready")}};
        QVERIFY(NotifyServer(LoadBody(
            Entry(QStringLiteral("r"), {QStringLiteral("echo")}, ready), lpctest::TimeoutMs())));
        // Connected is not enough: the batch goes on waiting.
        QTRY_COMPARE_WITH_TIMEOUT(StateOf("r"), QStringLiteral("connected"), lpctest::TimeoutMs());
        // Not even a progress report has come, although the component is already connected.
        QCOMPARE(Reports(QStringLiteral("loadComponents")).size(), 0);
        // This command makes the component send its "componentReady" notification, and only that
        // lets the batch end with code 0.
        QCOMPARE(Ask("r", "ready"), QStringLiteral("ok"));
        QCOMPARE(FinalLoadCode(), QStringLiteral("0"));
        // The notification still reaches the host, as any would.
        QVERIFY(recorder_->WaitFor([](const auto& records) {
            for (const tag_LPCCallBackData& record : records) {
                // The body is compared as text, so it must arrive exactly as the component wrote
                // it, without added spaces.
                if (record.source_id == "r" && record.body == R"({"method":"componentReady"})") {
                    return true;
                }
            }
            return false;
        }));
    }

    void readinessTimesOut()
    {
        QVERIFY(NotifyServer(LoadBody(Entry(QStringLiteral("late"), {QStringLiteral("echo")},
                                          {{QStringLiteral("waitFor"), QStringLiteral("ready")}}),
            500)));
        // The component connects and would answer, but nothing tells it to report ready, so the
        // batch's 500 ms run out. Unlike the missing folder, this component did run, and its end
        // is reported as one "componentClosed".
        QCOMPARE(FinalLoadCode(), QStringLiteral("1001"));
        QCOMPARE(recorder_->CountClosed("late"), 1);
        QCOMPARE(GetComponentFailure("late"), std::string("did not report ready within 500 ms"));
    }

    // Only a notification says ready: a response to "0" that no request
    // waits for, with the same body, reaches the host and nothing more.
    void readinessIsNoResponse()
    {
        // The time-out has to leave room for connecting and for the raw packet to arrive;
        // otherwise the batch would fail before the response had been put to the test.
        QVERIFY(NotifyServer(LoadBody(Entry(QStringLiteral("resp"), {QStringLiteral("echo")},
                                          {{QStringLiteral("waitFor"), QStringLiteral("ready")}}),
            1000)));
        QTRY_COMPARE_WITH_TIMEOUT(
            StateOf("resp"), QStringLiteral("connected"), lpctest::TimeoutMs());
        tag_LPCNotifyData raw;
        raw.destination_id = "resp";
        // These headers tell the component what packet to send: one to "0", marked as a response,
        // with a message id that belongs to no waiting request.
        raw.extra_headers = {
            {"x-cmd", "raw"}, {"x-to", "0"}, {"x-is-response", "1"}, {"x-message-id", "424242"}};
        raw.body = R"({"method":"componentReady"})";
        QVERIFY(Notify(raw));
        QVERIFY(recorder_->WaitFor([](const std::vector<tag_LPCCallBackData>& records) {
            return std::any_of(records.begin(), records.end(), [](const auto& record) {
                return record.source_id == "resp" && record.is_response;
            });
        }));
        // The response has already arrived at this point, and the batch still runs into its
        // time-out: it was not taken for readiness.
        QCOMPARE(FinalLoadCode(), QStringLiteral("1001"));
        QCOMPARE(GetComponentFailure("resp"), std::string("did not report ready within 1000 ms"));
    }

    void restartAfterCrash()
    {
        QVERIFY(Load(Entry(QStringLiteral("c"), {QStringLiteral("echo")},
            Restart(QStringLiteral("on-failure"), 5, 50, 1000))));
        // Taken before the crash, to show at the end that a different process answers under the
        // same id.
        const qint64 first_pid = manager_->GetComponentProcessID("c");
        // A request to the instance that dies fails as any would.
        tag_LPCRequestData request;
        request.destination_id = "c";
        request.extra_headers = {{"x-cmd", "crash"}};
        tag_LPCResponseData response;
        unsigned long long message_id = 0;
        QVERIFY(!SendEx(response, request, message_id, lpctest::TimeoutMs()));
        QCOMPARE(GetLPCLastError(), kErrorNoResponse);
        QVERIFY(recorder_->WaitFor([this](const auto&) { return Restarts() == 1; }));
        const QJsonObject report = Reports(QStringLiteral("componentRestarted")).first();
        // The whole object is compared, so a missing or an additional key fails the test too.
        // Attempts count from 1, and the first delay is "delayMs" itself, 50, not yet doubled. The
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        QCOMPARE(report.value(QStringLiteral("data")).toObject(),
            (QJsonObject{{QStringLiteral("id"), QStringLiteral("c")},
                {QStringLiteral("attempt"), 1},
                {QStringLiteral("cause"),
                    QString(lpctest::CrashCause() + QStringLiteral(" while running"))},
                {QStringLiteral("delayMs"), 50}}));
        QCOMPARE(report.value(QStringLiteral("errorCode")).toString(), QStringLiteral("0"));
        QVERIFY(BackAgain("c"));
        QVERIFY(manager_->GetComponentProcessID("c") != first_pid);
        // A restart is reported in place of a close: the host hears "componentClosed" only when
        // the component is gone for good.
        QCOMPARE(recorder_->CountClosed("c"), 0);
    }

    // The old instance's last packets reach a slow host callback before the
    // news of its restart, as they would before a "componentClosed".
    void restartComesAfterTheLastPackets()
    {
        // Sleeps 2 ms on each packet from "lr" and then passes it on to the recorder. With 300
        // packets the delivery takes at least 600 ms, so the callback falls far behind the
        // component, whose restart has no delay at all.
        struct SlowHost {
            lpctest::CallbackRecorder* recorder;
            static bool Call(const tag_LPCCallBackData& data, void* user_data)
            {
                auto* self = static_cast<SlowHost*>(user_data);
                if (data.source_id == "lr") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                return lpctest::CallbackRecorder::Callback(data, self->recorder);
            }
        };
        SlowHost host{recorder_.get()};
        QVERIFY(SetInvokeCallBack(&SlowHost::Call, &host));
        const int count = 300;
        // One restart is allowed, with no delay. The program ends by itself after its packets, so
        // "always" is needed to bring it back whatever its exit code.
        QVERIFY(Load(Entry(QStringLiteral("lr"),
            {QStringLiteral("last-words"), QString::number(count), QStringLiteral("1024"),
                QStringLiteral("queued"), QStringLiteral("close")},
            Restart(QStringLiteral("always"), 1, 0, 0))));
        QVERIFY(recorder_->WaitFor([this](const auto&) { return Restarts() == 1; }));
        int before = 0;
        // Records are in arrival order, so this counts the first instance's packets up to the
        // restart report. The second instance sends its own set after that, which the break leaves
        // out. Fewer than 300 would mean the report overtook some packets.
        for (const tag_LPCCallBackData& record : recorder_->Records()) {
            if (lpctest::MethodOf(record.body) == QLatin1String("componentRestarted")) {
                break;
            }
            before += record.source_id == "lr" ? 1 : 0;
        }
        QCOMPARE(before, count);
        // The second instance ends like the first, and with its one restart spent the component is
        // closed. Waiting for that lets the second set of packets pass through SlowHost as well.
        QVERIFY(recorder_->WaitFor([this](const auto&) { return recorder_->CountClosed("lr"); }));
        // The callback in place still points at `host`, a local variable, so the recorder goes
        // back in before the scope ends.
        QVERIFY(recorder_->Install());
    }

    void brakeStopsACrashLoop_data()
    {
        QTest::addColumn<int>("max_restarts");
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<int>("max_delay_ms");
        QTest::addColumn<QList<int>>("delays_expected");
        // Worked through: 20 doubles to 40, and the next step, 80, is cut to the cap of 50. In the
        // row after it the delay starts from 0 and goes on with 1, 2 and 4, and then 8 is cut to
        // 6.
        QTest::newRow("doubled up to the cap") << 3 << 20 << 50 << QList<int>{20, 40, 50};
        // No delay asked: the first restart comes at once, the loop still backs off.
        QTest::newRow("no delay, first restart only") << 5 << 0 << 6 << QList<int>{0, 1, 2, 4, 6};
        // A cap of 0 keeps each delay at 0, so nothing but the brake ends this loop.
        QTest::newRow("no delay at all") << 2 << 0 << 0 << QList<int>{0, 0};
    }

    // A program that exits at once: the delays double up to the cap, and
    // after maxRestarts the brake ends it as a close, which also fails the
    // batch that was waiting for it.
    void brakeStopsACrashLoop()
    {
        QFETCH(int, max_restarts);
        QFETCH(int, delay_ms);
        QFETCH(int, max_delay_ms);
        QFETCH(QList<int>, delays_expected);
        // Has to exist before the load, since the brake's line is logged while the batch is still
        // running.
        lpctest::LogCapture log;
        QVERIFY(NotifyServer(LoadBody(
            Entry(QStringLiteral("loop"), {QStringLiteral("exit"), QStringLiteral("3")},
                Restart(QStringLiteral("on-failure"), max_restarts, delay_ms, max_delay_ms)),
            lpctest::TimeoutMs())));
        // The program never connects, so the batch stays open through all its restarts. Its final
        // report therefore comes after the loop has ended, and everything below can be counted
        // without another wait.
        QCOMPARE(FinalLoadCode(), QStringLiteral("1001"));
        QCOMPARE(recorder_->CountClosed("loop"), 1);
        QList<int> delays;
        for (const QJsonObject& report : Reports(QStringLiteral("componentRestarted"))) {
            const QJsonObject data = report.value(QStringLiteral("data")).toObject();
            // "before connecting" sets this apart from the "while running" of restartAfterCrash:
            // the policy covers an end in either phase.
            QCOMPARE(data.value(QStringLiteral("cause")).toString(),
                QStringLiteral("exited with code 3 before connecting"));
            // `delays` holds the earlier reports, so its size plus one is the next attempt: the
            // numbers must run 1, 2, 3 without a gap or a repeat.
            QCOMPARE(data.value(QStringLiteral("attempt")).toInt(), delays.size() + 1);
            delays.append(data.value(QStringLiteral("delayMs")).toInt());
        }
        QCOMPARE(delays, delays_expected);
        QCOMPARE(log.Count(QStringLiteral("Component loop: restarted %1 times within 60 s; the "
                                          "brake is on, no more restarts")
                               .arg(max_restarts)),
            1);
        QVERIFY(manager_->GetLoadedComponentIDs().isEmpty());
    }

    void whichEndsRestart_data()
    {
        QTest::addColumn<QString>("policy");
        QTest::addColumn<QString>("exit_code");
        QTest::addColumn<bool>("restarts");
        // "on-failure" goes by the exit code: 0 is a normal end and 1 a failure. The last two rows
        // show the other policies ignoring it: "always" restarts even after 0, and "never" stays
        // down even after 1.
        QTest::newRow("on-failure, exit 0") << "on-failure"
                                            << "0" << false;
        QTest::newRow("on-failure, exit 1") << "on-failure"
                                            << "1" << true;
        QTest::newRow("always, exit 0") << "always"
                                        << "0" << true;
        QTest::newRow("never, exit 1") << "never"
                                       << "1" << false;
    }

    void whichEndsRestart()
    {
        QFETCH(QString, policy);
        QFETCH(QString, exit_code);
        QFETCH(bool, restarts);
        QVERIFY(
            Load(Entry(QStringLiteral("e"), {QStringLiteral("echo")}, Restart(policy, 5, 10, 10))));
        // A notification rather than a request, because a component that exits on command leaves
        // no answer to wait for. The body carries the exit code.
        tag_LPCNotifyData notify;
        notify.destination_id = "e";
        notify.body = exit_code.toStdString();
        notify.extra_headers = {{"x-cmd", "exit"}};
        QVERIFY(Notify(notify));
        // The two outcomes exclude each other: either a restart report and no close, or a close,
        // no restart and an id that is no longer loaded.
        if (restarts) {
            QVERIFY(recorder_->WaitFor([this](const auto&) { return Restarts() == 1; }));
            QVERIFY(BackAgain("e"));
            QCOMPARE(recorder_->CountClosed("e"), 0);
        } else {
            QVERIFY(
                recorder_->WaitFor([this](const auto&) { return recorder_->CountClosed("e"); }));
            QCOMPARE(Restarts(), 0);
            QVERIFY(manager_->GetLoadedComponentIDs().isEmpty());
        }
    }

    void unloadNeverRestarts()
    {
        // "always" is the strictest case here, as it restarts even after a normal exit; only the
        // unload itself can keep the component down.
        QVERIFY(Load(Entry(QStringLiteral("u"), {QStringLiteral("echo")},
            Restart(QStringLiteral("always"), 5, 10, 10))));
        QVERIFY(NotifyServer(R"({"method":"unloadComponents","data":{"componentList":["u"]}})"));
        QVERIFY(recorder_->WaitFor([this](const auto&) {
            return recorder_->CountMethod(QStringLiteral("unloadComponents")) == 1;
        }));
        QVERIFY(manager_->GetLoadedComponentIDs().isEmpty());
        // Ten times the delay, and nothing came back.
        QVERIFY(!recorder_->WaitFor([this](const auto&) { return Restarts() > 0; }, 100));
        // An end the host asked for is answered by the "unloadComponents" report and not announced
        // as a close.
        QCOMPARE(recorder_->CountClosed("u"), 0);
    }

    // An unload that has to kill a supervised component leaves nothing of
    // its policy to the next load of that id.
    void policyEndsWithAForcedUnload()
    {
        // In this mode the component does not leave when told to, so the unload's 200 ms run out
        // and it has to be ended by force.
        QVERIFY(Load(Entry(QStringLiteral("s"), {QStringLiteral("ignore-uninit")},
            Restart(QStringLiteral("always"), 5, 10, 10))));
        QVERIFY(NotifyServer(
            R"({"method":"unloadComponents","data":{"componentList":["s"],"timeOut":200}})"));
        QVERIFY(recorder_->WaitFor([this](const auto&) {
            return recorder_->CountMethod(QStringLiteral("unloadComponents")) == 1;
        }));
        // This entry has no "restart" key, so the crash below must end in a close. Had the old
        // "always" policy survived, the component would come back after 10 ms instead.
        QVERIFY(Load(Entry(QStringLiteral("s"), {QStringLiteral("echo")})));
        tag_LPCNotifyData crash;
        crash.destination_id = "s";
        crash.extra_headers = {{"x-cmd", "crash"}};
        QVERIFY(Notify(crash));
        QVERIFY(recorder_->WaitFor([this](const auto&) { return recorder_->CountClosed("s"); }));
        QCOMPARE(Restarts(), 0);
    }

    // Uninit ends the component and starts nothing after it.
    void uninitNeverRestarts()
    {
        const QJsonObject entry = Entry(QStringLiteral("g"), {QStringLiteral("echo")},
            Restart(QStringLiteral("always"), 5, 10, 10));
        QVERIFY(Load(entry));
        // Read while the bus is still up; after TearDownBus the process can only be followed by
        // its number.
        const qint64 pid = manager_->GetComponentProcessID("g");
        QVERIFY(pid > 0);
        QVERIFY(TearDownBus());
        QTRY_VERIFY_WITH_TIMEOUT(!lpctest::ProcessAlive(pid), lpctest::TimeoutMs());
        // Ten times the delay, and no process of its program came back.
        const std::string program = QFile::encodeName(
            QFileInfo(entry.value(QStringLiteral("filePath")).toString()).canonicalFilePath())
                                        .toStdString();
        // qWait runs this thread's event loop, so a restart still pending on it would get its
        // chance to happen before the search for processes.
        QTest::qWait(100);
        QVERIFY(platform::FindProcessesByImage(program, nullptr).empty());
        QVERIFY(SetUpBus());  // for cleanup()
    }

    // In its delay the component is held as "restarting": a load of its id
    // starts nothing, and an unload drops the restart at once.
    void restartingComponent()
    {
        // A delay of 60 seconds keeps the component in its waiting state for the whole test. The
        // cap has to be as high, or it would shorten the delay.
        QVERIFY(Load(Entry(QStringLiteral("d"), {QStringLiteral("echo")},
            Restart(QStringLiteral("on-failure"), 5, 60000, 60000))));
        tag_LPCNotifyData crash;
        crash.destination_id = "d";
        crash.extra_headers = {{"x-cmd", "crash"}};
        QVERIFY(Notify(crash));
        QTRY_COMPARE_WITH_TIMEOUT(StateOf("d"), QStringLiteral("restarting"), lpctest::TimeoutMs());
        // While it waits, the id still counts as loaded although no process stands behind it,
        // hence the process id of 0.
        QCOMPARE(manager_->GetLoadedComponentIDs(), QList<CID>{"d"});
        QCOMPARE(manager_->GetComponentProcessID("d"), 0);
        recorder_->Clear();
        // The batch still ends with code 0, as the id is already held. The new entry has no policy
        // of its own, yet the pending restart stays, as the state below shows.
        QVERIFY(Load(Entry(QStringLiteral("d"), {QStringLiteral("echo")})));
        QCOMPARE(StateOf("d"), QStringLiteral("restarting"));
        QVERIFY(NotifyServer(R"({"method":"unloadComponents","data":{"componentList":["d"]}})"));
        QVERIFY(recorder_->WaitFor([this](const auto&) {
            return recorder_->CountMethod(QStringLiteral("unloadComponents")) == 1;
        }));
        QVERIFY(manager_->GetLoadedComponentIDs().isEmpty());
        QCOMPARE(recorder_->CountClosed("d"), 0);
        // Counts from the second Load on, which cleared the records.
        QCOMPARE(Restarts(), 0);
    }
};

// Provides a QCoreApplication and with it the event loop that direct mode needs, without a GUI.
// The .moc include is required because a Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestSupervision)
#include "tst_Supervision.moc"
