// The bus end to end in direct mode: this test's thread is the manager's
// thread and runs its event loop; components are real processes of the
// project's test component, each from a program file of its own.
#include "TestSupport.h"
#include "api/LastError.h"
#include "api/SpinWait.h"
#include "components/ChildProcess.h"
#include "components/ComponentManager.h"
#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"
#include "platform/platform.h"
#include "transport/DataBus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#if !defined(Q_OS_WIN)
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace lpcserver;

namespace {

using Headers = std::map<std::string, std::string>;

// Answers every request a component makes to the host with body "pong" and
// header r:1, and records everything like the recorder does.
bool ReplyingCallback(const tag_LPCCallBackData& data, void* user_data)
{
    // user_data is handed on as it came, so whoever registers this callback must pass the
    // recorder, as hostRepliesToComponentRequest does with recorder_.get().
    return lpctest::CallbackRecorder::RecordAndReply(data, user_data, {{"r", "1"}});
}

}  // namespace

// Qt Test runs init() before and cleanup() after each test function, and again for each data row,
// so a test can use the id "c1" without regard to the others. A slot ending in _data supplies the
// rows for the slot of the same name. The shared members name_, manager_, bus_ and recorder_ come
// from the base class.
class TestBus : public lpctest::DirectBusTest {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void sendExRoundTrip();
    void sendExTimesOut();
    void asyncSendResponseReachesCallback();
    void notifyCarriesExtraHeaders();
    void largeBodiesInARowBothWays();
    void hostRepliesToComponentRequest();
    void failureCodes_data();
    void failureCodes();
    void usedUpMessageIdsStayUsed();
    void componentToComponent();
    void trafficFlowsWithPollingOnAndOff_data();
    void trafficFlowsWithPollingOnAndOff();
    void unreachableDestination_data();
    void unreachableDestination();
    void foreignPeerIsRefused();
    void packetsNamingAnotherSourceAreDropped();
    void processExitIsReportedOnce();
    void connectionDropEndsTheProcess();
    void reconnectReplacesConnection();
    void closingOneConnectionWhileThreadsSend();
    void staleInstancesAreTerminated();
    void staleInstanceIsFoundByItsResolvedPath_data();
    void staleInstanceIsFoundByItsResolvedPath();
    void serverMethods();
    void serverRequestErrors_data();
    void serverRequestErrors();
    void busyComponentIsRefused();
    void staleSocketFileIsReplaced();
    void secondHostIsRefused();
    void hostThatSkipsUninitExitsCleanly_data();
    void hostThatSkipsUninitExitsCleanly();
    void sendExToCrashingComponentReturnsAtOnce();
    void replacingTheCallbackWaitsForRunningCalls();
    void callbackReplacedFromComponentClosedWhileAnotherQueries();

private:
    bool Start(const CID& id, const QStringList& args, QString program = QString());
    bool Request(const CID& id, const std::string& body, const Headers& headers, int time_out,
        tag_LPCResponseData* response, unsigned long long* message_id = nullptr);
};

void TestBus::init()
{
    // When this check fails, Qt Test skips the test function, so the tests may rely on a bus that
    // is up.
    QVERIFY(SetUpBus());
}

void TestBus::cleanup()
{
    QVERIFY(TearDownBus());
}

bool TestBus::Start(const CID& id, const QStringList& args, QString program)
{
    return lpctest::StartComponent(id, args, program);
}

// Builds the request and hands it to SendEx, so it blocks until the response, a failure or the
// timeout in milliseconds; -1 waits without limit. The response must not be null, since it is
// dereferenced unchecked. The message id is optional: without one, SendEx writes to a local that
// is thrown away.
bool TestBus::Request(const CID& id, const std::string& body, const Headers& headers, int time_out,
    tag_LPCResponseData* response, unsigned long long* message_id)
{
    tag_LPCRequestData request;
    request.destination_id = id;
    request.extra_headers = headers;
    request.body = body;
    unsigned long long ignored = kNoMessageId;
    return SendEx(*response, request, message_id ? *message_id : ignored, time_out);
}

void TestBus::sendExRoundTrip()
{
    QVERIFY(Start("c1", {"echo"}));
    // The explicit length 6 keeps the embedded zero bytes: a, 0, b, 0, 0, c. Built from the
    // literal alone, the string would end at the first zero and hold just "a", and the test would
    // no longer show that bodies are binary.
    const std::string body("a\0b\0\0c", 6);
    tag_LPCResponseData response;
    // Seeds a header that must be gone afterwards. The exact comparison below fails if SendEx
    // merges the received headers into the old ones instead of replacing them.
    response.extra_headers = {{"stale", "x"}};
    unsigned long long message_id = kNoMessageId;
    QVERIFY(Request(
        "c1", body, {{"k", "v"}, {"B", "2"}}, lpctest::TimeoutMs(), &response, &message_id));
    QVERIFY(message_id != kNoMessageId);
    QCOMPARE(response.source_id, std::string("c1"));
    QVERIFY(response.body == body);
    QVERIFY((response.extra_headers == Headers{{"k", "v"}, {"B", "2"}}));
    // No response reached the callback: the waiting call took it.
    QCOMPARE(recorder_->Count(), 0);
}

void TestBus::sendExTimesOut()
{
    QVERIFY(Start("c1", {"silent"}));
    tag_LPCResponseData response;
    // A marker for the rule that a call without a response leaves the caller's response as it was.
    response.body = "untouched";
    unsigned long long message_id = kNoMessageId;
    // Clears the code first, so that the one compared below can only come from this call.
    SetLPCLastError(0);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!Request("c1", "hello", {}, 100, &response, &message_id));
    QVERIFY(timer.elapsed() >= 100);
    QCOMPARE(GetLPCLastError(), kErrorNoResponse);
    // The id is handed out although the call fails, so the caller can still name the request that
    // went unanswered.
    QVERIFY(message_id != kNoMessageId);
    QCOMPARE(response.body, std::string("untouched"));
}

void TestBus::asyncSendResponseReachesCallback()
{
    QVERIFY(Start("c1", {"echo"}));
    tag_LPCRequestData request;
    request.destination_id = "c1";
    request.body = "async";
    // Send returns with the id alone and doesn't wait. The answer comes later through the
    // callback, and the equal message_id is what ties it to this request.
    const unsigned long long id = Send(request);
    QVERIFY(id != kNoMessageId);
    QVERIFY(recorder_->WaitFor([id](const std::vector<tag_LPCCallBackData>& records) {
        return !records.empty() && records.front().message_id == id;
    }));
    const tag_LPCCallBackData record = recorder_->Records().front();
    QVERIFY(record.is_response);
    QVERIFY(!record.need_response);
    QCOMPARE(record.source_id, std::string("c1"));
    QCOMPARE(record.destination_id, std::string("0"));
    QCOMPARE(record.body, std::string("async"));
}

