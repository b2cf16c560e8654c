// The component manager end to end in direct mode: this test's thread is
// the manager's thread, so a start that AddComponentWithID queues runs only
// once the test lets the event loop run. Components are real processes of
// the test component, each from a program file of its own.
#include "TestSupport.h"
#include "api/LastError.h"
#include "components/ComponentManager.h"
#include "components/ComponentMonitor.h"
#include "lpcserver/lpcserver.h"
#include "transport/DataBus.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace lpcserver;

namespace {

using lpctest::ProcessAlive;

// The library's qDebug traces while it lives; passed on to the handler
// before it.
class TraceCapture {
public:
    // One capture at a time: the handler finds it through the single pointer in Current(), so a
    // second one living alongside would take the messages over and then leave the pointer null.
    TraceCapture()
    {
        // Held until previous_ is stored. A message from another thread that reaches Handle in
        // between waits here and then finds both the capture and the handler to pass it on to.
        QMutexLocker locker(&Mutex());
        Current() = this;
        previous_ = qInstallMessageHandler(&TraceCapture::Handle);
    }
    ~TraceCapture()
    {
        // The old handler goes back in before the pointer is cleared, so new messages bypass this
        // object. A call already inside Handle either finishes under the lock or finds null and
        // touches nothing of the capture.
        qInstallMessageHandler(previous_);
        QMutexLocker locker(&Mutex());
        Current() = nullptr;
    }

    QStringList Messages()
    {
        QMutexLocker locker(&Mutex());
        return messages_;
    }
    // Counts messages that contain the text, not occurrences: a message holding it twice counts
    // once. The match is case-sensitive.
    int Count(const QString& text) { return Messages().filter(text).size(); }

private:
    // Function-local statics serve here because Qt's message handler is a plain function without a
    // user pointer. The mutex guards the pointer, previous_ and messages_ together.
    static QMutex& Mutex()
    {
        static QMutex mutex;
        return mutex;
    }
    static TraceCapture*& Current()
    {
        static TraceCapture* current = nullptr;
        return current;
    }
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        QtMessageHandler previous = nullptr;
        {
            QMutexLocker locker(&Mutex());
            if (TraceCapture* self = Current()) {
                // Warnings and other levels are not collected, but they still go on to the
                // previous handler.
                if (type == QtDebugMsg) {
                    self->messages_.append(message);
                }
                previous = self->previous_;
            }
        }
        // Called after the lock is released, so the previous handler runs without holding the
        // mutex that the other threads' messages and Messages() need.
        if (previous) {
            previous(type, context, message);
        }
    }

    // Declared first, so it is built before the constructor's body installs the handler and is
    // destroyed after the destructor's body has put the old one back.
    lpctest::TracesOn traces_on_;
    QtMessageHandler previous_ = nullptr;
    QStringList messages_;  // guarded by Mutex()
};

// The library's log entries with their level, "WARN text".
using LevelLogCapture = lpctest::LogCapture;

// "zkr QProcess waitForFinished start component_id <id>  time ...": the ids
// RemoveComponent took out, in order.
QStringList RemovedIds(const QStringList& traces)
{
    static const QString kPrefix =
        QStringLiteral("zkr QProcess waitForFinished start component_id ");
    QStringList ids;
    for (const QString& trace : traces) {
        if (trace.startsWith(kPrefix)) {
            // Takes what lies between the prefix and the next space: "... component_id c1  time 5"
            // gives "c1". An id with a space in it would be cut at that space.
            ids.append(trace.mid(kPrefix.size()).section(QLatin1Char(' '), 0, 0));
        }
    }
    return ids;
}

// Index of the first message at or after `from` that contains `text`, or -1.
int IndexOf(const QStringList& messages, const QString& text, int from)
{
    // A start past the end gives -1 and a negative one counts as 0. Callers pass the last hit plus
    // one, which turns a series of searches into a check of order.
    for (int i = std::max(from, 0); i < messages.size(); ++i) {
        if (messages[i].contains(text)) {
            return i;
        }
    }
    return -1;
}

