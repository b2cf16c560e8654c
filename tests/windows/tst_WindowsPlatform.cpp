// What only Windows does: the job object that ends components with their
// host, the stale sweep by image path as Windows compares paths, the pipe
// client's pid, and the monitor's figures from the process handle.
#include "TestSupport.h"
#include "components/ComponentManager.h"
#include "lpcserver/lpcserver.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

using namespace lpcserver;

namespace {

// Callers poll this with QTRY_VERIFY where the end comes from somewhere else, since a process
// asked to end may still show as alive for a moment.
bool Ended(qint64 pid)
{
    return !lpctest::ProcessAlive(pid);
}

// Ends a process and waits up to 5 s for it to be gone, so a caller can check for the ended state
// right after. A pid that can't be opened is skipped without a word, as there is then no handle to
// kill, wait on or close.
void Kill(qint64 pid)
{
    int error = 0;
    const platform::ProcessHandle handle = platform::OpenProcess(pid, &error);
    if (handle != platform::kInvalidProcessHandle) {
        platform::KillProcess(handle, &error);
        platform::WaitProcessEnded(handle, 5000, &error);
        platform::CloseProcess(handle);
    }
}

}  // namespace

// QtTest runs each private slot as a test. A slot ending in _data fills the rows for the test of
// the same name, and cleanup runs after every test and row, also when a QVERIFY has returned
// early.
class TestWindowsPlatform : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void killedHostLeavesNoComponent();
    void staleInstancesByImagePath_data();
    void staleInstancesByImagePath();
    void pipeClientPid();
    void strangerIsRefused();
    void monitorFigures();
    void crashTextNamesTheStatus_data();
    void crashTextNamesTheStatus();

private:
    // A busy_child under its own file name in a folder of this test.
    QString ChildCopy(const QString& file_name);
    // Gives the pid of the started child, or 0 when it didn't start; callers check for that before
    // they use it.
    qint64 StartChild(const QString& program, const QStringList& args);

    // Lives as long as the test object, not one row, so the copies made by ChildCopy serve all
    // rows. Windows won't delete the file of a running program, so the children must have ended
    // before this folder is removed.
    QTemporaryDir dir_;
    // Owns each child from before its start until cleanup, which is what ends children of a test
    // that failed halfway.
    std::vector<std::unique_ptr<QProcess>> children_;
};

// Copies the helper on first use; later rows find the file and reuse it. The copy's own result
// isn't looked at: if it fails, StartChild can't start the program and gives 0, which the test
// checks.
QString TestWindowsPlatform::ChildCopy(const QString& file_name)
{
    const QString target = dir_.filePath(file_name);
    if (!QFile::exists(target)) {
        QFile::copy(lpctest::HelperPath(QStringLiteral("lpc_test_busy_child")), target);
    }
    return target;
}

qint64 TestWindowsPlatform::StartChild(const QString& program, const QStringList& args)
{
    // Stored before the start, so that cleanup reaches the child whatever happens next. The
    // reference below stays good when the vector grows, because the vector holds pointers and the
    // QProcess itself doesn't move.
    children_.push_back(std::make_unique<QProcess>());
    QProcess& child = *children_.back();
    // The child's output goes straight to the test's own, so nothing has to read it here.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(program, args);
    return child.waitForStarted(lpctest::TimeoutMs()) ? child.processId() : 0;
}

// Waiting after the kill matters: a child left from one row would run from the same image path as
// the next row's child, and FindProcessesByImage would then find two pids where one is expected.
void TestWindowsPlatform::cleanup()
{
    for (const auto& child : children_) {
        child->kill();
        child->waitForFinished(lpctest::TimeoutMs());
    }
    children_.clear();
}

