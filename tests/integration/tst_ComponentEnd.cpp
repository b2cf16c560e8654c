// A component's last moments, with real processes on both SDKs: what it
// sends right before it leaves reaches the host, ahead of "componentClosed";
// work it does after closing its connection during an unload is not cut
// short; outside an unload the end of its connection still ends it.
#include "TestSupport.h"
#include "components/ComponentManager.h"
#include "lpcserver/lpcserver.h"
#include "transport/DataBus.h"
#include "transport/LocalServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace lpcserver;

namespace {

QString ClosingComponent(const QString& tag, const QString& kind)
{
    if (kind == QLatin1String("python")) {
        return lpctest::ComponentProgram(
            tag, QStringLiteral(LPC_SOURCE_DIR "/tests/helpers/python_component.py"));
    }
    return lpctest::ComponentProgram(tag,
        kind == QLatin1String("raw") ? QStringLiteral("lpc_test_raw_component")
                                     : QStringLiteral("fake_component"));
}

// Counts a component's notifications as the host callback gets them, and
// what came in the wrong order or after the component's "componentClosed".
// Light on purpose: tens of thousands of packets pass.
struct LastWordsWatch {
    std::string id;
    QMutex mutex;
    long received = 0;  // guarded by mutex, like the rest
    long out_of_order = 0;
    long after_closed = 0;
    long before_closed = -1;  // received when "componentClosed" came
    int closed_reports = 0;
    bool poke = false;  // notify the component on its first packet
    int slow_us = 0;  // a host that takes this long over each packet

    static bool Call(const tag_LPCCallBackData& data, void* user_data)
    {
        auto* self = static_cast<LastWordsWatch*>(user_data);
        if (self->slow_us > 0 && data.source_id == self->id) {
            std::this_thread::sleep_for(std::chrono::microseconds(self->slow_us));
        }
        QMutexLocker locker(&self->mutex);
        if (data.source_id == self->id && self->poke && self->received == 0) {
            tag_LPCNotifyData notify;
            notify.destination_id = self->id;
            notify.body = "poke";
            Notify(notify);
        }
        if (data.source_id == self->id) {
            if (data.body.compare(0, data.body.find('.'), std::to_string(self->received)) != 0) {
                ++self->out_of_order;
            }
            if (self->closed_reports > 0) {
                ++self->after_closed;
            }
            ++self->received;
        } else if (lpctest::MethodOf(data.body) == "componentClosed" &&
            data.body.find("\"" + self->id + "\"") != std::string::npos) {
            if (self->closed_reports++ == 0) {
                self->before_closed = self->received;
            }
        }
        return true;
    }

    int ClosedReports()
    {
        QMutexLocker locker(&mutex);
        return closed_reports;
    }
};

QByteArray CleanupText()
{
    QByteArray text;
    for (int i = 0; i < 1000; ++i) {
        text += "cleaned up " + QByteArray::number(i) + "\n";
    }
    return text;
}

// The library's word that it had to leave a thread running.
class LeftBehindCount {
public:
    LeftBehindCount() { previous_ = qInstallMessageHandler(&LeftBehindCount::Handle); }
    ~LeftBehindCount() { qInstallMessageHandler(previous_); }
    int Count() const { return count_.load(); }

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (text.contains(QLatin1String("did not end"))) {
            ++count_;
        }
        previous_(type, context, text);
    }
    static inline std::atomic<int> count_{0};
    static inline QtMessageHandler previous_ = nullptr;
};

}  // namespace

class TestComponentEnd : public lpctest::DirectBusTest {
    Q_OBJECT

    bool NotifyServer(const std::string& body)
    {
        tag_LPCNotifyData notify;
        notify.destination_id = "0";
        notify.body = body;
        return Notify(notify);
    }

private Q_SLOTS:
    void init() { QVERIFY(SetUpBus()); }
    void cleanup() { QVERIFY(TearDownBus()); }

