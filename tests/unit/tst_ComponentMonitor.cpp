#include "TestSupport.h"
#include "components/ComponentMonitor.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

using namespace lpcserver;

namespace {

// One emission of SignalComponentStatus, kept so that tests can search earlier samples and their
// order, not just the latest.
struct Status {
    CID id;
    double cpu = 0;
    // In KiB, which samplerReportsBusyChild checks with a lower and an upper bound.
    qulonglong memory = 0;
};

// Lives on the test thread; the monitor's emissions reach it queued, so the
// list is only ever touched here.
class StatusRelay : public QObject {
    Q_OBJECT
public:
    explicit StatusRelay(CComponentMonitor* monitor)
    {
        // Queued delivery copies the arguments into an event, so CID has to be a type that Qt's
        // meta-type system knows.
        connect(monitor, &CComponentMonitor::SignalComponentStatus, this,
            &StatusRelay::OnComponentStatus, Qt::QueuedConnection);
    }
    // Counts matches from index from onwards, that entry included; a start past the end gives 0,
    // and a negative one is not allowed.
    int CountFor(const CID& id, int from = 0) const
    {
        int count = 0;
        for (int i = from; i < statuses.size(); ++i) {
            count += statuses.at(i).id == id ? 1 : 0;
        }
        return count;
    }
    QList<Status> statuses;

private Q_SLOTS:
    void OnComponentStatus(CID id, double cpu, qulonglong memory)
    {
        statuses.append(Status{std::move(id), cpu, memory});
    }
};

// Keeps the order, so comparing the result also checks registration order. As a QStringList,
// QCOMPARE can print the entry that differs.
QStringList Ids(const QList<CID>& ids)
{
    QStringList result;
    for (const CID& id : ids) {
        result << QString::fromStdString(id);
    }
    return result;
}

}  // namespace

class tst_ComponentMonitor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test finds this slot by name and runs it after each test function and each data row, even
    // when a failed QVERIFY has returned early.
    void cleanup();

    void cpuUsagePercent_data();
    void cpuUsagePercent();
    void bytesToKiB_data();
    void bytesToKiB();

    void oneRecordPerId();
    void unopenablePidIsNotMonitored_data();
    void unopenablePidIsNotMonitored();
    void firstPassReportsNothing();
    void samplerReportsBusyChild();
    void firstFiguresComeWithoutAWholeInterval();
    void stopEndsSamplerAndStartResumes();
    void endedProcessIsSkippedOthersGoOn();
    void removeFromDirectlyConnectedSlot();
    void addAndRemoveWhileSampling();

private:
    // Started helper children; killed and reaped after each test.
    qint64 StartChild(const QStringList& args);
    // Held by pointer because a QProcess can be neither copied nor moved, and so that a raw
    // pointer to a child stays valid while the vector grows.
    std::vector<std::unique_ptr<QProcess>> children_;
};

// Returns the pid of the running child, or 0 if it did not start, so callers must check for a
// value above 0. Only a started child is handed to children_; a failed one is destroyed on return.
qint64 tst_ComponentMonitor::StartChild(const QStringList& args)
{
    auto child = std::make_unique<QProcess>();
    // Lets the readAll in cleanup return stderr together with stdout.
    child->setProcessChannelMode(QProcess::MergedChannels);
    child->start(lpctest::HelperPath(QStringLiteral("lpc_test_busy_child")), args);
    if (!child->waitForStarted(lpctest::TimeoutMs())) {
        qWarning() << "helper did not start:" << child->errorString();
        return 0;
    }
    const qint64 pid = child->processId();
    children_.push_back(std::move(child));
    return pid;
}

void tst_ComponentMonitor::cleanup()
{
    for (const std::unique_ptr<QProcess>& child : children_) {
        child->kill();
        // Waiting reaps the child and collects its last output before it is printed. For a child
        // the test has already reaped this returns at once.
        child->waitForFinished(lpctest::TimeoutMs());
        if (QTest::currentTestFailed()) {
            qWarning().noquote() << "child" << child->arguments().join(QLatin1Char(' '))
                                 << "output:" << child->readAll();
        }
    }
    children_.clear();
}

