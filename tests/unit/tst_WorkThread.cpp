// Routing of packets for the host and the pending synchronous requests,
// driven straight through DispatchPacket, as a connection's thread calls it.
#include "TestSupport.h"
#include "api/SpinWait.h"
#include "dispatch/BusinessProcessor.h"
#include "dispatch/WorkThread.h"
#include "lpcserver/lpcmonitor.h"
#include "transport/BufferRecycler.h"
#include "transport/DataBus.h"

#include <QtTest>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

using namespace lpcserver;

namespace {

HeaderPacket Response(const CID& source, quint64 id)
{
    HeaderPacket header;
    header.version = "1";
    header.source_id = source;
    header.destination_id = "0";
    header.message_id = id;
    header.is_response = true;
    return header;
}

}  // namespace

class TestWorkThread : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void responseCompletesItsWaiter();
    void responseFromAnotherComponentGoesToHost();
    void lateAndDuplicateResponsesGoToHost();
    void hostPacketsKeepTheirOrder();
    void batchOfOneReadKeepsArrivalOrder();
    void largeBodyGoesBackToItsConnection();
    void eachRecordHoldsOnlyItsOwnPacket();
    void waiterWithoutRecordNeverWaits();
    void cancelForOneComponent();
    void cancelReachesEveryRequestOfTheComponent();
    void stopReleasesWaiterWithoutLimit();
    void concurrentCallersGetTheirOwnAnswers();
    void waiterPollingOrSleepingGetsItsAnswer_data();
    void waiterPollingOrSleepingGetsItsAnswer();

private:
    std::unique_ptr<CDataBus> bus_;
    std::unique_ptr<lpctest::CallbackRecorder> recorder_;
    CWorkThread* work_ = nullptr;
};

void TestWorkThread::init()
{
    bus_ = std::make_unique<CDataBus>(nullptr);
    bus_->SetServerName(lpctest::UniqueServerName());
    bus_->Init();
    work_ = bus_->GetWorkThread();
    recorder_ = std::make_unique<lpctest::CallbackRecorder>();
    bus_->GetBusinessProcessor()->SetInvokeCallBack(
        &lpctest::CallbackRecorder::Callback, recorder_.get());
}

void TestWorkThread::cleanup()
{
    bus_->Stop();
    bus_->Uninit();
    bus_.reset();
    recorder_.reset();
}

void TestWorkThread::responseCompletesItsWaiter()
{
    PendingRequestWaiter waiter(41, "c1", bus_.get());
    HeaderPacket header = Response("c1", 41);
    header.extra_headers["k"] = "v";
    // Before the wait starts: the record keeps it.
    work_->DispatchPacket(header, QByteArray("answer"));
    QVERIFY(waiter.Wait(0xFFFFFFFFu));
    QCOMPARE(waiter.GetPendingRequest()->response_body, QByteArray("answer"));
    QCOMPARE(waiter.GetPendingRequest()->response_header.extra_headers.at("k"), std::string("v"));
    QVERIFY(waiter.Wait(0));  // answered once, stays answered
    // Nothing reached the host: a later packet arrives alone.
    work_->DispatchPacket(Response("c1", 999), QByteArray());
    QVERIFY(recorder_->WaitFor([](const auto& records) { return !records.empty(); }));
    QCOMPARE(recorder_->Records().size(), size_t(1));
    QCOMPARE(recorder_->Records()[0].message_id, 999ULL);
}

void TestWorkThread::responseFromAnotherComponentGoesToHost()
{
    PendingRequestWaiter waiter(42, "c1", bus_.get());
    work_->DispatchPacket(Response("c2", 42), QByteArray("not yours"));
    QVERIFY(recorder_->WaitFor([](const auto& records) { return !records.empty(); }));
    const tag_LPCCallBackData record = recorder_->Records()[0];
    QVERIFY(record.is_response);
    QCOMPARE(record.source_id, std::string("c2"));
    QCOMPARE(record.message_id, 42ULL);
    // Still registered: the right component's answer completes it.
    work_->DispatchPacket(Response("c1", 42), QByteArray("mine"));
    QVERIFY(waiter.Wait(0xFFFFFFFFu));
    QCOMPARE(waiter.GetPendingRequest()->response_body, QByteArray("mine"));
}

