// The bus under load, with real processes: many components in one batch,
// host threads and components exchanging requests at once, everything
// unloaded with nothing left behind; and Init/Uninit over and over.
//
// Full counts by default; LPC_TEST_LOAD_SCALE (0..1] shrinks them for slow
// runs (sanitizers). Run alone with `ctest -L scale`.
#include "TestSupport.h"
#include "components/ComponentManager.h"
#include "transport/DataBus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryFile>
#include <QtTest>

#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace lpcserver;

namespace {

// Descriptors, threads and child processes of this process. On Windows
// the handles but for events: Qt keeps an event for each QMutex it ever saw
// contended, so a busy step may leave more events, at most one for each
// thread it ran at once.
int Descriptors()
{
    return lpctest::OpenDescriptorCount(lpctest::Descriptors::kButEvents);
}
int Events()
{
    return lpctest::OpenDescriptorCount(lpctest::Descriptors::kEvents);
}
int Threads()
{
    return lpctest::ThreadCount();
}
int Children()
{
    return lpctest::ChildProcessCount();
}

// Waits up to timeout_ms for the descriptors to be back where they were;
// when they aren't, says which kinds were open then and are now.
void WaitForDescriptors(int before, const QString& kinds_before, int timeout_ms)
{
    if (!QTest::qWaitFor([&]() { return Descriptors() == before; }, timeout_ms)) {
        std::printf("descriptors before: %s\nand now: %s\n", qPrintable(kinds_before),
            qPrintable(lpctest::OpenDescriptorKinds()));
    }
}

// A baseline once what the previous step let go has gone: the same count
// twice, 100 ms apart (within a few seconds).
int Settled(int (*count)())
{
    int last = count();
    // At most 50 rounds, about 5 seconds; after that the latest count is returned even if it is
    // still moving. qWait() runs the event loop meanwhile, so that pending socket events and
    // deferred deletions get done.
    for (int i = 0; i < 50; ++i) {
        QTest::qWait(100);
        const int now = count();
        if (now == last) {
            return now;
        }
        last = now;
    }
    return last;
}

// Reports with the right method but without "complete" set to true do not end a wait. A body that
// is not JSON parses to an empty object and gives false.
bool IsFinal(const tag_LPCCallBackData& record, const QString& method)
{
    const QJsonObject body =
        QJsonDocument::fromJson(QByteArray::fromStdString(record.body)).object();
    return record.source_id == "0" && body.value(QStringLiteral("method")).toString() == method &&
        body.value(QStringLiteral("data")).toObject().value(QStringLiteral("complete")).toBool();
}

// The first final report counts; without one the object is empty, and lookups in it give defaults.
QJsonObject FinalReport(lpctest::CallbackRecorder* recorder, const QString& method)
{
    for (const tag_LPCCallBackData& record : recorder->Records()) {
        if (IsFinal(record, method)) {
            return QJsonDocument::fromJson(QByteArray::fromStdString(record.body)).object();
        }
    }
    return QJsonObject();
}

std::string Id(int i)
{
    return "c" + std::to_string(i);
}

}  // namespace

class TestLoad : public lpctest::DirectBusTest {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup() { QVERIFY(TearDownBus()); }

    void countsSeeWhatComesAndGoes();
    void batchTrafficAndUnloadLeaveNothing();
    void thousandComponents();
    void thousandStrangersAreRefused();
    void initUninitCycles();

private:
    // One batch of `count` echo components; true once all are loaded.
    bool LoadBatch(int count, int timeout_ms);
    bool UnloadAll(int timeout_ms);
};

void TestLoad::init()
{
    QVERIFY(SetUpBus());
    // Whatever the first component or refusal creates once per process is
    // there before any baseline is taken.
    QVERIFY(lpctest::StartComponent("warm-up", {"echo"}));
    QVERIFY(lpctest::EchoesBack("warm-up", "warm-up"));
    manager_->RemoveComponent("warm-up");
    QLocalSocket stranger;
    stranger.connectToServer(name_);
    QTRY_VERIFY_WITH_TIMEOUT(
        stranger.state() == QLocalSocket::UnconnectedState, lpctest::TimeoutMs());
    QTRY_COMPARE_WITH_TIMEOUT(Children(), 0, lpctest::TimeoutMs());
    recorder_->Clear();
}

