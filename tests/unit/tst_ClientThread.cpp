// One connection over a real local socket: the test's QLocalServer hands the
// accepted descriptor to a CClientThread, and a QLocalSocket in the test is
// the component's end.
#include "TestSupport.h"
#include "api/LastError.h"
#include "dispatch/BusinessProcessor.h"
#include "dispatch/WorkThread.h"
#include "lpcserver/lpcserver.h"
#include "platform/platform.h"
#include "transport/ClientThread.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using namespace lpcserver;

namespace {

class DescriptorServer : public QLocalServer {
public:
    QList<quintptr> descriptors;

protected:
    void incomingConnection(quintptr socket_descriptor) override
    {
        descriptors.append(socket_descriptor);
    }
};

// Packets that reached the host callback, from the work thread.
struct Delivered {
    QMutex mutex;
    std::vector<tag_LPCCallBackData> packets;

    static bool Record(const tag_LPCCallBackData& data, void* user_data)
    {
        auto* self = static_cast<Delivered*>(user_data);
        QMutexLocker locker(&self->mutex);
        self->packets.push_back(data);
        return true;
    }
    int Count()
    {
        QMutexLocker locker(&mutex);
        return static_cast<int>(packets.size());
    }
    tag_LPCCallBackData At(int i)
    {
        QMutexLocker locker(&mutex);
        return packets.at(static_cast<size_t>(i));
    }
};

// A body whose every 4-byte word says where it stands and in which packet:
// a shifted, cut or swapped piece can't match.
QByteArray NumberedBody(int size, quint64 id)
{
    QByteArray body(size, '\0');
    for (int i = 0; i + 4 <= size; i += 4) {
        const quint32 word = static_cast<quint32>(i) ^ static_cast<quint32>(id << 24);
        std::memcpy(body.data() + i, &word, 4);
    }
    return body;
}

QByteArray Packet(const std::string& source, const QByteArray& body, quint64 id = 1)
{
    HeaderPacket header;
    header.version = "1";
    header.source_id = source;
    header.destination_id = "0";
    header.message_id = id;
    header.body_size = static_cast<quint32>(body.size());
    return SerializeHeaderPacket(header) + body;
}

// The ids SignalClientConnected carries, collected on the context's thread:
// the signal comes from the connection's own thread, where a QSignalSpy's
// direct connection would race with its own wait.
std::shared_ptr<QList<CID>> ConnectedIds(CClientThread* client, QObject* context)
{
    auto ids = std::make_shared<QList<CID>>();
    QObject::connect(
        client, &CClientThread::SignalClientConnected, context, [ids](CID id) { ids->append(id); },
        Qt::QueuedConnection);
    return ids;
}

}  // namespace

class TestClientThread : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void writeBeforeAttachFails();
    void connectedSignalAndFraming();
    void writeLimitCountsBytesTheSocketHolds();
    void slowReaderIsThrottledUntilItDrains();
    void peerDisconnectEndsWith1004();
    void closeOnRequest();
    void malformedStreamEndsConnection();
    void hugeBodiesBothWays();
    void bodiesOfManySizesKeepTheirBytesAndOrder_data();
    void bodiesOfManySizesKeepTheirBytesAndOrder();
    void concurrentWritersKeepEachPacketWholeAndInOrder();
    void recycledMemoryIsLetGoOnceIdle_data();
    void recycledMemoryIsLetGoOnceIdle();
    void peerPacketsAreReadWhileAFlushRuns();
    void peerCloseAfterPartOfAPacket_data();
    void peerCloseAfterPartOfAPacket();
    void oversizedBodyIsRefusedAndLeavesNothingLocked_data();
    void oversizedBodyIsRefusedAndLeavesNothingLocked();
    void peerCloseCancelsRequestsOnlyWhileRegistered_data();
    void peerCloseCancelsRequestsOnlyWhileRegistered();

private:
    // Connects a peer socket and returns the started connection.
    CClientThread* Attach(const CID& id, bool start = true);

    std::unique_ptr<DescriptorServer> server_;
    std::unique_ptr<QLocalSocket> peer_;
    std::unique_ptr<CWorkThread> work_thread_;
    Delivered delivered_;
    CClientThread* client_ = nullptr;
};

