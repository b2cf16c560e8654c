// The Python SDK against the real server, in direct mode: components are
// executable Python scripts (tests/helpers/python_component.py, a private
// copy each), loaded by the server like any program, talking to the host and
// to a C++ test component over the bus.
#include "TestSupport.h"
#include "lpcserver/lpcserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <set>

using namespace lpcserver;

namespace {

using Headers = std::map<std::string, std::string>;

// The tag keeps the copies apart; the tests pass the component's id.
QString PythonComponent(const QString& tag)
{
    return lpctest::ComponentProgram(
        tag, QStringLiteral(LPC_SOURCE_DIR "/tests/helpers/python_component.py"));
}

// Records like the recorder, and answers every request a component sends the
// host with "pong".
bool ReplyingCallback(const tag_LPCCallBackData& data, void* user_data)
{
    // user_data has to be the recorder, as init() passes it, and must stay alive as long as this
    // callback is set.
    return lpctest::CallbackRecorder::RecordAndReply(data, user_data);
}

}  // namespace

// init() and cleanup() give each test, and each data row, a bus and a recorder of its own. Most
// tests steer the Python component with x- headers in a host request: x-cmd says what to do and
// x-to names the target. The component reports the outcome in its response, while what it sends
// the host by itself is looked up in recorder_.
class TestPythonSdk : public lpctest::DirectBusTest {
    Q_OBJECT

    bool Request(const std::string& id, const std::string& body, const Headers& headers,
        tag_LPCResponseData* response)
    {
        // Blocks until the response is there or the test time-out is over. True means that a
        // response came, not that the request succeeded: an SDK error response also returns true,
        // so callers have to look at the headers and the body.
        tag_LPCRequestData request;
        request.destination_id = id;
        request.extra_headers = headers;
        request.body = body;
        return Send(*response, request, lpctest::TimeoutMs());
    }

private Q_SLOTS:
    void init()
    {
        QVERIFY(SetUpBus());
        // This has to follow SetUpBus, as it uses recorder_. Without the replying callback, the
        // "the host answers" row of requestResults would get no "pong".
        QVERIFY(SetInvokeCallBack(&ReplyingCallback, recorder_.get()));
    }
    // Qt Test calls this after a failed test function too, so one failure doesn't leave a bus
    // behind for the next init().
    void cleanup() { QVERIFY(TearDownBus()); }

    void loadedByABatchAndUnloaded()
    {
        // Building the entry with QJsonObject escapes the path properly, whatever characters it
        // holds.
        const QJsonObject entry{{QStringLiteral("id"), QStringLiteral("py")},
            {QStringLiteral("filePath"), PythonComponent(QStringLiteral("py"))},
            {QStringLiteral("arguments"), QJsonArray()}};
        const QJsonObject load{{QStringLiteral("method"), QStringLiteral("loadComponents")},
            {QStringLiteral("data"),
                QJsonObject{{QStringLiteral("componentList"), QJsonArray{entry}}}}};
        tag_LPCNotifyData notify;
        notify.destination_id = "0";
        notify.body = QJsonDocument(load).toJson(QJsonDocument::Compact).toStdString();
        QVERIFY(Notify(notify));
        // Notify doesn't wait for the batch; the outcome comes later as a loadComponents record.
        // Waiting for a count of 1 also makes the [0] below valid.
        QVERIFY(recorder_->WaitFor([this](const auto&) {
            return recorder_->CountMethod(QStringLiteral("loadComponents")) == 1;
        }));
        const std::string report = recorder_->WithMethod(QStringLiteral("loadComponents"))[0].body;
        // The code is searched for as a JSON string, quotes included. On failure the whole report
        // is printed, as it holds the reason.
        QVERIFY2(report.find(R"("errorCode":"0")") != std::string::npos, report.c_str());

        // Bodies are bytes, NUL and invalid UTF-8 included; headers come back.
        const std::string body("a\0b\xff\xfe", 5);
        tag_LPCResponseData response;
        QVERIFY(Request("py", body, {{"x-trace", "on"}}, &response));
        QCOMPARE(response.source_id, std::string("py"));
        QCOMPARE(response.body, body);
        QCOMPARE(response.extra_headers, (Headers{{"x-trace", "on"}}));

        // componentUninit without a handler: the component closes itself and
        // exits, so the batch ends without a kill and without componentClosed.
        notify.body =
            R"({"method":"unloadComponents","data":{"componentList":["py"],"timeOut":30000}})";
        // The notification is used again with its destination "0"; only the body has changed.
        QVERIFY(Notify(notify));
        QVERIFY(recorder_->WaitFor([this](const auto&) {
            return recorder_->CountMethod(QStringLiteral("unloadComponents")) == 1;
        }));
        QCOMPARE(recorder_->CountMethod(QStringLiteral("componentClosed")), 0);
    }

