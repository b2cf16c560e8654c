// Who may reach the bus and what may travel on it: the socket file is its
// user's only, a process of another user can't connect, and extra headers
// that would break the header are refused before anything is written.
#include "TestSupport.h"
#include "api/LastError.h"
#include "components/ComponentManager.h"
#include "lpcserver/lpcserver.h"
#include "transport/DataBus.h"
#include "transport/LocalServer.h"

#include <QFileInfo>
#include <QtTest>

#if !defined(Q_OS_WIN)
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

using namespace lpcserver;

using Headers = std::map<std::string, std::string>;

// The base class supplies the bus (bus_) and the recorder of what reaches the host (recorder_). Qt
// Test calls init() and cleanup() around each test function and each data row, so the sixteen
// header rows don't share a bus session.
class TestSecurity : public lpctest::DirectBusTest {
    Q_OBJECT
private Q_SLOTS:
    void init() { QVERIFY(SetUpBus()); }
    void cleanup() { QVERIFY(TearDownBus()); }

    void socketFileIsItsUsersOnly();
    void anotherUserCannotConnect();
    void headerInjectionIsRefused_data();
    void headerInjectionIsRefused();
};

void TestSecurity::socketFileIsItsUsersOnly()
{
#if defined(Q_OS_WIN)
    QSKIP("a socket file and its mode bits; a pipe has none");
#else
    // fullServerName() gives the path in the file system, which stat() needs.
    const QString path = bus_->GetLocalServer()->fullServerName();
    struct stat info { };
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    QCOMPARE(info.st_uid, ::geteuid());
    // Masks out the owner's bits: 0600 & 077 is 0 and passes, while 0660 & 077 is 060 and fails.
    QCOMPARE(info.st_mode & 077, 0u);  // nothing for group or others
#endif
}

void TestSecurity::anotherUserCannotConnect()
{
#if defined(Q_OS_WIN)
    QSKIP("connects as user nobody from a forked child with setuid");
#else
    // Changing to another user id takes root's rights, so an ordinary run skips this test.
    if (::geteuid() != 0) {
        QSKIP("needs root, to connect as another user");
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) {
        QSKIP("no user nobody");
    }
    // The address and ids are worked out before fork(), so that the child makes nothing but plain
    // system calls. Qt code or memory allocation could hang there on a lock that another thread
    // held at the fork.
    const QByteArray path = QFile::encodeName(bus_->GetLocalServer()->fullServerName());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating zero that address{} already put there.
    QVERIFY(size_t(path.size()) < sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = ::fork();
    // The group must change first, as the process may no longer change it once setuid() has given
    // up root. _exit() keeps the child from running the exit handlers and flushing the buffers it
    // inherited from the test.
    if (child == 0) {
        // Exit code: 0 refused with EACCES, 1 connected, 2 set-up failed.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Just EACCES counts as the refusal. Any other failure ends in exit code 3, for example
        // ENOENT for a missing socket file, or EBADF if socket() returned -1.
        const int result =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        ::_exit(result == 0 ? 1 : (errno == EACCES ? 0 : 3));
    }
    QVERIFY(child > 0);
    int status = 0;
    // Blocking the event loop here is harmless to the child: the kernel completes a connect() to a
    // listening socket without waiting for the server to accept it.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
#endif
}

void TestSecurity::headerInjectionIsRefused_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // Written out as a header line under the key "k", this would become two lines: "k:1" and a
    // forged "source-id:evil".
    const QString forged = QStringLiteral("1\r\nsource-id:evil");
    // Four ways to send times four bad headers gives sixteen rows, so that no call can miss a
    // check that the others make.
    for (const char* operation : {"notify", "send", "sendex", "reply"}) {
        QTest::addRow("%s, CR/LF in a value", operation) << operation << "k" << forged;
        QTest::addRow("%s, fixed field as key", operation) << operation << "source-id"
                                                           << "evil";
        // A line "a:b:v" could be split at either colon, so the key would be ambiguous.
        QTest::addRow("%s, colon in a key", operation) << operation << "a:b"
                                                       << "v";
        QTest::addRow("%s, empty key", operation) << operation << ""
                                                  << "v";
    }
}

void TestSecurity::headerInjectionIsRefused()
{
    QFETCH(QString, operation);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QVERIFY(lpctest::StartComponent("c1", {"echo"}));
    // The echo component would send the host's headers straight back: a
    // forged line would come back as a field of its own.
    const Headers headers{
        {"x-cmd", "notify"}, {"x-to", "0"}, {key.toStdString(), value.toStdString()}};
    // Clears any earlier code, so that the one checked below must come from this call.
    SetLPCLastError(0);
    bool ok = true;
    if (operation == "notify") {
        tag_LPCNotifyData notify;
        notify.destination_id = "c1";
        notify.extra_headers = headers;
        ok = Notify(notify);
    } else if (operation == "send" || operation == "sendex") {
        tag_LPCRequestData request;
        request.destination_id = "c1";
        request.extra_headers = headers;
        if (operation == "send") {
            ok = Send(request) != kNoMessageId;
        } else {
            tag_LPCResponseData response;
            // The temporary lives until the end of the full expression, so the reference stays
            // valid during the call. The message id isn't needed afterwards.
            ok = SendEx(response, request, *std::make_unique<unsigned long long>(), 1000);
        }
    } else {
        tag_LPCReplyData reply;
        reply.destination_id = "c1";
        // No request with this id was made; the error code checked below must still be the one for
        // the header.
        reply.message_id = 5;
        reply.extra_headers = headers;
        ok = Reply(reply);
    }
    QVERIFY(!ok);
    QCOMPARE(GetLPCLastError(), kErrorBadExtraHeader);
    // Nothing went out: a clean round trip afterwards is the only traffic.
    QVERIFY(lpctest::EchoesBack("c1", "after"));
    // Had a refused message gone out, its echo would have been recorded here. The round trip above
    // gives such an echo time to arrive.
    QCOMPARE(recorder_->Count(), 0);
}

QTEST_GUILESS_MAIN(TestSecurity)
#include "tst_Security.moc"
