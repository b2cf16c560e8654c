// The Linux platform layer against real processes and sockets. Children are
// spawned here rather than through QProcess so that each test decides when a
// child is reaped (a zombie must stay one until the test says so).
#include "TestSupport.h"
#include "platform/platform.h"
#include "platform/procfs_linux.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <vector>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks how the platform layer lists, finds, opens, kills, waits for and samples processes, using
// children started here, and checks the /proc text parsers against fixed strings. Many tests run
// twice, once with pidfd and once with the /proc fallback, which a FallbackScope turns on until
// the test returns. SpawnedChild holds a child's pid and leaves the moment of reaping to the test,
// since a live child, a zombie and a reaped pid must give different answers. Handles are opened
// first, then used across those changes, and closed last.
extern char** environ;

using namespace lpcserver;

namespace {

// Must stay longer than the 15 characters that the kernel keeps in comm; with a shorter name the
// full-name test could no longer tell a cut name from a whole one.
const char kHelper[] = "lpc_test_busy_child";

// A child of this test process. Killed and reaped on destruction unless the
// test reaped it.
class SpawnedChild {
public:
    // Starts the given program, or the helper when none is named, with its path as argv[0]. A
    // failed spawn leaves Pid() at 0, which the tests check before they use the child.
    explicit SpawnedChild(const QStringList& args, const QString& program = QString())
    {
        const QByteArray path = QFile::encodeName(
            program.isEmpty() ? lpctest::HelperPath(QString::fromLatin1(kHelper)) : program);
        // Owns the strings that argv points into, so it has to live until the spawn call returns.
        std::vector<QByteArray> storage{path};
        for (const QString& arg : args) {
            storage.push_back(arg.toLocal8Bit());
        }
        std::vector<char*> argv;
        for (QByteArray& item : storage) {
            argv.push_back(item.data());
        }
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        // glibc's posix_spawn returns only after the exec: /proc/PID/exe is
        // the helper by then.
        if (::posix_spawn(&pid_, path.constData(), nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
        }
    }
    // SIGKILL can't be caught or ignored, so the blocking wait in Reap comes to an end. A child
    // that was reaped is not signalled again, because the kernel may have given its pid to another
    // process.
    ~SpawnedChild()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            Reap();
        }
    }
    // A copy would kill and reap the same pid a second time.
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;

    pid_t Pid() const { return pid_; }

    // Blocks until the child ends, so call it only for a child that exits by itself or has been
    // killed. A wait broken off by a signal is repeated; any other error returns false and leaves
    // the child marked as not reaped.
    bool Reap()
    {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid_, &status, 0);
        } while (result < 0 && errno == EINTR);
        reaped_ = result == pid_;
        return reaped_;
    }
    // Reaps only a child that has already ended (a zombie).
    bool ReapIfEnded()
    {
        int status = 0;
        // With WNOHANG waitpid returns 0 while the child still runs. That is not its pid, so the
        // answer is false and the destructor still kills the child.
        reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return reaped_;
    }

private:
    pid_t pid_ = 0;
    bool reaped_ = false;
};

// Links are resolved because /proc/PID/exe names the resolved file, and the tests compare whole
// paths.
QString CanonicalHelperPath()
{
    return QFileInfo(lpctest::HelperPath(QString::fromLatin1(kHelper))).canonicalFilePath();
}

// The result points into the list, so it is valid only while that list lives unchanged. Null means
// the pid is not listed.
const platform::ProcessEntry* FindEntry(
    const std::vector<platform::ProcessEntry>& list, int64_t pid)
{
    for (const platform::ProcessEntry& entry : list) {
        if (entry.pid == pid) {
            return &entry;
        }
    }
    return nullptr;
}

// A /proc/PID/stat line with 52 fields around the given values.
QByteArray StatLine(const QByteArray& comm, char state, quint64 utime, quint64 stime, quint64 start)
{
    // pid, comm and state are fields 1 to 3, so the loop starts at 4.
    QByteArray line = "4242 (" + comm + ") " + QByteArray(1, state);
    for (int field = 4; field <= 52; ++field) {
        // Any field not set below is its own number times 1000, so reading the wrong column gives
        // a telling value: field 13 gives 13000. Some rows also search the line for these values,
        // so changing the pattern breaks them.
        quint64 value = static_cast<quint64>(field) * 1000;  // any other field
        if (field == 14) {
            value = utime;
        } else if (field == 15) {
            value = stime;
        } else if (field == 22) {
            value = start;
        }
        line += ' ' + QByteArray::number(value);
    }
    return line + '\n';
}

// Resets the switch on every way out of a test, including the early return of a failed QVERIFY;
// otherwise one failure would change the mode of the tests after it. The destructor sets false
// rather than the former value, so scopes must not be nested.
class FallbackScope {
public:
    explicit FallbackScope(bool on) { platform::SetPidfdDisabledForTesting(on); }
    ~FallbackScope() { platform::SetPidfdDisabledForTesting(false); }
};

// Fills a single bool column, which the caller must have added before: false for pidfd, true for
// the fallback.
void AddModeRows(const char* name)
{
    QTest::newRow(qPrintable(QStringLiteral("%1, pidfd").arg(QString::fromLatin1(name)))) << false;
    QTest::newRow(qPrintable(QStringLiteral("%1, /proc fallback").arg(QString::fromLatin1(name))))
        << true;
}

}  // namespace