#if !defined(Q_OS_WIN)
// The arguments of a running process, from /proc.
QStringList CommandLineOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray data = file.readAll();
    // The kernel ends each argument with a NUL. Only the final one is dropped, so an empty last
    // argument survives: "a\0\0" becomes "a\0" and splits into "a" and "". Without the chop each
    // list would end in an extra empty string.
    if (data.endsWith('\0')) {
        data.chop(1);
    }
    QStringList arguments;
    for (const QByteArray& argument : data.split('\0')) {
        arguments.append(QString::fromUtf8(argument));
    }
    return arguments;
}
#endif

// Tells ids apart by the signal's first argument, because a spy on the manager also records other
// components that end during the test.
int CountSignalsFor(const QSignalSpy& spy, const CID& id)
{
    int count = 0;
    for (const QList<QVariant>& arguments : spy) {
        count += arguments.at(0).value<CID>() == id ? 1 : 0;
    }
    return count;
}

}  // namespace

// QtTest runs each private slot as a test, once per row of its _data slot, with init before and
// cleanup after each run. Every run therefore has a bus set up for it, and ids such as "c1" can be
// used again from test to test.
class TestManager : public lpctest::DirectBusTest {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void loadedIdsAreInKeyOrder();
    void queuedStartHasNoProcessYet();
    void removedBeforeItStartedIsNeverStarted_data();
    void removedBeforeItStartedIsNeverStarted();
    void uninitRemovesEveryComponentInKeyOrder();
    void addingALoadedIdStartsNothing_data();
    void addingALoadedIdStartsNothing();
    void removeComponentReleasesWaitingCall();
    void failedAddLeavesTableUnchanged_data();
    void failedAddLeavesTableUnchanged();
    void commandLineIsServerIdThenArguments();
    void unstartableProgramIsDumped_data();
    void unstartableProgramIsDumped();
    void exitWhileAboutToCloseIsNotReported_data();
    void exitWhileAboutToCloseIsNotReported();
    void connectionEndWhileAboutToCloseKeepsTheProcess();
    void removeComponentTwice();
    void dumpOfAnIdNoLongerLoaded_data();
    void dumpOfAnIdNoLongerLoaded();

private:
    bool Start(const CID& id, const QStringList& args, QString program = QString());
    bool WaitForComponentClosed(const CID& id);
    int CountComponentClosed(const CID& id);
    // Notifies the test component id to carry out an x-cmd.
    static bool Command(const CID& id, const std::string& command, const std::string& body = {});
    // One whole start and connection of a further component: whatever an
    // earlier event was going to cause has happened once this returns.
    bool LaterEvent(const CID& id);
};

void TestManager::init()
{
    QVERIFY(SetUpBus());
}

void TestManager::cleanup()
{
    // A test that took the manager down itself leaves it for Uninit to
    // find set up again.
    if (CComponentManager* manager = CComponentManager::Instance(); manager && !manager->IsInit()) {
        manager->Init(name_);
    }
    QVERIFY(TearDownBus());
}

bool TestManager::Start(const CID& id, const QStringList& args, QString program)
{
    return lpctest::StartComponent(id, args, program);
}

bool TestManager::Command(const CID& id, const std::string& command, const std::string& body)
{
    // A notification has no answer, so a true result says nothing about the command's effect.
    // Tests wait for that effect themselves, such as the closed signal or the lost connection.
    tag_LPCNotifyData notify;
    notify.destination_id = id;
    notify.extra_headers = {{"x-cmd", command}};
    notify.body = body;
    return Notify(notify);
}

int TestManager::CountComponentClosed(const CID& id)
{
    return recorder_->CountClosed(id);
}

bool TestManager::WaitForComponentClosed(const CID& id)
{
    // Asks for more than zero, so a report that is already in satisfies it at once. Whether there
    // was exactly one is for the caller to check afterwards.
    return recorder_->WaitFor([this, id](const std::vector<tag_LPCCallBackData>&) {
        return CountComponentClosed(id) > 0;
    });
}

bool TestManager::LaterEvent(const CID& id)
{
    // The id must be one that the test has not loaded, or there would be no new start to wait for.
    // Tests use this before checking that something did not happen, in place of a fixed sleep.
    if (!Start(id, {"echo"})) {
        return false;
    }
    tag_LPCRequestData request;
    request.destination_id = id;
    request.body = "later";
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    // The answered request proves that the component is connected and that traffic flows both
    // ways.
    if (!SendEx(response, request, message_id, lpctest::TimeoutMs())) {
        return false;
    }
    // Delivers what is still posted to this thread, so that a late signal or callback is counted
    // before the caller looks.
    QCoreApplication::processEvents();
    return true;
}