void TestBus::notifyCarriesExtraHeaders()
{
    QVERIFY(Start("c1", {"echo"}));
    tag_LPCNotifyData notify;
    notify.destination_id = "c1";
    // The test component reads these headers as orders: x-cmd says what to do and x-to whom to
    // address, here "0", the host. The same pair drives the component in many of the tests below.
    notify.extra_headers = {{"x-cmd", "notify"}, {"x-to", "0"}};
    notify.body = "hi";
    QVERIFY(Notify(notify));
    // The component acted on the headers: it notified the host in turn.
    QVERIFY(recorder_->WaitFor(
        [](const std::vector<tag_LPCCallBackData>& records) { return !records.empty(); }));
    const tag_LPCCallBackData record = recorder_->Records().front();
    QCOMPARE(record.source_id, std::string("c1"));
    QCOMPARE(record.body, std::string("hi"));
    // Both flags false is what marks a plain notification: a request would have need_response set,
    // and an answer would have is_response set.
    QVERIFY(!record.need_response);
    QVERIFY(!record.is_response);
}

void TestBus::largeBodiesInARowBothWays()
{
    QVERIFY(Start("c1", {"echo"}));
    // Each call may find the connection over its write limit while a body
    // before it drains, and is then refused with 1009: tried again until
    // accepted.
    const auto patiently = [](const std::function<bool()>& call) {
        QElapsedTimer timer;
        timer.start();
        while (!call()) {
            // Only the write limit is worth another try; another error ends the loop at once, with
            // its code left for the failure message. The time is checked between calls, so a
            // single call may still run for its own full timeout on top.
            if (GetLPCLastError() != kErrorNotWritable || timer.elapsed() > lpctest::TimeoutMs()) {
                return false;
            }
            // qWait keeps this thread's event loop running during the pause, which a plain sleep
            // would not do.
            QTest::qWait(1);
        }
        return true;
    };
    // One after the other, so that each may reuse the memory of one before:
    // a request and its echo, then the same body as a notification the
    // component sends the host. Every 4-byte word says where it stands.
    const int sizes[] = {300 * 1024, 1024 * 1024 + 1, 6 * 1024 * 1024, 300 * 1024, 30 * 1024 * 1024,
        1024 * 1024 + 1};
    std::vector<std::string> bodies;
    // The order matters: small bodies follow large ones, so leftovers of a longer body in reused
    // memory would show up as a wrong length or wrong words.
    for (int size : sizes) {
        std::string body(static_cast<std::size_t>(size), '\0');
        // Writing at + 4 <= size keeps the last word inside the body. For 1024 * 1024 + 1 bytes
        // one byte is left over at the end and stays zero.
        for (std::size_t at = 0; at + 4 <= body.size(); at += 4) {
            // The offset fills the low 28 bits and the body's index the top four. The largest body
            // has 31457280 bytes, below 2^28, so the two never overlap. In the third body, index
            // 2, the word at offset 4096 is 0x20001000, which appears nowhere else in the six
            // bodies.
            const quint32 word =
                static_cast<quint32>(at) ^ (static_cast<quint32>(bodies.size()) << 28);
            std::memcpy(&body[at], &word, 4);
        }
        tag_LPCResponseData response;
        QVERIFY2(
            patiently([&]() { return Request("c1", body, {}, lpctest::TimeoutMs(), &response); }),
            qPrintable(
                QStringLiteral("request of %1 bytes: error %2").arg(size).arg(GetLPCLastError())));
        QVERIFY2(response.body == body, qPrintable(QStringLiteral("echo of %1 bytes").arg(size)));
        tag_LPCNotifyData notify;
        notify.destination_id = "c1";
        notify.extra_headers = {{"x-cmd", "notify"}, {"x-to", "0"}};
        notify.body = body;
        QVERIFY(patiently([&]() { return Notify(notify); }));
        // The body is moved only now, after its last use; the notification holds its own copy.
        // Until this line bodies.size() is the index of the current body, which the word pattern
        // above relies on.
        bodies.push_back(std::move(body));
    }
    QVERIFY(recorder_->WaitFor([&bodies](const std::vector<tag_LPCCallBackData>& records) {
        return records.size() >= bodies.size();
    }));
    const std::vector<tag_LPCCallBackData> records = recorder_->Records();
    // The echoes went to the waiting calls, so the recorder holds the notifications alone. The
    // loop below compares them by index and thereby also checks that they arrive in the order they
    // were sent.
    QCOMPARE(records.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        QVERIFY2(
            records[i].body == bodies[i], qPrintable(QStringLiteral("notification %1").arg(i)));
    }
}

void TestBus::hostRepliesToComponentRequest()
{
    // Swaps the plain recorder for one that answers. The component's request below depends on that
    // answer, so this has to be in place before any traffic.
    QVERIFY(SetInvokeCallBack(&ReplyingCallback, recorder_.get()));
    QVERIFY(Start("c1", {"echo"}));
    tag_LPCResponseData response;
    // Two exchanges are nested here. While this thread waits in SendEx, the component sends a
    // request of its own to the host, gets "pong" from ReplyingCallback, and only then answers the
    // outer call with it. The callback must therefore be able to run while the host waits.
    QVERIFY(Request(
        "c1", "ping", {{"x-cmd", "request"}, {"x-to", "0"}}, lpctest::TimeoutMs(), &response));
    QCOMPARE(response.body, std::string("pong"));
    QCOMPARE(response.extra_headers.at("x-result"), std::string("ok"));
    const std::vector<tag_LPCCallBackData> records = recorder_->Records();
    // One record, not two: the component's request reached the callback, while its answer to the
    // outer request went to the waiting call.
    QCOMPARE(records.size(), size_t(1));
    QVERIFY(records[0].need_response);
    QVERIFY(!records[0].is_response);
    QVERIFY(records[0].message_id != kNoMessageId);
    QCOMPARE(records[0].source_id, std::string("c1"));
    QCOMPARE(records[0].destination_id, std::string("0"));
    QCOMPARE(records[0].body, std::string("ping"));
}

void TestBus::failureCodes_data()
{
    // An empty destination gives a code that depends on the operation, and a named one without a
    // connection gives kErrorNoConnection for each of them. A reply is also invalid without a
    // message id, even to a connected component.
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("code");
    QTest::newRow("notify empty") << "notify"
                                  << "" << kErrorNotifyNoDestination;
    QTest::newRow("notify unknown") << "notify"
                                    << "nobody" << kErrorNoConnection;
    QTest::newRow("send empty") << "send"
                                << "" << kErrorSendNoDestination;
    QTest::newRow("send unknown") << "send"
                                  << "nobody" << kErrorNoConnection;
    // "0" can be reached with SendEx and Notify, as serverMethods and busyComponentIsRefused show,
    // but Send treats it like an id that has no connection.
    QTest::newRow("send to 0") << "send"
                               << "0" << kErrorNoConnection;
    QTest::newRow("sendex empty") << "sendex"
                                  << "" << kErrorSendNoDestination;
    QTest::newRow("sendex unknown") << "sendex"
                                    << "nobody" << kErrorNoConnection;
    QTest::newRow("reply empty") << "reply"
                                 << "" << kErrorReplyInvalid;
    QTest::newRow("reply unknown") << "reply"
                                   << "nobody" << kErrorNoConnection;
    QTest::newRow("reply without id, connected") << "reply-no-id"
                                                 << "c1" << kErrorReplyInvalid;
    QTest::newRow("loading, not connected yet") << "notify"
                                                << "late" << kErrorNoConnection;
}