    // 1 KiB notifications, then the component leaves at once: every one
    // the SDK accepted reaches the host callback, in order, and before the
    // component's "componentClosed". Leaving by Close() ends the connection
    // first; _exit() may let the host see the process's end first.
    void lastNotificationsArrive_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("how");
        QTest::addColumn<long>("count");
        QTest::addColumn<int>("slow_us");
        const long count = lpctest::LoadScaled(20000, 1000);
        QTest::newRow("C++, each packet written, Close")
            << "cpp" << QStringList{"each", "close"} << count << 0;
        QTest::newRow("C++, bursts queued, Close")
            << "cpp" << QStringList{"queued", "close"} << count << 0;
        QTest::newRow("C++, each packet written, _exit")
            << "cpp" << QStringList{"each", "exit"} << count << 0;
        // Gone before the host has set its connection up.
        QTest::newRow("C++, a few packets, _exit")
            << "cpp" << QStringList{"each", "exit"} << 50L << 0;
        QTest::newRow("C++, a few packets queued, Close")
            << "cpp" << QStringList{"queued", "close"} << 50L << 0;
        // Not on Windows: no Python there, and a pipe has no half close.
#if !defined(Q_OS_WIN)
        QTest::newRow("Python, close") << "python" << QStringList() << count << 0;
        // Its reading half ended first, so the host's write to it fails
        // while its packets still come.
        QTest::newRow("reading half closed, host writes") << "raw" << QStringList() << count << 0;
#endif
        // The component is long gone while its packets still wait for the
        // host callback.
        QTest::newRow("slow host callback")
            << "cpp" << QStringList{"queued", "close"} << 2000L << 100;
    }
    void lastNotificationsArrive()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, how);
        QFETCH(long, count);
        QFETCH(int, slow_us);
        lpctest::LogCapture log;
        LastWordsWatch watch;
        watch.id = "lw";
        watch.poke = kind == QLatin1String("raw");
        watch.slow_us = slow_us;
        QVERIFY(SetInvokeCallBack(&LastWordsWatch::Call, &watch));
        const QStringList args = watch.poke
            ? QStringList{"half-closed", QString::number(count)}
            : QStringList{"last-words", QString::number(count), "1024"} + how;
        QVERIFY(manager_->AddComponentWithID("lw", ClosingComponent("lw", kind), args));
        QTRY_VERIFY_WITH_TIMEOUT(watch.ClosedReports() > 0, lpctest::TimeoutMs());
        QVERIFY(!manager_->GetLoadedComponentIDs().contains("lw"));
        QMutexLocker locker(&watch.mutex);
        QCOMPARE(watch.received, count);
        QCOMPARE(watch.before_closed, count);
        QCOMPARE(watch.out_of_order, 0L);
        QCOMPARE(watch.after_closed, 0L);
        QCOMPARE(watch.closed_reports, 1);
        QCOMPARE(log.Count(QStringLiteral("before connecting")), 0);
    }

    // The end of a component's process is handled before the listener has
    // reported the connection it made (here held back by hand): that
    // connection is still taken as the component's, with all it sent.
    void endSeenBeforeTheAccept_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("_exit") << "exit";
        QTest::newRow("Close") << "close";
    }
    void endSeenBeforeTheAccept()
    {
        QFETCH(QString, how);
#if defined(Q_OS_WIN)
        QSKIP("a pipe's write waits for its reader: nothing written is left unread at the end");
#endif
        lpctest::LogCapture log;
        LastWordsWatch watch;
        watch.id = "la";
        QVERIFY(SetInvokeCallBack(&LastWordsWatch::Call, &watch));
        QPointer<QSocketNotifier> accepts = bus_->GetLocalServer()->findChild<QSocketNotifier*>();
        QVERIFY(accepts);
        accepts->setEnabled(false);
        // Few enough to fit in the socket unread.
        const long count = 50;
        QVERIFY(manager_->AddComponentWithID("la", ClosingComponent("la", "cpp"),
            {"last-words", QString::number(count), "1024", "each", how}));
        QTRY_VERIFY_WITH_TIMEOUT(watch.ClosedReports() > 0, lpctest::TimeoutMs());
        if (accepts) {
            accepts->setEnabled(true);
        }
        QMutexLocker locker(&watch.mutex);
        QCOMPARE(watch.received, count);
        QCOMPARE(watch.before_closed, count);
        QCOMPARE(watch.out_of_order, 0L);
        QCOMPARE(log.Count(QStringLiteral("not a process this host started")), 0);
        QCOMPARE(log.Count(QStringLiteral("before connecting")), 0);
    }

    // Emptying the listener from inside the event loop, as a process's end
    // does, while the loop already holds the listener's readiness for the
    // same connection: Qt would answer that readiness with an accept that
    // finds nothing, and close the server.
    void drainInsideTheLoopKeepsListening()
    {
#if defined(Q_OS_WIN)
        QSKIP("Qt's pipe server answers a readiness with nothing to take by taking nothing");
#endif
        lpctest::LogCapture log;
        // A server whose readiness comes first in the loop: its notifier is
        // older than the listener's, which is registered anew behind it.
        QLocalServer trigger;
        QVERIFY(trigger.listen(lpctest::UniqueServerName()));
        QPointer<QSocketNotifier> accepts = bus_->GetLocalServer()->findChild<QSocketNotifier*>();
        QVERIFY(accepts);
        accepts->setEnabled(false);
        accepts->setEnabled(true);
        bool drained = false;
        connect(&trigger, &QLocalServer::newConnection, this, [&]() {
            if (!drained) {
                drained = true;
                bus_->AcceptPending();
            }
        });
        const QString refused = QStringLiteral("not a process this host started");
        // Both ready before the loop runs again; this process is a stranger.
        QLocalSocket stranger;
        stranger.connectToServer(bus_->GetLocalServer()->serverName());
        QVERIFY(stranger.waitForConnected(lpctest::TimeoutMs()));
        QLocalSocket poke;
        poke.connectToServer(trigger.serverName());
        QVERIFY(poke.waitForConnected(lpctest::TimeoutMs()));
        QTRY_VERIFY_WITH_TIMEOUT(drained, lpctest::TimeoutMs());
        QTRY_COMPARE_WITH_TIMEOUT(log.Count(refused), 1, lpctest::TimeoutMs());
        // The listener still takes connections, and never closed meanwhile.
        QLocalSocket second;
        second.connectToServer(bus_->GetLocalServer()->serverName());
        QVERIFY(second.waitForConnected(lpctest::TimeoutMs()));
        QTRY_COMPARE_WITH_TIMEOUT(log.Count(refused), 2, lpctest::TimeoutMs());
        QCOMPARE(log.Count(QStringLiteral("accepting a connection failed")), 0);
    }

    // Several components leave while the host callback is held up past
    // the wait for their last packets: only the first end waits for it
    // (and says so), the others don't add a wait each on the bus's
    // thread; every packet still reaches the host, and one
    // "componentClosed" per component.
    void endsBehindAHeldCallback()
    {
        lpctest::LogCapture log;
        const std::vector<std::string> ids{"h1", "h2", "h3"};
        struct Held {
            std::vector<LastWordsWatch> watches;
            std::atomic<bool> held{false};
            bool AllClosed()
            {
                return std::all_of(watches.begin(), watches.end(),
                    [](LastWordsWatch& watch) { return watch.ClosedReports() > 0; });
            }
            static bool Call(const tag_LPCCallBackData& data, void* user_data)
            {
                auto* self = static_cast<Held*>(user_data);
                if (data.source_id != "0" && !self->held.exchange(true)) {
                    // Until every end has been reported past this.
                    QDeadlineTimer deadline(lpctest::TimeoutMs());
                    while (!self->AllClosed() && !deadline.hasExpired()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
                for (LastWordsWatch& watch : self->watches) {
                    LastWordsWatch::Call(data, &watch);
                }
                return true;
            }
        };
        Held held;
        held.watches = std::vector<LastWordsWatch>(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            held.watches[i].id = ids[i];
        }
        QVERIFY(SetInvokeCallBack(&Held::Call, &held));
        for (const std::string& id : ids) {
            QVERIFY(manager_->AddComponentWithID(id,
                ClosingComponent(QString::fromStdString(id), "cpp"),
                {"last-words", "200", "1024", "queued", "close"}));
        }
        QTRY_VERIFY_WITH_TIMEOUT(held.AllClosed(), 2 * lpctest::TimeoutMs());
        for (LastWordsWatch& watch : held.watches) {
            QTRY_COMPARE_WITH_TIMEOUT(
                [&watch]() {
                    QMutexLocker locker(&watch.mutex);
                    return watch.received;
                }(),
                200L, lpctest::TimeoutMs());
            QCOMPARE(watch.ClosedReports(), 1);
        }
        QCOMPARE(log.Count(QStringLiteral("the host callback is more than 2000 ms behind")), 1);
        QVERIFY(SetInvokeCallBack(nullptr, nullptr));
    }

    // Uninit ends a component whose packets keep the manager's table busy
    // (each readiness notice looks the component up) at once: its
    // connection is closed, not waited for and left behind.
    void uninitWhileReadinessFloods()
    {
        static std::atomic<long> notices{0};
        notices = 0;
        QVERIFY(SetInvokeCallBack(
            [](const tag_LPCCallBackData& data, void*) {
                if (data.source_id == "rf") {
                    ++notices;
                }
                return true;
            },
            nullptr));
        QVERIFY(manager_->AddComponentWithID("rf", ClosingComponent("rf", "cpp"), {"ready-flood"}));
        QTRY_VERIFY_WITH_TIMEOUT(notices.load() > 1000, lpctest::TimeoutMs());
        LeftBehindCount left_behind;
        QVERIFY(TearDownBus());
        QCOMPARE(left_behind.Count(), 0);
        QVERIFY(SetUpBus());
    }

    // A peer whose reading half is closed and that never ends its stream:
    // the host reads what it sent for a while, then gives up on it, ends
    // it and says so, instead of waiting for good.
    void aStreamThatNeverEndsIsLetGo()
    {
#if defined(Q_OS_WIN)
        QSKIP("a pipe has no half close");
#endif
        lpctest::LogCapture log;
        LastWordsWatch watch;
        watch.id = "lw";
        watch.poke = true;
        QVERIFY(SetInvokeCallBack(&LastWordsWatch::Call, &watch));
        QVERIFY(manager_->AddComponentWithID(
            "lw", ClosingComponent("lw", "raw"), {"half-closed", "100", "stay"}));
        QTRY_VERIFY_WITH_TIMEOUT(watch.ClosedReports() > 0, lpctest::TimeoutMs());
        QCOMPARE(log.Count(QStringLiteral("[LPC] connection of lw: no end of stream within 2000 "
                                          "ms; the rest of what it sent is dropped")),
            1);
        QMutexLocker locker(&watch.mutex);
        QCOMPARE(watch.received, 100L);
        QCOMPARE(watch.before_closed, 100L);
    }

    // After componentUninit the component closes its connection, lets its
    // Component go and then does its cleanup: it keeps the unload's
    // time-out for that, and the unload ends when it exits. Outside an
    // unload, the same end of the connection ends the process at once,
    // before its cleanup (which it would do only seconds later).
    void workAfterTheConnectionEnds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("unload");
        QTest::newRow("C++, unloaded") << "cpp" << true;
        QTest::newRow("C++, closes by itself") << "cpp" << false;
        // Not on Windows: no Python there.
#if !defined(Q_OS_WIN)
        QTest::newRow("Python, unloaded") << "python" << true;
        QTest::newRow("Python, closes by itself") << "python" << false;
#endif
    }
    void workAfterTheConnectionEnds()
    {
        QFETCH(QString, kind);
        QFETCH(bool, unload);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("cleanup.txt"));
        const int delay_ms = unload ? 300 : lpctest::TimeoutMs(3000);
        QVERIFY(lpctest::StartComponent(
            "cl", {"cleanup", file, QString::number(delay_ms)}, ClosingComponent("cl", kind)));
        const qint64 pid = manager_->GetComponentProcessID("cl");
        QVERIFY(lpctest::ProcessAlive(pid));
        if (unload) {
            QVERIFY(NotifyServer(
                R"({"method":"unloadComponents","data":{"componentList":["cl"],"timeOut":)" +
                std::to_string(lpctest::TimeoutMs(5000)) + "}}"));
            QVERIFY(recorder_->WaitFor([this](const auto&) {
                return recorder_->CountMethod(QStringLiteral("unloadComponents")) == 1;
            }));
            QFile written(file);  // the component writes it in text mode
            QVERIFY2(written.open(QIODevice::ReadOnly | QIODevice::Text),
                "no file: the cleanup was cut short");
            QCOMPARE(written.readAll(), CleanupText());
            QCOMPARE(recorder_->CountMethod(QStringLiteral("componentClosed")), 0);
        } else {
            tag_LPCNotifyData close;
            close.destination_id = "cl";
            close.body = "close";
            QVERIFY(Notify(close));
            QVERIFY(recorder_->WaitFor(
                [this](const auto&) { return recorder_->CountClosed("cl") == 1; }));
            QVERIFY(!lpctest::ProcessAlive(pid));
            QVERIFY(!QFile::exists(file));
        }
        QVERIFY(!manager_->GetLoadedComponentIDs().contains("cl"));
    }
};

QTEST_GUILESS_MAIN(TestComponentEnd)
#include "tst_ComponentEnd.moc"
