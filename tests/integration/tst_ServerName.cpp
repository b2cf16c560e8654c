// One server per name, on either system: a second host's StartListen under
// a name that another one answers on is refused (on Windows a named pipe
// takes any number of servers, so nothing else stops it), and a component
// finds the server where QLocalServer listens.
#include "TestSupport.h"
#include "lpcserver/lpcserver.h"

#include <lpccomponent/lpccomponent.h>

#include <QLocalServer>
#include <QProcess>
#include <QtTest>

using namespace lpcserver;

class TestServerName : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secondHostIsRefused();
    void componentFindsTheListener();
};

void TestServerName::secondHostIsRefused()
{
    const QString name = lpctest::UniqueServerName();
    QVERIFY(Init(name.toStdString(), false));
    QVERIFY(StartListen());
    QProcess second;
    second.start(lpctest::HelperPath(QStringLiteral("lpc_test_host_probe")), {name});
    QVERIFY(second.waitForStarted(lpctest::TimeoutMs()));
    // The probe's connection is refused here meanwhile: run the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, lpctest::TimeoutMs());
    QCOMPARE(second.readAllStandardOutput().trimmed(), QByteArray("refused"));
    QCOMPARE(second.exitCode(), 3);
    QVERIFY(!Uninit());

    // Once that server is gone, the name is free again.
    QProcess third;
    third.start(lpctest::HelperPath(QStringLiteral("lpc_test_host_probe")), {name});
    QVERIFY(third.waitForFinished(lpctest::TimeoutMs()));
    QCOMPARE(third.readAllStandardOutput().trimmed(), QByteArray("listening"));
}

void TestServerName::componentFindsTheListener()
{
    QLocalServer server;
    const QString name = lpctest::UniqueServerName();
    QVERIFY(server.listen(name));
    QCOMPARE(QString::fromStdString(lpccomponent::ResolveSocketPath(name.toStdString())),
        server.fullServerName());
}

QTEST_GUILESS_MAIN(TestServerName)
#include "tst_ServerName.moc"