void TestBus::failureCodes()
{
    QFETCH(QString, operation);
    QFETCH(QString, destination);
    QFETCH(int, code);
    QVERIFY(Start("c1", {"echo"}));
    // An id that is loaded but hasn't connected: nothing is queued for later.
    QVERIFY(
        manager_->AddComponentWithID("late", lpctest::ComponentProgram("late"), {"never-connect"}));
    const std::string id = destination.toStdString();
    // Starting the components may have set a code; it is cleared so that the comparison at the end
    // sees only the operation under test.
    SetLPCLastError(0);
    bool ok = true;
    if (operation == "notify") {
        tag_LPCNotifyData notify;
        notify.destination_id = id;
        ok = Notify(notify);
    } else if (operation == "send") {
        tag_LPCRequestData request;
        request.destination_id = id;
        // Send reports failure through its return value rather than a bool, so that is checked
        // here and ok is set by hand for the common check below.
        const unsigned long long result = Send(request);
        QCOMPARE(result, kNoMessageId);
        ok = false;
    } else if (operation == "sendex") {
        tag_LPCResponseData response;
        ok = Request(id, "x", {}, 1000, &response);
    } else {
        tag_LPCReplyData reply;
        reply.destination_id = id;
        // The other reply rows carry the id 5, so that their failure is down to the destination
        // and not to a missing id.
        reply.message_id = operation == "reply-no-id" ? kNoMessageId : 5;
        ok = Reply(reply);
    }
    QVERIFY(!ok);
    QCOMPARE(GetLPCLastError(), code);
}

void TestBus::usedUpMessageIdsStayUsed()
{
    QVERIFY(Start("c1", {"echo"}));
    tag_LPCRequestData request;
    request.destination_id = "c1";
    // If this call gets id n, the failed one takes n + 1, and the last one must lie above that, at
    // n + 2 or higher. An id that was used for a failed Send is thus never handed out a second
    // time.
    const unsigned long long first = Send(request);
    QVERIFY(first != kNoMessageId);
    request.destination_id = "nobody";
    QCOMPARE(Send(request), kNoMessageId);
    request.destination_id = "c1";
    QVERIFY(Send(request) > first + 1);  // the failed Send used an id too
}

void TestBus::componentToComponent()
{
    QVERIFY(Start("c1", {"echo"}));
    QVERIFY(Start("c2", {"echo"}));
    tag_LPCResponseData response;
    // The host asks c1, c1 asks c2 over the bus, c2 echoes, and c1 passes the result back, with
    // x-result telling how its own request went.
    QVERIFY(Request(
        "c1", "hello c2", {{"x-cmd", "request"}, {"x-to", "c2"}}, lpctest::TimeoutMs(), &response));
    QCOMPARE(response.extra_headers.at("x-result"), std::string("ok"));
    QCOMPARE(response.body, std::string("hello c2"));
    // A component may address itself; its own connection carries it back.
    QVERIFY(Request(
        "c1", "me", {{"x-cmd", "request"}, {"x-to", "c1"}}, lpctest::TimeoutMs(), &response));
    QCOMPARE(response.body, std::string("me"));
    // Packets between components pass through the bus but are not shown to the host's callback.
    QCOMPARE(recorder_->Count(), 0);
}

void TestBus::trafficFlowsWithPollingOnAndOff_data()
{
    QTest::addColumn<unsigned int>("spin_us");
    QTest::newRow("off") << 0u;
    QTest::newRow("polling") << 1000u;
}

void TestBus::trafficFlowsWithPollingOnAndOff()
{
    QFETCH(unsigned int, spin_us);
    // As on a machine with CPUs to spare, where waiting threads poll.
    struct Settings {
        // The settings are global to the process, so they are tied to a scope: the destructor puts
        // them back even when a failing QVERIFY returns early, and later tests don't inherit them.
        // The object is created before the components start, so it covers all their traffic.
        explicit Settings(unsigned int us)
        {
            spin::SetCpuCountForTesting(16);
            SetSpinWait(us);
        }
        ~Settings()
        {
            spin::SetCpuCountForTesting(0);
            SetSpinWait(kDefaultSpinWaitMicroseconds);
        }
    } settings(spin_us);
    QVERIFY(Start("c1", {"echo"}));
    QVERIFY(Start("c2", {"echo"}));
    tag_LPCResponseData response;
    // Back to back, so that each answer may find the connection's thread
    // still polling after the last one; the large bodies need the write
    // notifier, which a poll must not hold up.
    for (int i = 0; i < 40; ++i) {
        // Rounds 9, 19, 29 and 39 send 1 MiB, each filled with a byte of its own, such as 'j' for
        // round 9; the others send "r0", "r1" and so on. No two bodies are equal, so a late answer
        // to another round can't pass for the right one.
        const std::string body = i % 10 == 9
            ? std::string(std::size_t{1} << 20, static_cast<char>('a' + i))
            : "r" + std::to_string(i);
        QVERIFY(Request("c1", body, {}, lpctest::TimeoutMs(), &response));
        QVERIFY(response.body == body);
    }
    // A burst leaves packets queued for a flush, posted while the thread
    // may be polling; the request behind them is answered only once they
    // are out.
    for (int i = 0; i < 300; ++i) {
        tag_LPCNotifyData notify;
        notify.destination_id = "c1";
        notify.body = std::string(4096, 'n');
        QVERIFY(Notify(notify));
    }
    QVERIFY(Request("c1", "after", {}, lpctest::TimeoutMs(), &response));
    QCOMPARE(response.body, std::string("after"));
    // Forwarded both ways, and a burst to the host.
    QVERIFY(Request(
        "c1", "via c2", {{"x-cmd", "request"}, {"x-to", "c2"}}, lpctest::TimeoutMs(), &response));
    QCOMPARE(response.body, std::string("via c2"));
    QVERIFY(
        Request("c1", "50", {{"x-cmd", "burst"}, {"x-to", "0"}}, lpctest::TimeoutMs(), &response));
    // The answer to the burst request doesn't show that all 50 packets have been through the
    // callback, hence the separate wait for them.
    QVERIFY(recorder_->WaitFor([](const auto& records) { return records.size() >= 50; }));
}

