// The exported functions in direct mode: this test's thread owns the
// QCoreApplication and runs its event loop.
#include "SocketFolder.h"
#include "TestSupport.h"
#include "api/LastError.h"
#include "components/ComponentManager.h"
#include "lpcserver/lpcserver.h"
#include "transport/DataBus.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using namespace lpcserver;

// Exercises the library's exported functions and its component manager inside one process, without
// a GUI. The tests share process-wide state: the library instance made by Init and a last error
// code kept per thread. A test that needs a known code therefore sets one before the call it
// checks. Tests that initialise the library or the manager also take it down again, because later
// tests count on finding nothing initialised. Most of them use a fresh server name, so parallel
// test binaries don't collide.
class TestApi : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Has to stay the first slot: Qt Test runs slots in the order of declaration, and the later
    // ones leave codes behind on this thread.
    void lastErrorStartsAtZero();
    void everyCallFailsBeforeInit_data();
    void everyCallFailsBeforeInit();
    void uninitBeforeInitSetsNoCode();
    void initTwiceAndAgainAfterUninit();
    void lastErrorIsKeptAcrossSuccess();
    void lastErrorIsPerThread();
    void ownThreadRefusedInQtHost();
    void listenLifecycle();
    void absoluteNameIsTheSocketPath();
    void socketPathTooLongFailsWithItsCause_data();
    void socketPathTooLongFailsWithItsCause();
    void managerInitKeepsFirstName();
    void managerQueries();
    void uninitWithComponentsLeavesNoProcessDescriptors();
};

void TestApi::lastErrorStartsAtZero()
{
    QCOMPARE(GetLPCLastError(), 0);
    // Read a second time to show that reading the code doesn't change it.
    QCOMPARE(GetLPCLastError(), 0);
}

// The numbers select the cases of the switch in everyCallFailsBeforeInit, so the two must change
// together. A row without a case would leave ok true and fail there.
void TestApi::everyCallFailsBeforeInit_data()
{
    QTest::addColumn<int>("call");
    QTest::newRow("StartListen") << 0;
    QTest::newRow("StopListen") << 1;
    QTest::newRow("Send(request)") << 2;
    QTest::newRow("Send(response, request)") << 3;
    QTest::newRow("SendEx") << 4;
    QTest::newRow("Reply") << 5;
    QTest::newRow("Notify") << 6;
    QTest::newRow("SetInvokeCallBack") << 7;
}

void TestApi::everyCallFailsBeforeInit()
{
    QFETCH(int, call);
    // Clears the code of the previous row, so that the check below sees only what this row's call
    // set.
    SetLPCLastError(0);
    tag_LPCRequestData request;
    request.destination_id = "c1";
    tag_LPCResponseData response;
    // This body and the message_id of 7 are marks: a call that fails must leave its output
    // arguments as they were.
    response.body = "untouched";
    unsigned long long message_id = 7;
    tag_LPCReplyData reply;
    reply.destination_id = "c1";
    reply.message_id = 1;
    tag_LPCNotifyData notify;
    notify.destination_id = "c1";
    bool ok = true;
    switch (call) {
    case 0:
        ok = StartListen();
        break;
    case 1:
        ok = StopListen();
        break;
    case 2:
        // This overload returns a message id, not a bool, and reports failure as the largest
        // unsigned 64-bit value. ok is then set by hand so that the common checks below apply to
        // it too.
        QCOMPARE(Send(request), 18446744073709551615ULL);
        ok = false;
        break;
    case 3:
        ok = Send(response, request, 10);
        break;
    case 4:
        ok = SendEx(response, request, message_id, 10);
        break;
    case 5:
        ok = Reply(reply);
        break;
    case 6:
        ok = Notify(notify);
        break;
    case 7:
        ok = SetInvokeCallBack(nullptr, nullptr);
        break;
    }
    QVERIFY(!ok);
    QCOMPARE(GetLPCLastError(), kErrorNotInitialised);
    QCOMPARE(response.body, std::string("untouched"));
    QCOMPARE(message_id, 7ULL);
}

