// Routing corner cases end to end in direct mode: responses that no waiting
// call takes, packets nobody can receive, packets a component addresses to
// itself, and the order of what reaches the host. The test component writes
// packets exactly as told (x-cmd:raw), so the host sees what a faulty or
// hostile component could send.
#include "TestSupport.h"
#include "api/LastError.h"
#include "components/ComponentManager.h"
#include "lpcserver/lpcserver.h"
#include "transport/DataBus.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

using namespace lpcserver;

namespace {

using Headers = std::map<std::string, std::string>;
using Records = std::vector<tag_LPCCallBackData>;

// Compared as a whole string, so the order of the fields and the quotes around the numbers matter
// too.
const char kNoConnectionBody[] = R"({"errorCode":"1007","errorModule":"0"})";

// x-cmd:raw: the component writes one packet to `to` (empty: to nobody)
// with these fields.
Headers RawHeaders(
    const std::string& to, unsigned long long message_id, bool is_response, bool need_response)
{
    Headers headers{{"x-cmd", "raw"}, {"x-message-id", std::to_string(message_id)},
        {"x-is-response", is_response ? "1" : "0"}, {"x-need-response", need_response ? "1" : "0"}};
    // An empty destination leaves the field out altogether instead of sending it with an empty
    // value.
    if (!to.empty()) {
        headers["x-to"] = to;
    }
    return headers;
}

// Responses with this message id.
Records ResponsesWithId(const Records& records, unsigned long long message_id)
{
    Records result;
    for (const tag_LPCCallBackData& record : records) {
        // The id alone isn't enough: a record that isn't a response may carry the same number.
        if (record.message_id == message_id && record.is_response) {
            result.push_back(record);
        }
    }
    return result;
}

// Notifications from `source`, in arrival order.
Records NotificationsFrom(const Records& records, const std::string& source)
{
    Records result;
    for (const tag_LPCCallBackData& record : records) {
        // A notification is a packet with both flags off. Requests set need_response and responses
        // set is_response, so neither gets in here.
        if (record.source_id == source && !record.is_response && !record.need_response) {
            result.push_back(record);
        }
    }
    return result;
}

// A SendEx on a thread of its own, so the test can act while it waits.
struct BackgroundSendEx {
    // The thread writes the plain fields below without a lock. Read them only after join(), or
    // once finished is true.
    std::thread thread;
    std::atomic<bool> finished{false};
    bool result = false;
    int error = 0;
    qint64 elapsed_ms = 0;
    unsigned long long message_id = kNoMessageId;
    tag_LPCResponseData response;

    void Start(const tag_LPCRequestData& request, int time_out)
    {
        // The request is copied into the thread, so the caller's may go out of scope at once. The
        // object itself is captured by address and must stay in place until the thread ends.
        thread = std::thread([this, request, time_out]() {
            QElapsedTimer timer;
            timer.start();
            result = SendEx(response, request, message_id, time_out);
            error = GetLPCLastError();  // the calling thread's
            elapsed_ms = timer.elapsed();
            // Stored last, so that whoever sees true also sees the result, error and time written
            // before it.
            finished.store(true);
        });
    }