void TestClientThread::init()
{
    server_ = std::make_unique<DescriptorServer>();
    QVERIFY(server_->listen(lpctest::UniqueServerName()));
    work_thread_ = std::make_unique<CWorkThread>(nullptr);
    work_thread_->SetDataBus(nullptr);
    {
        QMutexLocker locker(&delivered_.mutex);
        delivered_.packets.clear();
    }
    work_thread_->GetBusinessProcessor()->SetInvokeCallBack(&Delivered::Record, &delivered_);
    work_thread_->start();
}

void TestClientThread::cleanup()
{
    if (client_) {
        client_->Close();
        QVERIFY(client_->wait(lpctest::TimeoutMs()));
        delete client_;
        client_ = nullptr;
    }
    peer_.reset();
    work_thread_->Stop();
    QVERIFY(work_thread_->wait(lpctest::TimeoutMs()));
    work_thread_.reset();
    server_.reset();
}

CClientThread* TestClientThread::Attach(const CID& id, bool start)
{
    peer_ = std::make_unique<QLocalSocket>();
    peer_->connectToServer(server_->serverName());
    if (!peer_->waitForConnected(lpctest::TimeoutMs())) {
        return nullptr;
    }
    if (!QTest::qWaitFor(
            [this]() { return !server_->descriptors.isEmpty(); }, lpctest::TimeoutMs())) {
        return nullptr;
    }
    client_ = new CClientThread(server_->descriptors.takeFirst(), nullptr);
    client_->SetComponentID(id);
    client_->SetWorkThread(work_thread_.get());
    if (start) {
        const auto connected = ConnectedIds(client_, this);
        client_->Start();
        if (!QTest::qWaitFor(
                [&connected]() { return !connected->isEmpty(); }, lpctest::TimeoutMs())) {
            return nullptr;
        }
    }
    return client_;
}

void TestClientThread::writeBeforeAttachFails()
{
    CClientThread* client = Attach("c1", false);
    QVERIFY(client);
    SetLPCLastError(0);
    QVERIFY(!client->Write(QByteArray("x")));
    QCOMPARE(GetLPCLastError(), kErrorNotWritable);
    // The unstarted connection never adopted its descriptor: closing it is
    // what the peer sees.
    QSignalSpy gone(peer_.get(), &QLocalSocket::disconnected);
    client->CloseUnadoptedDescriptor();
    QVERIFY(gone.wait(lpctest::TimeoutMs()));
}

void TestClientThread::connectedSignalAndFraming()
{
    peer_ = std::make_unique<QLocalSocket>();
    peer_->connectToServer(server_->serverName());
    QVERIFY(peer_->waitForConnected(lpctest::TimeoutMs()));
    QTRY_VERIFY_WITH_TIMEOUT(!server_->descriptors.isEmpty(), lpctest::TimeoutMs());
    client_ = new CClientThread(server_->descriptors.takeFirst(), nullptr);
    client_->SetComponentID("c1");
    client_->SetWorkThread(work_thread_.get());
    const auto connected = ConnectedIds(client_, this);
    // Bytes already waiting when the socket is attached, one naming another
    // source: the signal still carries the id set before the start.
    peer_->write(Packet("intruder", "dropped", 1) + Packet("c1", "first", 2));
    peer_->flush();
    client_->Start();
    QTRY_COMPARE_WITH_TIMEOUT(connected->size(), 1, lpctest::TimeoutMs());
    QCOMPARE(connected->at(0), CID("c1"));
    QTRY_COMPARE_WITH_TIMEOUT(delivered_.Count(), 1, lpctest::TimeoutMs());
    QCOMPARE(delivered_.At(0).body, std::string("first"));
    QCOMPARE(delivered_.At(0).message_id, 2ULL);

    // Byte by byte, then two packets in one write: order kept, each once.
    const QByteArray slow = Packet("c1", "slow", 3);
    for (char byte : slow) {
        peer_->write(&byte, 1);
        peer_->flush();
    }
    peer_->write(Packet("c1", "", 4) + Packet("c1", "last", 5));
    peer_->flush();
    QTRY_COMPARE_WITH_TIMEOUT(delivered_.Count(), 4, lpctest::TimeoutMs());
    QCOMPARE(delivered_.At(1).body, std::string("slow"));
    QCOMPARE(delivered_.At(2).message_id, 4ULL);
    QCOMPARE(delivered_.At(3).body, std::string("last"));
}