// QtTest pairs each slot with the _data slot of the same name and runs it once for each row, so
// the two must be renamed together. A slot without a _data partner runs once.
class tst_Platform : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parseProcStat_data();
    void parseProcStat();
    void parseStatusKb_data();
    void parseStatusKb();
    void parseCounters_data();
    void parseCounters();
    void ticksTo100ns_data();
    void ticksTo100ns();

    void peerProcessIdIsConnectingProcess_data();
    void peerProcessIdIsConnectingProcess();
    void peerProcessIdUnreadable_data();
    void peerProcessIdUnreadable();

    void listProcessesHasOwnProcessNotThreads();
    void listProcessesHasChildWithFullName_data();
    void listProcessesHasChildWithFullName();

    void imagePathMatchesResolvedProgramPath_data();
    void imagePathMatchesResolvedProgramPath();
    void findProcessesByImage_data();
    void findProcessesByImage();
    void openFails_data();
    void openFails();
    void waitReportsEnd_data();
    void waitReportsEnd();
    void waitTimesOutOnLiveChild_data();
    void waitTimesOutOnLiveChild();

    void systemTimeIn100ns();
    void processTimesMatchCpuClock();
    void sampleBusyChild_data();
    void sampleBusyChild();
    void sampleFailsForOtherProcess_data();
    void sampleFailsForOtherProcess();
};

void tst_Platform::parseProcStat_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<char>("state");
    QTest::addColumn<quint64>("utime");
    QTest::addColumn<quint64>("stime");
    QTest::addColumn<quint64>("start");

    // Counted from the pid as field 1, the 7 and 3 are fields 14 and 15 and 95851 is field 22.
    // Field 8 is -1, so a negative number in an unused field must not spoil the line.
    QTest::newRow("taken from a live process")
        << QByteArray("4942 (cat) R 4937 4937 3778 0 -1 4194304 98 0 0 0 7 3 0 0 20 0 1 0 95851 "
                      "3133440 362 18446744073709551615 94791759015936 94791759035817 "
                      "140729390803216 0 0 0 0 0 0 0 0 0 17 14 0 0 0 0 0 94791759051824 "
                      "94791759053440 94792512880640 140729390811565 140729390811585 "
                      "140729390811585 140729390813163 0\n")
        << true << 'R' << quint64(7) << quint64(3) << quint64(95851);
    // The fields have to be counted from the last ')'. Counted from the first one, the state would
    // be read from "(b".
    QTest::newRow("comm with spaces and parentheses")
        << StatLine("a) (b c) 1 2", 'S', 11, 22, 33) << true << 'S' << quint64(11) << quint64(22)
        << quint64(33);
    QTest::newRow("comm ending in ')'")
        << StatLine("x))", 'Z', 1, 2, 3) << true << 'Z' << quint64(1) << quint64(2) << quint64(3);
    QTest::newRow("empty comm") << StatLine("", 'R', 5, 6, 7) << true << 'R' << quint64(5)
                                << quint64(6) << quint64(7);
    // Cut to 32 bits these would come out as 1, 2 and 3, plausible values that only the comparison
    // catches.
    QTest::newRow("times beyond 32 bits")
        << StatLine("big", 'R', Q_UINT64_C(0x1'0000'0001), Q_UINT64_C(0x2'0000'0002),
               Q_UINT64_C(0x3'0000'0003))
        << true << 'R' << Q_UINT64_C(0x1'0000'0001) << Q_UINT64_C(0x2'0000'0002)
        << Q_UINT64_C(0x3'0000'0003);

    const QByteArray good = StatLine("ok", 'R', 1, 2, 3);
    // In the invalid rows '?' and the zeros only fill the columns; the test returns before it
    // fetches them.
    QTest::newRow("empty") << QByteArray() << false << '?' << quint64(0) << quint64(0)
                           << quint64(0);
    QTest::newRow("no closing parenthesis")
        << QByteArray("12 (abc R 1 2 3") << false << '?' << quint64(0) << quint64(0) << quint64(0);
    // Field 21 is written as 21000, so the cut keeps fields 1 to 20 and the start time is missing.
    QTest::newRow("ends before field 22") << good.left(good.indexOf(" 21000")) << false << '?'
                                          << quint64(0) << quint64(0) << quint64(0);
    // " 1 2 " matches fields 14 and 15, so only utime is spoiled.
    QTest::newRow("utime not a number") << StatLine("ok", 'R', 1, 2, 3).replace(" 1 2 ", " x 2 ")
                                        << false << '?' << quint64(0) << quint64(0) << quint64(0);
    // The search text covers fields 22 and 23, so the minus sign lands on the start time and
    // nothing else.
    QTest::newRow("negative starttime") << QByteArray(good).replace(" 3 23000", " -3 23000")
                                        << false << '?' << quint64(0) << quint64(0) << quint64(0);
    QTest::newRow("state longer than one letter")
        << QByteArray(good).replace(") R ", ") RS ") << false << '?' << quint64(0) << quint64(0)
        << quint64(0);
}

void tst_Platform::parseProcStat()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);

    const std::optional<platform::ProcStat> stat =
        platform::ParseProcStat(std::string_view(text.constData(), size_t(text.size())));
    QCOMPARE(stat.has_value(), valid);
    if (!valid) {
        return;
    }
    QFETCH(char, state);
    QFETCH(quint64, utime);
    QFETCH(quint64, stime);
    QFETCH(quint64, start);
    QCOMPARE(stat->state, state);
    QCOMPARE(quint64(stat->utime_ticks), utime);
    QCOMPARE(quint64(stat->stime_ticks), stime);
    QCOMPARE(quint64(stat->start_time), start);
    // The rows carry different pids and have no column for them, so only the sign is checked.
    QVERIFY(stat->pid > 0);
}