    // A failing QVERIFY returns from the test early, and destroying a std::thread that is still
    // joinable would terminate the program. The join can block until the SendEx is answered or its
    // time-out runs out.
    ~BackgroundSendEx()
    {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

}  // namespace

// Each test function, and each row of a data-driven one, runs between its own init and cleanup, so
// components and recorded packets don't carry over. Most checks read the recorder, which holds
// what reached the host's callback, while BackgroundSendEx shows what a waiting call took instead.
class TestRouting : public lpctest::DirectBusTest {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void lateResponseReachesCallback();
    void responseFromAnotherComponentLeavesCallWaiting();
    void secondResponseWithSameIdReachesCallback();
    void anotherComponentsEndLeavesCallWaiting();
    void undeliverablePacketGetsErrorResponse_data();
    void undeliverablePacketGetsErrorResponse();
    void notificationsToItselfComeBack();
    void hostPacketsKeepTheirOrder_data();
    void hostPacketsKeepTheirOrder();
    void oversizedBodyIsRefusedByEverySend();

private:
    bool Start(const CID& id, const QStringList& args);
    bool NotifyComponent(const CID& id, const Headers& headers, const std::string& body);
    // SendEx to `id` that leaves c1's notification "waiting" at the host once
    // the request has arrived, i.e. once it is registered and waiting.
    void StartWaitingSendEx(BackgroundSendEx* call, const CID& id, int time_out);
};

void TestRouting::init()
{
    QVERIFY(SetUpBus());
}

void TestRouting::cleanup()
{
    QVERIFY(TearDownBus());
}

bool TestRouting::Start(const CID& id, const QStringList& args)
{
    return lpctest::StartComponent(id, args);
}

bool TestRouting::NotifyComponent(const CID& id, const Headers& headers, const std::string& body)
{
    tag_LPCNotifyData notify;
    notify.destination_id = id;
    notify.extra_headers = headers;
    notify.body = body;
    return Notify(notify);
}

// A QVERIFY that fails in here returns from this helper only. Callers therefore have to test
// currentTestFailed() before they go on.
void TestRouting::StartWaitingSendEx(BackgroundSendEx* call, const CID& id, int time_out)
{
    tag_LPCRequestData request;
    request.destination_id = id;
    request.extra_headers = {{"x-cmd", "notify"}, {"x-to", "0"}};
    request.body = "waiting";
    call->Start(request, time_out);
    // The wait is what makes the order certain: the component can only send "waiting" after it got
    // the request, and by then the call is registered.
    QVERIFY(recorder_->WaitFor([id](const Records& records) {
        return std::any_of(records.begin(), records.end(), [id](const tag_LPCCallBackData& r) {
            return r.source_id == id && r.body == "waiting";
        });
    }));
}

void TestRouting::lateResponseReachesCallback()
{
    QVERIFY(Start("c1", {"silent"}));
    tag_LPCRequestData request;
    request.destination_id = "c1";
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    // "silent" leaves the request unanswered, so the 100 ms run out and the call fails with
    // kErrorNoResponse.
    QVERIFY(!SendEx(response, request, message_id, 100));
    QCOMPARE(GetLPCLastError(), kErrorNoResponse);
    // The id is filled in even though the call failed. The late response below needs it.
    QVERIFY(message_id != kNoMessageId);

    // SendEx has returned, so no call waits for this id any more and the response has to go to the
    // callback.
    QVERIFY(NotifyComponent("c1", RawHeaders("0", message_id, true, false), "late"));
    QVERIFY(recorder_->WaitFor([message_id](const Records& records) {
        return !ResponsesWithId(records, message_id).empty();
    }));
    const tag_LPCCallBackData record = ResponsesWithId(recorder_->Records(), message_id).front();
    QVERIFY(record.is_response);
    QVERIFY(!record.need_response);
    QCOMPARE(record.source_id, std::string("c1"));
    QCOMPARE(record.destination_id, std::string("0"));
    QCOMPARE(record.body, std::string("late"));
}

void TestRouting::responseFromAnotherComponentLeavesCallWaiting()
{
    // Both components start before the probe. Anything sent between the probe and the SendEx could
    // take the id that the test predicts.
    QVERIFY(Start("c1", {"silent"}));
    QVERIFY(Start("c2", {"echo"}));
    // Message ids are sequential per process: the SendEx takes the next one.
    tag_LPCRequestData probe;
    probe.destination_id = "c2";
    const unsigned long long probe_id = Send(probe);
    QVERIFY(probe_id != kNoMessageId);
    // With a probe id of 12, say, the SendEx gets 13. The prediction is needed because
    // call.message_id can't be read while the thread runs.
    const unsigned long long expected_id = probe_id + 1;

    BackgroundSendEx call;
    // This test waits the time-out through to its end, hence a shorter one than elsewhere.
    const int time_out = lpctest::TimeoutMs(2000);
    StartWaitingSendEx(&call, "c1", time_out);
    if (QTest::currentTestFailed()) {
        return;
    }
    // The id is the one c1's call waits for, but the sender is c2. Matching by id alone would hand
    // this body to the call.
    QVERIFY(NotifyComponent("c2", RawHeaders("0", expected_id, true, false), "not yours"));
    QVERIFY(recorder_->WaitFor([expected_id](const Records& records) {
        return !ResponsesWithId(records, expected_id).empty();
    }));
    // Checked once the foreign response has reached the host, so a call that had wrongly taken it
    // wouldn't go unnoticed.
    QVERIFY(!call.finished.load());
    const tag_LPCCallBackData record = ResponsesWithId(recorder_->Records(), expected_id).front();
    QCOMPARE(record.source_id, std::string("c2"));
    QCOMPARE(record.body, std::string("not yours"));

    call.thread.join();
    QCOMPARE(call.message_id, expected_id);
    QVERIFY(!call.result);
    QCOMPARE(call.error, kErrorNoResponse);
    // The call lasted its full time, so the foreign response didn't cut it short either.
    QVERIFY(call.elapsed_ms >= time_out);
    QCOMPARE(call.response.body, std::string());
}

void TestRouting::secondResponseWithSameIdReachesCallback()
{
    QVERIFY(Start("c1", {"silent"}));
    tag_LPCRequestData probe;
    probe.destination_id = "c1";
    const unsigned long long probe_id = Send(probe);
    QVERIFY(probe_id != kNoMessageId);
    const unsigned long long expected_id = probe_id + 1;

    BackgroundSendEx call;
    // An answer ends this call, so the long time-out costs nothing when the test passes.
    StartWaitingSendEx(&call, "c1", lpctest::TimeoutMs());
    if (QTest::currentTestFailed()) {
        return;
    }
    // Two commands, handled on two of the component's threads: either may
    // go out first.
    QVERIFY(NotifyComponent("c1", RawHeaders("0", expected_id, true, false), "one"));
    QVERIFY(NotifyComponent("c1", RawHeaders("0", expected_id, true, false), "two"));
    // The join comes before any field of the call is read. It returns as soon as the first of the
    // two responses has arrived.
    call.thread.join();
    QCOMPARE(call.message_id, expected_id);
    QVERIFY(call.result);
    QCOMPARE(call.response.source_id, std::string("c1"));
    // Whichever response came first ended the wait. The other one then finds no call with its id
    // and goes to the callback.
    const std::string first = call.response.body;
    QVERIFY(first == "one" || first == "two");

    QVERIFY(recorder_->WaitFor([expected_id](const Records& records) {
        return !ResponsesWithId(records, expected_id).empty();
    }));
    const Records late = ResponsesWithId(recorder_->Records(), expected_id);
    // Exactly one: the response that the call took must not show up at the callback as well.
    QCOMPARE(late.size(), size_t(1));
    QCOMPARE(late[0].source_id, std::string("c1"));
    // If the call got "one", the record must hold "two", and the other way round.
    QCOMPARE(late[0].body, std::string(first == "one" ? "two" : "one"));
}

void TestRouting::anotherComponentsEndLeavesCallWaiting()
{
    QVERIFY(Start("c1", {"silent"}));
    QVERIFY(Start("c2", {"echo"}));
    tag_LPCRequestData probe;
    probe.destination_id = "c1";
    const unsigned long long probe_id = Send(probe);
    QVERIFY(probe_id != kNoMessageId);
    const unsigned long long expected_id = probe_id + 1;

    BackgroundSendEx call;
    StartWaitingSendEx(&call, "c1", lpctest::TimeoutMs());
    if (QTest::currentTestFailed()) {
        return;
    }
    // Ending a connection releases the calls waiting for that component
    // only.
    QVERIFY(NotifyComponent("c2", {{"x-cmd", "crash"}}, ""));
    // The host must have noticed the end of c2 before the next check means anything. Until then
    // the call would be waiting in any case.
    QVERIFY(recorder_->WaitFor(
        [this](const Records&) { return recorder_->CountMethod("componentClosed") == 1; }));
    QVERIFY(!call.finished.load());
    // The answer shows that the call is still registered and can be completed, not merely that it
    // hasn't returned.
    QVERIFY(NotifyComponent("c1", RawHeaders("0", expected_id, true, false), "answer"));
    call.thread.join();
    QCOMPARE(call.message_id, expected_id);
    QVERIFY(call.result);
    QCOMPARE(call.response.body, std::string("answer"));
}

void TestRouting::undeliverablePacketGetsErrorResponse_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("is_response");
    QTest::addColumn<bool>("need_response");
    // RawHeaders turns the empty string into a packet without a destination.
    QTest::newRow("no destination, notification") << "" << false << false;
    QTest::newRow("no destination, request") << "" << false << true;
    QTest::newRow("no destination, response") << "" << true << false;
    QTest::newRow("unknown id, response") << "nobody" << true << false;
    // A packet that is a response and also asks for one. The error it gets back must still have
    // its own need-response flag off.
    QTest::newRow("unknown id, response that asks for one") << "nobody" << true << true;
    // This id is known to the manager but has no connection, unlike "nobody", which was never
    // added.
    QTest::newRow("loaded, not connected, response") << "late" << true << false;
}

void TestRouting::undeliverablePacketGetsErrorResponse()
{
    QFETCH(QString, destination);
    QFETCH(bool, is_response);
    QFETCH(bool, need_response);
    QVERIFY(Start("c1", {"echo"}));
    QVERIFY(
        manager_->AddComponentWithID("late", lpctest::ComponentProgram("late"), {"never-connect"}));
    // The component waits for a response from "0" with the packet's id and
    // reports its body and need-response flag.
    tag_LPCRequestData request;
    // Two exchanges are nested here. The outer request has an id of its own and brings c1's report
    // back, while 4242 belongs to the raw packet that c1 writes and to the error response it waits
    // for.
    request.destination_id = "c1";
    request.extra_headers = RawHeaders(destination.toStdString(), 4242, is_response, need_response);
    request.body = "lost";
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    QVERIFY(SendEx(response, request, message_id, lpctest::TimeoutMs()));
    // at() throws when the field is missing, so a report without a result can't pass.
    QCOMPARE(response.extra_headers.at("x-result"), std::string("ok"));
    QCOMPARE(response.extra_headers.at("x-need-response"), std::string("0"));
    QCOMPARE(response.body, std::string(kNoConnectionBody));
}

void TestRouting::notificationsToItselfComeBack()
{
    QVERIFY(Start("c1", {"echo"}));
    // 200 notifications from c1 to c1; each one, arriving, has c1 tell the
    // host its body.
    const int count = 200;
    tag_LPCRequestData request;
    request.destination_id = "c1";
    // The x-fwd- fields describe the command inside each burst packet. When c1 receives one, it
    // reads x-cmd "notify" and x-to "0" and passes the body on to the host.
    request.extra_headers = {
        {"x-cmd", "burst"}, {"x-to", "c1"}, {"x-fwd-x-cmd", "notify"}, {"x-fwd-x-to", "0"}};
    request.body = std::to_string(count);
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    QVERIFY(SendEx(response, request, message_id, lpctest::TimeoutMs()));
    QCOMPARE(response.body, std::string("ok"));
    // The wait ends at 200 or more. A duplicate is caught afterwards by the set, not by this
    // count.
    QVERIFY(recorder_->WaitFor([count](const Records& records) {
        return static_cast<int>(NotificationsFrom(records, "c1").size()) >= count;
    }));
    // The component handles them on several threads: any order, each once.
    std::set<std::string> bodies;
    for (const tag_LPCCallBackData& record : NotificationsFrom(recorder_->Records(), "c1")) {
        // insert reports false in second when the body is there already, so a notification
        // delivered twice fails here.
        QVERIFY(bodies.insert(record.body).second);
    }
    // The bodies are the numbers 0 to 199, and a lost one shows as a gap.
    for (int i = 0; i < count; ++i) {
        QVERIFY(bodies.count(std::to_string(i)) == 1);
    }
    // The connection still carries a round trip.
    request.extra_headers.clear();
    request.body = "still here";
    QVERIFY(SendEx(response, request, message_id, lpctest::TimeoutMs()));
    QCOMPARE(response.body, std::string("still here"));
}

void TestRouting::hostPacketsKeepTheirOrder_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("then_close");
    QTest::newRow("one component") << QStringList{"c1"} << 200 << false;
    QTest::newRow("two components at once") << QStringList{"c1", "c2"} << 200 << false;
    // The component closes right after its burst: what it queued still
    // arrives before its connection ends.
    QTest::newRow("long burst, then the component closes") << QStringList{"c1"} << 5000 << true;
}