bool TestLoad::LoadBatch(int count, int timeout_ms)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        const QString id = QString::fromStdString(Id(i));
        // Each component gets a program file of its own, as ComponentProgram() makes a new one on
        // every call.
        list.append(QJsonObject{{"id", id}, {"filePath", lpctest::ComponentProgram(id)},
            {"arguments", QJsonArray{"echo"}}});
    }
    tag_LPCNotifyData load;
    load.destination_id = "0";
    load.body =
        QJsonDocument(QJsonObject{{"method", "loadComponents"},
                          {"data", QJsonObject{{"componentList", list}, {"timeOut", timeout_ms}}}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    // Notify only hands the batch over; the outcome comes later as a report to the callback. The
    // server's limit for the batch and this wait are the same number.
    if (!Notify(load) ||
        !recorder_->WaitFor(
            [](const std::vector<tag_LPCCallBackData>& records) {
                return std::any_of(records.begin(), records.end(),
                    [](const tag_LPCCallBackData& r) { return IsFinal(r, "loadComponents"); });
            },
            timeout_ms)) {
        return false;
    }
    const QJsonObject data =
        FinalReport(recorder_.get(), "loadComponents").value("data").toObject();
    // Every component has to be in the final report, not just some. An absent errorCode reads as
    // "0", which means no error here.
    return data.value("componentLoaded").toArray().size() == count &&
        data.value("errorCode").toString("0") == "0";
}

// The request is called "unloadAllComponents", but its final report comes under
// "unloadComponents". A final report already on record would end the wait at once, so use this
// once between two calls of recorder_->Clear().
bool TestLoad::UnloadAll(int timeout_ms)
{
    tag_LPCNotifyData unload;
    unload.destination_id = "0";
    unload.body = R"({"method":"unloadAllComponents"})";
    return Notify(unload) &&
        recorder_->WaitFor(
            [](const std::vector<tag_LPCCallBackData>& records) {
                return std::any_of(records.begin(), records.end(),
                    [](const tag_LPCCallBackData& r) { return IsFinal(r, "unloadComponents"); });
            },
            timeout_ms);
}

// The counts the checks below rest on move with what they count: a file, a
// thread, a component (and on Windows an event, counted apart).
void TestLoad::countsSeeWhatComesAndGoes()
{
    const int descriptors = Settled(&Descriptors);
    const int events = Settled(&Events);
    const int threads = Settled(&Threads);
    QVERIFY(descriptors > 0);
    QVERIFY(events >= 0);
    QVERIFY(threads > 0);
    QCOMPARE(Children(), 0);
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        QCOMPARE(Descriptors(), descriptors + 1);
    }
    QCOMPARE(Descriptors(), descriptors);
#if defined(Q_OS_WIN)
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QVERIFY(event);
    const int events_open = Events();
    const int descriptors_with_event = Descriptors();
    ::CloseHandle(event);
    QCOMPARE(events_open, events + 1);
    QCOMPARE(descriptors_with_event, descriptors);
    QCOMPARE(Events(), events);
#endif

    std::mutex mutex;
    std::condition_variable wake;
    bool go = false;
    std::thread waiter([&]() {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&]() { return go; });
    });
    const int threads_with_waiter = Threads();
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    wake.notify_one();
    waiter.join();
    QCOMPARE(threads_with_waiter, threads + 1);
    QTRY_COMPARE_WITH_TIMEOUT(Threads(), threads, lpctest::TimeoutMs());

    QVERIFY(lpctest::StartComponent("c1", {"echo"}));
    QCOMPARE(Children(), 1);
    manager_->RemoveComponent("c1");
    QTRY_COMPARE_WITH_TIMEOUT(Children(), 0, lpctest::TimeoutMs());
}