// Uninit returns false here as it does after a successful Init, so its result tells nothing. The
// unchanged 1234 shows that an Uninit with nothing to undo isn't recorded as an error.
void TestApi::uninitBeforeInitSetsNoCode()
{
    SetLPCLastError(1234);
    QVERIFY(!Uninit());
    QCOMPARE(GetLPCLastError(), 1234);
}

void TestApi::initTwiceAndAgainAfterUninit()
{
    const std::string name = lpctest::UniqueServerName().toStdString();
    QVERIFY(Init(name, false));
    QVERIFY(CComponentManager::Instance());
    // A second Init is refused even with the same arguments, and the first instance stays in use.
    QVERIFY(!Init(name, false));
    QCOMPARE(GetLPCLastError(), kErrorAlreadyInitialised);
    // The code of the next failure replaces it.
    tag_LPCNotifyData notify;
    QVERIFY(!Notify(notify));
    QCOMPARE(GetLPCLastError(), kErrorNotifyNoDestination);
    QVERIFY(!Uninit());  // always false, like the manager's
    QVERIFY(!CComponentManager::Instance());
    SetLPCLastError(77);
    QVERIFY(!Uninit());
    QCOMPARE(GetLPCLastError(), 77);
    // Uninit leaves the process able to initialise again, here under a new name.
    QVERIFY(Init(lpctest::UniqueServerName().toStdString(), false));
    QVERIFY(!Uninit());
}

void TestApi::lastErrorIsKeptAcrossSuccess()
{
    QVERIFY(Init(lpctest::UniqueServerName().toStdString(), false));
    tag_LPCRequestData request;  // empty destination
    tag_LPCResponseData response;
    QVERIFY(!Send(response, request, 10));
    QCOMPARE(GetLPCLastError(), kErrorSendNoDestination);
    // Succeeds although StartListen was never called. Neither this success nor the next resets the
    // code that the failed Send left.
    QVERIFY(StopListen());
    QVERIFY(SetInvokeCallBack(nullptr, nullptr));
    QCOMPARE(GetLPCLastError(), kErrorSendNoDestination);
    QVERIFY(!Uninit());
}

void TestApi::lastErrorIsPerThread()
{
    SetLPCLastError(11);
    int seen_before = -1;
    int seen_after = -1;
    // The new thread must start at 0 although this one holds 11, and its 22 must not come back
    // here. The results are compared after the join, on the test's own thread.
    std::thread other([&]() {
        seen_before = GetLPCLastError();
        SetLPCLastError(22);
        seen_after = GetLPCLastError();
    });
    other.join();
    QCOMPARE(seen_before, 0);
    QCOMPARE(seen_after, 22);
    QCOMPARE(GetLPCLastError(), 11);
}

void TestApi::ownThreadRefusedInQtHost()
{
    SetLPCLastError(0);
    // Passing true is refused because this process already has a QCoreApplication; the manager
    // must not exist afterwards.
    QVERIFY(!Init(lpctest::UniqueServerName().toStdString(), true));
    QCOMPARE(GetLPCLastError(), kErrorHostThread);
    QVERIFY(!CComponentManager::Instance());
    // Nothing was used up: direct mode still works.
    QVERIFY(Init(lpctest::UniqueServerName().toStdString(), false));
    QVERIFY(!Uninit());
}

void TestApi::listenLifecycle()
{
    const QString name = lpctest::UniqueServerName();
    const QString path = QDir(QDir::tempPath()).absoluteFilePath(name);
    QVERIFY(Init(name.toStdString(), false));
    QVERIFY(StopListen());  // not listening yet: still true
    SetLPCLastError(0);
    QVERIFY(StartListen());
#if !defined(Q_OS_WIN)  // a pipe has no file
    QVERIFY(QFileInfo::exists(path));
#endif
    QVERIFY(!StartListen());  // already listening
    // A repeated StartListen returns false but sets no code, so callers can't tell this case by
    // the last error.
    QCOMPARE(GetLPCLastError(), 0);
    {
        // The inner scope closes the client before the server stops listening.
        QLocalSocket socket;
        socket.connectToServer(name);
        QVERIFY(socket.waitForConnected(lpctest::TimeoutMs()));
    }
    QVERIFY(StopListen());
    QVERIFY(StartListen());  // listens again under the same name
    // Called while still listening: Uninit itself has to stop the server and remove the socket
    // file.
    QVERIFY(!Uninit());
    QVERIFY(!QFileInfo::exists(path));
}

