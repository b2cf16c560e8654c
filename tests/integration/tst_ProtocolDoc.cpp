// Plays the session of docs/PROTOCOL.md against the real server: the
// component is tests/helpers/protocol_component.py, which knows nothing but
// the wire format; it sends the document's packets (```text packet=NAME
// blocks) byte for byte, and what it receives must be the document's
// packets byte for byte. Where no Python runs (Windows), the raw test
// component plays the same steps. The host side checks what reached its callback.
// Message ids come from this process's counter, so this binary makes no
// other sends.
#include "TestSupport.h"
#include "lpcserver/lpcserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace lpcserver;

namespace {

// The blocks' text: each line a piece, \r \n \\ \xHH escapes, line breaks
// not part of the bytes.
QByteArray Decode(const QStringList& lines)
{
    // Escapes are worked out on the UTF-8 bytes, not on QChars, so plain non-ASCII text goes in as
    // its UTF-8 bytes while \xHH can put in a single byte that is no valid UTF-8.
    QByteArray bytes;
    for (const QString& line : lines) {
        const QByteArray text = line.toUtf8();
        for (int i = 0; i < text.size(); ++i) {
            // A backslash at the end of a line has nothing to escape and is kept as it is; this
            // also keeps text[++i] below inside the line.
            if (text[i] != '\\' || i + 1 >= text.size()) {
                bytes.append(text[i]);
                continue;
            }
            const char next = text[++i];
            if (next == 'r') {
                bytes.append('\r');
            } else if (next == 'n') {
                bytes.append('\n');
            } else if (next == 'x' && i + 2 < text.size()) {
                // Here i stands on the 'x', so the two digits are at i + 1 and i + 2. For "\x00",
                // toInt reads "00" in base 16 and one NUL byte is appended; i then moves to the
                // last digit and the loop steps past it.
                bytes.append(static_cast<char>(text.mid(i + 1, 2).toInt(nullptr, 16)));
                i += 2;
            } else {
                // Another escaped character stands for itself, so "\\" gives one backslash. An 'x'
                // with fewer than two characters left on its line ends up here too and gives a
                // plain 'x'.
                bytes.append(next);
            }
        }
    }
    return bytes;
}

// Maps the NAME of a packet block to its decoded bytes. A file that can't be opened gives an empty
// map, which the test notices when it looks for the names it needs.
QMap<QString, QByteArray> ReadPackets(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Only a fence that has both "text" and packet=NAME opens a block, so the document's other
    // fenced blocks are passed over. "```text packet=uninit" captures "uninit".
    static const QRegularExpression open(QStringLiteral("^```text\\s+packet=(\\S+)\\s*$"));
    QMap<QString, QByteArray> packets;
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = open.match(lines[i]);
        if (!match.hasMatch()) {
            continue;
        }
        QStringList block;
        // The inner loop moves the outer index on and stops at the closing fence, which the outer
        // ++i then skips. A block without a closing fence runs to the end of the file.
        for (++i; i < lines.size() && !lines[i].startsWith(QLatin1String("```")); ++i) {
            block.append(lines[i]);
        }
        // insert replaces an earlier value, so of two blocks with the same name the later one
        // counts.
        packets.insert(match.captured(1), Decode(block));
    }
    return packets;
}

// One line for each packet a component has received, as hex text. A file that isn't there yet
// gives an empty list, so callers can poll before the component has written anything.
// SkipEmptyParts drops the empty piece after the last line break, which would otherwise count as a
// packet.
QStringList ReceivedLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

// Two sides advance in step: the components work through step files written before they start,
// while the host side waits on the lines in their output files and on the records in recorder_.
// Adding, removing or moving a step shifts the message ids and the packet and record indexes the
// checks use.
class TestProtocolDoc : public lpctest::DirectBusTest {
    Q_OBJECT

private Q_SLOTS:
    void decodingTheBlocks()
    {
        // The expected array needs its explicit length because it holds a NUL: "a:b" is 3 bytes,
        // the two line breaks 4, and 'x', NUL and the backslash 3, together 10. The second piece
        // is a header block's blank line.
        QCOMPARE(Decode({QStringLiteral("a:b\\r\\n"), QStringLiteral("\\r\\n"),
                     QStringLiteral("x\\x00\\\\")}),
            QByteArray("a:b\r\n\r\nx\0\\", 10));
    }

