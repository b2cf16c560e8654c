// Components that break the wire: killed in the middle of a packet, or
// sending an endless header or a body size out of bounds. Each ends only
// its own connection: one "componentClosed", nothing delivered from it, and
// the bus goes on serving the others.
#include "TestSupport.h"
#include "api/LastError.h"
#include "components/ComponentManager.h"
#include "transport/DataBus.h"

#include <QtTest>

#include <cstdio>

using namespace lpcserver;

class TestBadPeers : public lpctest::DirectBusTest {
    Q_OBJECT
private Q_SLOTS:
    void init() { QVERIFY(SetUpBus()); }
    void cleanup() { QVERIFY(TearDownBus()); }

    void endsOnlyItsOwnConnection_data();
    void endsOnlyItsOwnConnection();
    void stalledReaderIsRefusedWithBoundedMemory();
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
        QVERIFY(lpctest::KillProcess(pid));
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
    QVERIFY(lpctest::EchoesBack("good", "still here"));
    QCOMPARE(recorder_->CountMethod(QStringLiteral("componentClosed")), 1);
    for (const tag_LPCCallBackData& record : recorder_->Records()) {
        QCOMPARE(record.source_id, std::string("0"));  // nothing from "bad"
    }
}

namespace {

// Resident memory of this process, in bytes.
qint64 ResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
        }
    }
    return -1;
}

}  // namespace

// A component that never reads: the host queues up to its bound (30 MiB),
// then refuses with 1009, and its memory stays bounded however long it
// keeps sending.
void TestBadPeers::stalledReaderIsRefusedWithBoundedMemory()
{
    QVERIFY(lpctest::StartComponent("good", {"echo"}));
    QVERIFY(lpctest::StartComponent(
        "stalled", {"stall"}, lpctest::ComponentProgram("stalled", "lpc_test_raw_component")));
    const qint64 before = ResidentBytes();
    tag_LPCNotifyData notify;
    notify.destination_id = "stalled";
    notify.body.assign(1 << 20, 'n');
    qint64 accepted = 0;
    int refused = 0;
    // 200 MiB offered in all; past the bound every one is refused.
    for (int i = 0; i < 200; ++i) {
        SetLPCLastError(0);
        if (Notify(notify)) {
            accepted += qint64(notify.body.size());
        } else {
            QCOMPARE(GetLPCLastError(), kErrorNotWritable);
            ++refused;
            QTest::qWait(1);  // the connection's thread flushes what it can
        }
    }
#if defined(Q_OS_WIN)
    QVERIFY(refused > 0);
    QVERIFY2(accepted <= 40 << 20, qPrintable(QString::number(accepted)));
    QVERIFY(lpctest::EchoesBack("good", "still here"));
    QSKIP("the refusal holds; the memory bound is read from /proc/self/status");
#endif
    const qint64 growth = ResidentBytes() - before;
    std::printf("stalled reader: %lld MiB of 200 accepted, %d refused with 1009, host memory "
                "grew %lld MiB\n",
        accepted >> 20, refused, growth >> 20);
    QVERIFY(refused > 0);
    QVERIFY2(accepted <= 40 << 20, qPrintable(QString::number(accepted)));
    // Well below what was offered: the queue, the socket's buffer and slack.
    QVERIFY2(growth < 100 << 20, qPrintable(QString::number(growth)));
    QVERIFY(lpctest::EchoesBack("good", "still here"));
}

QTEST_GUILESS_MAIN(TestBadPeers)
#include "tst_BadPeers.moc"
