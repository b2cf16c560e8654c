// lpcctl against a running lpchost, each a process of its own, as a user
// runs them from two terminals: it sees the host's components, loads and
// unloads where the host allows it, watches the traffic, and a process of
// another user gets nothing from the control socket (on Windows, a pipe).
#include "TestSupport.h"
#include "lpcserver/lpcmonitor.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Run {
    int exit_code = -1;
    QString out;
    QString err;
};

// One lpcctl command, to its end.
Run Ctl(const QString& bus, const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(LPCCTL_PROGRAM), QStringList{QStringLiteral("--bus"), bus} + args);
    Run run;
    if (!process.waitForFinished(lpctest::TimeoutMs())) {
        process.kill();
        process.waitForFinished();
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
#if defined(_WIN32)
    // Its text-mode stdout ends lines with CR LF there.
    run.out.remove(QLatin1Char('\r'));
    run.err.remove(QLatin1Char('\r'));
#endif
    return run;
}

#if !defined(_WIN32)
// lpcctl with arguments as bytes, which QProcess (it takes text) can't pass:
// its exit status, -1 when it was killed or did not end in time.
int CtlBytes(const QString& bus, const std::vector<std::string>& args)
{
    std::vector<std::string> words = {LPCCTL_PROGRAM, "--bus", bus.toStdString()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    const bool ended = QTest::qWaitFor(
        [&]() { return ::waitpid(child, &status, WNOHANG) == child; }, lpctest::TimeoutMs());
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a process of user `uid` gets from the control socket at `path`: -1
// when connect() fails, 0 when the connection ends without a reply, 1 when
// a reply comes.
int StrangerAttempt(const std::string& path, uid_t uid)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(10);
        }
        const char request[] = "{\"method\":\"getComponentStatus\"}\n";
        if (::write(fd, request, sizeof request - 1) < 0) {
            ::_exit(11);
        }
        char reply[64];
        ::_exit(::read(fd, reply, sizeof reply) > 0 ? 12 : 11);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code == 10 ? -1 : code == 11 ? 0 : code == 12 ? 1 : -100 - code;
}
#else
// Who the control pipe at `path` lets in, from its DACL: the SIDs of its
// entries as "allow:SID" or "deny:SID", or an error text.
QStringList PipeAccess(const std::string& path)
{
    const std::wstring name =
        QString(QStringLiteral("\\\\.\\pipe\\") + QString::fromStdString(path)).toStdWString();
    // One connection of this user, only to read the security of the pipe.
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0,
        nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return {QStringLiteral("open failed: %1").arg(::GetLastError())};
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
        nullptr, &dacl, nullptr, &descriptor);
    ::CloseHandle(pipe);
    if (read != ERROR_SUCCESS) {
        return {QStringLiteral("GetSecurityInfo failed: %1").arg(read)};
    }
    QStringList entries;
    if (!dacl) {
        entries << QStringLiteral("no DACL: everyone");
    }
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        PSID sid = nullptr;
        QString kind;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            kind = QStringLiteral("allow:");
            sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            kind = QStringLiteral("deny:");
            sid = &static_cast<ACCESS_DENIED_ACE*>(ace)->SidStart;
        } else {
            entries << QStringLiteral("type %1").arg(header->AceType);
            continue;
        }
        LPWSTR text = nullptr;
        if (::ConvertSidToStringSidW(sid, &text)) {
            entries << kind + QString::fromWCharArray(text);
            ::LocalFree(text);
        }
    }
    ::LocalFree(descriptor);
    return entries;
}

// The user SID of this process, as text.
QString OwnUserSid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return QString();
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    QString sid;
    LPWSTR text = nullptr;
    if (size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
        sid = QString::fromWCharArray(text);
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return sid;
}
#endif

}  // namespace

class TestControl : public QObject {
    Q_OBJECT

    QProcess host_;
    QString bus_;
    QString out_;  // the host's stdout so far
    QString err_;  // and its stderr
    std::unique_ptr<QTemporaryDir> tmp_;

    // Starts lpchost with these options and one component, "a"; true once
    // it says the load is done.
    bool StartHost(const QStringList& options)
    {
        return StartHostWith(
            QStringList{QStringLiteral("--component"),
                QStringLiteral("a=") + lpctest::ComponentProgram(QStringLiteral("ctl-a")) +
                    QStringLiteral(",echo")} +
            options);
    }