void TestWindowsPlatform::killedHostLeavesNoComponent()
{
    // A host killed outright (TerminateProcess: nothing of it runs any
    // more) takes its component with it: the job's last handle closed.
    QProcess host;
    host.start(lpctest::HelperPath(QStringLiteral("lpc_test_host_probe")),
        {lpctest::UniqueServerName(), QStringLiteral("--load-and-wait"), QStringLiteral("own"),
            lpctest::ComponentProgram(QStringLiteral("job"))});
    QVERIFY(host.waitForStarted(lpctest::TimeoutMs()));
    qint64 pid = 0;
    // Ends on the first full line or when the host stops running, so a host that fails early is
    // reported at once and not after the whole time limit.
    QTRY_VERIFY_WITH_TIMEOUT(
        host.canReadLine() || host.state() != QProcess::Running, lpctest::TimeoutMs(20000));
    const QByteArray line = host.readLine().trimmed();
    // The probe reports its component as "pid 1234"; mid(4) drops the four characters "pid " and
    // leaves the number. On any other text the line itself becomes the failure message.
    QVERIFY2(line.startsWith("pid "), line.constData());
    pid = line.mid(4).toLongLong();
    QVERIFY(pid > 0);
    // The component must be seen alive before the kill, or the last check would pass even if it
    // had never run.
    QVERIFY(!Ended(pid));
    // On Windows QProcess::kill is TerminateProcess, so the host gets no chance to unload its
    // component itself.
    host.kill();
    QVERIFY(host.waitForFinished(lpctest::TimeoutMs()));
    // Polled, because the component's end follows the host's and needn't be complete when
    // waitForFinished returns.
    QTRY_VERIFY_WITH_TIMEOUT(Ended(pid), lpctest::TimeoutMs());
}

// The four rows cover both ways of rewriting a path, alone and together. Each one must lead to the
// same process as the path as written.
void TestWindowsPlatform::staleInstancesByImagePath_data()
{
    QTest::addColumn<bool>("upper_case");
    QTest::addColumn<bool>("forward_slashes");
    QTest::newRow("as written") << false << false;
    QTest::newRow("other case") << true << false;
    QTest::newRow("forward slashes") << false << true;
    QTest::newRow("other case, forward slashes") << true << true;
}

void TestWindowsPlatform::staleInstancesByImagePath()
{
    QFETCH(bool, upper_case);
    QFETCH(bool, forward_slashes);
    QVERIFY(dir_.isValid());
    // Two copies of one program under different names: same content, different path. Only a match
    // by path can tell the two children apart.
    const QString stale_program = ChildCopy(QStringLiteral("Stale-Child.exe"));
    const QString other_program = ChildCopy(QStringLiteral("Other-Child.exe"));
    const qint64 stale = StartChild(stale_program, {QStringLiteral("idle")});
    const qint64 other = StartChild(other_program, {QStringLiteral("idle")});
    QVERIFY(stale > 0 && other > 0);

    // Each step rewrites the result of the one before. With both flags, C:\Temp\Stale-Child.exe
    // turns into C:\TEMP\STALE-CHILD.EXE and then C:/TEMP/STALE-CHILD.EXE.
    QString path = QDir::toNativeSeparators(stale_program);
    if (upper_case) {
        path = path.toUpper();
    }
    if (forward_slashes) {
        path = QDir::fromNativeSeparators(path);
    }
    int error = 0;
    const std::optional<std::string> canonical =
        platform::CanonicalProgramPath(path.toStdString(), &error);
    QVERIFY2(canonical, qPrintable(QString::number(error)));
    // Compared as a whole list: the other child's pid, or a second match, would fail this just as
    // a missing one would.
    const std::vector<int64_t> found = platform::FindProcessesByImage(*canonical, nullptr);
    QCOMPARE(found, std::vector<int64_t>{stale});

    // The sweep ends that one only: another file is another program.
    QVERIFY(CComponentManager::TerminateProcessesByImagePath(path));
    QTRY_VERIFY_WITH_TIMEOUT(Ended(stale), lpctest::TimeoutMs());
    // Checked only after the stale child is gone, so the sweep has had its effect by the time the
    // other child is found alive.
    QVERIFY(!Ended(other));
}

void TestWindowsPlatform::pipeClientPid()
{
    QLocalServer server;
    QVERIFY(server.listen(lpctest::UniqueServerName()));
    // The child connects as a client from its own process. Its pid differs from the test's, so a
    // lookup that gave the server's own pid would fail the comparison.
    const qint64 child = StartChild(lpctest::HelperPath(QStringLiteral("lpc_test_busy_child")),
        {QStringLiteral("connect"), server.fullServerName()});
    QVERIFY(child > 0);
    QVERIFY(server.waitForNewConnection(lpctest::TimeoutMs()));
    QLocalSocket* connection = server.nextPendingConnection();
    QVERIFY(connection);
    QCOMPARE(platform::PeerProcessId(static_cast<intptr_t>(connection->socketDescriptor())), child);
    // A handle that is no pipe: 0, which refuses.
    QCOMPARE(platform::PeerProcessId(0), int64_t{0});
}