void TestBus::unreachableDestination_data()
{
    QTest::addColumn<QString>("destination");
    QTest::newRow("unknown") << "nobody";
    // Ids are compared as exact text. "00" and "0 " would match the host if they were read as
    // numbers or trimmed.
    QTest::newRow("00 is not the server") << "00";
    QTest::newRow("0 and a blank is not the server") << "0 ";
}

void TestBus::unreachableDestination()
{
    QFETCH(QString, destination);
    QVERIFY(Start("c1", {"echo"}));
    tag_LPCResponseData response;
    // The host's own call succeeds, since c1 is reachable. What fails is the request c1 sends on,
    // and c1 reports that failure in x-result and in the body.
    QVERIFY(Request("c1", "lost", {{"x-cmd", "request"}, {"x-to", destination.toStdString()}},
        lpctest::TimeoutMs(), &response));
    QCOMPARE(response.extra_headers.at("x-result"), std::string("error"));
    QCOMPARE(response.body, std::string(R"({"errorCode":"1007","errorModule":"0"})"));
}

void TestBus::foreignPeerIsRefused()
{
    // Installed before the stranger connects, so that the final count of 1 covers both peers: only
    // c1 may ever be announced.
    QSignalSpy connected(bus_, &CDataBus::SignalClientConnected);
    QLocalSocket stranger;  // this process: not a component
    // Also set up before connecting, because the refusal may follow the connection very closely.
    QSignalSpy refused(&stranger, &QLocalSocket::disconnected);
    stranger.connectToServer(name_);
    QVERIFY(stranger.waitForConnected(lpctest::TimeoutMs()));
    QVERIFY(refused.wait(lpctest::TimeoutMs()));
    QVERIFY(manager_->GetLoadedComponentIDs().isEmpty());
    // The bus still serves its own components.
    QVERIFY(Start("c1", {"echo"}));
    tag_LPCResponseData response;
    QVERIFY(Request("c1", "still here", {}, lpctest::TimeoutMs(), &response));
    QCOMPARE(connected.count(), 1);
}

void TestBus::packetsNamingAnotherSourceAreDropped()
{
    QVERIFY(Start("c1", {"wrong-id"}));
    // The right-source packet was sent after the wrong one: once it is here,
    // the other one would have been too.
    QVERIFY(recorder_->WaitFor(
        [](const std::vector<tag_LPCCallBackData>& records) { return !records.empty(); }));
    const std::vector<tag_LPCCallBackData> records = recorder_->Records();
    // Exactly one record shows that the packet with the wrong source was dropped and not merely
    // delayed.
    QCOMPARE(records.size(), size_t(1));
    QCOMPARE(records[0].body, std::string("right-source"));
    QCOMPARE(records[0].source_id, std::string("c1"));
}

void TestBus::processExitIsReportedOnce()
{
    // The capture must start before the component does, so that the count at the end covers its
    // whole life.
    lpctest::LogCapture log;
    QSignalSpy closed(manager_, &CComponentManager::SignalComponentProcessClosed);
    QVERIFY(Start("c1", {"echo"}));
    tag_LPCNotifyData notify;
    notify.destination_id = "c1";
    notify.extra_headers = {{"x-cmd", "exit"}};
    notify.body = "3";
    QVERIFY(Notify(notify));
    QVERIFY(recorder_->WaitFor([this](const std::vector<tag_LPCCallBackData>&) {
        return recorder_->CountMethod("componentClosed") >= 1;
    }));
    const tag_LPCCallBackData record = recorder_->WithMethod("componentClosed").front();
    // The text is compared byte for byte, so the key order, the lack of blanks and the error code
    // being a string are all fixed here.
    QCOMPARE(record.body,
        std::string(
            R"({"data":{"id":"c1"},"errorCode":"0","errorModule":"0","method":"componentClosed"})"));
    QCOMPARE(record.message_id, kNoMessageId);
    QVERIFY(!record.is_response && !record.need_response);
    // The host is both source and destination: the report is made by the manager itself and was
    // not sent by a component.
    QCOMPARE(record.source_id, std::string("0"));
    QCOMPARE(record.destination_id, std::string("0"));
    // By the time the report has been recorded the id is already unloaded, so a host may act on it
    // right away.
    QVERIFY(!manager_->GetLoadedComponentIDs().contains("c1"));
    // A later component's whole round trip: any second report would be in.
    QVERIFY(Start("c2", {"echo"}));
    tag_LPCResponseData response;
    QVERIFY(Request("c2", "x", {}, lpctest::TimeoutMs(), &response));
    // Delivers events still queued on this thread, so that a second report waiting there would be
    // counted below.
    QCoreApplication::processEvents();
    QCOMPARE(recorder_->CountMethod("componentClosed"), 1);
    QCOMPARE(closed.count(), 1);
    // Whichever the manager saw first, the process's end or the connection's,
    // there was one dump sequence.
    QCOMPARE(log.Count("Component dumped, component_id: c1"), 1);
}

void TestBus::connectionDropEndsTheProcess()
{
    lpctest::LogCapture log;
    QSignalSpy disconnected(bus_, &CDataBus::SignalClientDisconnected);
    QVERIFY(Start("c1", {"echo"}));
    const qint64 pid = manager_->GetComponentProcessID("c1");
    QVERIFY(lpctest::ProcessAlive(pid));
    tag_LPCNotifyData notify;
    notify.destination_id = "c1";
    notify.extra_headers = {{"x-cmd", "disconnect"}};
    QVERIFY(Notify(notify));
    QVERIFY(recorder_->WaitFor([this](const std::vector<tag_LPCCallBackData>&) {
        return recorder_->CountMethod("componentClosed") >= 1;
    }));
    QTRY_VERIFY_WITH_TIMEOUT(!lpctest::ProcessAlive(pid), lpctest::TimeoutMs());
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(GetLPCLastError(), kErrorPeerClosed);  // lands on the manager's thread
    SetLPCLastError(0);
    tag_LPCNotifyData again;
    again.destination_id = "c1";
    QVERIFY(!Notify(again));
    QCOMPARE(GetLPCLastError(), kErrorNoConnection);
    QVERIFY(Start("c2", {"echo"}));
    tag_LPCResponseData response;
    QVERIFY(Request("c2", "x", {}, lpctest::TimeoutMs(), &response));
    QCoreApplication::processEvents();
    QCOMPARE(recorder_->CountMethod("componentClosed"), 1);
    QCOMPARE(log.Count("Component dumped, component_id: c1"), 1);
}

void TestBus::reconnectReplacesConnection()
{
    QSignalSpy connected(bus_, &CDataBus::SignalClientConnected);
    QSignalSpy disconnected(bus_, &CDataBus::SignalClientDisconnected);
    QVERIFY(Start("c1", {"reconnect"}));
    // The first connection may be replaced before it is even attached, and
    // a request that went out on it ends with it: ask until the second one
    // answers.
    tag_LPCResponseData response;
    // The macro evaluates the call anew until it succeeds. Each attempt is limited to 1000 ms, so
    // a request lost with the first connection costs at most that long before the next one goes
    // out.
    QTRY_VERIFY_WITH_TIMEOUT(Request("c1", "second", {}, 1000, &response), lpctest::TimeoutMs());
    QCOMPARE(response.body, std::string("second"));
    QVERIFY(connected.count() >= 1);
    // Replacing a connection must not look like losing one: no disconnect signal and no
    // componentClosed, otherwise the manager would end a component that is still at work.
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
    QVERIFY(manager_->GetLoadedComponentIDs().contains("c1"));
}