    void anUninitHandlerDecides()
    {
        // With this argument the component has its own componentUninit handler. It is expected to
        // say "bye" to the host and still end by itself.
        QVERIFY(lpctest::StartComponent("py", {"uninit-handler"}, PythonComponent("py")));
        tag_LPCNotifyData unload;
        unload.destination_id = "0";
        unload.body =
            R"({"method":"unloadComponents","data":{"componentList":["py"],"timeOut":30000}})";
        QVERIFY(Notify(unload));
        QVERIFY(recorder_->WaitFor([this](const auto&) {
            return recorder_->CountMethod(QStringLiteral("unloadComponents")) == 1;
        }));
        // Its notification comes through the host queue, the report from the
        // batch's thread: either may be first.
        QVERIFY(recorder_->WaitFor([](const std::vector<tag_LPCCallBackData>& records) {
            return std::any_of(records.begin(), records.end(), [](const tag_LPCCallBackData& r) {
                return r.source_id == "py" && r.body == "bye";
            });
        }));
        // Looked at only after both waits, when the batch has reported and a componentClosed from
        // a killed component would have had its chance to appear.
        QCOMPARE(recorder_->CountMethod(QStringLiteral("componentClosed")), 0);
    }

    // What request() tells apart: an answer, an error response from "0"
    // for an unreachable destination, and a time-out.
    void requestResults_data()
    {
        // The time-out and the error code are strings because they travel as header values.
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("timeout_ms");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("error_code");
        // The "echo" component sends the body back, so the answer is the question itself.
        QTest::newRow("another component answers") << "cpp"
                                                   << "5000"
                                                   << "ok"
                                                   << "question"
                                                   << "";
        QTest::newRow("the host answers") << "0"
                                          << "5000"
                                          << "ok"
                                          << "pong"
                                          << "";
        // The error code is expected twice: inside the JSON body and, taken out of it or its
        // header by the component, as x-error-code. The module "0" shows that no component wrote
        // this answer.
        QTest::newRow("nobody of that id") << "nobody"
                                           << "5000"
                                           << "error-response"
                                           << R"({"errorCode":"1007","errorModule":"0"})"
                                           << "1007";
        // Nothing will answer here, so the row lasts as long as its time-out; 200 keeps it short.
        // In the other rows 5000 is only an upper limit.
        QTest::newRow("no answer in time") << "mute"
                                           << "200"
                                           << "timeout"
                                           << ""
                                           << "";
    }

    void requestResults()
    {
        QFETCH(QString, to);
        QFETCH(QString, timeout_ms);
        QFETCH(QString, result);
        QFETCH(QString, body);
        QFETCH(QString, error_code);
        // All three components run for each row, though a row addresses at most one of "cpp" and
        // "mute". This way "nobody" is the only id without a component behind it.
        QVERIFY(lpctest::StartComponent("py", {}, PythonComponent("py")));
        QVERIFY(lpctest::StartComponent("cpp", {"echo"}));
        QVERIFY(lpctest::StartComponent("mute", {"silent"}));
        tag_LPCResponseData response;
        // Two requests are nested: the host waits for "py" while "py" waits for x-to. In the row
        // with "0" the callback therefore has to answer while this thread is still blocked in
        // Send.
        QVERIFY(Request("py", "question",
            {{"x-cmd", "request"}, {"x-to", to.toStdString()},
                {"x-timeout-ms", timeout_ms.toStdString()}},
            &response));
        QCOMPARE(QString::fromStdString(response.extra_headers["x-result"]), result);
        QCOMPARE(QString::fromStdString(response.body), body);
        // operator[] gives an empty string for a header that isn't there, so the rows that expect
        // "" also pass when the component sends no x-error-code.
        QCOMPARE(QString::fromStdString(response.extra_headers["x-error-code"]), error_code);
    }

