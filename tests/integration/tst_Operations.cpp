// Operating a bus: the one line that says why a component failed, refusals,
// no errors for what the library ended itself, "getComponentStatus", the
// traffic tap and process groups. Direct mode, real component processes.
#include "TestSupport.h"
#include "components/ComponentManager.h"
#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"
#include "transport/DataBus.h"
#include "transport/LocalServer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#if !defined(Q_OS_WIN)
#include <unistd.h>
#endif

#include <vector>

using namespace lpcserver;

namespace {

// Every tapped packet, from whichever thread.
struct TapLog {
    // Held by Tap while it appends and by Copy while it reads, so a record arriving on another
    // thread cannot move the vector's storage under a reader.
    QMutex mutex;
    std::vector<tag_LPCTrafficRecord> records;

    // Static, because the tap is a plain function with a user pointer. SetTrafficTap is handed the
    // log's address, so the log must outlive the time the tap is on.
    static void Tap(const tag_LPCTrafficRecord& record, void* user_data)
    {
        auto* self = static_cast<TapLog*>(user_data);
        QMutexLocker locker(&self->mutex);
        self->records.push_back(record);
    }
    // Returns a snapshot, so that callers can walk it without holding up the thread that delivers
    // packets.
    std::vector<tag_LPCTrafficRecord> Copy()
    {
        QMutexLocker locker(&mutex);
        return records;
    }
    // The first record going `direction` with this body prefix, if any.
    bool Find(int direction, const std::string& body, tag_LPCTrafficRecord* found)
    {
        for (const tag_LPCTrafficRecord& record : Copy()) {
            // Compares the whole recorded body. The tap is set to keep four bytes, so "forw" is
            // what remains of "forwarded body", and a longer search text would not match.
            if (record.direction == direction && record.body == body) {
                *found = record;
                return true;
            }
        }
        return false;
    }
};

QJsonArray StatusList()
{
    tag_LPCRequestData request;
    // "0" is the host itself, so the question goes through the same call as a request to a
    // component, and the answer comes back as JSON.
    request.destination_id = "0";
    request.body = R"({"method":"getComponentStatus"})";
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    if (!SendEx(response, request, message_id, lpctest::TimeoutMs())) {
        return QJsonArray();
    }
    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray::fromStdString(response.body)).object();
    // The error code is a string in the answer, so it is compared with "0" and not with a number.
    // A failure gives an empty array, the same as a host with no components.
    if (object.value("method").toString() != "getComponentStatus" ||
        object.value("errorCode").toString() != "0") {
        return QJsonArray();
    }
    return object.value("data").toObject().value("components").toArray();
}

QJsonObject StatusOf(const QString& id)
{
    // Each call sends a new request, which makes it fit for polling. An id that is not listed
    // gives an empty object, whose numbers read as 0.
    for (const QJsonValue& value : StatusList()) {
        if (value.toObject().value("id").toString() == id) {
            return value.toObject();
        }
    }
    return QJsonObject();
}

}  // namespace

class TestOperations : public lpctest::DirectBusTest {
    Q_OBJECT
private Q_SLOTS:
    void init() { QVERIFY(SetUpBus()); }
    void cleanup()
    {
        // The tap and the group setting are put back here as well as in the tests, since a failing
        // QVERIFY returns early and would otherwise carry them into the next test.
        SetTrafficTap(nullptr, nullptr, 0);
        SetComponentsInOwnProcessGroup(false);
        QVERIFY(TearDownBus());
    }