void TestBus::closingOneConnectionWhileThreadsSend()
{
    // Host threads send to two components while the bus closes the
    // connection of one: its sends end with a failure, none touches the
    // closed connection (the sanitizer runs see that), and the other
    // component's calls go on as before.
    QVERIFY(Start("c1", {"echo"}));
    QVERIFY(Start("c2", {"echo"}));
    std::atomic<bool> stop{false};
    std::atomic<bool> closing{false};
    std::atomic<int> c1_answered{0};
    std::atomic<int> c2_answered{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> senders;
    // A failing check returns from the middle of the test, and destroying a thread that can still
    // be joined ends the program. The guard is declared after the vector and the atomics, so it
    // runs before they are destroyed and the threads never use dead references.
    const auto join_senders = qScopeGuard([&]() {
        stop.store(true);
        for (std::thread& sender : senders) {
            sender.join();
        }
    });
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it. Everything else is taken by
        // reference and stays valid until join_senders has run.
        senders.emplace_back([&, t]() {
            tag_LPCRequestData request;
            // Threads 0 and 2 call c1, threads 1 and 3 call c2.
            request.destination_id = t % 2 == 0 ? "c1" : "c2";
            request.body = "x";
            tag_LPCResponseData response;
            const int time_out = lpctest::TimeoutMs();
            unsigned long long message_id = kNoMessageId;
            while (!stop.load()) {
                if (SendEx(response, request, message_id, time_out)) {
                    (t % 2 == 0 ? c1_answered : c2_answered).fetch_add(1);
                    continue;
                }
                // Only c1's calls may fail, once its close has begun, and
                // only as a closed connection does.
                const int error = GetLPCLastError();
                const bool closed_code = error == kErrorNoConnection ||
                    error == kErrorConnectionClosed || error == kErrorNotWritable ||
                    error == kErrorNoResponse;
                // A failure of thread 1 counts as unexpected at any time. One of thread 2 counts
                // until closing is set, and after that only if its code is not among the four
                // above.
                if (t % 2 != 0 || !closing.load() || !closed_code) {
                    unexpected.fetch_add(1);
                }
                // Once c1 is closed its calls can fail immediately, and its threads would
                // otherwise spin and take CPU time from those of c2.
                std::this_thread::yield();
            }
        });
    }
    // Makes sure that both components are under real load before the close, so that it happens in
    // the midst of running calls.
    QTRY_VERIFY_WITH_TIMEOUT(
        c1_answered.load() >= 200 && c2_answered.load() >= 200, lpctest::TimeoutMs());
    // Set before the close starts, because sends may fail from its first moment on. In the other
    // order, legitimate failures could be counted as unexpected.
    closing.store(true);
    bus_->CloseClient("c1");
    QVERIFY(!bus_->HasConnection("c1"));
    // The count is taken after the close, so the 200 further answers demanded below can't have
    // come from before it.
    const int c2_at_close = c2_answered.load();
    QTRY_VERIFY_WITH_TIMEOUT(c2_answered.load() >= c2_at_close + 200, lpctest::TimeoutMs());
    QCOMPARE(unexpected.load(), 0);
    tag_LPCResponseData response;
    QVERIFY(!Request("c1", "gone", {}, 1000, &response));
    QCOMPARE(GetLPCLastError(), kErrorNoConnection);
}

void TestBus::staleInstancesAreTerminated()
{
    const QString program = lpctest::ComponentProgram("stale");
    // The same file name in another folder is another program.
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString other = elsewhere.filePath(QFileInfo(program).fileName());
    QVERIFY(QFile::copy(program, other));
    QVERIFY(QFile::setPermissions(other, QFile::permissions(program)));

    lpcserver::CChildProcess stale;
    lpcserver::CChildProcess unrelated;
    stale.start(program, {name_, "stale", "never-connect"});
    unrelated.start(other, {name_, "other", "never-connect"});
    QVERIFY(stale.waitForStarted(lpctest::TimeoutMs()));
    QVERIFY(unrelated.waitForStarted(lpctest::TimeoutMs()));

    QVERIFY(Start("c1", {"echo"}, program));
    QVERIFY(stale.WaitForEnd(lpctest::TimeoutMs()));
    QCOMPARE(stale.exitStatus(), QProcess::CrashExit);  // killed
    QCOMPARE(unrelated.state(), QProcess::Running);
    unrelated.Kill();
    QVERIFY(unrelated.WaitForEnd(lpctest::TimeoutMs()));

    // A host that launches its own executable never ends itself (checked in
    // a helper: here it would end every other copy of this test binary).
    QProcess self;
    // Its own copy: two such helpers at once, from parallel test binaries,
    // would each end the other.
    self.start(lpctest::ComponentProgram(
                   QStringLiteral("self"), QStringLiteral("lpc_test_self_terminate")),
        QStringList());
    QVERIFY(self.waitForFinished(lpctest::TimeoutMs()));
    QCOMPARE(self.exitStatus(), QProcess::NormalExit);
    QCOMPARE(self.readAllStandardOutput().trimmed(), QByteArray("alive"));
}

void TestBus::staleInstanceIsFoundByItsResolvedPath_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("ended");
    // The second column says whether the running process counts as an instance of the loaded
    // program. Symbolic links resolve to the real file on either side, while a hard link is a path
    // in its own right.
    QTest::newRow("program file replaced since") << "replace" << true;
    QTest::newRow("loaded through a symbolic link") << "load-via-symlink" << true;
    QTest::newRow("started through a symbolic link") << "start-via-symlink" << true;
    QTest::newRow("a hard link of the file is another program") << "hard-link" << false;
}