void TestWindowsPlatform::strangerIsRefused()
{
    // A process that the host did not start connects to its pipe: refused,
    // and the log names it.
    lpctest::LogCapture log;
    const QString name = lpctest::UniqueServerName();
    QVERIFY(Init(name.toStdString(), false));
    QVERIFY(StartListen());
    // The child gets the full pipe name, since it opens the pipe itself; Init above takes the bare
    // server name.
    const QString pipe = QStringLiteral("\\\\.\\pipe\\") + name;
    const qint64 stranger = StartChild(lpctest::HelperPath(QStringLiteral("lpc_test_busy_child")),
        {QStringLiteral("connect"), pipe});
    QVERIFY(stranger > 0);
    // The text holds the stranger's pid, so a refusal of some other process wouldn't be counted.
    // The count must be exactly one.
    const QString refusal = QStringLiteral("Refused a connection from process %1").arg(stranger);
    QTRY_VERIFY_WITH_TIMEOUT(log.Count(refusal) == 1, lpctest::TimeoutMs());
    QVERIFY(!Uninit());
}

void TestWindowsPlatform::monitorFigures()
{
    const qint64 child = StartChild(lpctest::HelperPath(QStringLiteral("lpc_test_busy_child")),
        {QStringLiteral("spin"), QStringLiteral("32")});
    QVERIFY(child > 0);
    QVERIFY(platform::ProcessorCount() >= 1);
    // Taken before the readings, to check at the end that the clock hasn't gone back.
    const uint64_t start = platform::SystemTime100ns();
    int error = 0;
    std::optional<platform::SampleHandle> handle = platform::OpenSampleHandle(child, &error);
    QVERIFY2(handle, qPrintable(QString::number(error)));
    uint64_t kernel = 0;
    uint64_t user = 0;
    uint64_t memory = 0;
    QVERIFY(platform::ReadProcessTimes(*handle, &kernel, &user, &error));
    QVERIFY(platform::ReadPrivateMemory(*handle, &memory, &error));
    // Under Wine only the success of the two reads above is checked, not their values. Elsewhere
    // the readings are repeated until they show user time and at least 32 << 20 = 33554432 bytes,
    // as the child needs a moment to get there.
    if (!lpctest::UnderWine()) {
        // A spinning child with 32 MiB touched.
        QTRY_VERIFY_WITH_TIMEOUT(platform::ReadProcessTimes(*handle, &kernel, &user, &error) &&
                user > 0 && platform::ReadPrivateMemory(*handle, &memory, &error) &&
                memory >= (uint64_t{32} << 20),
            lpctest::TimeoutMs());
    }
    QVERIFY(platform::SystemTime100ns() >= start);

    // Once it has ended, its figures are gone, though the handle still pins it.
    Kill(child);
    QVERIFY(!platform::ReadProcessTimes(*handle, &kernel, &user, &error));
    QCOMPARE(error, ESRCH);
    QVERIFY(!platform::ReadPrivateMemory(*handle, &memory, &error));
    QCOMPARE(error, ESRCH);
    // Closed before the last check, which shows that a pid whose process has ended gives no new
    // handle.
    platform::CloseSampleHandle(*handle);
    QVERIFY(!platform::OpenSampleHandle(child, &error));
}

void TestWindowsPlatform::crashTextNamesTheStatus_data()
{
    // A qint64, because a status such as 0xC0000005 is above the largest int. The test casts it to
    // int, which makes it -1073741819, and the text must still show the unsigned hex form.
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("access violation")
        << qint64(0xC0000005)
        << QStringLiteral("crashed with status 0xC0000005 (access violation)");
    QTest::newRow("stack overflow")
        << qint64(0xC00000FD) << QStringLiteral("crashed with status 0xC00000FD (stack overflow)");
    // A status without a known name: the text ends after the number, with no empty brackets.
    QTest::newRow("no name") << qint64(0xC0001234)
                             << QStringLiteral("crashed with status 0xC0001234");
    // The exit code that marks a deliberate kill: it must read as "killed" and not as a crash.
    QTest::newRow("killed") << qint64(platform::kKillSignal)
                            << QStringLiteral(
                                   "killed (ended by TerminateProcess, exit code 0x0000F291)");
}

void TestWindowsPlatform::crashTextNamesTheStatus()
{
    QFETCH(qint64, code);
    QFETCH(QString, text);
    // QProcess's exit code is the status as an int.
    QCOMPARE(QString::fromStdString(platform::CrashText(static_cast<int>(code))), text);
}

QTEST_GUILESS_MAIN(TestWindowsPlatform)
#include "tst_WindowsPlatform.moc"