void TestManager::loadedIdsAreInKeyOrder()
{
    // "ab" is there to tell the orders apart: by key the result is a, ab, b, while by length it
    // would be a, b, ab and by insertion b, a, ab. No event loop runs before the check, so the
    // order holds for starts that are still queued.
    for (const char* id : {"b", "a", "ab"}) {
        QVERIFY(manager_->AddComponentWithID(
            id, lpctest::ComponentProgram(QLatin1String(id)), {"never-connect"}));
    }
    QCOMPARE(manager_->GetLoadedComponentIDs(), (QList<CID>{"a", "ab", "b"}));
}

void TestManager::queuedStartHasNoProcessYet()
{
    lpctest::LogCapture log;
    QVERIFY(manager_->AddComponentWithID("q", lpctest::ComponentProgram("q"), {"never-connect"}));
    // The start waits for this thread's event loop.
    QVERIFY(manager_->GetLoadedComponentIDs().contains("q"));
    // 0 stands for "no process", both for an id whose start is still queued and for an id that is
    // not loaded.
    QCOMPARE(manager_->GetComponentProcessID("q"), qint64(0));
    // While "q" waits, its own process id reads as 0, so a plain comparison would find "q" here.
    // Looking up 0 must give the empty id instead.
    QCOMPARE(manager_->GetComponentIDByProcessID(0), CID());
    QCOMPARE(manager_->GetComponentProcessID("not loaded"), qint64(0));

    // The retry loop runs the event loop between its checks, and that is what lets the queued
    // start happen.
    QTRY_VERIFY_WITH_TIMEOUT(
        log.Count("QProcess Running.[component_id:q]") == 1, lpctest::TimeoutMs());
    const qint64 pid = manager_->GetComponentProcessID("q");
    QVERIFY(ProcessAlive(pid));
    QCOMPARE(manager_->GetComponentIDByProcessID(pid), CID("q"));
    QCOMPARE(manager_->GetComponentIDByProcessID(0), CID());
}

void TestManager::removedBeforeItStartedIsNeverStarted_data()
{
    QTest::addColumn<bool>("added_again");
    QTest::newRow("removed") << false;
    QTest::newRow("removed, then added again") << true;
}

void TestManager::removedBeforeItStartedIsNeverStarted()
{
    QFETCH(bool, added_again);
    lpctest::LogCapture log;
    // A program file of its own gives this start a path that no other start shares, so the log can
    // show later whether it ran.
    const QString program = lpctest::ComponentProgram("gone");
    QVERIFY(manager_->AddComponentWithID("gone", program, {"never-connect"}));
    // No event loop has run since the add, so the start is still waiting when its component goes.
    manager_->RemoveComponent("gone");
    if (added_again) {
        // Its start is queued after the removed one's and must be the only
        // one that runs.
        QVERIFY(Start("gone", {"echo"}, lpctest::ComponentProgram("again")));
        QCOMPARE(log.Count("QProcess Starting.[component_id:gone]"), 1);
    }
    // Started after the removed one's start was queued: that start has had
    // its turn once this one is connected.
    QVERIFY(LaterEvent("c1"));
    // Checked by path and not by id: in the second row the id "gone" does start, but from the
    // program "again".
    QCOMPARE(log.Count(QStringLiteral("Start process, program: %1").arg(program)), 0);
    // One start in all when added again. Two would mean that the stale queued start had found the
    // new entry under the same id and started it too.
    QCOMPARE(log.Count("QProcess Starting.[component_id:gone]"), added_again ? 1 : 0);
    QCOMPARE(manager_->GetLoadedComponentIDs().contains("gone"), added_again);
}