    bool StartHostWith(const QStringList& options)
    {
        bus_ = lpctest::UniqueServerName();
        host_.setProcessChannelMode(QProcess::SeparateChannels);
        host_.start(
            QStringLiteral(LPCHOST_PROGRAM), QStringList{QStringLiteral("--name"), bus_} + options);
        return WaitForHost(QStringLiteral("# load 100% complete"));
    }

    bool WaitForHost(const QString& text)
    {
        return QTest::qWaitFor(
            [&]() {
                host_.waitForReadyRead(50);
                out_ += QString::fromUtf8(host_.readAllStandardOutput());
                return out_.contains(text);
            },
            lpctest::TimeoutMs());
    }

    void StopHost()
    {
        if (host_.state() != QProcess::NotRunning) {
            host_.write("quit\n");
            if (!host_.waitForFinished(lpctest::TimeoutMs())) {
                host_.kill();
                host_.waitForFinished();
            }
        }
        out_.clear();
        err_.clear();
    }

private Q_SLOTS:
    // A TMPDIR of this test's own, for the host, lpcctl and the test alike:
    // the control folder in it is this test's, whatever it does to it. Short
    // enough for a socket path, however deep TMPDIR is.
    void initTestCase()
    {
        tmp_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/ctl-XXXXXX"));
        if (tmp_->path().size() > 60) {
            tmp_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/ctl-XXXXXX"));
        }
        QVERIFY(tmp_->isValid());
        qputenv("TMPDIR", QFile::encodeName(tmp_->path()));
#if defined(_WIN32)
        // Where GetTempPath looks, and with it the control pipe's name.
        qputenv("TMP", QDir::toNativeSeparators(tmp_->path()).toLocal8Bit());
        qputenv("TEMP", QDir::toNativeSeparators(tmp_->path()).toLocal8Bit());
#endif
    }

    void cleanup()
    {
        StopHost();
    }

    void looksAndChanges()
    {
        QVERIFY(StartHost({}));
        Run run = Ctl(bus_, {QStringLiteral("list")});
        QCOMPARE(run.exit_code, 0);
        QVERIFY2(run.out.contains(QRegularExpression(QStringLiteral("\\na +[0-9]+ +connected\\n"))),
            qPrintable(run.out));
        run = Ctl(bus_, {QStringLiteral("status")});
        QCOMPARE(run.exit_code, 0);
        QVERIFY2(run.out.startsWith(QStringLiteral("ID  PID")) &&
                run.out.contains(QStringLiteral("CPU%")),
            qPrintable(run.out));
        run = Ctl(bus_,
            {QStringLiteral("top"), QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("-d"),
                QStringLiteral("10")});
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.out.count(QStringLiteral("ID  PID")), 2);
        run = Ctl(bus_, {QStringLiteral("info")});
        QVERIFY2(run.out.contains(QStringLiteral("may look and change")), qPrintable(run.out));