void tst_Platform::parseStatusKb_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("found");
    QTest::addColumn<quint64>("kb");

    QTest::newRow("RssAnon") << QByteArray("RssAnon") << true << quint64(152);
    QTest::newRow("VmSwap") << QByteArray("VmSwap") << true << quint64(4096);
    // The key stands at the very start of the text, with no newline before it, and its value is a
    // name, not an amount.
    QTest::newRow("first line") << QByteArray("Name") << false << quint64(0);
    QTest::newRow("last line without newline") << QByteArray("VmPTE") << true << quint64(44);
    // "Rss" begins two of the keys, so a match has to run up to the colon.
    QTest::newRow("prefix of a present key") << QByteArray("Rss") << false << quint64(0);
    QTest::newRow("absent") << QByteArray("VmPin") << false << quint64(0);
    // The value is a number, but it has no kB unit and must not be returned as an amount.
    QTest::newRow("not in kB") << QByteArray("Threads") << false << quint64(0);
}

void tst_Platform::parseStatusKb()
{
    QFETCH(QByteArray, key);
    QFETCH(bool, found);
    QFETCH(quint64, kb);

    // RssAnonX stands before RssAnon on purpose: a parser that compares only the start of the line
    // would return 999 instead of 152. The last line has no newline, so the end of the text must
    // end a value too.
    const std::string_view status = "Name:\tlpc_test_busy_c\n"
                                    "State:\tR (running)\n"
                                    "RssAnonX:\t     999 kB\n"
                                    "RssAnon:\t     152 kB\n"
                                    "Threads:\t1\n"
                                    "VmSwap:\t    4096 kB\n"
                                    "VmPTE:\t      44 kB";
    const std::optional<uint64_t> value =
        platform::ParseStatusKb(status, std::string_view(key.constData(), size_t(key.size())));
    QCOMPARE(value.has_value(), found);
    if (found) {
        QCOMPARE(quint64(*value), kb);
    }
}

void tst_Platform::parseCounters_data()
{
    QTest::addColumn<QString>(
        "parser");  // "forks" (/proc/stat), "last pid" (/proc/loadavg), "Tgid"
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("found");
    QTest::addColumn<quint64>("value");

    // The wanted line is neither first nor last, and two of its neighbours also begin with "proc".
    const QByteArray stat = "cpu  10 20 30\ncpu0 1 2 3\nintr 5 6 7\nctxt 88\nbtime 1700000000\n"
                            "processes 123456\nprocs_running 3\nprocs_blocked 0\n";
    QTest::newRow("forks") << "forks" << stat << true << quint64(123456);
    QTest::newRow("forks, no processes line")
        << "forks" << QByteArray("procs_running 3\n") << false << quint64(0);
    QTest::newRow("last pid") << "last pid" << QByteArray("0.20 0.18 0.12 1/80 11206\n") << true
                              << quint64(11206);
    // With the last field gone the line ends in "1/80", and neither half of it may be taken for a
    // pid.
    QTest::newRow("last pid, not a number")
        << "last pid" << QByteArray("0.20 0.18 0.12 1/80\n") << false << quint64(0);
    // Pid differs from Tgid by one here, so taking the wrong line would show.
    QTest::newRow("Tgid") << "Tgid" << QByteArray("Name:\tx\nTgid:\t4242\nNgid:\t0\nPid:\t4243\n")
                          << true << quint64(4242);
    QTest::newRow("Tgid absent") << "Tgid" << QByteArray("Name:\tx\nPid:\t4243\n") << false
                                 << quint64(0);
}

void tst_Platform::parseCounters()
{
    QFETCH(QString, parser);
    QFETCH(QByteArray, text);
    QFETCH(bool, found);
    QFETCH(quint64, value);
    const std::string_view view(text.constData(), size_t(text.size()));
    // Any name other than the first two ends up at ParseStatusNumber, so a new kind of row needs
    // its own branch here.
    const std::optional<uint64_t> parsed = parser == "forks" ? platform::ParseForkCount(view)
        : parser == "last pid"                               ? platform::ParseLastPid(view)
                               : platform::ParseStatusNumber(view, "Tgid");
    QCOMPARE(parsed.has_value(), found);
    if (found) {
        QCOMPARE(quint64(*parsed), value);
    }
}