void TestRouting::hostPacketsKeepTheirOrder()
{
    QFETCH(QStringList, ids);
    QFETCH(int, count);
    QFETCH(bool, then_close);
    // All components are up before the first burst begins, so that with two of them the packets
    // can interleave at the host.
    for (const QString& id : ids) {
        QVERIFY(Start(id.toStdString(), {"echo"}));
    }
    for (const QString& id : ids) {
        Headers headers{{"x-cmd", "burst"}, {"x-to", "0"}};
        if (then_close) {
            headers["x-then"] = "close";
        }
        QVERIFY(NotifyComponent(id.toStdString(), headers, std::to_string(count)));
    }
    // The host's own report of a closed connection may come on top.
    const auto from_components = [](const Records& records) {
        return std::count_if(records.begin(), records.end(),
            [](const tag_LPCCallBackData& record) { return record.source_id != kServerID; });
    };
    // For two components with 200 packets each, this waits for 400 records that don't come from
    // the host itself.
    QVERIFY(recorder_->WaitFor([&](const Records& records) {
        return static_cast<int>(from_components(records)) >= count * ids.size();
    }));
    const Records records = recorder_->Records();
    // The wait only proves "at least", this proves "exactly". Without a close every record counts,
    // so a stray report from the host fails the test. With a close only the components' records
    // do.
    QCOMPARE(static_cast<int>(then_close ? from_components(records) : records.size()),
        count * ids.size());
    // Each source's notifications in the order it sent them.
    for (const QString& id : ids) {
        // Order is promised per source only. Records of c1 and c2 may alternate, so each source is
        // picked out before its sequence is checked.
        const Records from = NotificationsFrom(records, id.toStdString());
        QCOMPARE(static_cast<int>(from.size()), count);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(from[static_cast<size_t>(i)].body, std::to_string(i));
        }
    }
}