void TestManager::uninitRemovesEveryComponentInKeyOrder()
{
    QList<qint64> pids;
    for (const char* id : {"b", "a", "c"}) {
        QVERIFY(Start(id, {"echo"}));
        // Noted now because the table is empty after Uninit and could no longer give the process
        // ids.
        pids.append(manager_->GetComponentProcessID(id));
    }
    QSignalSpy closed(manager_, &CComponentManager::SignalComponentProcessClosed);
    TraceCapture traces;
    // The result expected here is false, although the checks below find the table emptied and the
    // bus and monitor gone.
    QVERIFY(!manager_->Uninit());

    const QStringList messages = traces.Messages();
    // One trace for each of the three components, none for the call as a whole.
    QCOMPARE(traces.Count("zkr CComponentManager Uninit"), 3);
    QCOMPARE(RemovedIds(messages), (QStringList{"a", "b", "c"}));
    // Each removal follows its own Uninit trace.
    int from = 0;
    for (const char* id : {"a", "b", "c"}) {
        const int uninit = IndexOf(messages, "zkr CComponentManager Uninit", from);
        const int removal =
            IndexOf(messages, QStringLiteral("component_id %1 ").arg(QLatin1String(id)), from);
        // With traces Uninit, a, Uninit, b the first pass finds 0 and 1 and the second starts at
        // 2, finding 2 and 3. A removal without an Uninit trace of its own breaks the pattern, and
        // a missing one gives -1, which fails as well.
        QVERIFY(uninit >= 0 && removal > uninit);
        from = removal + 1;
    }
    QVERIFY(manager_->GetLoadedComponentIDs().isEmpty());
    QVERIFY(!manager_->GetDataBus());
    QVERIFY(!manager_->GetComponentMonitor());
    QVERIFY(!manager_->IsInit());
    for (const qint64 pid : pids) {
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessAlive(pid), lpctest::TimeoutMs());
    }
    // Ending them is no death to report.
    QCoreApplication::processEvents();
    QCOMPARE(closed.count(), 0);
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
}

void TestManager::addingALoadedIdStartsNothing_data()
{
    QTest::addColumn<bool>("started");
    QTest::newRow("running") << true;
    QTest::newRow("start still queued") << false;
}

void TestManager::addingALoadedIdStartsNothing()
{
    QFETCH(bool, started);
    // A pointer, because the two rows begin their capture at different moments: after the first
    // start when it is running, before the add when it is queued. That is why the count of
    // "Starting" further down is 0 in one row and 1 in the other.
    std::unique_ptr<LevelLogCapture> log;
    if (started) {
        QVERIFY(Start("c1", {"echo"}));
        log = std::make_unique<LevelLogCapture>();
    } else {
        log = std::make_unique<LevelLogCapture>();
        QVERIFY(manager_->AddComponentWithID("c1", lpctest::ComponentProgram("c1"), {"echo"}));
    }
    const QString other = lpctest::ComponentProgram("other");
    // The repeated add succeeds with a warning. It names another program, so if it replaced or
    // started anything, that path would turn up in the log.
    QVERIFY(manager_->AddComponentWithID("c1", other, {"echo"}));
    QCOMPARE(log->Entries().filter("Component is already loaded, compent_id: c1"),
        QStringList{"WARN Component is already loaded, compent_id: c1"});
    if (!started) {
        // Set up before the event loop runs. The start is still queued at this point, so its
        // connection cannot come before the spy is there.
        QSignalSpy connected(bus_, &CDataBus::SignalClientConnected);
        QVERIFY(connected.wait(lpctest::TimeoutMs()));
    }
    const qint64 pid = manager_->GetComponentProcessID("c1");
    QVERIFY(ProcessAlive(pid));
    QVERIFY(LaterEvent("c2"));
    QCOMPARE(log->Entries().filter(other).size(), 0);
    QCOMPARE(log->Entries().filter("QProcess Starting.[component_id:c1]").size(), started ? 0 : 1);
    // The same process id as before: the second add neither restarted nor replaced the process.
    QCOMPARE(manager_->GetComponentProcessID("c1"), pid);
    QVERIFY(bus_->HasConnection("c1"));
}

