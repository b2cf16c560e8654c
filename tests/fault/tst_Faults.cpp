// Faults from outside, with real processes: what must hold when the host
// itself is killed. Run alone with `ctest -L fault`.
#include "TestSupport.h"
#include "components/ChildProcess.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QtTest>

#if !defined(Q_OS_WIN)
#include <signal.h>
#endif

namespace {

// Alive and not a zombie: a killed orphan is reaped by init at once, a
// child of ours would linger as a zombie until waited for. (Windows has
// no zombies.)
bool ProcessAlive(qint64 pid)
{
#if defined(Q_OS_WIN)
    return lpctest::ProcessAlive(pid);
#else
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
        return false;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
#endif
}

}  // namespace

class TestFaults : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void killedHostTakesItsComponents_data();
    void killedHostTakesItsComponents();
    void exitFromCallbackEndsTheHost_data();
    void exitFromCallbackEndsTheHost();
};

void TestFaults::killedHostTakesItsComponents_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("own thread") << "own";
    QTest::newRow("direct") << "direct";
}

// Components that ignore the end of their connection (and don't ask to die
// with their parent themselves) go when their host is SIGKILLed.
void TestFaults::killedHostTakesItsComponents()
{
    QFETCH(QString, mode);
    const int count = 4;
    QStringList args{lpctest::UniqueServerName(), QStringLiteral("--load-and-wait"), mode};
    for (int i = 0; i < count; ++i) {
        args << lpctest::ComponentProgram(QStringLiteral("orphan%1").arg(i));
    }
    // Its end is waited for without relying on SIGCHLD reaching Qt in time.
    lpcserver::CChildProcess host;
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(lpctest::HelperPath(QStringLiteral("lpc_test_host_probe")), args);
    QVERIFY(host.waitForStarted(lpctest::TimeoutMs()));
    QList<qint64> pids;
    QDeadlineTimer deadline(lpctest::TimeoutMs(30000));
    QByteArray line;
    while (line != "ready" && !deadline.hasExpired()) {
        if (!host.canReadLine() && !host.waitForReadyRead(100)) {
            QVERIFY2(host.state() == QProcess::Running, "the host ended early");
            continue;
        }
        line = host.readLine().trimmed();
        if (line.startsWith("pid ")) {
            pids.append(line.mid(4).toLongLong());
        }
    }
    QCOMPARE(line, QByteArray("ready"));
    QCOMPARE(pids.size(), count);
    for (qint64 pid : pids) {
        QVERIFY(ProcessAlive(pid));
    }
    QVERIFY(lpctest::KillProcess(host.processId()));
    QVERIFY(host.WaitForEnd(lpctest::TimeoutMs()));
    for (qint64 pid : pids) {
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessAlive(pid), lpctest::TimeoutMs());
    }
}

void TestFaults::exitFromCallbackEndsTheHost_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("callback");
    for (const char* mode : {"own", "direct"}) {
        // The work thread twice, a batch worker, the manager's thread.
        for (const char* callback : {"response", "notification", "report", "closed"}) {
            QTest::addRow("%s, %s", mode, callback) << mode << callback;
        }
    }
}

// exit(0) inside a host callback ends the host at once, with status 0, and
// its components with it: the exit handler must not wait for the thread that
// runs exit().
void TestFaults::exitFromCallbackEndsTheHost()
{
    QFETCH(QString, mode);
    QFETCH(QString, callback);
    lpcserver::CChildProcess host;
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(lpctest::HelperPath(QStringLiteral("lpc_test_host_probe")),
        {lpctest::UniqueServerName(), QStringLiteral("--exit-from"), mode, callback,
            lpctest::ComponentProgram(QStringLiteral("exiting1")),
            lpctest::ComponentProgram(QStringLiteral("exiting2"))});
    QDeadlineTimer deadline(lpctest::TimeoutMs(20000));
    while (!host.canReadLine() && !deadline.hasExpired()) {
        QVERIFY2(host.waitForReadyRead(100) || host.state() == QProcess::Running,
            "the host ended before its component answered");
    }
    const QByteArray line = host.readLine().trimmed();
    QVERIFY2(line.startsWith("pid "), line.constData());
    const qint64 component = line.mid(4).toLongLong();
    // Far less than the teardown's own waits for a thread (3 s and more),
    // which a handler that waits for the exiting thread runs into.
    QVERIFY(host.WaitForEnd(lpctest::TimeoutMs(2000)));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessAlive(component), lpctest::TimeoutMs());
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_Faults.moc"