void tst_ComponentMonitor::cpuUsagePercent_data()
{
    QTest::addColumn<quint64>("busy");
    QTest::addColumn<quint64>("elapsed");
    QTest::addColumn<int>("processors");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<double>("percent");

    // The expected percentage is 100 * busy / (elapsed * processors). One second busy in one
    // second on four processors is 10,000,000 / 40,000,000, hence 25.
    const quint64 second = 10'000'000;  // 100 ns units
    QTest::newRow("one busy processor of four over the span")
        << second << second << 4 << true << 25.0;
    QTest::newRow("all four busy") << 4 * second << second << 4 << true << 100.0;
    QTest::newRow("idle") << quint64(0) << second << 4 << true << 0.0;
    QTest::newRow("half of the only processor") << second / 2 << second << 1 << true << 50.0;
    // 30,000,000 busy units over 20,000,000 elapsed on one processor give 150, and the caller gets
    // that figure as it is.
    QTest::newRow("more busy than elapsed is not clamped")
        << 3 * second << 2 * second << 1 << true << 150.0;
    // A count of 0 is replaced by 1, which avoids a division by zero: 10,000,000 / (10,000,000 *
    // 1) is 100.
    QTest::newRow("no processor count counts as one") << second << second << 0 << true << 100.0;
    // Without elapsed time the function returns an empty optional. The 0.0 in such rows only fills
    // the column and is never compared.
    QTest::newRow("no elapsed time: no report") << second << quint64(0) << 4 << false << 0.0;
    QTest::newRow("nothing at all: no report") << quint64(0) << quint64(0) << 4 << false << 0.0;
}

void tst_ComponentMonitor::cpuUsagePercent()
{
    QFETCH(quint64, busy);
    QFETCH(quint64, elapsed);
    QFETCH(int, processors);
    QFETCH(bool, reported);
    QFETCH(double, percent);

    const std::optional<double> result = CpuUsagePercent(busy, elapsed, processors);
    QCOMPARE(result.has_value(), reported);
    if (reported) {
        // QCOMPARE allows doubles a small relative difference, but for an expected 0.0 that leaves
        // no room, so the idle row must match exactly.
        QCOMPARE(*result, percent);
    }
}

void tst_ComponentMonitor::bytesToKiB_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<qulonglong>("kib");
    QTest::newRow("2048 bytes") << quint64(2048) << qulonglong(2);
    QTest::newRow("2047 bytes round down") << quint64(2047) << qulonglong(1);
    QTest::newRow("below one KiB") << quint64(1023) << qulonglong(0);
    QTest::newRow("zero") << quint64(0) << qulonglong(0);
    // 2^40 / 2^10 is 2^30. The low 32 bits of the input are all zero, so a conversion through a
    // 32-bit integer would yield 0 and fail here.
    QTest::newRow("one TiB") << (quint64(1) << 40) << (qulonglong(1) << 30);
}

void tst_ComponentMonitor::bytesToKiB()
{
    QFETCH(quint64, bytes);
    QFETCH(qulonglong, kib);
    QCOMPARE(BytesToKiB(bytes), kib);
}

void tst_ComponentMonitor::oneRecordPerId()
{
    const qint64 first = StartChild({QStringLiteral("idle")});
    const qint64 second = StartChild({QStringLiteral("idle")});
    QVERIFY(first > 0 && second > 0);

    CComponentMonitor monitor;
    monitor.AddProcess("c1", first);
    monitor.AddProcess("c1", first);
    // The same id with another pid still leaves a single entry.
    monitor.AddProcess("c1", second);
    QCOMPARE(Ids(monitor.MonitoredIds()), QStringList{QStringLiteral("c1")});

    // Ids are the key, not pids.
    monitor.AddProcess("c2", first);
    QCOMPARE(
        Ids(monitor.MonitoredIds()), (QStringList{QStringLiteral("c1"), QStringLiteral("c2")}));

    // Removing an id that is not registered changes nothing, whether it was never added or, as
    // with the second removal of c1 below, is already gone.
    monitor.RemoveProcess("unknown");
    QCOMPARE(
        Ids(monitor.MonitoredIds()), (QStringList{QStringLiteral("c1"), QStringLiteral("c2")}));

    monitor.RemoveProcess("c1");
    QCOMPARE(Ids(monitor.MonitoredIds()), QStringList{QStringLiteral("c2")});
    monitor.RemoveProcess("c1");
    QCOMPARE(Ids(monitor.MonitoredIds()), QStringList{QStringLiteral("c2")});

    // Registration order: a re-added id goes last.
    monitor.AddProcess("c1", second);
    QCOMPARE(
        Ids(monitor.MonitoredIds()), (QStringList{QStringLiteral("c2"), QStringLiteral("c1")}));
}