void TestManager::removeComponentReleasesWaitingCall()
{
    QVERIFY(Start("c1", {"silent"}));
    std::atomic<bool> finished{false};
    bool result = true;
    int error = 0;
    // Far longer than the wait below: returning at all means released.
    const int time_out = lpctest::TimeoutMs(30000);
    // SendEx blocks its thread until it is answered or released. It runs on a thread of its own
    // because this one must keep handling events and make the removal.
    std::thread caller([&]() {
        tag_LPCRequestData request;
        request.destination_id = "c1";
        // Tells the host once it has the request, answers nothing.
        request.extra_headers = {{"x-cmd", "notify"}, {"x-to", "0"}};
        request.body = "waiting";
        tag_LPCResponseData response;
        unsigned long long message_id = kNoMessageId;
        result = SendEx(response, request, message_id, time_out);
        // Read on the calling thread straight after the call, before another call there could
        // change it. The store to finished comes last, once result and error are both written.
        error = GetLPCLastError();
        finished.store(true);
    });
    // Makes sure that the request has reached the component, so the removal hits a call that is
    // waiting and not one still to be sent.
    const bool arrived = recorder_->WaitFor([](const std::vector<tag_LPCCallBackData>& records) {
        return !records.empty() && records.back().body == "waiting";
    });
    manager_->RemoveComponent("c1");
    const bool released =
        QTest::qWaitFor([&finished] { return finished.load(); }, lpctest::TimeoutMs());
    // Joined before the first QVERIFY. A failing QVERIFY returns from the test, and destroying a
    // thread that is still joinable would end the whole program, besides leaving the lambda with
    // references to dead locals.
    caller.join();
    QVERIFY(arrived);
    QVERIFY(released);
    QVERIFY(!result);
    QCOMPARE(error, kErrorNoResponse);
}

void TestManager::failedAddLeavesTableUnchanged_data()
{
    QTest::addColumn<bool>("empty_path");
    QTest::addColumn<int>("code");  // the last error afterwards
    QTest::newRow("empty path") << true << kErrorEmptyProgramPath;
    // 4242 is the value the test itself stores before the add. Finding it again means that a
    // missing file is refused without touching the last error, whereas an empty path sets a code.
    QTest::newRow("missing file") << false << 4242;
}

void TestManager::failedAddLeavesTableUnchanged()
{
    QFETCH(bool, empty_path);
    QFETCH(int, code);
    QVERIFY(Start("c1", {"echo"}));
    const QList<CID> before = manager_->GetLoadedComponentIDs();
    const QString path = empty_path
        ? QString()
        : QDir(QDir::tempPath())
              .filePath(
                  QStringLiteral("lpc-no-such-program-%1").arg(QCoreApplication::applicationPid()));
    QVERIFY(!QFile::exists(path));
    SetLPCLastError(4242);
    TraceCapture traces;
    QVERIFY(!manager_->AddComponentWithID("x", path, {"echo"}));
    QCOMPARE(GetLPCLastError(), code);
    QCOMPARE(manager_->GetLoadedComponentIDs(), before);
    if (empty_path) {
        // With an empty path the component does get as far as being created, so it has to be taken
        // out and deleted again. The traces show that this happens once, for "x" alone.
        QCOMPARE(RemovedIds(traces.Messages()), QStringList{"x"});
        QCOMPARE(traces.Count("zkr ptr_component->deleteLater()"), 1);
    }
    // Nothing of the failed attempt is left in the way of a good one.
    QVERIFY(Start("x", {"echo"}));
    tag_LPCRequestData request;
    request.destination_id = "x";
    request.body = "works";
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    QVERIFY(SendEx(response, request, message_id, lpctest::TimeoutMs()));
    QCOMPARE(response.body, std::string("works"));
}

void TestManager::commandLineIsServerIdThenArguments()
{
#if defined(Q_OS_WIN)
    QSKIP("Windows keeps a process's command line in its memory, not in /proc");
#else
    lpctest::LogCapture log;
    const QString program = lpctest::ComponentProgram("args");
    // Each of these would show a command line that was joined and split again: a space inside an
    // argument, an empty argument, a leading dash and letters outside ASCII. All must arrive
    // unchanged, one for one.
    const QStringList arguments{
        "never-connect", "two words", "", "--flag=1", QStringLiteral("\u00fcn\u00efc")};
    QVERIFY(manager_->AddComponentWithID("args", program, arguments));
    // Running means the program has replaced the forked copy of this one.
    QTRY_VERIFY_WITH_TIMEOUT(
        log.Count("QProcess Running.[component_id:args]") == 1, lpctest::TimeoutMs());
    const qint64 pid = manager_->GetComponentProcessID("args");
    QVERIFY(ProcessAlive(pid));
    // The expected order is the program, the server's name, the component's id, then the caller's
    // arguments, which << appends one by one.
    QCOMPARE(CommandLineOf(pid), QStringList{program} << name_ << "args" << arguments);
#endif
}