    void failureBeforeStartSaysWhy_data();
    void failureBeforeStartSaysWhy();
    void endWhileRunningSaysWhy_data();
    void endWhileRunningSaysWhy();
    void noConnectionInTimeSaysSo();
    void endsTheLibraryAskedForAreNoErrors_data();
    void endsTheLibraryAskedForAreNoErrors();
    void strangerIsRefusedWithPidAndProgramRateLimited();
    void packetsForAnotherIdAreRefusedOnce();
    void statusInIdOrderWithStateAndTraffic();
    void statusGetsCpuAndMemoryOnceSampled();
    void tapSeesEveryRouteAndCostsNothingOff();
    void ownProcessGroupIsOptIn_data();
    void ownProcessGroupIsOptIn();

private:
    bool WaitForClosed(const CID& id)
    {
        return recorder_->WaitFor([id](const std::vector<tag_LPCCallBackData>& records) {
            for (const tag_LPCCallBackData& record : records) {
                // The id is searched with its quotes, so "c1" does not match a report about "c10".
                // The text must match exactly, without spaces around the colon.
                if (lpctest::MethodOf(record.body) == "componentClosed" &&
                    record.body.find("\"id\":\"" + id + "\"") != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    bool NotifyCommand(const CID& id, const std::string& command, const std::string& body = "",
        std::map<std::string, std::string> more = {})
    {
        tag_LPCNotifyData notify;
        notify.destination_id = id;
        // Written after the caller's headers were copied in, so the command wins over an "x-cmd"
        // among them.
        more["x-cmd"] = command;
        notify.extra_headers = more;
        notify.body = body;
        return Notify(notify);
    }
};

// Programs that exist or not, run or not: each fails with its own words.
void TestOperations::failureBeforeStartSaysWhy_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause");  // %1 is the program's path
    QTest::newRow("no such file") << "missing"
                                  << "no such file: %1";
    // Not on Windows: a file there has no execute permission to take away.
#if !defined(Q_OS_WIN)
    QTest::newRow("no execute permission") << "no-x"
                                           << "not executable (permission denied): %1";
#endif
    QTest::newRow("a folder") << "folder"
                              << "is a folder, not a program: %1";
    // Only the start of the line is fixed, because what follows is the system's own wording. The
    // test compares beginnings for that reason.
    QTest::newRow("not a program format") << "garbage"
                                          << "failed to start: ";
    QTest::newRow("exits before connecting") << "exit"
                                             << "exited with code 7 before connecting";
}

void TestOperations::failureBeforeStartSaysWhy()
{
    QFETCH(QString, kind);
    QFETCH(QString, cause);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // For "missing" nothing is created at this path, and the fresh temporary folder makes sure
    // that nothing is there already.
    QString program = dir.filePath("program");
    QStringList args = {"echo"};
    if (kind == "no-x") {
        QVERIFY(QFile::copy(lpctest::HelperPath("fake_component"), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner));
    } else if (kind == "folder") {
        QVERIFY(QDir().mkdir(program));
    } else if (kind == "garbage") {
#if defined(Q_OS_WIN)
        program += QStringLiteral(".exe");  // else not a program by its name
#endif
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("\x01\x02\x03\x04 not a program");
        file.close();
        // The execute permission is given on purpose. Without it the file would fail for the same
        // reason as the "no-x" row and never show that its content is the trouble.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    } else if (kind == "exit") {
        program = lpctest::ComponentProgram("exit");
        args = QStringList{"exit", "7"};
    }
    // Filled in last, because the branches above may still change the path. A cause without %1
    // keeps its text.
    cause = cause.arg(program);
    lpctest::LogCapture log;
    const bool added = manager_->AddComponentWithID("u", program, args);
    // Only a missing file is refused by the add itself. The other kinds are accepted, fail later
    // and are then reported as closed.
    QCOMPARE(added, kind != "missing");
    if (added) {
        QVERIFY(WaitForClosed("u"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        GetComponentFailure("u").rfind(cause.toStdString(), 0) == 0, lpctest::TimeoutMs());
    // One line, at Error, naming the component.
    const QStringList lines = log.Entries().filter("Component u: ");
    // Exactly one line, even where several steps notice the same failure, such as an exit followed
    // by the missing connection.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("ERROR Component u: " + cause), qPrintable(lines[0]));
}

void TestOperations::endWhileRunningSaysWhy_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");
    QTest::newRow("exit code") << "exit"
                               << "3"
                               << "ERROR Component c1: exited with code 3 while running";
    // The exit code decides the level: 0 is a warning, 3 is an error. Either way the component
    // ended without being asked to, so both leave a cause behind.
    QTest::newRow("clean exit") << "exit"
                                << "0"
                                << "WARN Component c1: exited with code 0 while running";
    QTest::newRow("signal") << "crash"
                            << ""
                            << "ERROR Component c1: " + lpctest::CrashCause() + " while running";
}

void TestOperations::endWhileRunningSaysWhy()
{
    QFETCH(QString, command);
    QFETCH(QString, body);
    QFETCH(QString, expected);
    QVERIFY(lpctest::StartComponent("c1", {"echo"}));
    // Starts after the component is up, so the lines it holds about c1 come from its end.
    lpctest::LogCapture log;
    QVERIFY(NotifyCommand("c1", command.toStdString(), body.toStdString()));
    QVERIFY(WaitForClosed("c1"));
    QTRY_COMPARE_WITH_TIMEOUT(
        log.Entries().filter("Component c1: "), QStringList{expected}, lpctest::TimeoutMs());
    // Cuts at the first ": " and keeps everything after it: "ERROR Component c1: exited with code
    // 3 while running" leaves "exited with code 3 while running". The stored cause has neither
    // level nor id.
    QCOMPARE(QString::fromStdString(GetComponentFailure("c1")),
        expected.section(QStringLiteral(": "), 1));
}

void TestOperations::noConnectionInTimeSaysSo()
{
    lpctest::LogCapture log;
    tag_LPCNotifyData notify;
    notify.destination_id = "0";
    // Loaded by a message to the host and not by a direct add, because the time-out is part of
    // that message. Its 300 must come back in the log line and in the stored cause.
    notify.body = QStringLiteral(R"({"method":"loadComponents","data":{"componentList":)"
                                 R"([{"id":"n","filePath":"%1","arguments":["never-connect"]}],)"
                                 R"("timeOut":300}})")
                      .arg(lpctest::ComponentProgram("n"))
                      .toStdString();
    QVERIFY(Notify(notify));
    QVERIFY(WaitForClosed("n"));
    QTRY_COMPARE_WITH_TIMEOUT(log.Entries().filter("Component n: "),
        QStringList{"ERROR Component n: did not connect within 300 ms"}, lpctest::TimeoutMs());
    QCOMPARE(GetComponentFailure("n"), std::string("did not connect within 300 ms"));
}

// A forced removal and a clean unload end processes the library itself
// asked to end: no Error, no cause line, nothing kept as a failure.
void TestOperations::endsTheLibraryAskedForAreNoErrors_data()
{
    QTest::addColumn<bool>("unload");
    QTest::newRow("forced removal") << false;
    QTest::newRow("clean unload") << true;
}

void TestOperations::endsTheLibraryAskedForAreNoErrors()
{
    QFETCH(bool, unload);
    QVERIFY(lpctest::StartComponent("c1", {"echo"}));
    // Taken before the end, as the table no longer knows the id afterwards.
    const qint64 pid = manager_->GetComponentProcessID("c1");
    lpctest::LogCapture log;
    if (unload) {
        tag_LPCNotifyData notify;
        notify.destination_id = "0";
        notify.body = R"({"method":"unloadComponents","data":{"componentList":["c1"]}})";
        QVERIFY(Notify(notify));
        // An unload goes on after Notify has returned. The callback with "complete":true marks its
        // end, whereas the forced removal in the other branch needs no such wait.
        QVERIFY(recorder_->WaitFor([](const std::vector<tag_LPCCallBackData>& records) {
            for (const tag_LPCCallBackData& record : records) {
                if (lpctest::MethodOf(record.body) == "unloadComponents" &&
                    record.body.find("\"complete\":true") != std::string::npos) {
                    return true;
                }
            }
            return false;
        }));
    } else {
        manager_->RemoveComponent("c1");
    }
    QTRY_VERIFY_WITH_TIMEOUT(!lpctest::ProcessAlive(pid), lpctest::TimeoutMs());
    // Whatever the process's end would log is in once a later component
    // has started and connected.
    QVERIFY(lpctest::StartComponent("c2", {"echo"}));
    QCOMPARE(log.Entries().filter(QRegularExpression("^ERROR")), QStringList());
    // Checked apart from the errors above, since a cause line at warning level would slip past a
    // filter for "ERROR".
    QCOMPARE(log.Count("Component c1: "), 0);
    QCOMPARE(GetComponentFailure("c1"), std::string());
}

void TestOperations::strangerIsRefusedWithPidAndProgramRateLimited()
{
    lpctest::LogCapture log;
#if defined(Q_OS_WIN)
    const QString self = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
#else
    // The link gives the program's real path with symbolic links resolved, which may differ from
    // the name the test was started by.
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
#endif
    // The test process plays the stranger itself: it exists, but the host did not start it. Its
    // own process id and path are therefore what the refusal must name.
    const QString expected =
        QStringLiteral("Refused a connection from process %1 (%2): not a process this host started")
            .arg(QCoreApplication::applicationPid())
            .arg(self);
    // A flood: the socket is accepted and closed each time, the log stays short.
    for (int i = 0; i < 30; ++i) {
        QLocalSocket stranger;
        stranger.connectToServer(name_);
        QVERIFY(stranger.waitForConnected(lpctest::TimeoutMs()));
        // The refusal closes the socket: waiting for it keeps the flood in step.
        QTRY_VERIFY_WITH_TIMEOUT(
            stranger.state() == QLocalSocket::UnconnectedState || stranger.waitForDisconnected(10),
            lpctest::TimeoutMs());
    }
    const QStringList lines = log.Entries().filter("Refused a connection");
    // Thirty refusals may leave one to five lines: at least one, so that the refusal is seen, and
    // few enough to show that they are limited.
    QVERIFY2(!lines.isEmpty() && lines.size() <= 5, qPrintable(lines.join('\n')));
    QCOMPARE(lines[0], "WARN " + expected);
    // Refusing strangers must not stop the server from listening for real components.
    QVERIFY(bus_->GetLocalServer()->isListening());
}

void TestOperations::packetsForAnotherIdAreRefusedOnce()
{
    lpctest::LogCapture log;
    const QString program = lpctest::ComponentProgram("w");
    QVERIFY(lpctest::StartComponent("w", {"wrong-id"}, program));
    // Its packet under its own id, sent after the wrong one, has arrived.
    QVERIFY(recorder_->WaitFor([](const std::vector<tag_LPCCallBackData>& records) {
        for (const tag_LPCCallBackData& record : records) {
            if (record.body == "right-source") {
                return true;
            }
        }
        return false;
    }));
    const QStringList lines = log.Entries().filter("Refused packets");
    // Comparing the whole list checks the wording and that the line was written once.
    QCOMPARE(lines,
        QStringList{QStringLiteral("WARN Refused packets from process %1 (%2): connected for an "
                                   "id it was not started for (started for \"w\", its packets "
                                   "name \"w-wrong\")")
                        .arg(manager_->GetComponentProcessID("w"))
                        .arg(QDir::toNativeSeparators(program))});
}

void TestOperations::statusInIdOrderWithStateAndTraffic()
{
    // Started as c2, c1, s, so a list in order of starting would differ from the expected c1, c2,
    // s. The three also end up in three different states.
    QVERIFY(lpctest::StartComponent("c2", {"echo"}));
    QVERIFY(lpctest::StartComponent("c1", {"echo"}));
    QVERIFY(manager_->AddComponentWithID("s", lpctest::ComponentProgram("s"), {"never-connect"}));
    // The mark alone turns the state to "closing"; c2 is still connected and running.
    manager_->AddComponentAboutToClose("c2");

    tag_LPCRequestData request;
    request.destination_id = "c1";
    request.body = "hello";
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    QVERIFY(SendEx(response, request, message_id, lpctest::TimeoutMs()));

    const QJsonArray list = StatusList();
    QStringList ids;
    for (const QJsonValue& value : list) {
        ids << value.toObject().value("id").toString();
    }
    // Checked before the entries are used by position: if the list were shorter or in another
    // order, the test would stop here.
    QCOMPARE(ids, (QStringList{"c1", "c2", "s"}));
    const QJsonObject c1 = list[0].toObject();
    QCOMPARE(c1.value("pid").toVariant().toLongLong(), manager_->GetComponentProcessID("c1"));
    QCOMPARE(c1.value("state").toString(), QStringLiteral("connected"));
    QCOMPARE(list[1].toObject().value("state").toString(), QStringLiteral("closing"));
    QCOMPARE(list[2].toObject().value("state").toString(), QStringLiteral("starting"));
    // The default of -1 makes a missing key fail. With the usual default of 0 an absent count
    // would pass as "none sent".
    QCOMPARE(list[2].toObject().value("packetsSent").toInt(-1), 0);
    // One request out, one response in; the header counts too.
    QCOMPARE(c1.value("packetsSent").toInt(), 1);
    QCOMPARE(c1.value("packetsReceived").toInt(), 1);
    // "hello" alone is 5 bytes, so a total above 5 shows that more than the body is counted.
    QVERIFY(c1.value("bytesSent").toInt() > 5);
    QVERIFY(c1.value("bytesReceived").toInt() > 5);
    QVERIFY(c1.value("uptimeSeconds").toInt(-1) >= 0);
    // Only the presence of the keys is checked, since real figures need sampling that has not had
    // time to run.
    for (const char* key : {"cpuPercent", "memoryKiB"}) {
        QVERIFY2(c1.contains(key), key);
    }
    manager_->RemoveComponentAboutToClose("c2");
}

void TestOperations::statusGetsCpuAndMemoryOnceSampled()
{
    if (lpctest::UnderWine()) {
        QSKIP("Wine's PrivateUsage is 0 for every process, and GetProcessTimes gives the "
              "caller's own times for another process");
    }
    QVERIFY(lpctest::StartComponent("c1", {"echo"}));
    // The first ask starts the sampling; figures follow within a few passes.
    QTRY_VERIFY_WITH_TIMEOUT(
        StatusOf("c1").value("memoryKiB").toDouble() > 0, lpctest::TimeoutMs());
    const QJsonObject c1 = StatusOf("c1");
    QVERIFY(c1.value("cpuPercent").isDouble());
    // An idle component may well use 0 percent, so zero is accepted here, unlike for memory.
    QVERIFY(c1.value("cpuPercent").toDouble() >= 0);
}

void TestOperations::tapSeesEveryRouteAndCostsNothingOff()
{
    QVERIFY(lpctest::StartComponent("a", {"echo"}));
    QVERIFY(lpctest::StartComponent("b", {"echo"}));
    TapLog tap;
    // The last argument limits the recorded body to four bytes, which is why the searches below
    // use "forw" and "{\"er".
    SetTrafficTap(&TapLog::Tap, &tap, 4);

    tag_LPCRequestData request;
    request.destination_id = "a";
    // Has a send a request on to b, so one call from the host produces traffic on two routes: host
    // to a, then a to b.
    request.extra_headers = {{"x-cmd", "request"}, {"x-to", "b"}};
    request.body = "forwarded body";
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    QVERIFY(SendEx(response, request, message_id, lpctest::TimeoutMs()));
    request.extra_headers = {{"x-cmd", "request"}, {"x-to", "ghost"}};
    request.body = "to nobody";
    // The call succeeds although "ghost" does not exist: a receives the error response and passes
    // it on as its own answer to the host.
    QVERIFY(SendEx(response, request, message_id, lpctest::TimeoutMs()));

    tag_LPCTrafficRecord record;
    QVERIFY(tap.Find(kTrafficHostToComponent, "forw", &record));
    QCOMPARE(record.source_id, std::string("0"));
    QCOMPARE(record.destination_id, std::string("a"));
    QVERIFY(record.need_response);
    // The full length is kept although the recorded body is cut: "forwarded body" has 14
    // characters, of which 4 were stored.
    QCOMPARE(record.body_size, 14ull);
    QCOMPARE(record.extra_headers.at("x-to"), std::string("b"));
    QVERIFY(tap.Find(kTrafficComponentToComponent, "forw", &record));
    QCOMPARE(record.source_id, std::string("a"));
    QCOMPARE(record.destination_id, std::string("b"));
    QVERIFY(tap.Find(kTrafficErrorResponse, "{\"er", &record));
    QCOMPARE(record.destination_id, std::string("a"));
    QVERIFY(record.is_response);
    // a's answer carries the error it got.
    QVERIFY(tap.Find(kTrafficComponentToHost, "{\"er", &record));
    QCOMPARE(record.source_id, std::string("a"));
    QVERIFY(record.is_response);
    // message_id was overwritten by the second call, so this ties the recorded answer to the
    // request for "ghost" and not to the first one.
    QCOMPARE(record.message_id, message_id);

    SetTrafficTap(nullptr, nullptr, 0);
    // Counted after the tap is off. The call below still makes a full round trip to a, so an
    // unchanged count shows that its packets were not recorded.
    const size_t before = tap.Copy().size();
    request.extra_headers.clear();
    request.body = "unseen";
    QVERIFY(SendEx(response, request, message_id, lpctest::TimeoutMs()));
    QCOMPARE(tap.Copy().size(), before);
}

void TestOperations::ownProcessGroupIsOptIn_data()
{
    QTest::addColumn<bool>("own_group");
    QTest::newRow("default: the host's group") << false;
    QTest::newRow("opted in: a group of its own") << true;
}

void TestOperations::ownProcessGroupIsOptIn()
{
    QFETCH(bool, own_group);
#if defined(Q_OS_WIN)
    Q_UNUSED(own_group);
    QSKIP("POSIX process groups (getpgid)");
#else
    // Set before the start, because the group is decided when the process is launched.
    SetComponentsInOwnProcessGroup(own_group);
    QVERIFY(lpctest::StartComponent("g", {"echo"}));
    const pid_t pid = static_cast<pid_t>(manager_->GetComponentProcessID("g"));
    // A process that leads its own group has a group id equal to its process id; otherwise it must
    // share the group of this test. A failed getpgid gives -1, which equals neither.
    QCOMPARE(::getpgid(pid), own_group ? pid : ::getpgrp());
#endif
}

QTEST_GUILESS_MAIN(TestOperations)
#include "tst_Operations.moc"