// 100 components; 8 host threads and the components exchange requests, every
// response reaching its own caller; then "unloadAllComponents" leaves no
// process, zombie, thread or descriptor behind.
void TestLoad::batchTrafficAndUnloadLeaveNothing()
{
    const int components = lpctest::LoadScaled(100, 10);
    const int host_requests = lpctest::LoadScaled(100000, 2000);
    const int peer_requests = lpctest::LoadScaled(100000, 2000);
    const int host_threads = 8;
    const int peer_threads = 4;
    const int threads_before = Settled(&Threads);
    const int descriptors_before = Settled(&Descriptors);
    const QString kinds_before = lpctest::OpenDescriptorKinds();
    const int events_before = Settled(&Events);

    QElapsedTimer timer;
    timer.start();
    QVERIFY(LoadBatch(components, lpctest::TimeoutMs(120000)));
    const qint64 load_ms = timer.elapsed();
    std::vector<qint64> pids;
    for (int i = 0; i < components; ++i) {
        pids.push_back(manager_->GetComponentProcessID(Id(i)));
        QVERIFY(pids.back() > 0);
    }

    // Each request's body names its caller and number; the echo must come
    // back to that very caller, from the component it was sent to.
    std::atomic<int> ok{0};
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    auto host = [&](int thread, int count) {
        for (int i = 0; i < count; ++i) {
            tag_LPCRequestData request;
            request.destination_id = Id((thread * 7919 + i) % components);
            request.body = "h" + std::to_string(thread) + "-" + std::to_string(i);
            tag_LPCResponseData response;
            unsigned long long id = kNoMessageId;
            if (!SendEx(response, request, id, lpctest::TimeoutMs(30000))) {
                ++failed;
            } else if (response.body != request.body ||
                response.source_id != request.destination_id) {
                ++wrong;
            } else {
                ++ok;
            }
        }
    };
    // Component to component: the host asks component k to ask k+1.
    std::atomic<int> peer_ok{0};
    std::atomic<int> peer_bad{0};
    auto peer = [&](int thread, int count) {
        for (int i = 0; i < count; ++i) {
            const int k = (thread * 31 + i) % components;
            tag_LPCRequestData request;
            request.destination_id = Id(k);
            request.extra_headers = {{"x-cmd", "request"}, {"x-to", Id((k + 1) % components)}};
            request.body = "p" + std::to_string(thread) + "-" + std::to_string(i);
            tag_LPCResponseData response;
            unsigned long long id = kNoMessageId;
            const bool sent = SendEx(response, request, id, lpctest::TimeoutMs(30000));
            const auto result = response.extra_headers.find("x-result");
            if (sent && response.body == request.body && result != response.extra_headers.end() &&
                result->second == "ok") {
                ++peer_ok;
            } else {
                ++peer_bad;
            }
        }
    };
    timer.restart();
    std::vector<std::thread> threads;
    for (int t = 0; t < host_threads; ++t) {
        threads.emplace_back(host, t, host_requests / host_threads);
    }
    // The component-to-component requests are 4 host threads' worth, each
    // costing two hops.
    for (int t = 0; t < peer_threads; ++t) {
        threads.emplace_back(peer, t, peer_requests / 2 / peer_threads);
    }
    const int busiest = Threads();
    std::atomic<bool> done{false};
    std::thread joiner([&]() {
        for (std::thread& thread : threads) {
            thread.join();
        }
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), lpctest::TimeoutMs(600000));
    joiner.join();
    const qint64 traffic_ms = timer.elapsed();
    const int host_total = host_requests / host_threads * host_threads;
    const int peer_total = peer_requests / 2 / peer_threads * peer_threads;
    QCOMPARE(failed.load(), 0);
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(ok.load(), host_total);
    QCOMPARE(peer_bad.load(), 0);
    QCOMPARE(peer_ok.load(), peer_total);
    // Nothing went astray to the callback either.
    QCOMPARE(recorder_->CountMethod(QStringLiteral("componentClosed")), 0);

    timer.restart();
    QVERIFY(UnloadAll(lpctest::TimeoutMs(120000)));
    const qint64 unload_ms = timer.elapsed();
    QVERIFY(manager_->GetLoadedComponentIDs().isEmpty());
    for (qint64 pid : pids) {
        QTRY_VERIFY_WITH_TIMEOUT(!lpctest::ProcessAlive(pid), lpctest::TimeoutMs());
    }
    QTRY_COMPARE_WITH_TIMEOUT(Children(), 0, lpctest::TimeoutMs());
    QTRY_COMPARE_WITH_TIMEOUT(Threads(), threads_before, lpctest::TimeoutMs());
    WaitForDescriptors(descriptors_before, kinds_before, lpctest::TimeoutMs());
    QCOMPARE(Descriptors(), descriptors_before);
    QTRY_VERIFY_WITH_TIMEOUT(Events() <= events_before + busiest, lpctest::TimeoutMs());
    // Printed, not qInfo: the library's traces use up QtTest's message quota.
    std::printf(
        "load: %d components loaded in %lld ms; %d host + %d component-to-component requests "
        "in %lld ms; unloaded in %lld ms\n",
        components, load_ms, host_total, peer_total, traffic_ms, unload_ms);
}

