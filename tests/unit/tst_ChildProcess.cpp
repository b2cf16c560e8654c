// The child set-up of CChildProcess runs in the forked child, before the exec,
// once per start, on either Qt; its end is waited for within a bound, and the
// object released only once the end is seen.
#include "TestSupport.h"
#include "components/ChildProcess.h"

#include <QtTest>

#include <QPointer>
#include <QSignalSpy>

#if !defined(Q_OS_WIN)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <vector>

using namespace lpcserver;

class tst_ChildProcess : public QObject {
    Q_OBJECT
private slots:
    void setupRunsInEachChild_data();
    void setupRunsInEachChild();
    void waitForEndSeesTheEnd_data();
    void waitForEndSeesTheEnd();
    void waitForEndIsBounded();
    void destroyedWhileRunningCallsNothing();
};

namespace {

// No child of ours has this pid any more (a zombie still is one).
bool IsReaped(qint64 pid)
{
#if defined(Q_OS_WIN)
    return !lpctest::ProcessAlive(pid);  // no zombies there
#else
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno == ECHILD;
#endif
}

}  // namespace

void tst_ChildProcess::setupRunsInEachChild_data()
{
    QTest::addColumn<bool>("install");
    QTest::addColumn<bool>("clear");
    QTest::addColumn<int>("starts");
    QTest::newRow("none") << false << false << 1;
    QTest::newRow("installed") << true << false << 1;
    QTest::newRow("installed, two starts") << true << false << 2;
    QTest::newRow("installed, then cleared") << true << true << 1;
}

void tst_ChildProcess::setupRunsInEachChild()
{
    QFETCH(bool, install);
    QFETCH(bool, clear);
    QFETCH(int, starts);
#if defined(Q_OS_WIN)
    Q_UNUSED(install);
    Q_UNUSED(clear);
    Q_UNUSED(starts);
    QSKIP("the set-up runs in a forked child before the exec; Windows doesn't fork");
#else
    int fds[2];
    QCOMPARE(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const int write_fd = fds[1];

    CChildProcess process;
    if (install) {
        // write() and getpid() only: the child of a threaded parent.
        process.SetChildSetup([write_fd] {
            const pid_t pid = ::getpid();
            if (::write(write_fd, &pid, sizeof pid) != sizeof pid) {
                ::_exit(97);
            }
        });
    }
    if (clear) {
        process.SetChildSetup({});
    }

    std::vector<pid_t> children;
    for (int i = 0; i < starts; ++i) {
        process.start(lpctest::HelperPath(QStringLiteral("lpc_test_busy_child")),
            {QStringLiteral("exit"), QStringLiteral("0")});
        QVERIFY2(process.waitForStarted(lpctest::TimeoutMs()), qPrintable(process.errorString()));
        children.push_back(static_cast<pid_t>(process.processId()));
        QVERIFY(process.waitForFinished(lpctest::TimeoutMs()));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }
    ::close(write_fd);

    std::vector<pid_t> seen;
    pid_t pid = 0;
    while (::read(fds[0], &pid, sizeof pid) == sizeof pid) {
        seen.push_back(pid);
    }
    ::close(fds[0]);

    const bool runs = install && !clear;
    QCOMPARE(seen.size(), runs ? children.size() : size_t{0});
    for (size_t i = 0; i < seen.size(); ++i) {
        QCOMPARE(seen[i], children[i]);
        QVERIFY(seen[i] != ::getpid());
    }
#endif
}

void tst_ChildProcess::waitForEndSeesTheEnd_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("kill");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    // SIGKILL's number; on Windows the exit code QProcess::kill gives.
#if defined(Q_OS_WIN)
    const int killed_code = 0xF291;
#else
    const int killed_code = 9;
#endif
    QTest::newRow("killed") << QStringList{QStringLiteral("idle")} << true
                            << int(QProcess::CrashExit) << killed_code;
    QTest::newRow("ended on its own") << QStringList{QStringLiteral("exit"), QStringLiteral("3")}
                                      << false << int(QProcess::NormalExit) << 3;
}

void tst_ChildProcess::waitForEndSeesTheEnd()
{
    QFETCH(QStringList, args);
    QFETCH(bool, kill);
    QFETCH(int, status);
    QFETCH(int, code);
    // Lets the spy store the signal's ExitStatus argument.
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    auto* process = new CChildProcess;
    QPointer<CChildProcess> alive(process);
    QSignalSpy finished(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process->start(lpctest::HelperPath(QStringLiteral("lpc_test_busy_child")), args);
    QVERIFY2(process->waitForStarted(lpctest::TimeoutMs()), qPrintable(process->errorString()));
    // Saved now for IsReaped, as the object no longer knows it after the end.
    const qint64 pid = process->processId();
    if (kill) {
        process->Kill();
    }
    QVERIFY(process->WaitForEnd(lpctest::TimeoutMs()));
    QCOMPARE(process->state(), QProcess::NotRunning);
    // No event loop runs in between, so finished() must have been emitted by the time WaitForEnd
    // returns.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(int(process->exitStatus()), status);
    QCOMPARE(process->exitCode(), code);
    QVERIFY(IsReaped(pid));
    // Seen already: nothing to wait for, nothing reported twice.
    QVERIFY(process->WaitForEnd(0));
    QCOMPARE(finished.count(), 1);
    process->ReleaseWhenEnded();
    QTRY_VERIFY(!alive);
}

void tst_ChildProcess::waitForEndIsBounded()
{
    auto* process = new CChildProcess;
    QPointer<CChildProcess> alive(process);
    QVERIFY(process->WaitForEnd(0));  // nothing started: nothing to wait for
    process->start(
        lpctest::HelperPath(QStringLiteral("lpc_test_busy_child")), {QStringLiteral("idle")});
    QVERIFY2(process->waitForStarted(lpctest::TimeoutMs()), qPrintable(process->errorString()));
    // Running out of time only returns false; the child is left running.
    QVERIFY(!process->WaitForEnd(50));
    QCOMPARE(process->state(), QProcess::Running);
    // Released while it runs: it stays until its end is seen.
    process->ReleaseWhenEnded();
    // Delivers any pending deleteLater() at once, so an object released too early would be gone
    // before the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(alive);
    process->Kill();
    QVERIFY(process->WaitForEnd(lpctest::TimeoutMs()));
    // Retries while running the event loop, so a deferred deletion gets its chance to happen.
    QTRY_VERIFY(!alive);
}

// QProcess's destructor kills a running child and reports its end after this
// class's part is gone: nothing of it may run then.
void tst_ChildProcess::destroyedWhileRunningCallsNothing()
{
    bool called = false;
    qint64 pid = 0;
    {
        CChildProcess process;
        process.start(
            lpctest::HelperPath(QStringLiteral("lpc_test_busy_child")), {QStringLiteral("idle")});
        QVERIFY2(process.waitForStarted(lpctest::TimeoutMs()), qPrintable(process.errorString()));
        pid = process.processId();
        process.WhenExitKnown([&called](int, QProcess::ExitStatus) { called = true; });
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("QProcess: Destroyed while process"));
    }
    QVERIFY(!called);
    QVERIFY(IsReaped(pid));
}

QTEST_GUILESS_MAIN(tst_ChildProcess)
#include "tst_ChildProcess.moc"