void tst_Platform::ticksTo100ns_data()
{
    QTest::addColumn<quint64>("ticks");
    QTest::addColumn<quint64>("per_second");
    QTest::addColumn<quint64>("expected");

    QTest::newRow("none") << quint64(0) << quint64(100) << quint64(0);
    QTest::newRow("one tick at 100 Hz") << quint64(1) << quint64(100) << quint64(100'000);
    // 10^7 / 1024 is 9765.625, and the fraction is dropped.
    QTest::newRow("one tick at 1024 Hz rounds down")
        << quint64(1) << quint64(1024) << quint64(9'765);
    QTest::newRow("one second at 1024 Hz") << quint64(1024) << quint64(1024) << quint64(10'000'000);
    // ticks * 10^7 would overflow here; the result itself fits.
    QTest::newRow("product beyond 64 bits")
        << Q_UINT64_C(10'000'000'000'000) << quint64(100) << Q_UINT64_C(1'000'000'000'000'000'000);
}

void tst_Platform::ticksTo100ns()
{
    QFETCH(quint64, ticks);
    QFETCH(quint64, per_second);
    QFETCH(quint64, expected);
    // In the last row 10^13 ticks times 10^7 is 10^20, above the 64-bit limit of about 1.8 *
    // 10^19, while the result is 10^18. A conversion that multiplies everything before it divides
    // fails there.
    QCOMPARE(quint64(platform::TicksTo100ns(ticks, per_second)), expected);
}

void tst_Platform::peerProcessIdIsConnectingProcess_data()
{
    QTest::addColumn<bool>("from_child");
    QTest::newRow("this process") << false;
    QTest::newRow("a child") << true;
}

void tst_Platform::peerProcessIdIsConnectingProcess()
{
    QFETCH(bool, from_child);

    QLocalServer server;
    QVERIFY2(server.listen(lpctest::UniqueServerName()), qPrintable(server.errorString()));

    QLocalSocket own_client;
    std::unique_ptr<SpawnedChild> child;
    int64_t expected = 0;
    if (from_child) {
        // Here the peer is another process, so an answer that simply gave this process's own pid
        // would fail, though it would pass the other row.
        child = std::make_unique<SpawnedChild>(
            QStringList{QStringLiteral("connect"), server.fullServerName()});
        QVERIFY(child->Pid() > 0);
        expected = child->Pid();
    } else {
        own_client.connectToServer(server.fullServerName());
        expected = ::getpid();
    }
    // No event loop runs inside a test function, so the server needs this blocking wait to take
    // the connection.
    QVERIFY(server.waitForNewConnection(lpctest::TimeoutMs()));
    QLocalSocket* accepted = server.nextPendingConnection();
    QVERIFY(accepted);
    QCOMPARE(platform::PeerProcessId(accepted->socketDescriptor()), expected);
    QCOMPARE(platform::CurrentProcessId(), int64_t(::getpid()));
}

void tst_Platform::peerProcessIdUnreadable_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("negative descriptor") << QStringLiteral("negative");
    QTest::newRow("beyond the descriptor range") << QStringLiteral("huge");
    QTest::newRow("regular file") << QStringLiteral("file");
    QTest::newRow("socket never connected") << QStringLiteral("unconnected");
}

void tst_Platform::peerProcessIdUnreadable()
{
    QFETCH(QString, kind);

    QTemporaryFile file;
    int socket_fd = -1;
    intptr_t fd = -1;
    if (kind == QLatin1String("huge")) {
        // 2^40 doesn't fit an int. Cut to 32 bits it would become 0, which can be an open
        // descriptor.
        fd = intptr_t(1) << 40;
    } else if (kind == QLatin1String("file")) {
        QVERIFY(file.open());
        fd = file.handle();
    } else if (kind == QLatin1String("unconnected")) {
        socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(socket_fd >= 0);
        fd = socket_fd;
    }
    QCOMPARE(platform::PeerProcessId(fd), int64_t(0));
    // For the other kinds this gets -1. The temporary file closes its own descriptor, so only the
    // socket is closed here.
    platform::CloseDescriptor(socket_fd);
}

void tst_Platform::listProcessesHasOwnProcessNotThreads()
{
    // A second thread, so that a listing of threads would show its id.
    std::atomic<int64_t> thread_id{0};
    QSemaphore release;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        // This is the kernel's thread id, the number /proc would show; in a second thread it
        // differs from getpid().
        thread_id = ::gettid();
        // Keeps the thread alive during the listing. If it had already ended, its absence from the
        // list would prove nothing.
        release.acquire();
    }));
    thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(thread_id != 0, lpctest::TimeoutMs());

    const std::vector<platform::ProcessEntry> list = platform::ListProcesses();
    // Released before the checks below, so that a failed one can't return while the thread still
    // waits on the semaphore.
    release.release();
    QVERIFY(thread->wait(lpctest::TimeoutMs()));

    const platform::ProcessEntry* self = FindEntry(list, ::getpid());
    QVERIFY(self);
    QCOMPARE(QString::fromStdString(self->image_path),
        QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    QCOMPARE(QString::fromStdString(self->exe_name), QStringLiteral("tst_Platform"));
    QVERIFY(!FindEntry(list, thread_id));

    QSet<int64_t> pids;
    for (const platform::ProcessEntry& entry : list) {
        QVERIFY(entry.pid > 0);
        QVERIFY2(!pids.contains(entry.pid), "a pid is listed twice");
        pids.insert(entry.pid);
    }
}

void tst_Platform::listProcessesHasChildWithFullName_data()
{
    QTest::addColumn<bool>("delete_image");
    QTest::newRow("image in place") << false;
    QTest::newRow("image deleted while running") << true;
}

void tst_Platform::listProcessesHasChildWithFullName()
{
    QFETCH(bool, delete_image);

    QString program = CanonicalHelperPath();
    QTemporaryDir dir;
    if (delete_image) {
        QVERIFY(dir.isValid());
        // Built on the resolved folder, because the path is compared as text with the one the
        // kernel reports.
        const QString copy = QFileInfo(dir.path()).canonicalFilePath() + QLatin1Char('/') +
            QString::fromLatin1(kHelper);
        QVERIFY(QFile::copy(program, copy));
        program = copy;
    }
    SpawnedChild child({QStringLiteral("idle")}, program);
    QVERIFY(child.Pid() > 0);
    QString expected_path = program;
    if (delete_image) {
        // Removed only after the start: the process keeps running from the deleted file, and Linux
        // then appends " (deleted)" to what /proc/PID/exe shows.
        QVERIFY(QFile::remove(program));
        expected_path += QStringLiteral(" (deleted)");
    }

    const std::vector<platform::ProcessEntry> list = platform::ListProcesses();
    const platform::ProcessEntry* entry = FindEntry(list, child.Pid());
    QVERIFY(entry);
    // The listing passes the kernel's suffix on, and the name below carries it as well:
    // "lpc_test_busy_child (deleted)".
    QCOMPARE(QString::fromStdString(entry->image_path), expected_path);
    // 19 characters, so a name taken from comm (15) would come out cut.
    QCOMPARE(QString::fromStdString(entry->exe_name), QFileInfo(expected_path).fileName());
}