// 1000 small components load, answer and unload.
void TestLoad::thousandComponents()
{
    const int components = lpctest::LoadScaled(1000, 50);
    const int descriptors_before = Settled(&Descriptors);
    const QString kinds_before = lpctest::OpenDescriptorKinds();
    const int events_before = Settled(&Events);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(LoadBatch(components, lpctest::TimeoutMs(300000)));
    const qint64 load_ms = timer.elapsed();
    const int descriptors_loaded = Descriptors();
    const int busiest = Threads();
    for (int i = 0; i < components; ++i) {
        tag_LPCRequestData request;
        request.destination_id = Id(i);
        request.body = "hello " + Id(i);
        tag_LPCResponseData response;
        unsigned long long id = kNoMessageId;
        QVERIFY(SendEx(response, request, id, lpctest::TimeoutMs(30000)));
        QCOMPARE(response.body, request.body);
    }
    timer.restart();
    QVERIFY(UnloadAll(lpctest::TimeoutMs(300000)));
    const qint64 unload_ms = timer.elapsed();
    // A thousand processes end and are reaped one after the other.
    QTRY_COMPARE_WITH_TIMEOUT(Children(), 0, lpctest::TimeoutMs(60000));
    WaitForDescriptors(descriptors_before, kinds_before, lpctest::TimeoutMs(60000));
    QCOMPARE(Descriptors(), descriptors_before);
    QTRY_VERIFY_WITH_TIMEOUT(Events() <= events_before + busiest, lpctest::TimeoutMs());
    std::printf(
        "scale: %d components loaded in %lld ms, %.1f descriptors each, unloaded in %lld ms\n",
        components, load_ms, double(descriptors_loaded - descriptors_before) / components,
        unload_ms);
}

// Connections from a process the library didn't start are all refused, and
// leave the host's descriptors and threads where they were.
void TestLoad::thousandStrangersAreRefused()
{
    const int strangers = lpctest::LoadScaled(1000, 100);
#if defined(Q_OS_WIN)
    // A pipe takes as many clients at once as the server keeps instances
    // listening (QLocalServer: 8); the next one waits inside connectToServer,
    // on the very thread that would serve it.
    const int wave = 8;
#else
    const int wave = 100;
#endif
    const int threads_before = Settled(&Threads);
    const int descriptors_before = Settled(&Descriptors);
    const QString kinds_before = lpctest::OpenDescriptorKinds();
    const int events_before = Settled(&Events);
    int busiest = threads_before;
    int refused = 0;
    for (int done = 0; done < strangers; done += wave) {
        std::vector<std::unique_ptr<QLocalSocket>> sockets;
        for (int i = 0; i < std::min(wave, strangers - done); ++i) {
            sockets.push_back(std::make_unique<QLocalSocket>());
            sockets.back()->connectToServer(name_);
        }
        busiest = std::max(busiest, Threads());
        for (auto& socket : sockets) {
            QTRY_VERIFY_WITH_TIMEOUT(
                socket->state() == QLocalSocket::UnconnectedState, lpctest::TimeoutMs());
            ++refused;
        }
    }
    QCOMPARE(refused, strangers);
    QVERIFY(manager_->GetLoadedComponentIDs().isEmpty());
    WaitForDescriptors(descriptors_before, kinds_before, lpctest::TimeoutMs());
    QCOMPARE(Descriptors(), descriptors_before);
    QTRY_COMPARE_WITH_TIMEOUT(Threads(), threads_before, lpctest::TimeoutMs());
    QTRY_VERIFY_WITH_TIMEOUT(Events() <= events_before + busiest, lpctest::TimeoutMs());
    // Still serving its own.
    QVERIFY(lpctest::StartComponent("c1", {"echo"}));
}

// Init and Uninit with components loaded, over and over: nothing piles up.
void TestLoad::initUninitCycles()
{
    const int cycles = lpctest::LoadScaled(100, 10);
    const int components = 3;
    QVERIFY(TearDownBus());
    const int threads_before = Settled(&Threads);
    const int descriptors_before = Settled(&Descriptors);
    const QString kinds_before = lpctest::OpenDescriptorKinds();
    const int events_before = Settled(&Events);
    int busiest = threads_before;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        QVERIFY(SetUpBus());
        for (int i = 0; i < components; ++i) {
            QVERIFY(lpctest::StartComponent(Id(i), {"echo"}));
        }
        busiest = std::max(busiest, Threads());
        QVERIFY(TearDownBus());
    }
    QTRY_COMPARE_WITH_TIMEOUT(Children(), 0, lpctest::TimeoutMs());
    QTRY_COMPARE_WITH_TIMEOUT(Threads(), threads_before, lpctest::TimeoutMs());
    WaitForDescriptors(descriptors_before, kinds_before, lpctest::TimeoutMs());
    QCOMPARE(Descriptors(), descriptors_before);
    QTRY_VERIFY_WITH_TIMEOUT(Events() <= events_before + busiest, lpctest::TimeoutMs());
    QVERIFY(SetUpBus());
}

QTEST_GUILESS_MAIN(TestLoad)
#include "tst_Load.moc"