void TestClientThread::writeLimitCountsBytesTheSocketHolds()
{
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    const QByteArray big(CClientThread::kWriteBufferLimit + 1, 'b');
    QVERIFY(client->Write(big));  // into an empty buffer: accepted
    SetLPCLastError(0);
    QVERIFY(!client->Write(QByteArray("more")));
    QCOMPARE(GetLPCLastError(), kErrorNotWritable);
    // Still refused after the flush, while the bytes wait for the reader.
    QVERIFY(!client->IsWritable());
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT(
        (received += peer_->readAll(), received.size() == big.size()), lpctest::TimeoutMs());
    QCOMPARE(received, big);
    QTRY_VERIFY_WITH_TIMEOUT(client->IsWritable(), lpctest::TimeoutMs());
    QVERIFY(client->Write(QByteArray("again")));
    received.clear();
    QTRY_COMPARE_WITH_TIMEOUT(
        (received += peer_->readAll(), received), QByteArray("again"), lpctest::TimeoutMs());
}

void TestClientThread::slowReaderIsThrottledUntilItDrains()
{
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    // The peer doesn't read: writes must be refused once the limit waits.
    // Its socket would take bytes in whenever qWait runs this thread's
    // events; bounded, it leaves them in the kernel.
    peer_->setReadBufferSize(64 * 1024);
    const QByteArray chunk(1024 * 1024, 's');
    qint64 accepted = 0;
    for (int i = 0; i < 200 && client->Write(chunk); ++i) {
        accepted += chunk.size();
        QTest::qWait(0);
    }
    QVERIFY(accepted >= CClientThread::kWriteBufferLimit);
    QVERIFY(accepted < 200 * chunk.size());
    SetLPCLastError(0);
    QVERIFY(!client->Write(chunk));
    QCOMPARE(GetLPCLastError(), kErrorNotWritable);
    peer_->setReadBufferSize(0);  // now reading at full speed
    qint64 received = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        (received += peer_->readAll().size(), received == accepted), lpctest::TimeoutMs());
    QTRY_VERIFY_WITH_TIMEOUT(client->Write(chunk), lpctest::TimeoutMs());
}

void TestClientThread::peerDisconnectEndsWith1004()
{
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    peer_->disconnectFromServer();
    // Not a QSignalSpy: finished() is emitted on the connection's thread,
    // and a spy appends there while this thread reads it.
    QTRY_VERIFY_WITH_TIMEOUT(client->isFinished(), lpctest::TimeoutMs());
    QCOMPARE(client->GetErrorCode(), kErrorPeerClosed);
    SetLPCLastError(0);
    QVERIFY(!client->Write(QByteArray("x")));
    QCOMPARE(GetLPCLastError(), kErrorNotWritable);  // not closed on request
}

void TestClientThread::closeOnRequest()
{
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    QSignalSpy gone(peer_.get(), &QLocalSocket::disconnected);
    client->Close();
    client->Close();
    QVERIFY(client->wait(lpctest::TimeoutMs()));
    QCOMPARE(client->GetErrorCode(), 0);
    SetLPCLastError(0);
    QVERIFY(!client->Write(QByteArray("x")));
    QCOMPARE(GetLPCLastError(), kErrorConnectionClosed);
    QVERIFY(gone.wait(lpctest::TimeoutMs()) || gone.count() == 1);
}

void TestClientThread::malformedStreamEndsConnection()
{
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    const QByteArray junk(256 * 1024, 'j');
    for (int i = 0; i < 5; ++i) {
        peer_->write(junk);  // never a header terminator
    }
    // Not a QSignalSpy: finished() is emitted on the connection's thread.
    QTRY_VERIFY_WITH_TIMEOUT(client->isFinished(), lpctest::TimeoutMs());
    QCOMPARE(client->GetErrorCode(), kErrorPeerClosed);
    QCOMPARE(delivered_.Count(), 0);
}

