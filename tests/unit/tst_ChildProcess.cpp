// The child set-up of CChildProcess runs in the forked child, before the exec,
// once per start, on either Qt.
#include "TestSupport.h"
#include "components/ChildProcess.h"

#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

using namespace lpcserver;

class tst_ChildProcess : public QObject {
    Q_OBJECT
private slots:
    void setupRunsInEachChild_data();
    void setupRunsInEachChild();
};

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
}

QTEST_GUILESS_MAIN(tst_ChildProcess)
#include "tst_ChildProcess.moc"