void tst_Platform::imagePathMatchesResolvedProgramPath_data()
{
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<bool>("delete_image");
    for (bool fallback : {false, true}) {
        const QString mode = fallback ? QStringLiteral("/proc fallback") : QStringLiteral("pidfd");
        QTest::newRow(qPrintable(QStringLiteral("image in place, ") + mode)) << fallback << false;
        QTest::newRow(qPrintable(QStringLiteral("image deleted, ") + mode)) << fallback << true;
    }
}

void tst_Platform::imagePathMatchesResolvedProgramPath()
{
    QFETCH(bool, fallback);
    QFETCH(bool, delete_image);
    FallbackScope scope(fallback);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(QString::fromLatin1(kHelper));
    QVERIFY(QFile::copy(CanonicalHelperPath(), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::permissions(CanonicalHelperPath())));
    // Started and named through a symbolic link: both sides resolve it.
    const QString link = dir.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(copy, link));
    int error = 0;
    // Resolved while the file still exists, since a removed path can't be resolved any more.
    const std::optional<std::string> resolved =
        platform::CanonicalProgramPath(QFile::encodeName(link).toStdString(), &error);
    QVERIFY(resolved);
    QCOMPARE(QString::fromStdString(*resolved), QFileInfo(copy).canonicalFilePath());

    SpawnedChild child({QStringLiteral("idle")}, link);
    QVERIFY(child.Pid() > 0);
    if (delete_image) {
        QVERIFY(QFile::remove(copy));
    }
    // In the deleted rows the file is already gone when the process is opened.
    const platform::ProcessHandle handle = platform::OpenProcess(child.Pid(), &error);
    QVERIFY(handle != platform::kInvalidProcessHandle);
    const std::optional<std::string> image =
        platform::ProcessImagePath(handle, child.Pid(), &error);
    QVERIFY2(image, qPrintable(qt_error_string(error)));
    // Unlike the entries of ListProcesses, this path must come without " (deleted)": resolved was
    // computed before the removal, so a suffix would make the two differ.
    QCOMPARE(*image, *resolved);
    QVERIFY(platform::KillProcess(handle, &error));
    QVERIFY(platform::WaitProcessEnded(handle, lpctest::TimeoutMs(), &error));
    platform::CloseProcess(handle);
    QVERIFY(!platform::CanonicalProgramPath("/nonexistent/lpc-program", &error));
    QCOMPARE(error, int(ENOENT));
}

void tst_Platform::findProcessesByImage_data()
{
    QTest::addColumn<bool>("cached");  // one cache across all the searches
    QTest::newRow("each search reads /proc afresh") << false;
    QTest::newRow("searches share what they read") << true;
}