void TestBus::staleInstanceIsFoundByItsResolvedPath()
{
    QFETCH(QString, change);
    QFETCH(bool, ended);
#if defined(Q_OS_WIN)
    // QFile::link makes a shortcut there, not a link, and a running
    // program's file can't be renamed over.
    QSKIP("needs symbolic and hard links and renaming over a running program's file");
#endif
    const QString program = lpctest::ComponentProgram("stale-" + change);
    QTemporaryDir links;
    QVERIFY(links.isValid());
    const QString link = links.filePath("link");
    QString stale_program = program;
    QString loaded_program = program;
    if (change == "load-via-symlink" || change == "start-via-symlink") {
        QVERIFY(QFile::link(program, link));
        (change == "load-via-symlink" ? loaded_program : stale_program) = link;
    } else if (change == "hard-link") {
#if !defined(Q_OS_WIN)
        QVERIFY(::link(QFile::encodeName(program).constData(),
                    QFile::encodeName(link).constData()) == 0);
#endif
        stale_program = link;
    }
    QProcess stale;
    stale.start(stale_program, {name_, "stale", "never-connect"});
    QVERIFY(stale.waitForStarted(lpctest::TimeoutMs()));
    if (change == "replace") {
        // As a rebuild or an upgrade does it: a new file renamed over the old.
        const QString fresh = program + ".new";
        QVERIFY(QFile::copy(lpctest::HelperPath("fake_component"), fresh));
        QVERIFY(QFile::setPermissions(fresh, QFile::permissions(program)));
        QVERIFY(::rename(QFile::encodeName(fresh).constData(),
                    QFile::encodeName(program).constData()) == 0);
    }

    QVERIFY(Start("c1", {"echo"}, loaded_program));
    if (ended) {
        QVERIFY(
            stale.state() == QProcess::NotRunning || stale.waitForFinished(lpctest::TimeoutMs()));
        QCOMPARE(stale.exitStatus(), QProcess::CrashExit);  // killed
    } else {
        QCOMPARE(stale.state(), QProcess::Running);
        stale.kill();
        QVERIFY(stale.waitForFinished(lpctest::TimeoutMs()));
    }
}

void TestBus::serverMethods()
{
    // c2 is started before c1 on purpose: the list below has to come back sorted by id, not in the
    // order of loading.
    QVERIFY(Start("c2", {"echo"}));
    QVERIFY(Start("c1", {"echo"}));
    tag_LPCResponseData response;
    // A query to "0" sets the body and the source but leaves the caller's headers and message id
    // alone. That differs from a component's answer, which replaces the headers, as
    // sendExRoundTrip checks.
    response.extra_headers = {{"kept", "yes"}};
    unsigned long long message_id = 7;
    QVERIFY(Request("0", R"({"method":"getLoadedComponentIDs"})", {}, 100, &response, &message_id));
    QCOMPARE(message_id, 7ULL);
    QCOMPARE(response.source_id, std::string("0"));
    QCOMPARE(response.body,
        std::string(
            R"({"data":{"ids":["c1","c2"]},"errorCode":"0","errorModule":"0","method":"getLoadedComponentIDs"})"));
    QVERIFY((response.extra_headers == Headers{{"kept", "yes"}}));

    // Asking without an id is not an error: the call succeeds and reports pid 0.
    QVERIFY(Request("0", R"({"method":"getComponentProcessID"})", {}, 100, &response));
    QCOMPARE(response.body,
        std::string(
            R"({"data":{"pid":0},"errorCode":"0","errorModule":"0","method":"getComponentProcessID"})"));
    QVERIFY(Request(
        "0", R"({"method":"getComponentProcessID","data":{"id":"c1"}})", {}, 100, &response));
    QCOMPARE(response.body,
        QStringLiteral(
            R"({"data":{"pid":%1},"errorCode":"0","errorModule":"0","method":"getComponentProcessID"})")
            .arg(manager_->GetComponentProcessID("c1"))
            .toStdString());
    // Cancelling succeeds even when no batch is running, and the answer then has no "data" member.
    QVERIFY(Request("0", R"({"method":"cancelLoadWorker"})", {}, 100, &response));
    QCOMPARE(response.body,
        std::string(R"({"errorCode":"0","errorModule":"0","method":"cancelLoadWorker"})"));
}

void TestBus::serverRequestErrors_data()
{
    QTest::addColumn<bool>("notify");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("code");  // 0: false with the code left alone
    QTest::newRow("notify empty body") << true << "" << kErrorBadServerRequest;
    QTest::newRow("notify {}") << true << "{}" << kErrorBadServerRequest;
    QTest::newRow("notify not json") << true << "method" << kErrorBadServerRequest;
    QTest::newRow("notify array") << true << "[1]" << kErrorBadServerRequest;
    QTest::newRow("load without data")
        << true << R"({"method":"loadComponents"})" << kErrorBadServerRequest;
    QTest::newRow("unload empty list")
        << true << R"({"method":"unloadComponents","data":{"componentList":[]}})"
        << kErrorBadServerRequest;
    QTest::newRow("unload without data")
        << true << R"({"method":"unloadComponents"})" << kErrorBadServerRequest;
    QTest::newRow("notify unknown method")
        << true << R"({"method":"reboot"})" << kErrorUnknownMethod;
    QTest::newRow("notify non-string method") << true << R"({"method":5})" << kErrorUnknownMethod;
    // Notify and SendEx each accept methods of their own. A query sent with Notify is unknown, and
    // so is a batch sent with SendEx further below.
    QTest::newRow("query through notify")
        << true << R"({"method":"getLoadedComponentIDs"})" << kErrorUnknownMethod;
    // Loading an empty list fails without setting a code, whereas unloading one gives
    // kErrorBadServerRequest above. A list that isn't an array is treated like an empty one.
    QTest::newRow("load empty list")
        << true << R"({"method":"loadComponents","data":{"componentList":[]}})" << 0;
    QTest::newRow("load list not an array")
        << true << R"({"method":"loadComponents","data":{"componentList":{}}})" << 0;
    QTest::newRow("sendex empty body") << false << "" << kErrorBadServerRequest;
    QTest::newRow("batch through sendex")
        << false << R"({"method":"loadComponents","data":{}})" << kErrorUnknownMethod;
    QTest::newRow("sendex unknown method") << false << R"({"method":"x"})" << kErrorUnknownMethod;
}

void TestBus::serverRequestErrors()
{
    QFETCH(bool, notify);
    QFETCH(QString, body);
    QFETCH(int, code);
    // An arbitrary marker. For rows with code 0 it must still be there afterwards, which shows
    // that the call failed without touching the last error.
    SetLPCLastError(4242);
    if (notify) {
        tag_LPCNotifyData request;
        request.destination_id = "0";
        request.body = body.toStdString();
        QVERIFY(!Notify(request));
    } else {
        tag_LPCResponseData response;
        response.body = "untouched";
        QVERIFY(!Request("0", body.toStdString(), {}, 100, &response));
        QCOMPARE(response.body, std::string("untouched"));
    }
    QCOMPARE(GetLPCLastError(), code == 0 ? 4242 : code);
}