    void theDocumentedSession()
    {
        const QMap<QString, QByteArray> doc =
            ReadPackets(QStringLiteral(LPC_SOURCE_DIR "/docs/PROTOCOL.md"));
        // Checked first because value() returns an empty array for a name the map lacks; a renamed
        // block would otherwise show up only later, as an empty send or an unclear mismatch.
        for (const char* name : {"host-request", "component-response", "component-request",
                 "host-reply", "component-notification", "host-notification", "loose-to-compB",
                 "forwarded-to-compB", "to-unreachable", "error-response", "wrong-source",
                 "uninit"}) {
            QVERIFY2(doc.contains(QString::fromLatin1(name)), name);
        }
        // The worked example's sizes, as the text says.
        QCOMPARE(doc.value(QStringLiteral("host-request")).size(), 112);
        // The headers with their blank line take 107 bytes and the body "hello" 5, which makes the
        // 112 above.
        QCOMPARE(doc.value(QStringLiteral("host-request")).indexOf("\r\n\r\n") + 4, 107);

        // What the component does, in order. The last notification, after the
        // forged one, shows that the forged one did not come through.
        const QByteArray after =
            "version:1\r\nsource-id:compA\r\ndestination-id:0\r\nmessage-id:9\r\n"
            "need-response:0\r\nis-response:0\r\nbody-size:5\r\n\r\nafter";
        // Packets travel in the step files as hex, so that line breaks and arbitrary bytes survive
        // both the JSON and the line format.
        const auto send = [](const QByteArray& bytes) {
            return QJsonArray{QStringLiteral("send"), QString::fromLatin1(bytes.toHex())};
        };
        const QJsonArray recv{QStringLiteral("recv")};
        // The five recv steps take host-request, host-reply, host-notification, error-response and
        // uninit, in this order; these are received_packet(0) to (4) below. The recv before
        // loose-to-compB holds compA back until the host has notified it, which fixes the order of
        // the third and fourth packet.
        const QJsonArray steps{recv, send(doc.value(QStringLiteral("component-response"))),
            send(doc.value(QStringLiteral("component-request"))), recv,
            send(doc.value(QStringLiteral("component-notification"))), recv,
            send(doc.value(QStringLiteral("loose-to-compB"))),
            send(doc.value(QStringLiteral("to-unreachable"))), recv,
            send(doc.value(QStringLiteral("wrong-source"))), send(after), recv};
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
#if defined(Q_OS_WIN)
        // One step a line: "send <hex>" or "recv".
        const auto write_steps = [&](const QString& name, const QJsonArray& list) {
            // A recv step becomes "recv" and a send step "send 766572...", the hex of a packet
            // that starts with "ver".
            QByteArray text;
            for (const QJsonValue& step : list) {
                const QJsonArray fields = step.toArray();
                text += fields.at(0).toString().toLatin1();
                if (fields.size() > 1) {
                    text += ' ' + fields.at(1).toString().toLatin1();
                }
                text += '\n';
            }
            QFile file(dir.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(text) > 0;
        };
        const QString script = QStringLiteral("lpc_test_raw_component");
        const QStringList mode{QStringLiteral("replay")};
#else
        const auto write_steps = [&](const QString& name, const QJsonArray& list) {
            QFile file(dir.filePath(name));
            // An empty write counts as a failure. The QFile closes when the lambda returns, so the
            // steps are on disk before a component is started to read them.
            return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(list).toJson()) > 0;
        };
        const QString script =
            QStringLiteral(LPC_SOURCE_DIR "/tests/helpers/protocol_component.py");
        const QStringList mode;
#endif
        const QString received_path = dir.filePath(QStringLiteral("received"));
        const QString received_b_path = dir.filePath(QStringLiteral("received-b"));
        // compB receives the forwarded packet, then its componentUninit.
        QVERIFY(write_steps(QStringLiteral("steps.json"), steps));
        QVERIFY(write_steps(QStringLiteral("steps-b.json"), QJsonArray{recv, recv}));

        QVERIFY(SetUpBus());
        // Both components are started before the host's first send. The packet for compB leaves
        // compA only after the host's notification, so compB is there by then.
        QVERIFY(lpctest::StartComponent("compB",
            mode + QStringList{dir.filePath(QStringLiteral("steps-b.json")), received_b_path},
            lpctest::ComponentProgram(QStringLiteral("compB"), script)));
        QVERIFY(lpctest::StartComponent("compA",
            mode + QStringList{dir.filePath(QStringLiteral("steps.json")), received_path},
            lpctest::ComponentProgram(QStringLiteral("compA"), script)));

        // Polls the file until it holds at least count packets or the time is up. More than count
        // is accepted here; the exact numbers are checked at the end of the test.
        const auto received = [&](int count, const QString& path) {
            QDeadlineTimer deadline(lpctest::TimeoutMs());
            while (ReceivedLines(path).size() < count) {
                if (deadline.hasExpired()) {
                    return false;
                }
                QTest::qWait(10);
            }
            return true;
        };
        // value() gives an empty string for an index that is out of range, so a missing packet
        // fails the comparison instead of crashing. Wait with received(index + 1) first.
        const auto received_packet = [&](int index) {
            return QByteArray::fromHex(ReceivedLines(received_path).value(index).toLatin1());
        };
        // Picks the records of one source in the order they were recorded, so records of other
        // sources can't shift the indexes used below.
        const auto records_from = [&](const std::string& source) {
            std::vector<tag_LPCCallBackData> records;
            for (const tag_LPCCallBackData& record : recorder_->Records()) {
                if (record.source_id == source) {
                    records.push_back(record);
                }
            }
            return records;
        };
        const auto wait_records = [&](size_t count) {
            return recorder_->WaitFor(
                [&](const auto&) { return records_from("compA").size() >= count; });
        };

        // 1, 2: the host's request, the component's response.
        tag_LPCRequestData request;
        request.destination_id = "compA";
        request.body = "hello";
        // This Send doesn't wait for an answer; it returns the message id, the first one of this
        // process. The id is part of the packet compared below, so an earlier send in this binary
        // would break both checks.
        QCOMPARE(Send(request), 1ULL);
        QVERIFY(received(1, received_path));
        QCOMPARE(received_packet(0), doc.value(QStringLiteral("host-request")));
        // 3: the component's request.
        QVERIFY(wait_records(2));
        // compA sends its response and its own request right after its first recv, so both are
        // awaited together. The response carries the host's id 1, the request compA's own id 5.
        std::vector<tag_LPCCallBackData> records = records_from("compA");
        QVERIFY(records[0].is_response && !records[0].need_response);
        QCOMPARE(records[0].message_id, 1ULL);
        QCOMPARE(records[0].body, std::string("hi"));
        QVERIFY(records[1].need_response && !records[1].is_response);
        QCOMPARE(records[1].message_id, 5ULL);
        QCOMPARE(records[1].destination_id, std::string("0"));
        QCOMPARE(records[1].extra_headers, (std::map<std::string, std::string>{{"trace", "on"}}));
        QCOMPARE(records[1].body, std::string("ping"));

        // 4, 5: the host's reply, the component's notification.
        tag_LPCReplyData reply;
        // A reply takes the id and the source of the request it answers, here 5 and "compA", so
        // that the component can match it.
        reply.message_id = records[1].message_id;
        reply.destination_id = records[1].source_id;
        reply.body = "pong";
        QVERIFY(Reply(reply));
        QVERIFY(received(2, received_path));
        QCOMPARE(received_packet(1), doc.value(QStringLiteral("host-reply")));
        QVERIFY(wait_records(3));
        records = records_from("compA");
        // A notification has neither flag set; that is what tells it from the two records before
        // it.
        QVERIFY(!records[2].is_response && !records[2].need_response);
        QCOMPARE(records[2].message_id, 6ULL);
        QCOMPARE(records[2].body, std::string("ready"));

        // 6 to 9: the host's notification; the forwarded one; the unreachable
        // one; the forged one.
        tag_LPCNotifyData notify;
        notify.destination_id = "compA";
        notify.body = "note";
        QVERIFY(Notify(notify));
        // The fourth packet is the answer to to-unreachable. The packet for compB brings compA
        // nothing back, so it adds no line here.
        QVERIFY(received(4, received_path));
        QCOMPARE(received_packet(2), doc.value(QStringLiteral("host-notification")));
        QCOMPARE(received_packet(3), doc.value(QStringLiteral("error-response")));
        QVERIFY(received(1, received_b_path));
        // What compB gets is compared with a block of its own, not with the bytes compA sent.
        QCOMPARE(QByteArray::fromHex(ReceivedLines(received_b_path).value(0).toLatin1()),
            doc.value(QStringLiteral("forwarded-to-compB")));
        QVERIFY(wait_records(4));
        records = records_from("compA");
        // Had the forged packet come through as compA's, it would be the record at index 3 instead
        // of "after"; the next check looks for it under compC.
        QCOMPARE(records[3].body, std::string("after"));
        QVERIFY(records_from("compC").empty());

        // 10: unloading.
        tag_LPCNotifyData unload;
        unload.destination_id = "0";
        unload.body = R"({"method":"unloadComponents","data":{"componentList":["compA","compB"]}})";
        // A notification to "0" goes to the server side itself, not to a component; its method
        // names what to do.
        QVERIFY(Notify(unload));
        QVERIFY(received(5, received_path));
        QCOMPARE(received_packet(4), doc.value(QStringLiteral("uninit")));
        // The component exited by itself: the batch's last report, no
        // componentClosed.
        QVERIFY(recorder_->WaitFor([&](const auto&) {
            // There can be several unloadComponents reports, so the loop looks for one that says
            // it is complete instead of taking the first.
            for (const tag_LPCCallBackData& record :
                recorder_->WithMethod(QStringLiteral("unloadComponents"))) {
                if (record.body.find(R"("complete":true)") != std::string::npos) {
                    return true;
                }
            }
            return false;
        }));
        // With the batch complete, exact counts rule out extra packets: two for compB and, below,
        // five for compA.
        QCOMPARE(ReceivedLines(received_b_path).size(), 2);
        QCOMPARE(recorder_->CountMethod(QStringLiteral("componentClosed")), 0);
        QCOMPARE(ReceivedLines(received_path).size(), 5);
        QVERIFY(TearDownBus());
    }

    void cleanup()
    {
        // A failed check leaves theDocumentedSession before its own TearDownBus, so the bus may
        // still be up here. decodingTheBlocks sets up no bus, hence the test of recorder_.
        if (recorder_) {
            TearDownBus();
        }
    }
};

QTEST_GUILESS_MAIN(TestProtocolDoc)
#include "tst_ProtocolDoc.moc"