void TestWorkThread::lateAndDuplicateResponsesGoToHost()
{
    {
        PendingRequestWaiter waiter(43, "c1", bus_.get());
        QVERIFY(!waiter.Wait(10));  // times out and unregisters
        work_->DispatchPacket(Response("c1", 43), QByteArray("late"));
    }
    PendingRequestWaiter waiter(44, "c1", bus_.get());
    work_->DispatchPacket(Response("c1", 44), QByteArray("first"));
    work_->DispatchPacket(Response("c1", 44), QByteArray("second"));
    QVERIFY(waiter.Wait(0xFFFFFFFFu));
    QCOMPARE(waiter.GetPendingRequest()->response_body, QByteArray("first"));
    QVERIFY(recorder_->WaitFor([](const auto& records) { return records.size() == 2; }));
    QCOMPARE(recorder_->Records()[0].body, std::string("late"));
    QCOMPARE(recorder_->Records()[1].body, std::string("second"));
}

void TestWorkThread::hostPacketsKeepTheirOrder()
{
    const int kCount = 500;
    std::thread sender([this]() {
        for (int i = 0; i < kCount; ++i) {
            HeaderPacket header;
            header.source_id = "c1";
            header.destination_id = "0";
            header.message_id = static_cast<quint64>(i);
            header.need_response = i % 2 == 0;
            work_->DispatchPacket(header, QByteArray::number(i));
        }
    });
    sender.join();
    QVERIFY(recorder_->WaitFor([](const auto& records) { return records.size() == kCount; }));
    const auto records = recorder_->Records();
    for (int i = 0; i < kCount; ++i) {
        QCOMPARE(records[static_cast<size_t>(i)].message_id, static_cast<quint64>(i));
        QCOMPARE(records[static_cast<size_t>(i)].need_response, i % 2 == 0);
    }
}

// One read's packets, handed over together: those for the host callback
// reach it in arrival order around the packets routed otherwise (a response
// for a waiter, a late one, one for another component), and each body is
// its own slice of the shared buffer.
void TestWorkThread::batchOfOneReadKeepsArrivalOrder()
{
    PendingRequestWaiter waiter(50, "c1", bus_.get());
    const QByteArray storage("n1|answer|late|n2|lost|n3");
    std::vector<ReceivedPacket> batch;
    int offset = 0;
    const auto add = [&](HeaderPacket header, int size) {
        header.body_size = static_cast<quint32>(size);
        batch.push_back(ReceivedPacket{header, storage, offset, nullptr});
        offset += size + 1;
    };
    HeaderPacket notification;
    notification.source_id = "c1";
    notification.destination_id = "0";
    notification.message_id = 1;
    add(notification, 2);
    add(Response("c1", 50), 6);
    add(Response("c1", 999), 4);
    notification.message_id = 2;
    add(notification, 2);
    HeaderPacket forward = notification;
    forward.destination_id = "nobody";
    forward.message_id = 3;
    add(forward, 4);
    notification.message_id = 4;
    add(notification, 2);
    work_->DispatchPackets(batch);
    QVERIFY(batch.empty());

    QVERIFY(waiter.Wait(0xFFFFFFFFu));
    QCOMPARE(waiter.GetPendingRequest()->response_body, QByteArray("answer"));
    QVERIFY(recorder_->WaitFor([](const auto& records) { return records.size() >= 4; }));
    const auto records = recorder_->Records();
    QCOMPARE(records.size(), size_t(4));
    const std::pair<quint64, std::string> expected[] = {
        {1, "n1"}, {999, "late"}, {2, "n2"}, {4, "n3"}};
    for (size_t i = 0; i < records.size(); ++i) {
        QCOMPARE(records[i].message_id, expected[i].first);
        QCOMPARE(records[i].body, expected[i].second);
    }
}