void tst_ComponentMonitor::unopenablePidIsNotMonitored_data()
{
    QTest::addColumn<qint64>("pid");
    QTest::addColumn<bool>("reaped_child");  // use the pid of a child just reaped instead
    QTest::newRow("zero") << qint64(0) << false;
    QTest::newRow("negative") << qint64(-5) << false;
    // 2^40 does not fit into 32 bits and would become 0 if it were narrowed.
    QTest::newRow("beyond any pid") << qint64(Q_INT64_C(1) << 40) << false;
    QTest::newRow("reaped child") << qint64(0) << true;
}

void tst_ComponentMonitor::unopenablePidIsNotMonitored()
{
    QFETCH(qint64, pid);
    QFETCH(bool, reaped_child);
    if (reaped_child) {
        pid = StartChild({QStringLiteral("exit"), QStringLiteral("0")});
        QVERIFY(pid > 0);
        // The child exits by itself, and waiting for it reaps it, so the pid no longer names a
        // live process when it is registered. StartChild has just appended it, hence back().
        QVERIFY(children_.back()->waitForFinished(lpctest::TimeoutMs()));
    }

    CComponentMonitor monitor;
    monitor.AddProcess("c1", pid);
    QVERIFY(monitor.MonitoredIds().isEmpty());
}

void tst_ComponentMonitor::firstPassReportsNothing()
{
    const qint64 pid = StartChild({QStringLiteral("spin")});
    QVERIFY(pid > 0);

    // Passes stepped on this thread, so the spy is direct and exact.
    CComponentMonitor monitor;
    QSignalSpy spy(&monitor, &CComponentMonitor::SignalComponentStatus);
    monitor.AddProcess("c1", pid);

    monitor.SampleOnce();
    QCOMPARE(spy.count(), 0);
    monitor.SampleOnce();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<CID>(), CID("c1"));
    // Wine's PrivateUsage is 0 for every process.
    QVERIFY(spy.at(0).at(2).value<qulonglong>() > 0 || lpctest::UnderWine());
    monitor.SampleOnce();
    QCOMPARE(spy.count(), 2);
}