void TestManager::unstartableProgramIsDumped_data()
{
    QTest::addColumn<bool>("directory");
#if !defined(Q_OS_WIN)  // Windows runs a program by its name, not by a permission bit
    QTest::newRow("file without execute permission") << false;
#endif
    QTest::newRow("directory") << true;
}

void TestManager::unstartableProgramIsDumped()
{
    QFETCH(bool, directory);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString program = dir.filePath("program");
    if (directory) {
        QVERIFY(QDir().mkdir(program));
    } else {
        QVERIFY(QFile::copy(lpctest::HelperPath("fake_component"), program));
        // A real program that could run, with only its execute permission taken away, so nothing
        // else can be the cause of the failure.
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner));
    }
    lpctest::LogCapture log;
    QSignalSpy closed(manager_, &CComponentManager::SignalComponentProcessClosed);
    QVERIFY(manager_->AddComponentWithID("u", program, {"echo"}));
    QVERIFY(WaitForComponentClosed("u"));
    // The callback and the signal are two separate reports. Having seen the first does not prove
    // that the second is in, so this one is waited for too.
    QTRY_COMPARE_WITH_TIMEOUT(CountSignalsFor(closed, "u"), 1, lpctest::TimeoutMs());
    QVERIFY(!manager_->GetLoadedComponentIDs().contains("u"));

    const QStringList messages = log.Messages();
    int at = -1;
    for (const QString& text : {QStringLiteral("Start process invokeMethod, compent_id: u"),
             QStringLiteral("[log2.0]CComponentManager::StartProcess:Start process, program: %1")
                 .arg(program),
             QStringLiteral("QProcess Starting.[component_id:u]"),
             QStringLiteral("QProcess NotRunning.[component_id:u]"),
             QStringLiteral("Component dumped, component_id: u")}) {
        // Searching from one past the last hit demands this order. The same lines in another order
        // would leave a later search without a match.
        at = IndexOf(messages, text, at + 1);
        QVERIFY2(at >= 0, qPrintable(text));
    }
    QVERIFY(LaterEvent("c1"));
    // Checked again after a later component's full start, by when a second report of the same
    // failure would have arrived.
    QCOMPARE(CountComponentClosed("u"), 1);
    QCOMPARE(CountSignalsFor(closed, "u"), 1);
    QCOMPARE(log.Count("Component dumped, component_id: u"), 1);
}

void TestManager::exitWhileAboutToCloseIsNotReported_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("body");
    QTest::newRow("exits") << "exit"
                           << "0";
    QTest::newRow("crashes") << "crash"
                             << "";
}

void TestManager::exitWhileAboutToCloseIsNotReported()
{
    QFETCH(QString, command);
    QFETCH(QString, body);
    QVERIFY(Start("c1", {"echo"}));
    const qint64 pid = manager_->GetComponentProcessID("c1");
    QSignalSpy closed(manager_, &CComponentManager::SignalComponentProcessClosed);
    // Set before the command goes out, so the mark is in place when the process ends.
    manager_->AddComponentAboutToClose("c1");
    QVERIFY(Command("c1", command.toStdString(), body.toStdString()));
    // The mark holds back only the callback to the host. The signal is still sent once and the id
    // still leaves the table.
    QTRY_COMPARE_WITH_TIMEOUT(CountSignalsFor(closed, "c1"), 1, lpctest::TimeoutMs());
    QVERIFY(!manager_->GetLoadedComponentIDs().contains("c1"));
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessAlive(pid), lpctest::TimeoutMs());

    // A component that isn't about to close, ending after it, is reported:
    // any report of c1 would be in by then.
    QVERIFY(Start("c2", {"echo"}));
    QVERIFY(Command("c2", "exit", "0"));
    QVERIFY(WaitForComponentClosed("c2"));
    QCOMPARE(CountComponentClosed("c1"), 0);
    QCOMPARE(CountSignalsFor(closed, "c1"), 1);
    manager_->RemoveComponentAboutToClose("c1");
}

