// Components that break the wire: killed in the middle of a packet, or
// sending an endless header or a body size out of bounds. Each ends only
// its own connection: one "componentClosed", nothing delivered from it, and
// the bus goes on serving the others.
#include "TestSupport.h"
#include "components/ComponentManager.h"
#include "transport/DataBus.h"

#include <QtTest>

#include <signal.h>

using namespace lpcserver;

class TestBadPeers : public lpctest::DirectBusTest {
    Q_OBJECT
private Q_SLOTS:
    void init() { QVERIFY(SetUpBus()); }
    void cleanup() { QVERIFY(TearDownBus()); }

    void endsOnlyItsOwnConnection_data();
    void endsOnlyItsOwnConnection();
};

void TestBadPeers::endsOnlyItsOwnConnection_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("kill");  // SIGKILL it once connected
    QTest::newRow("killed mid-header") << "half-header" << true;
    QTest::newRow("killed mid-body") << "half-body" << true;
    QTest::newRow("endless header") << "endless-header" << false;
    QTest::newRow("body size above the bound") << "huge-size" << false;
    QTest::newRow("negative body size") << "negative-size" << false;
}

void TestBadPeers::endsOnlyItsOwnConnection()
{
    QFETCH(QString, mode);
    QFETCH(bool, kill);
    QVERIFY(lpctest::StartComponent("good", {"echo"}));
    QVERIFY(lpctest::StartComponent(
        "bad", {mode}, lpctest::ComponentProgram("bad", "lpc_test_raw_component")));
    if (kill) {
        const qint64 pid = manager_->GetComponentProcessID("bad");
        QVERIFY(pid > 0);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    QVERIFY(recorder_->WaitFor(
        [](const std::vector<tag_LPCCallBackData>& records) {
            int closed = 0;
            for (const tag_LPCCallBackData& record : records) {
                closed += lpctest::MethodOf(record.body) == "componentClosed" &&
                        record.body.find("\"bad\"") != std::string::npos
                    ? 1
                    : 0;
            }
            return closed > 0;
        },
        lpctest::TimeoutMs()));
    QTRY_VERIFY_WITH_TIMEOUT(
        !manager_->GetLoadedComponentIDs().contains("bad"), lpctest::TimeoutMs());
    // The good one still answers, and that round trip lets anything late in.
    tag_LPCRequestData request;
    request.destination_id = "good";
    request.body = "still here";
    tag_LPCResponseData response;
    unsigned long long id = kNoMessageId;
    QVERIFY(SendEx(response, request, id, lpctest::TimeoutMs()));
    QCOMPARE(response.body, request.body);
    QCOMPARE(recorder_->CountMethod(QStringLiteral("componentClosed")), 1);
    for (const tag_LPCCallBackData& record : recorder_->Records()) {
        QCOMPARE(record.source_id, std::string("0"));  // nothing from "bad"
    }
}

QTEST_GUILESS_MAIN(TestBadPeers)
#include "tst_BadPeers.moc"