void TestBus::busyComponentIsRefused()
{
    const QString program = lpctest::ComponentProgram("busy");
    // The component never connects and the timeout is a minute, so the batch stays under way for
    // the whole test and keeps its id busy. The two-argument arg() fills both places in one pass,
    // so a percent sign in the path can't be mistaken for a placeholder.
    const QString load = QStringLiteral(
        R"({"method":"loadComponents","data":{"timeOut":60000,)"
        R"("componentList":[{"id":"%1","filePath":"%2","arguments":["never-connect"]}]}})")
                             .arg(QStringLiteral("busy"), program);
    tag_LPCNotifyData request;
    request.destination_id = "0";
    request.body = load.toStdString();
    QVERIFY(Notify(request));
    SetLPCLastError(0);
    QVERIFY(!Notify(request));
    QCOMPARE(GetLPCLastError(), kErrorComponentBusy);
    tag_LPCNotifyData unload;
    unload.destination_id = "0";
    unload.body = R"({"method":"unloadComponents","data":{"componentList":["busy"]}})";
    // An id that is being loaded can't be unloaded either: both kinds of batch respect the same
    // claim.
    QVERIFY(!Notify(unload));
    QCOMPARE(GetLPCLastError(), kErrorComponentBusy);
    // Other ids are free.
    unload.body = R"({"method":"unloadComponents","data":{"componentList":["free"]}})";
    // Accepted although "free" was never loaded: only a clash with a running batch is refused
    // here.
    QVERIFY(Notify(unload));
    tag_LPCResponseData response;
    QVERIFY(Request("0", R"({"method":"cancelLoadWorker"})", {}, 100, &response));
    // Cancelled batches no longer hold their ids.
    QVERIFY(Notify(request));
    QVERIFY(Request("0", R"({"method":"cancelLoadWorker"})", {}, 100, &response));
}

void TestBus::staleSocketFileIsReplaced()
{
#if defined(Q_OS_WIN)
    QSKIP("a named pipe leaves no file behind when its host is killed");
#endif
    Uninit();
    // A host killed while listening leaves its socket file behind.
    QProcess dead_host;
    dead_host.start(lpctest::HelperPath("lpc_test_host_probe"), {name_, "--hold"});
    QVERIFY(dead_host.waitForReadyRead(lpctest::TimeoutMs()));
    QCOMPARE(dead_host.readLine().trimmed(), QByteArray("listening"));
    dead_host.kill();
    QVERIFY(dead_host.waitForFinished(lpctest::TimeoutMs()));
    QVERIFY(QFileInfo::exists(QDir(QDir::tempPath()).filePath(name_)));

    QVERIFY(Init(name_.toStdString(), false));
    manager_ = CComponentManager::Instance();
    bus_ = manager_->GetDataBus();
    QVERIFY(recorder_->Install());
    QVERIFY(StartListen());
    QVERIFY(Start("c1", {"echo"}));
}

void TestBus::secondHostIsRefused()
{
    QVERIFY(Start("c1", {"echo"}));
    QProcess second;
    second.start(lpctest::HelperPath("lpc_test_host_probe"), {name_});
    QVERIFY(second.waitForFinished(lpctest::TimeoutMs()));
    QCOMPARE(second.exitCode(), 3);
    QCOMPARE(second.readAllStandardOutput().trimmed(), QByteArray("refused"));
    // Nothing was taken over: the socket is still ours and so are the
    // components, old and new.
#if !defined(Q_OS_WIN)
    QVERIFY(QFileInfo::exists(QDir(QDir::tempPath()).filePath(name_)));
#endif
    tag_LPCResponseData response;
    QVERIFY(Request("c1", "mine", {}, lpctest::TimeoutMs(), &response));
    QVERIFY(Start("c2", {"echo"}));
}

void TestBus::hostThatSkipsUninitExitsCleanly_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("with_component");
    QTest::newRow("returns from main") << "return" << false;
    QTest::newRow("calls exit") << "exit" << false;
    QTest::newRow("returns from main, component loaded") << "return" << true;
    QTest::newRow("calls exit, component loaded") << "exit" << true;
}

void TestBus::hostThatSkipsUninitExitsCleanly()
{
    QFETCH(QString, how);
    QFETCH(bool, with_component);
    // A name of its own, because this test's bus is listening on name_ and would make the helper's
    // start fail.
    const QString name = lpctest::UniqueServerName();
    QStringList args{name, "--no-uninit", how};
    if (with_component) {
        args << lpctest::ComponentProgram("forgotten");
    }
    QProcess host;
    host.start(lpctest::HelperPath("lpc_test_host_probe"), args);
    // Blocks until a full line is there. On a timeout or the helper's end the loop stops and
    // returns what little was read, possibly nothing, and the comparison at the caller then fails.
    const auto next_line = [&host]() {
        while (!host.canReadLine() && host.waitForReadyRead(lpctest::TimeoutMs())) { }
        return host.readLine().trimmed();
    };
    QCOMPARE(next_line(), QByteArray("listening"));
    platform::ProcessHandle component = platform::kInvalidProcessHandle;
    if (with_component) {
        const QByteArray line = next_line();
        QVERIFY2(line.startsWith("pid "), line.constData());
        int error = 0;
        // The line reads like "pid 1234", and mid(4) leaves the number. The handle stands for this
        // one process, so it stays meaningful even if the pid is given to another process later.
        component = platform::OpenProcess(line.mid(4).toLongLong(), &error);
        QVERIFY(component != platform::kInvalidProcessHandle);
        // Only now may the host leave: it ends the component on its way out,
        // and a pid opened after that names nothing.
        host.closeWriteChannel();
    }
    QVERIFY(host.waitForFinished(lpctest::TimeoutMs()));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);
    // Torn down as Uninit does it: the socket file is gone, and so is the
    // component.
    QVERIFY(!QFileInfo::exists(QDir(QDir::tempPath()).filePath(name)));
    if (with_component) {
        int error = 0;
        // The component is the helper's child, not ours, so it is followed through the handle. The
        // result is kept and the handle closed before the check, because a failing QVERIFY would
        // return without closing it.
        const bool ended = platform::WaitProcessEnded(component, lpctest::TimeoutMs(), &error);
        platform::CloseProcess(component);
        QVERIFY(ended);
    }
}

void TestBus::sendExToCrashingComponentReturnsAtOnce()
{
    QVERIFY(Start("c1", {"echo"}));
    tag_LPCResponseData response;
    SetLPCLastError(0);
    // Waits without limit on the manager's own thread: only the end of the
    // connection can release it.
    QVERIFY(!Request("c1", "", {{"x-cmd", "crash"}}, -1, &response));
    // The code is the same as for a timeout, so a caller can't tell from it that the component has
    // crashed.
    QCOMPARE(GetLPCLastError(), kErrorNoResponse);
}

namespace {

// Holds a callback in the middle of its run. It releases "entered" to tell the test that the call
// has begun, then waits for "release", and sets "finished" as its last act, so a true value means
// the call no longer uses this object.
struct BlockingCallback {
    QSemaphore entered;
    QSemaphore release;
    std::atomic<bool> finished{false};

    static bool Call(const tag_LPCCallBackData&, void* user_data)
    {
        auto* self = static_cast<BlockingCallback*>(user_data);
        self->entered.release();
        self->release.acquire();
        self->finished.store(true);
        return true;
    }
};

}  // namespace