void TestApi::absoluteNameIsTheSocketPath()
{
#if defined(Q_OS_WIN)
    QSKIP("Windows: a server name is a pipe's name, never a file's path");
#endif
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("bus.sock"));
    QVERIFY(Init(path.toStdString(), false));
    QVERIFY(StartListen());
    QVERIFY(QFileInfo(path).exists());
    QVERIFY(!Uninit());
    // Checked while the temporary folder still exists, so it is Uninit that removed the file and
    // not the folder's clean-up.
    QVERIFY(!QFileInfo::exists(path));
}

void TestApi::socketPathTooLongFailsWithItsCause_data()
{
    // TMPDIR for the test (empty: as it is), an absolute name of that many
    // bytes (0: a name in TMPDIR), and whether its path fits.
    QTest::addColumn<QString>("tmpdir");
    QTest::addColumn<int>("name_bytes");
    QTest::addColumn<bool>("fits");
    const QString folder = QString::fromStdString(lpctest::SocketFolder());
    QTest::newRow("TMPDIR 150 bytes deeper") << folder + QLatin1Char('/') +
            QString(100, QLatin1Char('d')) + QLatin1Char('/') + QString(49, QLatin1Char('e'))
                                             << 0 << false;
    // Taken from the library, so the two rows below sit on either side of its real boundary: limit
    // bytes must work and limit + 1 must fail.
    const int limit = static_cast<int>(CDataBus::MaxSocketPathBytes());
    QTest::newRow("absolute name one byte too long") << QString() << limit + 1 << false;
    QTest::newRow("absolute name at the limit") << QString() << limit << true;
}

void TestApi::socketPathTooLongFailsWithItsCause()
{
#if defined(Q_OS_WIN)
    QSKIP("Windows: a server name is a pipe's name, not a socket file's path");
#endif
    QFETCH(QString, tmpdir);
    QFETCH(int, name_bytes);
    QFETCH(bool, fits);
    const QByteArray saved_tmpdir = qgetenv("TMPDIR");
    // A failed check returns from the function at once, so the clean-up hangs on a guard. It is
    // also the only Uninit on the normal path. The log capture is declared later and thus ends
    // before it runs.
    const auto restore = qScopeGuard([&saved_tmpdir]() {
        Uninit();  // after a failed check, for the next row
        qputenv("TMPDIR", saved_tmpdir);
    });
    if (!tmpdir.isEmpty()) {
        // The folder has to exist, so that the path's length is the only reason left for
        // StartListen to fail.
        QVERIFY(QDir().mkpath(tmpdir));
        qputenv("TMPDIR", QFile::encodeName(tmpdir));
    }
    QString name = lpctest::UniqueServerName();
    if (name_bytes > 0) {
        name = QString::fromStdString(lpctest::SocketFolder()) + QLatin1Char('/');
        // Pads the name to exactly name_bytes, folder and slash included. With a folder of 20
        // characters and 100 wanted, 21 are there already and 79 are added.
        name += QString(name_bytes - name.size(), QLatin1Char('n'));
    }
    // QDir::temp() follows TMPDIR, so this must come after the variable is set.
    const QString path = QDir::isAbsolutePath(name) ? name : QDir::temp().filePath(name);
    lpctest::LogCapture log;
    QVERIFY(Init(name.toStdString(), false));
    SetLPCLastError(0);
    QCOMPARE(StartListen(), fits);
    QCOMPARE(GetLPCLastError(), fits ? 0 : kErrorSocketPathTooLong);
    const QString cause =
        QStringLiteral("ERROR [LPC] StartListen failed: the socket path %1 is %2 bytes long, "
                       "longer than the %3 bytes a local socket's path may have")
            .arg(path)
            .arg(QFile::encodeName(path).size())
            .arg(CDataBus::MaxSocketPathBytes());
    // The two sides must differ: the exact entry is present when the path doesn't fit and absent
    // when it does. On failure the whole log is printed.
    QVERIFY2(log.Entries().contains(cause) != fits, qPrintable(log.Entries().join('\n')));
    QCOMPARE(QFileInfo::exists(path), fits);
}