void tst_Platform::findProcessesByImage()
{
    QFETCH(bool, cached);
    platform::ProcessImageCache cache;
    // A null cache is the mode in which nothing is kept between searches; both rows must find the
    // same processes.
    platform::ProcessImageCache* images = cached ? &cache : nullptr;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    const QString program = folder + QStringLiteral("/program");
    const QString other = folder + QStringLiteral("/other");
    const QString hard_link = folder + QStringLiteral("/hard-link");
    for (const QString& copy : {program, other}) {
        QVERIFY(QFile::copy(CanonicalHelperPath(), copy));
        QVERIFY(QFile::setPermissions(copy, QFile::permissions(CanonicalHelperPath())));
    }
    // A hard link is the same file under another path. Its process must not count as one of
    // program, so matching by inode alone would fail the first search.
    QVERIFY(::link(QFile::encodeName(program).constData(),
                QFile::encodeName(hard_link).constData()) == 0);
    const std::string target = QFile::encodeName(program).toStdString();
    // Both sides of each comparison are sorted, so the order in which the pids are found doesn't
    // matter. The searches of one row share the same images pointer.
    auto find = [&](const std::string& image) {
        std::vector<int64_t> pids = platform::FindProcessesByImage(image, images);
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    auto pids = [](std::initializer_list<int64_t> list) {
        std::vector<int64_t> sorted(list);
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    };

    // Held by pointer so that it can be ended in the middle of the test, while the other children
    // live to its end.
    auto first = std::make_unique<SpawnedChild>(QStringList{QStringLiteral("idle")}, program);
    SpawnedChild of_other({QStringLiteral("idle")}, other);
    SpawnedChild of_hard_link({QStringLiteral("idle")}, hard_link);
    QVERIFY(first->Pid() > 0 && of_other.Pid() > 0 && of_hard_link.Pid() > 0);
    const int64_t first_pid = first->Pid();
    QCOMPARE(find(target), pids({first_pid}));

    // A process that came after a search (with a thread: /proc answers for
    // its id too) and one that ended since, the image file removed
    // meanwhile; the other program's process, read before.
    SpawnedChild second({QStringLiteral("threads")}, program);
    QVERIFY(second.Pid() > 0);
    // Each folder in here is one thread. The search waits for the second one, or there would be no
    // thread id that could be reported by mistake.
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(second.Pid()));
    // At least two: a sanitizer's runtime may add a thread of its own.
    QTRY_VERIFY_WITH_TIMEOUT(
        tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() >= 2, lpctest::TimeoutMs());
    // Kills and reaps the child, so a cache filled by the first search now knows a pid that no
    // longer exists.
    first.reset();
    QVERIFY(QFile::remove(program));
    // The target path no longer exists on disk, yet the process started from it must still be
    // found.
    QCOMPARE(find(target), pids({second.Pid()}));
    QCOMPARE(find(QFile::encodeName(other).toStdString()), pids({of_other.Pid()}));

    // A child of this process between fork and exec shows this process's
    // image; it must be seen once it runs the program.
    int gate[2];
    // The pipe holds the forked child just before its exec: it blocks in read until this process
    // writes a byte.
    QVERIFY(::pipe(gate) == 0);
    // The path and arguments are prepared before the fork, so the child has nothing to allocate.
    // After a fork from a process that may have threads, only async-signal-safe calls are allowed
    // until the exec.
    const QByteArray exec_path = QFile::encodeName(other);
    char idle[] = "idle";
    char* argv[] = {const_cast<char*>(exec_path.constData()), idle, nullptr};
    const pid_t forked = ::fork();
    // The child uses only close, read, execve and _exit; a plain exit would run this process's
    // exit handlers a second time.
    if (forked == 0) {
        char byte = 0;
        ::close(gate[1]);
        // If the write end closes without a byte, read returns 0 and the child exits. That works
        // only because the child closed its own copy of the write end above.
        if (::read(gate[0], &byte, 1) == 1) {
            ::execve(exec_path.constData(), argv, environ);
        }
        ::_exit(127);
    }
    QVERIFY(forked > 0);
    ::close(gate[0]);
    // In the cached row this search meets the forked pid while it still shows the test's own
    // image. An answer kept from here must not hide the process after its exec, when the pid stays
    // the same.
    QCOMPARE(find(QFile::encodeName(other).toStdString()), pids({of_other.Pid()}));
    QCOMPARE(::write(gate[1], "x", 1), ssize_t(1));
    ::close(gate[1]);
    std::vector<int64_t> found;
    // The exec happens at some time after the write, so the search is repeated until both
    // processes show.
    QTRY_VERIFY_WITH_TIMEOUT(
        (found = find(QFile::encodeName(other).toStdString())).size() == 2, lpctest::TimeoutMs());
    QCOMPARE(found, pids({of_other.Pid(), forked}));
    ::kill(forked, SIGKILL);
    // This child is not held by a SpawnedChild, so it has to be killed and reaped by hand.
    QCOMPARE(::waitpid(forked, nullptr, 0), forked);
}

void tst_Platform::openFails_data()
{
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<qint64>("pid");
    // When this is true, the value in the pid column is replaced in the test.
    QTest::addColumn<bool>("reaped_child");  // use the pid of a child just reaped instead
    QTest::addColumn<int>("expected_error");

    for (bool fallback : {false, true}) {
        const QString mode = fallback ? QStringLiteral("/proc fallback") : QStringLiteral("pidfd");
        QTest::newRow(qPrintable(QStringLiteral("pid zero, ") + mode))
            << fallback << qint64(0) << false << int(EINVAL);
        QTest::newRow(qPrintable(QStringLiteral("negative pid, ") + mode))
            << fallback << qint64(-1) << false << int(EINVAL);
        // 2^32 cut to 32 bits would turn into pid 0, so the range has to be checked before the
        // value is narrowed.
        QTest::newRow(qPrintable(QStringLiteral("beyond pid_t, ") + mode))
            << fallback << qint64(Q_INT64_C(1) << 32) << false << int(EINVAL);
        QTest::newRow(qPrintable(QStringLiteral("reaped child, ") + mode))
            << fallback << qint64(0) << true << int(ESRCH);
    }
}

void tst_Platform::openFails()
{
    QFETCH(bool, fallback);
    QFETCH(qint64, pid);
    QFETCH(bool, reaped_child);
    QFETCH(int, expected_error);

    if (reaped_child) {
        // The helper is asked to exit by itself, so the blocking Reap returns. After it the pid
        // names no process, which must give ESRCH, not the EINVAL of a pid that is out of range.
        SpawnedChild child({QStringLiteral("exit"), QStringLiteral("0")});
        QVERIFY(child.Pid() > 0);
        QVERIFY(child.Reap());
        pid = child.Pid();
    }
    FallbackScope scope(fallback);

    int error = 0;
    QCOMPARE(platform::OpenProcess(pid, &error), platform::kInvalidProcessHandle);
    QCOMPARE(error, expected_error);
    // Cleared so that the code checked next can only come from this second call.
    error = 0;
    QVERIFY(!platform::OpenSampleHandle(pid, &error));
    QCOMPARE(error, expected_error);
    // A null error pointer is allowed.
    QVERIFY(!platform::OpenSampleHandle(pid, nullptr));
}

void tst_Platform::waitReportsEnd_data()
{
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<bool>("kill");
    for (bool fallback : {false, true}) {
        const QString mode = fallback ? QStringLiteral("/proc fallback") : QStringLiteral("pidfd");
        QTest::newRow(qPrintable(QStringLiteral("killed, ") + mode)) << fallback << true;
        QTest::newRow(qPrintable(QStringLiteral("exits by itself, ") + mode)) << fallback << false;
    }
}

