// Routing of packets for the host and the pending synchronous requests,
// driven straight through DispatchPacket, as a connection's thread calls it.
#include "TestSupport.h"
#include "dispatch/BusinessProcessor.h"
#include "dispatch/WorkThread.h"
#include "transport/DataBus.h"

#include <QtTest>

#include <atomic>
#include <thread>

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
    void waiterWithoutRecordNeverWaits();
    void cancelForOneComponent();
    void stopReleasesWaiterWithoutLimit();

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

QTEST_GUILESS_MAIN(TestWorkThread)
#include "tst_WorkThread.moc"