void TestBus::replacingTheCallbackWaitsForRunningCalls()
{
    auto blocking = std::make_unique<BlockingCallback>();
    QVERIFY(SetInvokeCallBack(&BlockingCallback::Call, blocking.get()));
    QVERIFY(Start("c1", {"echo"}));
    tag_LPCNotifyData notify;
    notify.destination_id = "c1";
    notify.extra_headers = {{"x-cmd", "notify"}, {"x-to", "0"}};
    QVERIFY(Notify(notify));
    // Only once the call is known to be running does replacing the callback test anything.
    QVERIFY(blocking->entered.tryAcquire(1, lpctest::TimeoutMs()));
    std::atomic<bool> saw_finished{false};
    // The replacement needs a thread of its own: it blocks until the running call is over, and
    // that call ends only after the release below, which this thread would then never reach.
    std::thread replacer([&]() {
        SetInvokeCallBack(nullptr, nullptr);
        // Only now may the host free the old user data.
        saw_finished.store(blocking->finished.load());
    });
    // The order of this release and the replacer's call isn't fixed. Either way, "finished" must
    // be true by the time SetInvokeCallBack has returned.
    blocking->release.release();
    replacer.join();
    QVERIFY(saw_finished.load());
}

namespace {

// Ends this test binary with a message when a deadlock keeps the test's own
// thread from ever coming back to report it.
class DeadlockWatchdog {
public:
    // The thread sleeps until the destructor reports the end or the time is up. The text is kept
    // as a plain pointer, so it must outlive the watchdog; a string literal does.
    DeadlockWatchdog(const char* what, int timeout_ms)
        : thread_([this, what, timeout_ms]() {
              std::unique_lock<std::mutex> lock(mutex_);
              // Returns false only if the time has passed with done_ still false, so a spurious
              // wake-up doesn't end the program.
              if (!done_cv_.wait_for(
                      lock, std::chrono::milliseconds(timeout_ms), [this]() { return done_; })) {
                  std::fprintf(stderr, "FAIL: deadlock: %s\n", what);
                  // _Exit runs no destructors and no exit handlers, which could themselves hang on
                  // the very locks that caused the deadlock.
                  std::_Exit(1);
              }
          })
    {
    }
    ~DeadlockWatchdog()
    {
        {
            // Setting done_ under the lock means the watcher can't check it, miss the notification
            // and then sleep on. The lock must be let go before join(), because the watcher needs
            // it to return from its wait.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    // Must stay the last member: members are created in the order they are declared, and the
    // thread uses the three above from its first moment.
    std::thread thread_;
};

// Old pair: a packet "query" (work thread) waits until "componentClosed"
// (manager's thread) has begun, then asks "0" for the loaded ids; that
// componentClosed callback meanwhile replaces the pair.
struct ReplaceWhileQuerying {
    QSemaphore query_waiting;
    QSemaphore closed_entered;
    std::atomic<bool> query_done{false};
    std::atomic<bool> query_ok{false};
    std::string ids_body;  // written before query_done
    std::atomic<bool> replaced{false};
    std::atomic<bool> query_done_when_replaced{false};
    // Not owned. It becomes the user data of the new pair and has to outlive its use there.
    lpctest::CallbackRecorder* next = nullptr;

    static bool Call(const tag_LPCCallBackData& data, void* user_data)
    {
        auto* self = static_cast<ReplaceWhileQuerying*>(user_data);
        if (lpctest::MethodOf(data.body) == "componentClosed") {
            // Lets the waiting query go on before the replacement starts. The other way round, the
            // replacement would wait for a query that is itself still waiting for this signal.
            self->closed_entered.release();
            // Called from inside a callback of the old pair, so it must wait for the other running
            // call but not for its own, which could never end.
            SetInvokeCallBack(&lpctest::CallbackRecorder::Callback, self->next);
            // Sampled as soon as the replacement returns, and before "replaced" is set: the test
            // reads this value once it sees that flag.
            self->query_done_when_replaced.store(self->query_done.load());
            self->replaced.store(true);
        } else if (data.body == "query") {
            self->query_waiting.release();
            // The wait is limited so that a missing componentClosed leaves query_ok false and the
            // test fails, instead of holding the work thread for good.
            if (self->closed_entered.tryAcquire(1, lpctest::TimeoutMs())) {
                tag_LPCRequestData request;
                request.destination_id = "0";
                request.body = R"({"method":"getLoadedComponentIDs"})";
                tag_LPCResponseData response;
                unsigned long long message_id = kNoMessageId;
                // The manager's thread is held in SetInvokeCallBack at this point, so "0" has to
                // answer without that thread's help. If it needed it, each side would wait for the
                // other.
                self->query_ok.store(SendEx(response, request, message_id, lpctest::TimeoutMs()));
                self->ids_body = response.body;
            }
            self->query_done.store(true);
        }
        return true;
    }
};

}  // namespace

void TestBus::callbackReplacedFromComponentClosedWhileAnotherQueries()
{
    QVERIFY(Start("c2", {"echo"}));
    ReplaceWhileQuerying scenario;
    scenario.next = recorder_.get();
    QVERIFY(SetInvokeCallBack(&ReplaceWhileQuerying::Call, &scenario));
    tag_LPCNotifyData notify;
    notify.destination_id = "c2";
    notify.extra_headers = {{"x-cmd", "notify"}, {"x-to", "0"}};
    notify.body = "query";
    QVERIFY(Notify(notify));
    // The query is now running and holds the old pair in use, before c1 is even started. This wait
    // doesn't run the event loop, so the query has to arrive on another thread.
    QVERIFY(scenario.query_waiting.tryAcquire(1, lpctest::TimeoutMs()));
    // Ends without connecting: its end is seen through the process's state
    // on this (the manager's) thread.
    QVERIFY(manager_->AddComponentWithID("c1", lpctest::ComponentProgram("c1"), {"exit", "0"}));
    // Given twice the usual time, so that an ordinary delay is reported by the check below first.
    // The watchdog is for the case where this thread is stuck inside the callback and that check
    // can't come back.
    DeadlockWatchdog watchdog(
        "a callback replaced the pair from componentClosed while another queried \"0\"",
        2 * lpctest::TimeoutMs());
    // Keeps this thread's event loop running; that is where c1's end is noticed and
    // componentClosed is called.
    QTRY_VERIFY_WITH_TIMEOUT(scenario.replaced.load(), lpctest::TimeoutMs());
    // The replacement still waited for the running call of the old pair.
    QVERIFY(scenario.query_done_when_replaced.load());
    QVERIFY(scenario.query_ok.load());
    // c1 is missing from the list although its componentClosed callback is still running: the id
    // is removed before the report is made.
    QCOMPARE(scenario.ids_body,
        std::string(
            R"({"data":{"ids":["c2"]},"errorCode":"0","errorModule":"0","method":"getLoadedComponentIDs"})"));
}

// Runs the tests under a QCoreApplication, which gives this thread the event loop the manager
// needs without requiring a display.
QTEST_GUILESS_MAIN(TestBus)
#include "tst_Bus.moc"