// A large body alone in its buffer returns to the connection's recycler
// once the host callback has had it: not a copy, which the recycler can't
// keep, while the queue still holds the buffer.
void TestWorkThread::largeBodyGoesBackToItsConnection()
{
    const auto recycler = std::make_shared<CBufferRecycler>();
    QByteArray body = recycler->Take(CBufferRecycler::kMinBytes);  // as the framer takes it
    body.fill('b', CBufferRecycler::kMinBytes);
    HeaderPacket header;
    header.source_id = "c1";
    header.destination_id = "0";
    header.message_id = 7;
    header.body_size = static_cast<quint32>(body.size());
    std::vector<ReceivedPacket> batch;
    batch.push_back(ReceivedPacket{header, std::move(body), 0, nullptr});
    work_->DispatchPackets(batch, recycler);
    QVERIFY(recorder_->WaitFor([](const auto& records) { return !records.empty(); }));
    QCOMPARE(recorder_->Records()[0].body.size(), size_t(CBufferRecycler::kMinBytes));
    QTRY_VERIFY(recycler->KeptBytes() >= CBufferRecycler::kMinBytes);
}

// The callback's record is refilled for each packet on the work thread:
// nothing of the one before may remain in it (extra headers, a longer body
// or id, the flags), whether the packets come in one read or one by one.
void TestWorkThread::eachRecordHoldsOnlyItsOwnPacket()
{
    struct Case {
        CID source;
        std::map<std::string, std::string> extra;
        std::string body;
        bool need_response;
    };
    const std::string large(100 * 1024, 'L');
    const std::vector<Case> cases = {
        {"c1", {{"a", "1"}, {"b", "2"}}, "first body", true},
        {"c1", {}, "", false},
        {"a-component-id-longer-than-a-short-string", {{"c", "3"}}, large, true},
        {"c2", {}, "x", false},
        {"c2", {{"a", "only"}}, "", false},
        {"c1", {}, "last", true},
    };
    const auto check = [&cases](const std::vector<tag_LPCCallBackData>& records, size_t from) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const tag_LPCCallBackData& record = records[from + i];
            QCOMPARE(record.message_id, static_cast<unsigned long long>(i + 1));
            QCOMPARE(record.source_id, cases[i].source);
            QCOMPARE(record.destination_id, std::string("0"));
            QCOMPARE(record.need_response, cases[i].need_response);
            QVERIFY(!record.is_response);
            QVERIFY(record.extra_headers == cases[i].extra);
            QCOMPARE(record.body, cases[i].body);
        }
    };
    const auto header_of = [&cases](size_t i) {
        HeaderPacket header;
        header.source_id = cases[i].source;
        header.destination_id = "0";
        header.message_id = i + 1;
        header.need_response = cases[i].need_response;
        header.extra_headers = cases[i].extra;
        header.body_size = static_cast<quint32>(cases[i].body.size());
        return header;
    };

    // One read: the bodies side by side in one buffer.
    QByteArray storage;
    std::vector<ReceivedPacket> batch;
    for (size_t i = 0; i < cases.size(); ++i) {
        batch.push_back(
            ReceivedPacket{header_of(i), QByteArray(), static_cast<int>(storage.size()), nullptr});
        storage.append(cases[i].body.data(), static_cast<int>(cases[i].body.size()));
    }
    for (ReceivedPacket& packet : batch) {
        packet.storage = storage;
    }
    work_->DispatchPackets(batch);
    QVERIFY(
        recorder_->WaitFor([&](const auto& records) { return records.size() == cases.size(); }));
    check(recorder_->Records(), 0);

    // One by one, each a wake-up of its own.
    for (size_t i = 0; i < cases.size(); ++i) {
        work_->DispatchPacket(header_of(i), QByteArray::fromStdString(cases[i].body));
        const size_t want = cases.size() + i + 1;
        QVERIFY(recorder_->WaitFor([want](const auto& records) { return records.size() == want; }));
    }
    check(recorder_->Records(), cases.size());
}