        const QString b = lpctest::ComponentProgram(QStringLiteral("ctl-b"));
        run =
            Ctl(bus_, {QStringLiteral("load"), QStringLiteral("b=") + b + QStringLiteral(",echo")});
        QVERIFY2(run.exit_code == 0, qPrintable(run.err));
        QVERIFY(run.out.contains(QStringLiteral("\"componentLoaded\":[\"b\"]")));
        QVERIFY(WaitForHost(QStringLiteral("\"componentLoaded\\\":[\\\"b\\\"]")));
        run = Ctl(bus_, {QStringLiteral("unload"), QStringLiteral("b")});
        QVERIFY2(run.exit_code == 0, qPrintable(run.err));
        run = Ctl(bus_, {QStringLiteral("list")});
        QVERIFY(!run.out.contains(QStringLiteral("\nb ")));
        // A load that fails says so in its exit status.
        run = Ctl(bus_, {QStringLiteral("load"), QStringLiteral("m=/no/such/program")});
        QCOMPARE(run.exit_code, 1);
        QVERIFY2(run.err.contains(QStringLiteral("errorCode 1001")), qPrintable(run.err));
    }

    void monitorsTraffic()
    {
        QVERIFY(StartHost({}));
        QProcess monitor;
        monitor.start(QStringLiteral(LPCCTL_PROGRAM),
            {QStringLiteral("--bus"), bus_, QStringLiteral("monitor"), QStringLiteral("a")});
        QString seen;
        const auto saw = [&](const QString& text) {
            return QTest::qWaitFor(
                [&]() {
                    monitor.waitForReadyRead(50);
                    seen += QString::fromUtf8(monitor.readAllStandardOutput());
                    return seen.contains(text);
                },
                lpctest::TimeoutMs());
        };
        QVERIFY(saw(QStringLiteral("# monitoring the packets of a")));
        host_.write("call a hello from the host\n");
        QVERIFY2(saw(QStringLiteral("@ request 0 -> a")), qPrintable(seen));
        QVERIFY2(saw(QStringLiteral("@ response a -> 0")), qPrintable(seen));
        QVERIFY(seen.contains(QStringLiteral("\"hello from the host\"")));
        // The host's end ends the monitor.
        StopHost();
        QVERIFY(monitor.waitForFinished(lpctest::TimeoutMs()));
        QCOMPARE(monitor.exitCode(), 0);
    }

    // A cancelled batch makes no last report: lpcctl's wait for it ends after
    // the entries' time-outs and a margin (5 s), instead of never. Slower than
    // most, as that bound is the point.
    void cancelledBatchEndsTheWait()
    {
        QVERIFY(StartHost({}));
        QProcess load;
        load.start(QStringLiteral(LPCCTL_PROGRAM),
            {QStringLiteral("--bus"), bus_, QStringLiteral("load"), QStringLiteral("-t"),
                QStringLiteral("1000"),
                QStringLiteral("late=") + lpctest::ComponentProgram(QStringLiteral("ctl-late")) +
                    QStringLiteral(",never-connect")});
        QVERIFY(QTest::qWaitFor(
            [&]() {
                return Ctl(bus_, {QStringLiteral("list")})
                    .out.contains(QRegularExpression(QStringLiteral("\\nlate +[0-9]+ +starting")));
            },
            lpctest::TimeoutMs()));
        QCOMPARE(Ctl(bus_, {QStringLiteral("cancel")}).exit_code, 0);
        QVERIFY(load.waitForFinished(lpctest::TimeoutMs(20000)));
        QCOMPARE(load.exitCode(), 1);
        const QString err = QString::fromUtf8(load.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("loadComponents: no last report within 6000 ms")),
            qPrintable(err));
    }

    // An id that isn't UTF-8 goes to the host as lpchost sends it (each
    // such byte as the character of that number), and lpcctl knows its
    // batch's last report by that id.
    void idsThatAreNotUtf8()
    {
#if defined(_WIN32)
        QSKIP("a Windows command line is UTF-16 text: no argument carries bytes that aren't "
              "UTF-8 (idsInAnyScript shows what it carries)");
#else
        QVERIFY(StartHost({}));
        const std::string id = "n\xff";
        const std::string entry =
            id + "=" + lpctest::ComponentProgram(QStringLiteral("ctl-n")).toStdString() + ",echo";
        QCOMPARE(CtlBytes(bus_, {"load", entry}), 0);
        QVERIFY(Ctl(bus_, {QStringLiteral("list")}).out.contains(QStringLiteral("n\u00ff ")));
        QCOMPARE(CtlBytes(bus_, {"unload", id}), 0);
        QCOMPARE(CtlBytes(bus_, {"unload", "\xfe"}), 0);  // not loaded: skipped
#endif
    }

    // Ids in any script reach the host as they were written, on Windows
    // too, where a program's argv holds only what the ANSI code page spells.
    void idsInAnyScript()
    {
        QVERIFY(StartHost({}));
        const QString id = QStringLiteral("n\u043a\u7ec4");
        Run run = Ctl(bus_,
            {QStringLiteral("load"),
                id + QStringLiteral("=") + lpctest::ComponentProgram(QStringLiteral("ctl-k")) +
                    QStringLiteral(",echo")});
        QVERIFY2(run.exit_code == 0, qPrintable(run.err));
        run = Ctl(bus_, {QStringLiteral("list")});
        QVERIFY2(
            run.out.contains(QStringLiteral("\n") + id + QStringLiteral(" ")), qPrintable(run.out));
        run = Ctl(bus_, {QStringLiteral("unload"), id});
        QVERIFY2(run.exit_code == 0, qPrintable(run.err));
        QVERIFY(run.out.contains(
            QStringLiteral("\"componentUnloaded\":[\"") + id + QStringLiteral("\"]")));
    }

    void readOnlyAndRefusingHosts()
    {
        QVERIFY(StartHost({QStringLiteral("--control-read-only")}));
        QCOMPARE(Ctl(bus_, {QStringLiteral("list")}).exit_code, 0);
        Run run = Ctl(bus_, {QStringLiteral("unload"), QStringLiteral("a")});
        QCOMPARE(run.exit_code, 1);
        QVERIFY2(run.err.contains(QStringLiteral("2009")), qPrintable(run.err));
        QVERIFY(Ctl(bus_, {QStringLiteral("list")}).out.contains(QStringLiteral("connected")));
        StopHost();

        QVERIFY(StartHost({QStringLiteral("--no-control")}));
        run = Ctl(bus_, {QStringLiteral("list")});
        QCOMPARE(run.exit_code, 3);
        QVERIFY2(run.err.contains(QStringLiteral("no bus")), qPrintable(run.err));
    }

    // A manifest's entry keys reach the server through lpchost: environment,
    // a folder relative to the manifest, readiness and a restart policy.
    void manifestKeysUnderTheHost()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("work")));
        const QJsonObject entry{{QStringLiteral("id"), QStringLiteral("m")},
            {QStringLiteral("filePath"), lpctest::ComponentProgram(QStringLiteral("ctl-m"))},
            {QStringLiteral("arguments"), QJsonArray{QStringLiteral("ready")}},
            {QStringLiteral("environment"),
                QJsonObject{{QStringLiteral("LPC_MANIFEST_VAR"), QStringLiteral("from-manifest")}}},
            {QStringLiteral("workingDirectory"), QStringLiteral("work")},
            {QStringLiteral("waitFor"), QStringLiteral("ready")},
            {QStringLiteral("restart"),
                QJsonObject{{QStringLiteral("policy"), QStringLiteral("on-failure")},
                    {QStringLiteral("delayMs"), 10}}}};
        QFile manifest(dir.filePath(QStringLiteral("manifest.json")));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(
            QJsonDocument(QJsonObject{{QStringLiteral("componentList"), QJsonArray{entry}}})
                .toJson());
        manifest.close();
        QVERIFY(StartHostWith({QStringLiteral("--manifest"), manifest.fileName()}));
        host_.write("call -H x-cmd=env m LPC_MANIFEST_VAR\n");
        QVERIFY2(WaitForHost(QStringLiteral("\"body\":\"from-manifest\"")), qPrintable(out_));
        host_.write("call -H x-cmd=cwd m\n");
        // The folder as the system writes it (backslashes on Windows), in JSON.
        QString work =
            QDir::toNativeSeparators(QDir(dir.filePath(QStringLiteral("work"))).canonicalPath());
        work.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        QVERIFY2(WaitForHost(work + QStringLiteral("\"")), qPrintable(out_));
        host_.write("notify -H x-cmd=crash m\n");
        QVERIFY2(WaitForHost(QStringLiteral("componentRestarted")), qPrintable(out_));
        QTRY_VERIFY_WITH_TIMEOUT(
            Ctl(bus_, {QStringLiteral("list")}).out.contains(QStringLiteral("connected")),
            lpctest::TimeoutMs());
        // While the folder is still there: Windows can't remove a folder
        // that a process works in.
        StopHost();
    }

    // The folder keeps other users out; past it (here it is opened up on
    // purpose), the peer's credentials do.
    void strangerIsRefused()
    {
#if defined(_WIN32)
        QSKIP("needs a process of another Windows user, which Wine does not have; "
              "pipeKeepsOtherUsersOut checks the pipe's DACL");
#else
        if (::geteuid() != 0) {
            QSKIP("needs root, to run a process of another user");
        }
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) {
            QSKIP("no user nobody");
        }
        QVERIFY(StartHost({}));
        const std::string path = lpcserver::ControlSocketPath(bus_.toStdString());
        const QString folder = QFileInfo(QString::fromStdString(path)).path();
        struct stat info { };
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);
        QCOMPARE(StrangerAttempt(path, nobody->pw_uid), -1);
        // The folders above it too, where they are private (QTemporaryDir
        // makes them so): others may pass through, for this attempt only.
        std::vector<std::pair<QByteArray, mode_t>> opened;
        for (QDir dir(folder); !dir.isRoot(); dir.cdUp()) {
            const QByteArray name = QFile::encodeName(dir.absolutePath());
            struct stat above { };
            if (::stat(name.constData(), &above) == 0 && above.st_uid == ::geteuid() &&
                (above.st_mode & 0001) == 0) {
                opened.emplace_back(name, above.st_mode & 07777);
                QCOMPARE(::chmod(name.constData(), (above.st_mode & 07777) | 0011), 0);
            }
        }
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        QCOMPARE(::chmod(path.c_str(), 0777), 0);
        const int attempt = StrangerAttempt(path, nobody->pw_uid);
        for (const auto& [name, mode] : opened) {
            ::chmod(name.constData(), mode);
        }
        QCOMPARE(attempt, 0);
        QVERIFY(QTest::qWaitFor(
            [&]() {
                host_.waitForReadyRead(50);
                err_ += QString::fromUtf8(host_.readAllStandardError());
                return err_.contains(
                    QStringLiteral("control socket: refused a connection of user ") +
                    QString::number(nobody->pw_uid));
            },
            lpctest::TimeoutMs()));
        // Its own user still gets in.
        QCOMPARE(Ctl(bus_, {QStringLiteral("list")}).exit_code, 0);
