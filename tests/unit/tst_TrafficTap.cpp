// The traffic tap under reports from many threads at once, as the
// connection threads and host threads of a busy bus make them.
#include "TestSupport.h"
#include "dispatch/TrafficTap.h"
#include "lpcserver/lpcmonitor.h"

#include <QtTest>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace lpcserver;

namespace {

constexpr int kThreads = 8;

void Busy(std::chrono::microseconds time)
{
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

// What one installed tap saw, and whether it was called after its
// replacement had returned.
struct Seen {
    std::array<std::atomic<int>, kThreads> per_thread{};
    std::atomic<int> calls{0};
    std::atomic<bool> replaced{false};
    std::atomic<bool> called_after_replaced{false};

    static void Tap(const tag_LPCTrafficRecord& record, void* user_data)
    {
        auto* self = static_cast<Seen*>(user_data);
        if (self->replaced.load()) {
            self->called_after_replaced.store(true);
        }
        self->per_thread[static_cast<size_t>(record.message_id % kThreads)].fetch_add(1);
        self->calls.fetch_add(1);
        // A call that takes a while, so that calls are running whenever
        // the tap is replaced; one that finds itself replaced meanwhile
        // was let in after the replacement returned.
        Busy(std::chrono::microseconds(20));
        if (self->replaced.load()) {
            self->called_after_replaced.store(true);
        }
    }
};

// Reports from kThreads threads until told to stop or `each` reports per
// thread were made; message ids name the reporting thread.
class Reporters {
public:
    explicit Reporters(int each)
    {
        for (int t = 0; t < kThreads; ++t) {
            threads_.emplace_back([this, t, each]() {
                HeaderPacket header;
                header.source_id = "c1";
                header.destination_id = "0";
                const QByteArray body("body");
                for (int i = 0; (each == 0 || i < each) && !stop_.load(); ++i) {
                    header.message_id = static_cast<quint64>(i) * kThreads + t;
                    TapPacket(kTrafficComponentToHost, header, body);
                    reports_.fetch_add(1);
                    Busy(
                        std::chrono::microseconds(5));  // a connection thread reads between packets
                }
            });
        }
    }
    ~Reporters() { Join(); }
    void Join()
    {
        stop_.store(true);
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    // Waits until every thread made its reports.
    void Finish()
    {
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    long Reports() const { return reports_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> reports_{0};
    std::vector<std::thread> threads_;
};

}  // namespace

class TestTrafficTap : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { SetTrafficTap(nullptr, nullptr, 0); }

    void everyReportReachesTheTapOnce();
    void replacingOrRemovingWaitsForRunningCalls();
};

void TestTrafficTap::everyReportReachesTheTapOnce()
{
    const int kEach = 2000;
    Seen seen;
    SetTrafficTap(&Seen::Tap, &seen, 0);
    Reporters reporters(kEach);
    reporters.Finish();
    for (int t = 0; t < kThreads; ++t) {
        QCOMPARE(seen.per_thread[static_cast<size_t>(t)].load(), kEach);
    }
}

void TestTrafficTap::replacingOrRemovingWaitsForRunningCalls()
{
    // Once SetTrafficTap returns, the tap it replaced is never called again,
    // whichever thread reports.
    Seen first;
    Seen second;
    SetTrafficTap(&Seen::Tap, &first, 0);
    Reporters reporters(0);
    QTRY_VERIFY_WITH_TIMEOUT(first.calls.load() >= 1000, lpctest::TimeoutMs());
    SetTrafficTap(&Seen::Tap, &second, 0);
    first.replaced.store(true);
    QTRY_VERIFY_WITH_TIMEOUT(second.calls.load() >= 1000, lpctest::TimeoutMs());
    SetTrafficTap(nullptr, nullptr, 0);
    second.replaced.store(true);
    const int second_calls = second.calls.load();
    // Reports go on with no tap.
    const long reports = reporters.Reports();
    QTRY_VERIFY_WITH_TIMEOUT(reporters.Reports() >= reports + 1000, lpctest::TimeoutMs());
    reporters.Join();
    QVERIFY(!first.called_after_replaced.load());
    QVERIFY(!second.called_after_replaced.load());
    QCOMPARE(second.calls.load(), second_calls);
}

QTEST_GUILESS_MAIN(TestTrafficTap)
#include "tst_TrafficTap.moc"