    // A request that no handler answers gets the SDK's error response at
    // once, whether the host or another component asked.
    void sdkErrorResponses_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("code");
        // The two codes tell the cases apart: 3001 when there is no handler to call, 3002 when the
        // handler was called and raised.
        QTest::newRow("no request handler") << "no-handler"
                                            << "3001";
        QTest::newRow("the handler raised") << "raising"
                                            << "3002";
    }

    void sdkErrorResponses()
    {
        QFETCH(QString, mode);
        QFETCH(QString, code);
        // "bare" is the component that fails; "py" is there to ask it in the second half.
        QVERIFY(lpctest::StartComponent("bare", {mode}, PythonComponent("bare")));
        QVERIFY(lpctest::StartComponent("py", {}, PythonComponent("py")));
        // For the first row this is {"errorCode":"3001","errorModule":"bare"}. The module is the
        // component's own id, unlike the "0" of an unreachable destination.
        const std::string body =
            "{\"errorCode\":\"" + code.toStdString() + "\",\"errorModule\":\"bare\"}";
        tag_LPCResponseData response;
        QVERIFY(Request("bare", "question", {{"x-mine", "1"}}, &response));
        QCOMPARE(response.source_id, std::string("bare"));
        QCOMPARE(response.body, body);
        // The whole map is compared, so the request's x-mine must not come back: an error response
        // carries lpc-error and nothing else.
        QCOMPARE(response.extra_headers, (Headers{{"lpc-error", code.toStdString()}}));
        // Now "py" asks and passes on what it got. The outcome must be "error-response" and not
        // "timeout", so the error has to arrive well within the long time-out.
        QVERIFY(Request("py", "question",
            {{"x-cmd", "request"}, {"x-to", "bare"}, {"x-timeout-ms", "30000"}}, &response));
        QCOMPARE(QString::fromStdString(response.extra_headers["x-result"]),
            QStringLiteral("error-response"));
        QCOMPARE(QString::fromStdString(response.extra_headers["x-error-code"]), code);
        QCOMPARE(response.body, body);
        // The C++ SDK takes it for an error response too (fake_component's
        // "error", with the body), not for an answer.
        QVERIFY(lpctest::StartComponent("cpp", {"echo"}));
        QVERIFY(Request("cpp", "question", {{"x-cmd", "request"}, {"x-to", "bare"}}, &response));
        QCOMPARE(
            QString::fromStdString(response.extra_headers["x-result"]), QStringLiteral("error"));
        QCOMPARE(response.body, body);
    }

    void notificationsReachTheHost()
    {
        QVERIFY(lpctest::StartComponent("py", {}, PythonComponent("py")));
        tag_LPCResponseData response;
        // "ok" is the answer to this request; the notification is a separate packet and record, so
        // it is awaited on its own below.
        QVERIFY(Request("py", "hello host", {{"x-cmd", "notify"}, {"x-to", "0"}}, &response));
        QCOMPARE(response.body, std::string("ok"));
        QVERIFY(recorder_->WaitFor([](const std::vector<tag_LPCCallBackData>& records) {
            for (const tag_LPCCallBackData& record : records) {
                if (record.source_id == "py" && record.body == "hello host") {
                    // The first record with this source and body decides. A notification has
                    // neither flag set but does have a message id; with a wrong flag the predicate
                    // stays false and the wait fails.
                    return !record.need_response && !record.is_response &&
                        record.message_id != kNoMessageId;
                }
            }
            return false;
        }));
    }

    // examples/stats.py, alone and with the example calculator doing the sums.
    void theExample_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("answer");
        // 1 + 2 + 3 is 6, and 6 / 3 gives the mean 2.0, written with its decimal. The next row
        // expects the same text, so handing the sums to the calculator must not change the answer.
        QTest::newRow("alone") << QStringList{} << R"({"numbers":[1,2,3]})"
                               << R"({"count":3,"sum":6,"mean":2.0})";
        QTest::newRow("with the calculator")
            << QStringList{QStringLiteral("calc")} << R"({"numbers":[1,2,3]})"
            << R"({"count":3,"sum":6,"mean":2.0})";
        // Bad input gets an ordinary response whose body holds the error, so Request still returns
        // true.
        QTest::newRow("bad request") << QStringList{} << R"({"numbers":"x"})"
                                     << R"({"error":"numbers must be numbers"})";
    }

    void theExample()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, body);
        QFETCH(QString, answer);
        // The calculator runs for all rows and is started before "stats", but only the second row
        // passes its id as an argument.
        QVERIFY(lpctest::StartComponent("calc", {},
            lpctest::ComponentProgram(QStringLiteral("calc"),
                QStringLiteral(LPC_EXAMPLES_DIR "/lpc-example-calculator"))));
        QVERIFY(lpctest::StartComponent("stats", arguments,
            lpctest::ComponentProgram(
                QStringLiteral("stats"), QStringLiteral(LPC_SOURCE_DIR "/examples/stats.py"))));
        tag_LPCResponseData response;
        QVERIFY(Request("stats", body.toStdString(), {}, &response));
        // Compared as text, not as parsed JSON, so the order of the keys and the spacing count
        // too.
        QCOMPARE(QString::fromStdString(response.body), answer);
    }

    // Sends from several threads at once go out whole: every packet arrives
    // intact, each thread's in its order.
    void sendsFromManyThreads()
    {
        QVERIFY(lpctest::StartComponent("py", {}, PythonComponent("py")));
        const int threads = 4;
        const int count = 50;
        const std::string payload(100000, 'x');  // more than one socket write
        tag_LPCResponseData response;
        // "py" sends the payload back to the host from 4 threads, 50 times each: 200 notifications
        // of a little over 100000 bytes, about 20 MB in all.
        QVERIFY(Request("py", payload,
            {{"x-cmd", "burst"}, {"x-to", "0"}, {"x-threads", std::to_string(threads)},
                {"x-count", std::to_string(count)}},
            &response));
        QCOMPARE(response.body, std::string("ok"));
        // "ok" doesn't show that the host has recorded all the packets, so this waits until the
        // 200 records are there.
        QVERIFY(recorder_->WaitFor([&](const std::vector<tag_LPCCallBackData>& records) {
            return std::count_if(records.begin(), records.end(), [](const tag_LPCCallBackData& r) {
                return r.source_id == "py";
            }) == threads * count;
        }));
        // Holds the index expected next from each thread; operator[] starts a new thread at 0.
        std::map<int, int> next;
        for (const tag_LPCCallBackData& record : recorder_->Records()) {
            if (record.source_id != "py") {
                continue;
            }
            const size_t dot = record.body.find('.');
            const size_t colon = record.body.find(':');
            QVERIFY(dot != std::string::npos && colon != std::string::npos);
            const int thread = std::stoi(record.body.substr(0, dot));
            // A body is "thread.index:payload". In "2.17:xxx" the dot is at 1 and the colon at 4,
            // so the index is the 2 characters from position 2, 17. Searching for the first dot
            // and colon is enough, as the payload comes after both.
            const int index = std::stoi(record.body.substr(dot + 1, colon - dot - 1));
            // Packets of different threads may mix freely, but within one thread a lost, doubled
            // or overtaken packet breaks the count here.
            QCOMPARE(index, next[thread]++);
            QCOMPARE(record.body.substr(colon + 1), payload);
        }
        // A thread that sent nothing would have left no entry and gone unnoticed in the loop.
        QCOMPARE(int(next.size()), threads);
    }
};

QTEST_GUILESS_MAIN(TestPythonSdk)
#include "tst_PythonSdk.moc"