void tst_Platform::waitReportsEnd()
{
    QFETCH(bool, fallback);
    QFETCH(bool, kill);
    FallbackScope scope(fallback);

    // The idle child ends only when killed; the other one exits on its own with status 3.
    SpawnedChild child(kill ? QStringList{QStringLiteral("idle")}
                            : QStringList{QStringLiteral("exit"), QStringLiteral("3")});
    QVERIFY(child.Pid() > 0);
    int error = 0;
    // A child that exits by itself may already be a zombie here. Nobody has reaped it, so opening
    // it must still work.
    const platform::ProcessHandle handle = platform::OpenProcess(child.Pid(), &error);
    QVERIFY2(handle != platform::kInvalidProcessHandle, qPrintable(qt_error_string(error)));

    if (kill) {
        QVERIFY2(platform::KillProcess(handle, &error), qPrintable(qt_error_string(error)));
    }
    QVERIFY2(platform::WaitProcessEnded(handle, lpctest::TimeoutMs(), &error),
        qPrintable(qt_error_string(error)));
    // Still a zombie: nobody but this test reaps it.
    QVERIFY(child.ReapIfEnded());

    // After the reap the handle still answers "ended"; a kill has no target.
    QVERIFY(platform::WaitProcessEnded(handle, 0, &error));
    error = 0;
    // The handle stays open past the reap, and a kill through it must report ESRCH rather than
    // reach whatever process may have the pid by then.
    QVERIFY(!platform::KillProcess(handle, &error));
    QCOMPARE(error, int(ESRCH));
    platform::CloseProcess(handle);
}

void tst_Platform::waitTimesOutOnLiveChild_data()
{
    QTest::addColumn<bool>("fallback");
    AddModeRows("idle child");
}

void tst_Platform::waitTimesOutOnLiveChild()
{
    QFETCH(bool, fallback);
    FallbackScope scope(fallback);

    SpawnedChild child({QStringLiteral("idle")});
    QVERIFY(child.Pid() > 0);
    int error = 0;
    const platform::ProcessHandle handle = platform::OpenProcess(child.Pid(), &error);
    QVERIFY(handle != platform::kInvalidProcessHandle);

    // Preset to -1 so that the 0 below shows the call wrote it. A time-out returns false with
    // error 0, which is how a caller tells it from a failed wait.
    error = -1;
    QVERIFY(!platform::WaitProcessEnded(handle, 0, &error));
    QCOMPARE(error, 0);
    error = -1;
    QVERIFY(!platform::WaitProcessEnded(handle, 30, &error));
    QCOMPARE(error, 0);
    // False here means that the child is still running, so neither wait ended it.
    QVERIFY(!child.ReapIfEnded());

    // The handle still works after the time-outs.
    QVERIFY(platform::KillProcess(handle, &error));
    QVERIFY(platform::WaitProcessEnded(handle, lpctest::TimeoutMs(), &error));
    platform::CloseProcess(handle);
}

void tst_Platform::systemTimeIn100ns()
{
    QElapsedTimer outer;
    // The outer timer starts before the first reading and is read after the second; the inner one
    // starts between them. This order gives the upper and the lower limit below.
    outer.start();
    const uint64_t first = platform::SystemTime100ns();
    QElapsedTimer inner;
    inner.start();
    while (!inner.hasExpired(20)) { }
    const uint64_t second = platform::SystemTime100ns();
    const qint64 outer_ns = outer.nsecsElapsed();

    // Both clocks are monotonic: the span read in between lies inside the
    // outer one and covers the inner one.
    const quint64 span_ns = (second - first) * 100;
    // Readings come in units of 100 ns, so the span can be off by one unit either way; hence the
    // extra 100 in both checks.
    QVERIFY2(span_ns <= quint64(outer_ns) + 100, qPrintable(QString::number(span_ns)));
    QVERIFY2(span_ns + 100 >= 20'000'000u, qPrintable(QString::number(span_ns)));
}

void tst_Platform::processTimesMatchCpuClock()
{
    int error = 0;
    std::optional<platform::SampleHandle> handle = platform::OpenSampleHandle(::getpid(), &error);
    QVERIFY2(handle, qPrintable(qt_error_string(error)));

    // Burn some cpu of our own, then bracket the figure with the process cpu
    // clock, which counts the same time in nanoseconds.
    const std::clock_t begin = std::clock();
    // A tenth of a second of cpu time is about ten ticks at 100 ticks a second, enough to stand
    // out from the rounding.
    while (std::clock() - begin < CLOCKS_PER_SEC / 10) { }
    const std::clock_t before = std::clock();
    uint64_t kernel = 0;
    uint64_t user = 0;
    QVERIFY2(platform::ReadProcessTimes(*handle, &kernel, &user, &error),
        qPrintable(qt_error_string(error)));
    // Taken after the read, so the figure from /proc must lie between before and after.
    const std::clock_t after = std::clock();
    platform::CloseSampleHandle(*handle);

    // /proc rounds down to whole ticks; allow two on each side.
    const double tick_100ns = 1e7 / double(::sysconf(_SC_CLK_TCK));
    // CLOCKS_PER_SEC is 1000000 on POSIX systems, which makes this factor 10. A tick at 100 Hz is
    // 100000 of the same units.
    const double to_100ns = 1e7 / double(CLOCKS_PER_SEC);
    // The two parts are rounded separately, so their sum can fall short by almost two ticks.
    const double total = double(kernel + user);
    QVERIFY2(total >= double(before) * to_100ns - 2 * tick_100ns,
        qPrintable(QStringLiteral("%1 < %2").arg(total).arg(double(before) * to_100ns)));
    QVERIFY2(total <= double(after) * to_100ns + 2 * tick_100ns,
        qPrintable(QStringLiteral("%1 > %2").arg(total).arg(double(after) * to_100ns)));
}