void TestWorkThread::waiterWithoutRecordNeverWaits()
{
    PendingRequestWaiter waiter(kNoMessageID, "c1", bus_.get());
    QVERIFY(!waiter.GetPendingRequest());
    QVERIFY(!waiter.Wait(0xFFFFFFFFu));
}

void TestWorkThread::cancelForOneComponent()
{
    PendingRequestWaiter gone(45, "c1", bus_.get());
    PendingRequestWaiter other(46, "c2", bus_.get());
    work_->CancelPendingRequestsFor("c1");
    QVERIFY(!gone.Wait(0xFFFFFFFFu));  // returns at once, without a response
    work_->DispatchPacket(Response("c2", 46), QByteArray("ok"));
    QVERIFY(other.Wait(0xFFFFFFFFu));
}

void TestWorkThread::cancelReachesEveryRequestOfTheComponent()
{
    // Consecutive ids, as concurrent calls get them, interleaved between
    // two components.
    const int kPairs = 40;
    std::vector<std::unique_ptr<PendingRequestWaiter>> gone;
    std::vector<std::unique_ptr<PendingRequestWaiter>> kept;
    for (int i = 0; i < kPairs; ++i) {
        gone.push_back(std::make_unique<PendingRequestWaiter>(100 + 2 * i, "c1", bus_.get()));
        kept.push_back(std::make_unique<PendingRequestWaiter>(101 + 2 * i, "c2", bus_.get()));
    }
    work_->CancelPendingRequestsFor("c1");
    for (int i = 0; i < kPairs; ++i) {
        QVERIFY(!gone[static_cast<size_t>(i)]->Wait(0xFFFFFFFFu));
        const quint64 id = static_cast<quint64>(101 + 2 * i);
        work_->DispatchPacket(Response("c2", id), QByteArray::number(id));
        QVERIFY(kept[static_cast<size_t>(i)]->Wait(0xFFFFFFFFu));
        QCOMPARE(kept[static_cast<size_t>(i)]->GetPendingRequest()->response_body,
            QByteArray::number(id));
    }
    // c2's answers all went to their waiters and c1's table is empty: a
    // late answer for c1 reaches the host.
    work_->DispatchPacket(Response("c1", 100), QByteArray("late"));
    QVERIFY(recorder_->WaitFor([](const auto& records) { return !records.empty(); }));
    QCOMPARE(recorder_->Records().size(), size_t(1));
    QCOMPARE(recorder_->Records()[0].body, std::string("late"));
}