void tst_ComponentMonitor::samplerReportsBusyChild()
{
    if (lpctest::UnderWine()) {
        QSKIP("Wine's PrivateUsage is 0 for every process, and GetProcessTimes gives the "
              "caller's own times for another process");
    }
    constexpr qulonglong kMiB = 16;
    const qint64 pid = StartChild({QStringLiteral("spin"), QString::number(kMiB)});
    QVERIFY(pid > 0);

    CComponentMonitor monitor;
    StatusRelay relay(&monitor);
    monitor.SetInterval(20);
    monitor.AddProcess("busy", pid);
    monitor.Start();

    // The child needs a moment to touch its memory and to be scheduled.
    auto busy_sample_seen = [&relay] {
        for (const Status& status : qAsConst(relay.statuses)) {
            if (status.cpu > 0 && status.memory >= kMiB * 1024) {
                return true;
            }
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(busy_sample_seen(), lpctest::TimeoutMs());
    for (const Status& status : qAsConst(relay.statuses)) {
        QCOMPARE(status.id, CID("busy"));
        // KiB, not bytes: even a sanitizer build stays far below 4 GiB.
        QVERIFY2(status.memory < (qulonglong(4) << 20), qPrintable(QString::number(status.memory)));
    }
    monitor.Stop();
    QVERIFY(monitor.wait(lpctest::TimeoutMs()));
}

// The second sample follows the first at once, so a status asked for
// soon after sampling started has figures; the pass after it comes at the
// regular interval. Stop cuts that long pause short.
void tst_ComponentMonitor::firstFiguresComeWithoutAWholeInterval()
{
    const qint64 pid = StartChild({QStringLiteral("idle")});
    QVERIFY(pid > 0);

    CComponentMonitor monitor;
    StatusRelay relay(&monitor);
    monitor.SetInterval(3600 * 1000);  // only the quick second sample can report in time
    monitor.AddProcess("c1", pid);
    monitor.Start();
    QTRY_VERIFY_WITH_TIMEOUT(relay.statuses.size() >= 1, lpctest::TimeoutMs());
    monitor.Stop();
    QVERIFY(monitor.wait(lpctest::TimeoutMs()));
    QCOMPARE(relay.statuses.size(), 1);
    QCOMPARE(relay.statuses.at(0).id, CID("c1"));
}

void tst_ComponentMonitor::stopEndsSamplerAndStartResumes()
{
    const qint64 pid = StartChild({QStringLiteral("idle")});
    QVERIFY(pid > 0);

    CComponentMonitor monitor;
    StatusRelay relay(&monitor);
    monitor.SetInterval(10);
    monitor.AddProcess("c1", pid);

    monitor.Start();
    // One status already implies two passes, as the first pass over a record reports nothing.
    QTRY_VERIFY_WITH_TIMEOUT(relay.statuses.size() >= 1, lpctest::TimeoutMs());
    monitor.Stop();
    QVERIFY(monitor.wait(lpctest::TimeoutMs()));
    QVERIFY(monitor.isFinished());

    monitor.Start();
    // Nothing is appended until events are processed again, so this size stays exact up to the
    // next line.
    int seen = relay.statuses.size();
    QTRY_VERIFY_WITH_TIMEOUT(relay.statuses.size() >= seen + 1, lpctest::TimeoutMs());

    // A Start right behind a Stop must not be lost while run() is leaving.
    for (int i = 0; i < 20; ++i) {
        monitor.Stop();
        monitor.Start();
        seen = relay.statuses.size();
        QTRY_VERIFY_WITH_TIMEOUT(relay.statuses.size() >= seen + 1, lpctest::TimeoutMs());
    }
    // The last call in the loop was Start, so the thread has to be alive here.
    QVERIFY(monitor.isRunning());
    monitor.Stop();
    QVERIFY(monitor.wait(lpctest::TimeoutMs()));
}

void tst_ComponentMonitor::endedProcessIsSkippedOthersGoOn()
{
    const qint64 doomed = StartChild({QStringLiteral("idle")});
    QVERIFY(doomed > 0);
    // Must be taken before the next StartChild, after which back() is the survivor.
    QProcess* doomed_process = children_.back().get();
    const qint64 survivor = StartChild({QStringLiteral("idle")});
    QVERIFY(survivor > 0);

    CComponentMonitor monitor;
    StatusRelay relay(&monitor);
    monitor.SetInterval(10);
    monitor.AddProcess("doomed", doomed);
    monitor.AddProcess("survivor", survivor);
    monitor.Start();
    QTRY_VERIFY_WITH_TIMEOUT(
        relay.CountFor("doomed") >= 1 && relay.CountFor("survivor") >= 1, lpctest::TimeoutMs());

    doomed_process->kill();
    // kill() only requests the end. The process must be reaped before the marker is added, or a
    // pass begun after that could still sample it.
    QVERIFY(doomed_process->waitForFinished(lpctest::TimeoutMs()));
    // Statuses of samples taken before the reap may still be queued. A record
    // added now reports first in the pass after the one that first sampled
    // it; that pass began after the reap, so no "doomed" status follows.
    monitor.AddProcess("marker", survivor);
    // Index of the first marker status, or -1 while there is none. Once found it is kept, so later
    // tries skip the search.
    int marker_at = -1;
    auto marker_then_survivors = [&] {
        for (int i = 0; marker_at < 0 && i < relay.statuses.size(); ++i) {
            marker_at = relay.statuses.at(i).id == "marker" ? i : -1;
        }
        // A record reports at most once per pass, so three survivor statuses from the marker on
        // span at least three passes, each a chance for a wrong "doomed" status to show up.
        return marker_at >= 0 && relay.CountFor("survivor", marker_at) >= 3;
    };
    QTRY_VERIFY_WITH_TIMEOUT(marker_then_survivors(), lpctest::TimeoutMs());
    QCOMPARE(relay.CountFor("doomed", marker_at), 0);
    // Ended processes stay registered until removed.
    QCOMPARE(Ids(monitor.MonitoredIds()),
        (QStringList{
            QStringLiteral("doomed"), QStringLiteral("survivor"), QStringLiteral("marker")}));
}

void tst_ComponentMonitor::removeFromDirectlyConnectedSlot()
{
    const qint64 pid = StartChild({QStringLiteral("idle")});
    QVERIFY(pid > 0);

    std::atomic<bool> removed{false};  // outlives the monitor and its thread
    CComponentMonitor monitor;
    monitor.SetInterval(10);
    monitor.AddProcess("c1", pid);
    // Runs on the sampler thread, inside the emission.
    connect(
        &monitor, &CComponentMonitor::SignalComponentStatus, &monitor,
        [&](CID id, double, qulonglong) {
            // If the monitor emitted while holding a non-recursive lock that RemoveProcess also
            // takes, this call would block forever. The id is a by-value parameter, so it outlives
            // the removed record.
            monitor.RemoveProcess(id);
            // Set only after RemoveProcess has returned, so once the test thread sees true the
            // list must already be empty.
            removed = true;
        },
        Qt::DirectConnection);
    monitor.Start();
    QTRY_VERIFY_WITH_TIMEOUT(removed, lpctest::TimeoutMs());
    QVERIFY(monitor.MonitoredIds().isEmpty());
    monitor.Stop();
    QVERIFY(monitor.wait(lpctest::TimeoutMs()));
}

void tst_ComponentMonitor::addAndRemoveWhileSampling()
{
    std::vector<qint64> pids;
    for (int i = 0; i < 3; ++i) {
        pids.push_back(StartChild({QStringLiteral("idle")}));
        QVERIFY(pids.back() > 0);
    }

    // Declared before the monitor: the sampler and the workers use them.
    std::atomic<int> anchor_statuses{0};
    std::atomic<int> churned_statuses{0};
    std::atomic<bool> stop{false};
    // Completed rounds per worker, written by that worker alone and read by the test thread.
    std::atomic<int> rounds[2] = {{0}, {0}};
    constexpr int kKeep = 2;

    CComponentMonitor monitor;
    monitor.SetInterval(1);
    connect(
        &monitor, &CComponentMonitor::SignalComponentStatus, &monitor,
        [&](CID id, double, qulonglong) {
            // Picks which counter to increment. This runs on the sampler thread while other
            // threads read the counters, hence the atomics.
            ++(id == "anchor" ? anchor_statuses : churned_statuses);
        },
        Qt::DirectConnection);
    // Never removed: its statuses count the sampler's passes.
    monitor.AddProcess("anchor", pids[0]);
    monitor.Start();

    // Two threads churn records, each keeping its two newest ids. Every other
    // round waits for a pass, so some records live long enough for a second
    // sample (and a write-back) while the others are removed mid-sample.
    auto churn = [&](int worker) {
        auto name = [worker](
                        int k) { return "w" + std::to_string(worker) + "-" + std::to_string(k); };
        for (int k = 0; !stop; ++k) {
            // The three pids are used in turn, so round 4 takes pids[1], and several ids share one
            // process at the same time.
            monitor.AddProcess(name(k), pids[size_t(k) % pids.size()]);
            if (k >= kKeep) {
                // In round 4 worker 0 has added w0-4 and now drops w0-2, leaving w0-3 and w0-4.
                monitor.RemoveProcess(name(k - kKeep));
            }
            rounds[worker] = k + 1;
            if (k % 2 == 1) {
                const int pass = anchor_statuses;
                // Waits until the anchor reports again. Checking stop as well lets the worker
                // leave when the test ends and no further pass may come.
                while (!stop && anchor_statuses == pass) {
                    QThread::yieldCurrentThread();
                }
            }
        }
    };
    std::unique_ptr<QThread> workers[2] = {std::unique_ptr<QThread>(QThread::create(churn, 0)),
        std::unique_ptr<QThread>(QThread::create(churn, 1))};
    // A failed check returns early, and destroying a running QThread is fatal. As the last local
    // declared, this guard runs first, before the workers, the monitor and the counters go away.
    // After a normal finish its waits return at once.
    auto join_workers = qScopeGuard([&] {
        stop = true;
        for (auto& worker : workers) {
            worker->wait();
        }
    });
    for (auto& worker : workers) {
        worker->start();
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        churned_statuses >= 20 && rounds[0] >= 300 && rounds[1] >= 300, lpctest::TimeoutMs(30000));
    stop = true;
    // Both workers must have ended before rounds and the id list are read, otherwise the expected
    // set could be out of date.
    for (auto& worker : workers) {
        QVERIFY(worker->wait(lpctest::TimeoutMs()));
    }
    monitor.Stop();
    QVERIFY(monitor.wait(lpctest::TimeoutMs()));

    QSet<QString> expected{QStringLiteral("anchor")};
    for (int worker = 0; worker < 2; ++worker) {
        // rounds holds k + 1, so 300 rounds mean the last index is 299 and ids 298 and 299 remain.
        // With fewer than two rounds std::max keeps the range from starting below 0.
        const int last = rounds[worker] - 1;
        for (int k = std::max(0, last - kKeep + 1); k <= last; ++k) {
            expected.insert(QStringLiteral("w%1-%2").arg(worker).arg(k));
        }
    }
    const QStringList ids = Ids(monitor.MonitoredIds());
    // The sizes are compared first because turning the list into a set would hide a duplicate id.
    // Order is left out, as the two workers interleave freely.
    QCOMPARE(ids.size(), expected.size());
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()), expected);
}

// Creates a QCoreApplication, whose event loop the queued statuses need, without requiring a
// display. The moc include below is needed because the Q_OBJECT classes are defined in this source
// file.
QTEST_GUILESS_MAIN(tst_ComponentMonitor)
#include "tst_ComponentMonitor.moc"