void tst_Platform::sampleBusyChild_data()
{
    QTest::addColumn<bool>("fallback");
    AddModeRows("spinning child");
}

void tst_Platform::sampleBusyChild()
{
    QFETCH(bool, fallback);
    FallbackScope scope(fallback);
    // Passed to the helper as its argument, and also the least private memory expected below: 32
    // << 20 is 33554432 bytes.
    constexpr quint64 kMiB = 32;

    SpawnedChild child({QStringLiteral("spin"), QString::number(kMiB)});
    QVERIFY(child.Pid() > 0);
    int error = 0;
    std::optional<platform::SampleHandle> handle = platform::OpenSampleHandle(child.Pid(), &error);
    QVERIFY2(handle, qPrintable(qt_error_string(error)));
    // Shows which way is really in use, so that a fallback row can't pass by quietly using a
    // pidfd.
    QCOMPARE(handle->pidfd >= 0, !fallback);
    QCOMPARE(handle->pid, int64_t(child.Pid()));
    QVERIFY(handle->start_time > 0);

    uint64_t kernel = 0;
    uint64_t user = 0;
    // Repeated because a child that has just started may not have a full tick of user time yet.
    QTRY_VERIFY_WITH_TIMEOUT(
        platform::ReadProcessTimes(*handle, &kernel, &user, &error) && user > 0,
        lpctest::TimeoutMs());

    uint64_t bytes = 0;
    // Repeated as well, since the child may still be filling its memory.
    QTRY_VERIFY_WITH_TIMEOUT(
        platform::ReadPrivateMemory(*handle, &bytes, &error) && bytes >= kMiB << 20,
        lpctest::TimeoutMs());
    // Whole kB times 1024, and not kB read as bytes twice over.
    QCOMPARE(bytes % 1024, quint64(0));
    // 32 MiB is 2^25 bytes; multiplied by 1024 once too often it would be 2^35, above this limit
    // of 2^32.
    QVERIFY2(bytes < quint64(1) << 32, qPrintable(QString::number(bytes)));
    platform::CloseSampleHandle(*handle);
}

void tst_Platform::sampleFailsForOtherProcess_data()
{
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<QString>("state");
    for (bool fallback : {false, true}) {
        const QString mode = fallback ? QStringLiteral("/proc fallback") : QStringLiteral("pidfd");
        QTest::newRow(qPrintable(QStringLiteral("zombie, ") + mode))
            << fallback << QStringLiteral("zombie");
        QTest::newRow(qPrintable(QStringLiteral("reaped, ") + mode))
            << fallback << QStringLiteral("reaped");
        // What a reused pid looks like: a live process with another start time.
        QTest::newRow(qPrintable(QStringLiteral("other start time, ") + mode))
            << fallback << QStringLiteral("restarted");
    }
}

void tst_Platform::sampleFailsForOtherProcess()
{
    QFETCH(bool, fallback);
    QFETCH(QString, state);
    FallbackScope scope(fallback);

    SpawnedChild child({QStringLiteral("idle")});
    QVERIFY(child.Pid() > 0);
    int error = 0;
    std::optional<platform::SampleHandle> handle = platform::OpenSampleHandle(child.Pid(), &error);
    QVERIFY(handle);
    uint64_t kernel = 0;
    uint64_t user = 0;
    uint64_t bytes = 0;
    // Both reads must work first, so that the failures below come from the change of state and not
    // from a bad handle.
    QVERIFY(platform::ReadProcessTimes(*handle, &kernel, &user, &error));
    QVERIFY(platform::ReadPrivateMemory(*handle, &bytes, &error));

    if (state == QLatin1String("restarted")) {
        // The pid still names a live process, so only the comparison of start times can reject it.
        handle->start_time += 1;
    } else {
        const platform::ProcessHandle process = platform::OpenProcess(child.Pid(), &error);
        QVERIFY(process != platform::kInvalidProcessHandle);
        QVERIFY(platform::KillProcess(process, &error));
        // The kill only sends the signal; without this wait the child might still be alive when it
        // is sampled.
        QVERIFY(platform::WaitProcessEnded(process, lpctest::TimeoutMs(), &error));
        platform::CloseProcess(process);
        // In the "zombie" rows the child stays unreaped until its destructor runs. Its /proc entry
        // still exists then, and the reads must refuse it all the same.
        if (state == QLatin1String("reaped")) {
            QVERIFY(child.Reap());
        }
    }

    error = 0;
    QVERIFY(!platform::ReadProcessTimes(*handle, &kernel, &user, &error));
    QCOMPARE(error, int(ESRCH));
    error = 0;
    // The memory read must do its own check and give the same error, not rely on the times having
    // been read before.
    QVERIFY(!platform::ReadPrivateMemory(*handle, &bytes, &error));
    QCOMPARE(error, int(ESRCH));
    platform::CloseSampleHandle(*handle);
}

// Creates a QCoreApplication without a GUI, which is enough for the local sockets and for
// applicationFilePath().
QTEST_GUILESS_MAIN(tst_Platform)
#include "tst_Platform.moc"
