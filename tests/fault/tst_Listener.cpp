// The listening socket when the host runs out of descriptors: a failed
// accept closes QLocalServer, which removes the socket file; the bus must
// notice, say so once and listen again under the same name and path.
#include "TestSupport.h"
#include "dispatch/WorkThread.h"
#include "log/VorlixLog.h"
#include "transport/DataBus.h"
#include "transport/LocalServer.h"

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QtTest>

#if !defined(Q_OS_WIN)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>

using namespace lpcserver;

#if !defined(Q_OS_WIN)
namespace {

// The lowest free descriptor number: with the limit there, nothing new opens.
rlim_t LowestFreeDescriptor()
{
    const int probe = ::dup(0);
    ::close(probe);
    return static_cast<rlim_t>(probe);
}

// A child that drops every inherited descriptor and connects to path: its
// connection waits in the listening socket's backlog.
pid_t ConnectFromChild(const QByteArray& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(),
        std::min(size_t(path.size()), sizeof(address.sun_path) - 1));
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that failed hard
        for (int fd = 3; fd < 65536; ++fd) {
            ::close(fd);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool connected =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::pause();  // keeps the connection open until the test ends this process
        ::_exit(connected ? 0 : 1);  // (only if pause returns)
    }
    return child;
}

}  // namespace
#endif

class TestListener : public lpctest::DirectBusTest {
    Q_OBJECT
private Q_SLOTS:
    void init() { QVERIFY(SetUpBus()); }
    void cleanup() { QVERIFY(TearDownBus()); }

    void listensAgainAfterDescriptorsRunOut();
};

void TestListener::listensAgainAfterDescriptorsRunOut()
{
#if defined(Q_OS_WIN)
    QSKIP("needs a descriptor limit (RLIMIT_NOFILE) to make accepting fail, and fork");
#else
    lpctest::LogCapture log;
    // UBSan's vptr check reads memory through a pipe the first time it meets
    // a type, and with no descriptor left it reports an error that isn't
    // there. One line through the same logging path beforehand, with
    // descriptors to spare, shows it every type the failure's log meets.
    LPC_LOG_ERROR("[test] logging before the descriptors run out");
    const QString path = bus_->GetLocalServer()->fullServerName();
    rlimit original{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);

    // The bus's work thread opens its event dispatcher's descriptor as it
    // starts; under a lowered limit it couldn't, and GLib would abort.
    QTRY_VERIFY_WITH_TIMEOUT(
        QAbstractEventDispatcher::instance(bus_->GetWorkThread()) != nullptr, lpctest::TimeoutMs());

    // No descriptor left: the next accept fails with EMFILE.
    rlimit lowered = original;
    lowered.rlim_cur = LowestFreeDescriptor();
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const pid_t child = ConnectFromChild(QFile::encodeName(path));
    bool closed = false;
    QDeadlineTimer deadline(lpctest::TimeoutMs());
    while (!closed && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        closed = log.Count(QStringLiteral("accepting a connection failed")) > 0;
    }
    // Back at once: with no descriptor left, anything else that needs one
    // (a thread's event loop creating its wake-up) fails hard. The closed
    // socket freed one descriptor, which listening again may have taken.
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    // Same name, same path, served again.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path), lpctest::TimeoutMs());
    QVERIFY(bus_->GetLocalServer()->isListening());
    QCOMPARE(bus_->GetLocalServer()->fullServerName(), path);
    QCOMPARE(log.Count(QStringLiteral("listening again on")), 1);
    QVERIFY(lpctest::StartComponent("c1", {"echo"}));
    QVERIFY(lpctest::EchoesBack("c1", "served"));
    // Said once, however many attempts it took.
    QVERIFY2(closed, "the failed accept went unnoticed");
    QCOMPARE(log.Count(QStringLiteral("accepting a connection failed")), 1);
#endif
}

QTEST_GUILESS_MAIN(TestListener)
#include "tst_Listener.moc"