#endif
    }

    // What the folder's mode does on Linux, the pipe's DACL does on
    // Windows: one entry, which lets the host's own user in.
    void pipeKeepsOtherUsersOut()
    {
#if defined(_WIN32)
        QVERIFY(StartHost({}));
        const QStringList access = PipeAccess(lpcserver::ControlSocketPath(bus_.toStdString()));
        QCOMPARE(access, QStringList{QStringLiteral("allow:") + OwnUserSid()});
#else
        QSKIP("a pipe's DACL is Windows' own; strangerIsRefused covers the socket's folder");
#endif
    }

    // lpcctl checks the user of the process at the other end, the host;
    // the host checks lpcctl's.
    void eachEndChecksTheOther()
    {
        QVERIFY(StartHost({}));
        QLocalSocket socket;
        socket.connectToServer(
            QString::fromStdString(lpcserver::ControlSocketPath(bus_.toStdString())));
        QVERIFY(socket.waitForConnected(lpctest::TimeoutMs()));
        const auto fd = static_cast<intptr_t>(socket.socketDescriptor());
        QCOMPARE(lpcserver::platform::PeerProcessId(fd), host_.processId());
        QCOMPARE(lpcserver::platform::PeerUserId(fd),
            std::optional<uint32_t>(lpcserver::platform::CurrentUserId()));
        socket.write("{\"method\":\"getControlInfo\"}\n");
        QVERIFY(QTest::qWaitFor(
            [&]() {
                socket.waitForReadyRead(50);
                return socket.canReadLine();
            },
            lpctest::TimeoutMs()));
        QVERIFY(QString::fromUtf8(socket.readLine())
                    .contains(QStringLiteral("\"pid\":%1").arg(host_.processId())));
    }

    // Another server on the control endpoint (here the test's own): as on
    // the bus's own name, the host is refused it rather than added beside it
    // (a pipe takes several servers' instances), and says so; its bus
    // listens all the same.
    void secondControlServerIsRefused()
    {
        const QString bus = lpctest::UniqueServerName();
        const std::string path = lpcserver::ControlSocketPath(bus.toStdString());
        int error = 0;
        QVERIFY(lpcserver::platform::MakePrivateFolder(
            QFile::encodeName(QFileInfo(QString::fromStdString(path)).path()).toStdString(),
            &error));
        QLocalServer first;
        QVERIFY2(first.listen(QString::fromStdString(path)), qPrintable(first.errorString()));
        host_.setProcessChannelMode(QProcess::SeparateChannels);
        host_.start(QStringLiteral(LPCHOST_PROGRAM), {QStringLiteral("--name"), bus});
        QVERIFY(WaitForHost(QStringLiteral("is listening")));
        QVERIFY(QTest::qWaitFor(
            [&]() {
                host_.waitForReadyRead(50);
                err_ += QString::fromUtf8(host_.readAllStandardError());
                return err_.contains(QStringLiteral("lpcctl can't attach: error 2008"));
            },
            lpctest::TimeoutMs()));
        QVERIFY2(err_.contains(QStringLiteral("control socket: another host answers on")),
            qPrintable(err_));
        QVERIFY(first.isListening());
    }
};

QTEST_GUILESS_MAIN(TestControl)
#include "tst_Control.moc"