void TestWorkThread::concurrentCallersGetTheirOwnAnswers()
{
    // Host threads register, wait briefly and leave while connection
    // threads answer: an answer may arrive just as its waiter gives up, and
    // must then neither reach another waiter nor touch a record that is
    // gone (the sanitizer runs see that).
    const int kCallers = 4;
    const quint64 kCallsEach = 1500;
    std::atomic<quint64> next_id{1000};
    std::atomic<bool> wrong{false};
    std::atomic<int> answered{0};
    std::atomic<bool> callers_done{false};
    // Ids registered and not yet answered; the answering threads take them.
    QMutex queue_mutex;
    std::deque<quint64> to_answer;
    std::vector<std::thread> answerers;
    for (int a = 0; a < 2; ++a) {
        answerers.emplace_back([&]() {
            while (true) {
                quint64 id = 0;
                {
                    QMutexLocker locker(&queue_mutex);
                    if (!to_answer.empty()) {
                        id = to_answer.front();
                        to_answer.pop_front();
                    }
                }
                if (id == 0) {
                    if (callers_done.load()) {
                        return;
                    }
                    std::this_thread::yield();
                    continue;
                }
                work_->DispatchPacket(Response("c1", id), QByteArray::number(id));
            }
        });
    }
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&]() {
            for (quint64 i = 0; i < kCallsEach; ++i) {
                const quint64 id = next_id.fetch_add(1);
                PendingRequestWaiter waiter(id, "c1", bus_.get());
                {
                    QMutexLocker locker(&queue_mutex);
                    to_answer.push_back(id);
                }
                // Every third caller gives up at once, racing its answer.
                if (waiter.Wait(i % 3 == 0 ? 0 : 0xFFFFFFFFu)) {
                    answered.fetch_add(1);
                    if (waiter.GetPendingRequest()->response_body != QByteArray::number(id)) {
                        wrong.store(true);
                    }
                } else if (i % 3 != 0) {
                    wrong.store(true);  // waited without limit, yet no answer
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    callers_done.store(true);
    for (std::thread& answerer : answerers) {
        answerer.join();
    }
    QVERIFY(!wrong.load());
    QVERIFY(answered.load() >= kCallers * static_cast<int>(kCallsEach) * 2 / 3);
}

void TestWorkThread::stopReleasesWaiterWithoutLimit()
{
    // Registered before the stop; the wait itself may begin before or after
    // it: either way it ends without a response.
    PendingRequestWaiter waiter(47, "c1", bus_.get());
    std::atomic<int> result{-1};
    std::thread host([&waiter, &result]() { result.store(waiter.Wait(0xFFFFFFFFu) ? 1 : 0); });
    work_->Stop();
    host.join();
    QCOMPARE(result.load(), 0);
}

void TestWorkThread::waiterPollingOrSleepingGetsItsAnswer_data()
{
    QTest::addColumn<unsigned int>("spin_us");
    QTest::addColumn<int>("cpus");  // as the polling rules count them
    QTest::addColumn<int>("delay_ms");  // before the answer
    QTest::addColumn<bool>("cancel");  // the component's connection ends instead
    QTest::newRow("off") << 0u << 16 << 0 << false;
    QTest::newRow("answered while polling") << 1000u << 16 << 0 << false;
    QTest::newRow("answered after the poll gave up") << 1u << 16 << 30 << false;
    QTest::newRow("too few CPUs to poll") << 1000u << 2 << 0 << false;
    QTest::newRow("cancelled while polling") << 1000u << 16 << 0 << true;
    QTest::newRow("cancelled while sleeping") << 1u << 16 << 30 << true;
}

void TestWorkThread::waiterPollingOrSleepingGetsItsAnswer()
{
    QFETCH(unsigned int, spin_us);
    QFETCH(int, cpus);
    QFETCH(int, delay_ms);
    QFETCH(bool, cancel);
    struct Settings {
        Settings(unsigned int us, int count)
        {
            spin::SetCpuCountForTesting(count);
            SetSpinWait(us);
        }
        ~Settings()
        {
            spin::SetCpuCountForTesting(0);
            SetSpinWait(kDefaultSpinWaitMicroseconds);
        }
    } settings(spin_us, cpus);
    // Several rounds: the thread's record of polls carries from one to the
    // next, as it does for a host thread.
    for (quint64 id = 60; id < 66; ++id) {
        PendingRequestWaiter waiter(id, "c1", bus_.get());
        std::thread component([this, id, delay_ms, cancel]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            if (cancel) {
                work_->CancelPendingRequestsFor("c1");
            } else {
                work_->DispatchPacket(Response("c1", id), QByteArray::number(id));
            }
        });
        const bool answered = waiter.Wait(static_cast<quint32>(lpctest::TimeoutMs()));
        component.join();
        QCOMPARE(answered, !cancel);
        if (!cancel) {
            QCOMPARE(waiter.GetPendingRequest()->response_body, QByteArray::number(id));
        }
    }
}

QTEST_GUILESS_MAIN(TestWorkThread)
#include "tst_WorkThread.moc"