void TestClientThread::hugeBodiesBothWays()
{
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    QByteArray body(200 * 1024 * 1024, '\0');
    for (int i = 0; i < body.size(); i += 4096) {
        body[i] = static_cast<char>(i / 4096);
    }
    // Blocking peer I/O: the polling of QTRY_* would pace the transfer.
    peer_->write(Packet("c1", body, 9));
    while (peer_->bytesToWrite() > 0) {
        QVERIFY(peer_->waitForBytesWritten(lpctest::TimeoutMs()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(delivered_.Count(), 1, lpctest::TimeoutMs());
    QVERIFY(delivered_.At(0).body == body.toStdString());

    const QByteArray packet = Packet("0", body, 10);
    QVERIFY(client->Write(packet));
    QByteArray received;
    received.reserve(packet.size());
    while (received.size() < packet.size()) {
        QVERIFY(peer_->bytesAvailable() > 0 || peer_->waitForReadyRead(lpctest::TimeoutMs()));
        received += peer_->readAll();
    }
    QVERIFY(received == packet);
}

void TestClientThread::bodiesOfManySizesKeepTheirBytesAndOrder_data()
{
    // Sizes around the pieces the connection reads and writes in, several
    // large ones in a row (each may reuse its predecessor's memory), and
    // small packets between large ones in one stream.
    QTest::addColumn<QList<int>>("sizes");
    QTest::newRow("around one read") << QList<int>{65535, 65536, 65537, 0, 1};
    QTest::newRow("large ones in a row")
        << QList<int>{256 * 1024 - 1, 256 * 1024, 1024 * 1024 + 3, 1024 * 1024, 700 * 1024};
    QTest::newRow("small between large")
        << QList<int>{5, 3 * 1024 * 1024 + 1, 17, 2, 6 * 1024 * 1024, 100, 2 * 1024 * 1024};
    QTest::newRow("growing then shrinking") << QList<int>{
        300 * 1024, 5 * 1024 * 1024 + 7, 9 * 1024 * 1024, 300 * 1024, 4 * 1024 * 1024 - 1};
}

void TestClientThread::bodiesOfManySizesKeepTheirBytesAndOrder()
{
    QFETCH(QList<int>, sizes);
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    QByteArray stream;
    for (int i = 0; i < sizes.size(); ++i) {
        stream += Packet("c1", NumberedBody(sizes[i], i + 1), i + 1);
    }
    // In to the host, in one go: blocking peer I/O, so that QTRY_*'s
    // polling doesn't pace the transfer.
    peer_->write(stream);
    while (peer_->bytesToWrite() > 0) {
        QVERIFY(peer_->waitForBytesWritten(lpctest::TimeoutMs()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(delivered_.Count(), sizes.size(), lpctest::TimeoutMs());
    for (int i = 0; i < sizes.size(); ++i) {
        const tag_LPCCallBackData packet = delivered_.At(i);
        QCOMPARE(packet.message_id, static_cast<unsigned long long>(i + 1));
        QVERIFY2(packet.body == NumberedBody(sizes[i], i + 1).toStdString(),
            qPrintable(QStringLiteral("body %1 of %2 bytes").arg(i + 1).arg(sizes[i])));
    }

    // And out of it, header and body apart, with no pause between packets.
    QByteArray expected;
    for (int i = 0; i < sizes.size(); ++i) {
        const QByteArray body = NumberedBody(sizes[i], i + 101);
        const QByteArray packet = Packet("0", body, i + 101);
        const QByteArray header = packet.left(packet.size() - body.size());
        QVERIFY(client->Write(header, body));
        expected += packet;
    }
    QByteArray received;
    received.reserve(expected.size());
    while (received.size() < expected.size()) {
        QVERIFY(peer_->bytesAvailable() > 0 || peer_->waitForReadyRead(lpctest::TimeoutMs()));
        received += peer_->readAll();
    }
    QVERIFY(received == expected);
}

void TestClientThread::concurrentWritersKeepEachPacketWholeAndInOrder()
{
    // Writers in a burst append to the queue while the connection's thread
    // writes what is queued ahead of them with the lock let go: each packet
    // must come out whole, and each writer's packets in its order.
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 500;
    const auto size_of = [](int writer, int seq) {
        return seq % 50 == 49 ? 300 * 1024 + writer : 20 + (seq * 7 + writer) % 300;
    };
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w]() {
            for (int s = 0; s < kPerWriter; ++s) {
                const quint64 tag = static_cast<quint64>(w) * 100000 + s + 1;
                const QByteArray body = NumberedBody(size_of(w, s), tag);
                const QByteArray packet = Packet("0", body, tag);
                if (!client->Write(packet.left(packet.size() - body.size()), body)) {
                    failed.fetch_add(1);
                }
            }
        });
    }
    CPacketFramer framer;
    std::vector<int> next(kWriters, 0);
    int packets = 0;
    bool whole = true;
    while (packets < kWriters * kPerWriter && whole) {
        if (peer_->bytesAvailable() <= 0 && !peer_->waitForReadyRead(lpctest::TimeoutMs())) {
            break;
        }
        const QByteArray bytes = peer_->readAll();
        framer.Append(bytes.constData(), bytes.size());
        HeaderPacket header;
        QByteArray body;
        while (framer.Next(header, body) == CPacketFramer::Status::kPacket) {
            const int writer = static_cast<int>((header.message_id - 1) / 100000);
            const int seq = static_cast<int>((header.message_id - 1) % 100000);
            whole = writer < kWriters && seq == next[writer] &&
                body == NumberedBody(size_of(writer, seq), header.message_id);
            if (!whole) {
                break;
            }
            ++next[writer];
            ++packets;
        }
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    QCOMPARE(failed.load(), 0);
    QVERIFY2(whole, "a packet out of its writer's order, or not whole");
    QCOMPARE(packets, kWriters * kPerWriter);
}

void TestClientThread::recycledMemoryIsLetGoOnceIdle_data()
{
    // Out: queued while the peer doesn't read, the queue's chunks kept once
    // sent. In: bodies read into recycled buffers; one just above the
    // recycler's least size has less than that still missing once its
    // first read took the header and the start of the body.
    QTest::addColumn<bool>("to_peer");
    QTest::addColumn<int>("body_size");
    QTest::addColumn<int>("count");
    QTest::newRow("out, 12 x 1 MiB") << true << 1024 * 1024 << 12;
    QTest::newRow("in, 1 x 256 KiB + 1") << false << 256 * 1024 + 1 << 1;
    QTest::newRow("in, 1 x 300 KiB") << false << 300 * 1024 << 1;
    QTest::newRow("in, 3 x 2 MiB") << false << 2 * 1024 * 1024 << 3;
}

void TestClientThread::recycledMemoryIsLetGoOnceIdle()
{
    QFETCH(bool, to_peer);
    QFETCH(int, body_size);
    QFETCH(int, count);
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    QByteArray expected;
    for (int i = 0; i < count; ++i) {
        const QByteArray body = NumberedBody(body_size, i + 1);
        const QByteArray packet = Packet(to_peer ? "0" : "c1", body, i + 1);
        if (to_peer) {
            QVERIFY(client->Write(packet.left(packet.size() - body.size()), body));
        }
        expected += packet;
    }
    if (to_peer) {
        QByteArray received;
        while (received.size() < expected.size()) {
            QVERIFY(peer_->bytesAvailable() > 0 || peer_->waitForReadyRead(lpctest::TimeoutMs()));
            received += peer_->readAll();
        }
        QVERIFY(received == expected);
    } else {
        peer_->write(expected);
        while (peer_->bytesToWrite() > 0) {
            QVERIFY(peer_->waitForBytesWritten(lpctest::TimeoutMs()));
        }
        QTRY_COMPARE_WITH_TIMEOUT(delivered_.Count(), count, lpctest::TimeoutMs());
    }
    // Kept for the next large packet, which doesn't come: the memory goes
    // within about a second.
    QTRY_VERIFY_WITH_TIMEOUT(client->RecycledBytes() > 0, lpctest::TimeoutMs());
    QTRY_COMPARE_WITH_TIMEOUT(client->RecycledBytes(), qsizetype{0}, lpctest::TimeoutMs());
}

void TestClientThread::peerPacketsAreReadWhileAFlushRuns()
{
    // The host writes 1 MiB packets faster than the peer reads, and the
    // peer reads without pause, so every write of the flush makes progress.
    // Each ping the peer sends while the queue is full must be read before
    // the peer has taken half of that queue: a flush that only gave way
    // once the queue was empty would leave it unread for the whole limit.
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    const QByteArray body(1024 * 1024, 'w');
    const QByteArray whole = Packet("0", body, 1);
    const QByteArray header = whole.left(whole.size() - body.size());
    std::atomic<bool> stop{false};
    std::atomic<int> filled{0};  // refusals that followed an accepted write
    std::thread writer([&]() {
        bool accepted = false;
        while (!stop.load()) {
            const bool ok = client->Write(header, body);
            if (!ok) {
                filled.fetch_add(accepted ? 1 : 0);
                std::this_thread::yield();
            }
            accepted = ok;
        }
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner()
        {
            stop.store(true);
            thread.join();
        }
    } joiner{stop, writer};

    // The peer: this thread, reading the socket itself (no events run
    // meanwhile) in small pieces at about 1 GB/s, or slower where the
    // machine is slow, without pauses.
    const intptr_t fd = static_cast<intptr_t>(peer_->socketDescriptor());
    std::vector<char> piece(64 * 1024);
    qint64 read = 0;
    QDeadlineTimer deadline(lpctest::TimeoutMs());
    QElapsedTimer pace;
    pace.start();
    qint64 next_read_ns = 0;
    const auto read_some = [&]() {
        while (pace.nsecsElapsed() < next_read_ns) { }
        int error = 0;
        const int64_t got = platform::ReceiveNonBlocking(fd, piece.data(), piece.size(), &error);
        read += std::max<int64_t>(got, 0);
        next_read_ns = pace.nsecsElapsed() + std::max<int64_t>(got, 0);  // 1 byte per ns
        return got >= 0 && !deadline.hasExpired();
    };
    constexpr int kPings = 5;
    qint64 worst = 0;
    for (int ping = 0; ping < kPings; ++ping) {
        // At least 50 ms apart, each as soon as the queue has just filled
        // up to its limit.
        QElapsedTimer since;
        since.start();
        while (since.elapsed() < 50) {
            QVERIFY(read_some());
        }
        const int filled_before = filled.load();
        while (filled.load() == filled_before) {
            QVERIFY2(read_some(), "the peer's socket failed, or the queue never filled");
        }
        const qint64 read_at_ping = read;
        const QByteArray packet = Packet("c1", "ping", 1000 + ping);
        const platform::ConstBuffer pieces[1] = {
            {packet.constData(), static_cast<std::size_t>(packet.size())}};
        int error = 0;
        QCOMPARE(platform::SendNonBlocking(fd, pieces, 1, &error), qint64{packet.size()});
        while (delivered_.Count() <= ping) {
            QVERIFY2(read_some(), "a ping was not delivered");
        }
        worst = std::max(worst, read - read_at_ping);
    }
    QVERIFY2(worst < CClientThread::kWriteBufferLimit / 2,
        qPrintable(QStringLiteral("a ping waited while the peer read %1 bytes").arg(worst)));
    QCOMPARE(delivered_.At(kPings - 1).message_id, 1000ULL + kPings - 1);
}

void TestClientThread::peerCloseAfterPartOfAPacket_data()
{
    // What the peer sends before it closes; the complete packets ahead of
    // the cut still arrive, in one read with the cut piece and the end.
    QTest::addColumn<int>("whole_packets");
    QTest::addColumn<int>("body_size");
    QTest::addColumn<int>("sent_of_last");
    QTest::newRow("mid-body of 1 MiB") << 0 << 1024 * 1024 << 300 * 1024;
    QTest::newRow("mid-header") << 0 << 10 << 20;
    QTest::newRow("two whole, then mid-body") << 2 << 3 * 1024 * 1024 << 64 * 1024 + 100;
    QTest::newRow("one byte short") << 1 << 200 * 1024 << -1;
}

void TestClientThread::peerCloseAfterPartOfAPacket()
{
    QFETCH(int, whole_packets);
    QFETCH(int, body_size);
    QFETCH(int, sent_of_last);
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    QByteArray stream;
    for (int i = 0; i < whole_packets; ++i) {
        stream += Packet("c1", NumberedBody(body_size, i + 1), i + 1);
    }
    const QByteArray last = Packet("c1", NumberedBody(body_size, 99), 99);
    stream += last.left(sent_of_last < 0 ? last.size() + sent_of_last : sent_of_last);
    peer_->write(stream);
    while (peer_->bytesToWrite() > 0) {
        QVERIFY(peer_->waitForBytesWritten(lpctest::TimeoutMs()));
    }
    peer_->disconnectFromServer();
    // Not a QSignalSpy: finished() is emitted on the connection's thread.
    QTRY_VERIFY_WITH_TIMEOUT(client->isFinished(), lpctest::TimeoutMs());
    QCOMPARE(client->GetErrorCode(), kErrorPeerClosed);
    QTRY_COMPARE_WITH_TIMEOUT(delivered_.Count(), whole_packets, lpctest::TimeoutMs());
    for (int i = 0; i < whole_packets; ++i) {
        QVERIFY(delivered_.At(i).body == NumberedBody(body_size, i + 1).toStdString());
    }
}

void TestClientThread::oversizedBodyIsRefusedAndLeavesNothingLocked_data()
{
    QTest::addColumn<int>("body_size");
    QTest::newRow("just above the bound") << static_cast<int>(kMaxBodyBytes + 1);
    QTest::newRow("largest QByteArray") << std::numeric_limits<int>::max() - 64;
}

void TestClientThread::oversizedBodyIsRefusedAndLeavesNothingLocked()
{
    QFETCH(int, body_size);
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    // Only the size is looked at: a refused body is never read, so it may
    // claim far more than the bytes behind it.
    static const char kBytes[16] = {};
    const QByteArray body = QByteArray::fromRawData(kBytes, body_size);
    SetLPCLastError(0);
    QVERIFY(!client->Write(Packet("0", QByteArray(), 1), body));
    QCOMPARE(GetLPCLastError(), kErrorBodyTooLarge);
    // Nothing was queued and the write lock is free: the next packet goes
    // out alone, and cleanup's Close doesn't hang.
    const QByteArray next = Packet("0", "next", 2);
    QVERIFY(client->Write(next));
    QByteArray received;
    QTRY_COMPARE_WITH_TIMEOUT((received += peer_->readAll(), received), next, lpctest::TimeoutMs());
}

void TestClientThread::peerCloseCancelsRequestsOnlyWhileRegistered_data()
{
    QTest::addColumn<bool>("retired");
    QTest::newRow("the id's connection") << false;
    QTest::newRow("replaced by a newer one") << true;
}

void TestClientThread::peerCloseCancelsRequestsOnlyWhileRegistered()
{
    QFETCH(bool, retired);
    CClientThread* client = Attach("c1");
    QVERIFY(client);
    // A request to "c1" that, once the connection was replaced, went out
    // over the newer connection.
    auto request = std::make_shared<PendingRequest>();
    request->destination_id = "c1";
    work_thread_->RegisterPendingRequest(77, request);
    if (retired) {
        client->Retire();
    }
    peer_->disconnectFromServer();
    QVERIFY(client->wait(lpctest::TimeoutMs()));  // its end, the handler included
    QCOMPARE(client->GetErrorCode(), kErrorPeerClosed);
    bool done = false;
    {
        QMutexLocker locker(&request->mutex);
        done = request->is_done;
    }
    work_thread_->UnregisterPendingRequest(77);
    QCOMPARE(done, !retired);
}

QTEST_GUILESS_MAIN(TestClientThread)
#include "tst_ClientThread.moc"
