// A host whose threads all block SIGCHLD: Qt 5's QProcess learns of a
// child's end only from that signal, so here it never does by itself (Qt 6
// needs no signal; there the same steps must simply work). Every
// way a component goes (unloaded, ends on its own, removed, Uninit) must
// still finish, be reported as it is otherwise, and leave no zombie once the
// signal gets through. The same late signal, left waiting in a busy thread
// under ThreadSanitizer, used to hang an unload.
#include "TestSupport.h"
#include "components/ComponentManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#if !defined(Q_OS_WIN)
#include <csignal>

#include <pthread.h>
#include <sys/wait.h>
#endif

using namespace lpcserver;

namespace {

// Windows has no SIGCHLD: there the same steps run with the end seen as
// usual, and "reaped" is "gone".
#if defined(Q_OS_WIN)
void SetChildSignalBlocked(bool)
{
}

bool IsReaped(qint64 pid)
{
    return !lpctest::ProcessAlive(pid);
}
#else
void SetChildSignalBlocked(bool blocked)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Our child has ended but nobody has reaped it.
[[maybe_unused]] bool IsZombieChild(qint64 pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid;
}

// Reaped: no child of ours has this pid any more.
bool IsReaped(qint64 pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno == ECHILD;
}
#endif

}  // namespace

class TestLateChildEnd : public lpctest::DirectBusTest {
    Q_OBJECT
private Q_SLOTS:
    void init() { QVERIFY(SetUpBus()); }
    // With SIGCHLD let through, so that what the test left ends normally.
    void cleanup()
    {
        SetChildSignalBlocked(false);
        QVERIFY(TearDownBus());
        SetChildSignalBlocked(true);
    }

    void endIsSeenWithoutTheSignal_data();
    void endIsSeenWithoutTheSignal();

private:
    bool UnloadCompletes(const CID& id);
};

bool TestLateChildEnd::UnloadCompletes(const CID& id)
{
    const QJsonObject data{
        {QStringLiteral("componentList"), QJsonArray{QString::fromStdString(id)}},
        {QStringLiteral("timeOut"), lpctest::TimeoutMs()}};
    const QJsonObject body{{QStringLiteral("method"), QStringLiteral("unloadComponents")},
        {QStringLiteral("data"), data}};
    tag_LPCNotifyData request;
    request.destination_id = "0";
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
    if (!Notify(request)) {
        return false;
    }
    return recorder_->WaitFor([](const std::vector<tag_LPCCallBackData>& records) {
        for (const tag_LPCCallBackData& record : records) {
            const QJsonObject report =
                QJsonDocument::fromJson(QByteArray::fromStdString(record.body))
                    .object()
                    .value(QStringLiteral("data"))
                    .toObject();
            if (lpctest::MethodOf(record.body) == QLatin1String("unloadComponents") &&
                report.value(QStringLiteral("complete")).toBool()) {
                return true;
            }
        }
        return false;
    });
}

void TestLateChildEnd::endIsSeenWithoutTheSignal_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("closed_reports");
    QTest::newRow("unloaded (exits on componentUninit)") << "unload" << 0;
    QTest::newRow("exits on its own") << "exit" << 1;
    QTest::newRow("removed by the library") << "remove" << 0;
    QTest::newRow("Uninit") << "uninit" << 0;
}

void TestLateChildEnd::endIsSeenWithoutTheSignal()
{
    QFETCH(QString, how);
    QFETCH(int, closed_reports);
    QVERIFY(lpctest::StartComponent("c1", {"echo"}));
    const qint64 pid = manager_->GetComponentProcessID("c1");
    QVERIFY(pid > 0);

    if (how == "unload") {
        QVERIFY(UnloadCompletes("c1"));
    } else if (how == "exit") {
        tag_LPCNotifyData notify;
        notify.destination_id = "c1";
        notify.extra_headers = {{"x-cmd", "exit"}};
        QVERIFY(Notify(notify));
        QVERIFY(recorder_->WaitFor([&](const std::vector<tag_LPCCallBackData>&) {
            return recorder_->CountClosed("c1") > 0;
        }));
    } else if (how == "remove") {
        manager_->RemoveComponent("c1");
    } else {
        lpcserver::Uninit();
        QVERIFY(!CComponentManager::Instance());
    }

    if (how != "uninit") {
        QVERIFY(!manager_->GetLoadedComponentIDs().contains("c1"));
        // A later component is served: whatever c1's end was going to
        // report has been reported by then.
        QVERIFY(lpctest::StartComponent("c2", {"echo"}));
        QVERIFY(lpctest::EchoesBack("c2", "later"));
        QCOMPARE(recorder_->CountClosed("c1"), closed_reports);
    }
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0) && !defined(Q_OS_WIN)
    // The case this is about: the child ended, and nothing has reaped it.
    // (Qt 6 watches its children through pidfds, without the signal, and
    // reaps them at once.)
    QTRY_VERIFY_WITH_TIMEOUT(IsZombieChild(pid), lpctest::TimeoutMs());
#endif

    SetChildSignalBlocked(false);
    QTRY_VERIFY_WITH_TIMEOUT(IsReaped(pid), lpctest::TimeoutMs());
    SetChildSignalBlocked(true);
    // QProcess sees the end now; the object a late end left behind goes.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (how != "uninit") {
        QCOMPARE(recorder_->CountClosed("c1"), closed_reports);
    }
}

int main(int argc, char** argv)
{
    // Before any thread starts: each inherits the mask of the thread that
    // starts it, so no thread ever runs the handler.
    SetChildSignalBlocked(true);
    QCoreApplication app(argc, argv);
    TestLateChildEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_LateChildEnd.moc"