void TestApi::managerInitKeepsFirstName()
{
    CComponentManager* manager = CComponentManager::CreateInstance();
    QVERIFY(!manager->Uninit());  // not initialised
    QVERIFY(manager->Init(QStringLiteral("first")));
    CDataBus* bus = manager->GetDataBus();
    // A second Init reports success but ignores its name: the same bus remains, still called
    // "first". Only after an Uninit does a new name take effect, on the same manager object.
    QVERIFY(manager->Init(QStringLiteral("second")));
    QCOMPARE(manager->GetDataBus(), bus);
    QCOMPARE(bus->GetServerName(), QStringLiteral("first"));
    QVERIFY(!manager->Uninit());
    QVERIFY(!manager->GetDataBus());
    QVERIFY(!manager->GetComponentMonitor());
    QVERIFY(manager->Init(QStringLiteral("third")));
    QCOMPARE(manager->GetDataBus()->GetServerName(), QStringLiteral("third"));
    QVERIFY(!manager->Uninit());
    CComponentManager::DestroyInstance();
}

void TestApi::managerQueries()
{
    CComponentManager* manager = CComponentManager::CreateInstance();
    QVERIFY(manager->Init(lpctest::UniqueServerName()));
    QCOMPARE(manager->GetComponentIDByProcessID(0), CID());
    // The test's own process is no component, so its id gives the same empty answer as 0.
    QCOMPARE(manager->GetComponentIDByProcessID(QCoreApplication::applicationPid()), CID());
    QCOMPARE(manager->GetComponentProcessID("nobody"), 0);
    QVERIFY(manager->GetLoadedComponentIDs().isEmpty());
    manager->AddComponentAboutToClose("x");
    // Added twice on purpose: a single removal must clear the mark, so additions aren't counted.
    manager->AddComponentAboutToClose("x");
    QVERIFY(manager->IsComponentAboutToClose("x"));
    manager->RemoveComponentAboutToClose("x");
    QVERIFY(!manager->IsComponentAboutToClose("x"));
    QVERIFY(!manager->Uninit());
    CComponentManager::DestroyInstance();
}

// Each component's process is watched through a descriptor of its own; an
// Uninit that ends components must close theirs, cycle after cycle.
void TestApi::uninitWithComponentsLeavesNoProcessDescriptors()
{
#if defined(Q_OS_WIN)
    QSKIP("Windows has no pidfds; a process HANDLE is QProcess's own");
#endif
    // The counts are compared with this baseline, so descriptors that were open beforehand don't
    // matter.
    const int before = lpctest::OpenPidfdCount();
    QVERIFY(before >= 0);
    for (int cycle = 0; cycle < 3; ++cycle) {
        QVERIFY(Init(lpctest::UniqueServerName().toStdString(), false));
        QVERIFY(StartListen());
        QVERIFY(lpctest::StartComponent("c1", {"echo"}));
        QVERIFY(lpctest::StartComponent("c2", {"echo"}));
        // Proves that running components do raise the count; otherwise the final comparison could
        // pass without testing anything.
        QVERIFY(lpctest::OpenPidfdCount() > before);
        // Both components are still running here, so Uninit has to end them. A descriptor left
        // over in any cycle would show in the total at the end.
        QVERIFY(!Uninit());
    }
    QCOMPARE(lpctest::OpenPidfdCount(), before);
}

// Creates a QCoreApplication on this thread before the tests run, which direct mode relies on and
// which ownThreadRefusedInQtHost needs for its refusal.
QTEST_GUILESS_MAIN(TestApi)
#include "tst_Api.moc"