void TestManager::connectionEndWhileAboutToCloseKeepsTheProcess()
{
    // An unload waits for c1 (the mark says so): the end of its connection
    // leaves its process to exit in its own time, or to the unload's
    // time-out. Once no unload waits any more, that end counts as for any
    // component: it is ended and reported.
    QVERIFY(Start("c1", {"echo"}));
    const qint64 pid = manager_->GetComponentProcessID("c1");
    QSignalSpy closed(manager_, &CComponentManager::SignalComponentProcessClosed);
    manager_->AddComponentAboutToClose("c1");
    QVERIFY(Command("c1", "disconnect"));
    QTRY_VERIFY_WITH_TIMEOUT(!bus_->HasConnection("c1"), lpctest::TimeoutMs());
    // Gives a wrongly triggered end of the process time to happen before the next line finds it
    // alive.
    QVERIFY(LaterEvent("c2"));
    QVERIFY(ProcessAlive(pid));
    QVERIFY(manager_->GetLoadedComponentIDs().contains("c1"));
    QCOMPARE(CountSignalsFor(closed, "c1"), 0);
    QCOMPARE(CountComponentClosed("c1"), 0);

    // Taking the mark away is enough to have the lost connection acted on: the test sends no
    // further command before it waits for the report.
    manager_->RemoveComponentAboutToClose("c1");
    QVERIFY(WaitForComponentClosed("c1"));
    QCOMPARE(CountSignalsFor(closed, "c1"), 1);
    QVERIFY(!manager_->GetLoadedComponentIDs().contains("c1"));
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessAlive(pid), lpctest::TimeoutMs());
}

void TestManager::removeComponentTwice()
{
    QVERIFY(Start("c1", {"echo"}));
    const qint64 pid = manager_->GetComponentProcessID("c1");
    QSignalSpy closed(manager_, &CComponentManager::SignalComponentProcessClosed);
    {
        TraceCapture traces;
        manager_->RemoveComponent("c1");
        QCOMPARE(RemovedIds(traces.Messages()), QStringList{"c1"});
    }
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessAlive(pid), lpctest::TimeoutMs());
    QVERIFY(!bus_->HasConnection("c1"));
    {
        TraceCapture traces;
        lpctest::LogCapture log;
        manager_->RemoveComponent("c1");
        // The second removal must not write a single line, in the traces or in the log: an id that
        // is not loaded is passed over in silence.
        QCOMPARE(traces.Messages(), QStringList());
        QCOMPARE(log.Messages(), QStringList());
    }
    // A removal is no death: nothing is reported, now or later.
    QVERIFY(LaterEvent("c2"));
    QCOMPARE(closed.count(), 0);
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
}

void TestManager::dumpOfAnIdNoLongerLoaded_data()
{
    QTest::addColumn<bool>("about_to_close");
    QTest::newRow("not about to close") << false;
    QTest::newRow("about to close") << true;
}

void TestManager::dumpOfAnIdNoLongerLoaded()
{
    QFETCH(bool, about_to_close);
    QVERIFY(Start("c1", {"echo"}));
    if (about_to_close) {
        // The mark is accepted for an id that is not loaded, and it alone decides below whether a
        // callback goes out.
        manager_->AddComponentAboutToClose("ghost");
    }
    lpctest::LogCapture log;
    QSignalSpy closed(manager_, &CComponentManager::SignalComponentProcessClosed);
    // Called by name through the meta-object; a name that cannot be invoked gives false and fails
    // here. As the manager lives on this thread the call is direct, so its effects can be checked
    // on the next line without running events.
    QVERIFY(QMetaObject::invokeMethod(manager_, "OnComponentDumped", Q_ARG(CID, CID("ghost"))));
    QCOMPARE(log.Count("Component dumped, component_id: ghost"), 1);
    // Unlike the callback, the signal is expected once in both rows, as the next check shows.
    QCOMPARE(CountComponentClosed("ghost"), about_to_close ? 0 : 1);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).value<CID>(), CID("ghost"));
    // The others are untouched.
    QCOMPARE(manager_->GetLoadedComponentIDs(), QList<CID>{"c1"});
    tag_LPCRequestData request;
    request.destination_id = "c1";
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    QVERIFY(SendEx(response, request, message_id, lpctest::TimeoutMs()));
    manager_->RemoveComponentAboutToClose("ghost");
}

// Gives the tests a QCoreApplication without any GUI, which is enough for the event loop, sockets
// and processes used here.
QTEST_GUILESS_MAIN(TestManager)
#include "tst_Manager.moc"