void TestRouting::oversizedBodyIsRefusedByEverySend()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("needs a 1.5 GiB body; too heavy under sanitizers (the size check alone is covered "
          "by tst_ClientThread)");
#endif
    QVERIFY(Start("c1", {"echo"}));
    // The send runs before the body of this lambda, so the error read here is that send's. It is
    // reset each time, so that an old kErrorBodyTooLarge can't pass for the next call's.
    const auto refused = [](bool sent) {
        const int error = GetLPCLastError();
        SetLPCLastError(0);
        return !sent && error == kErrorBodyTooLarge;
    };
    SetLPCLastError(0);
    // One body, moved from record to record: 1.5 GiB is costly enough once.
    tag_LPCNotifyData notify;
    // One byte over the limit, the smallest body that has to be refused.
    notify.body.assign(kMaxBodyBytes + 1, 'b');
    // Tried with a component and with the host's own id "0", since the limit holds for both
    // destinations.
    for (const CID& to : {CID("c1"), CID("0")}) {
        notify.destination_id = to;
        QVERIFY(refused(Notify(notify)));
    }
    tag_LPCRequestData request;
    request.body = std::move(notify.body);
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    for (const CID& to : {CID("c1"), CID("0")}) {
        request.destination_id = to;
        // Send reports failure through the id, so the comparison turns it into the bool that
        // refused() expects.
        QVERIFY(refused(Send(request) != kNoMessageId));
        QVERIFY(refused(SendEx(response, request, message_id, lpctest::TimeoutMs())));
    }
    tag_LPCReplyData reply;
    reply.destination_id = "c1";
    reply.message_id = 7;
    // The request's body is left in an unspecified state by the move and must be assigned again
    // before it is used, as happens below.
    reply.body = std::move(request.body);
    QVERIFY(refused(Reply(reply)));
    reply.body = std::string();
    // Nothing of it went out and nothing stayed locked: the connection
    // carries the next round trip, and cleanup's Uninit returns.
    request.destination_id = "c1";
    request.body = "after";
    QVERIFY(SendEx(response, request, message_id, lpctest::TimeoutMs()));
    QCOMPARE(response.body, std::string("after"));
}

QTEST_GUILESS_MAIN(TestRouting)
#include "tst_Routing.moc"
