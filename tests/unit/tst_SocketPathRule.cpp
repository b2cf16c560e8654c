// The host's side of the socket path table that both SDKs are tested
// against (sdk/tests/data/socket_paths.json): the path the host's listener
// takes for a server name, from TMPDIR, is the table's.
#include "SocketFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

namespace {

// Puts TMPDIR back when it goes.
class CTmpdirGuard {
public:
    CTmpdirGuard() : had_(qEnvironmentVariableIsSet("TMPDIR")), saved_(qgetenv("TMPDIR")) { }
    ~CTmpdirGuard()
    {
        if (had_) {
            qputenv("TMPDIR", saved_);
        } else {
            qunsetenv("TMPDIR");
        }
    }
    CTmpdirGuard(const CTmpdirGuard&) = delete;
    CTmpdirGuard& operator=(const CTmpdirGuard&) = delete;

private:
    bool had_;
    QByteArray saved_;
};

}  // namespace

class TestSocketPathRule : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void matchesTheTable_data()
    {
        QFile file(QStringLiteral(LPC_SOURCE_DIR "/sdk/tests/data/socket_paths.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray cases = QJsonDocument::fromJson(file.readAll())["cases"].toArray();
        QVERIFY(!cases.isEmpty());
        QTest::addColumn<QString>("server_name");
        QTest::addColumn<QJsonValue>("tmpdir");
        QTest::addColumn<QString>("path");
        for (const QJsonValue& row : cases) {
            QTest::newRow(row["case"].toString().toUtf8().constData())
                << row["server_name"].toString() << row["tmpdir"] << row["path"].toString();
        }
    }

    // The listener cleans TMPDIR up lexically first (then follows links,
    // which doesn't change the file a path names): the table is that rule.
    void matchesTheTable()
    {
        QFETCH(QString, server_name);
        QFETCH(QJsonValue, tmpdir);
        QFETCH(QString, path);
        const QString folder =
            tmpdir.toString().isEmpty() ? QStringLiteral("/tmp") : tmpdir.toString();
        QString host = server_name.startsWith(QLatin1Char('/'))
            ? server_name
            : QDir::cleanPath(QDir::cleanPath(folder) + QLatin1Char('/') + server_name);
        // Qt keeps a ".." above the root, which names the root itself.
        while (host.startsWith(QStringLiteral("/../"))) {
            host.remove(0, 3);
        }
        QCOMPARE(host, QDir::cleanPath(path));
    }

    // A real listener, under TMPDIRs with ".." after a symbolic link or
    // after a missing folder: its socket is the file the lexical path names.
    void aRealListenerIsAtTheLexicalPath_data()
    {
        QTest::addColumn<QString>("tmpdir");
        QTest::addColumn<QString>("folder");
        QTest::newRow("up after a link") << "link/.."
                                         << ".";
        QTest::newRow("up after a missing folder") << "missing/../real"
                                                   << "real";
        QTest::newRow("messy") << ".//real/./sub/../"
                               << "real";
    }

    void aRealListenerIsAtTheLexicalPath()
    {
        QFETCH(QString, tmpdir);
        QFETCH(QString, folder);
        // In the suite's short folder: the listener's path must fit a socket.
        QTemporaryDir scratch(
            QString::fromStdString(lpctest::SocketFolder()) + QStringLiteral("/rule-XXXXXX"));
        QVERIFY(scratch.isValid());
        QVERIFY(QDir(scratch.path()).mkpath(QStringLiteral("real/sub")));
        QVERIFY(QFile::link(scratch.filePath(QStringLiteral("real/sub")),
            scratch.filePath(QStringLiteral("link"))));
        CTmpdirGuard guard;
        qputenv("TMPDIR", (scratch.path() + QLatin1Char('/') + tmpdir).toUtf8());
        QLocalServer server;
        QVERIFY2(server.listen(QStringLiteral("bus")), qPrintable(server.errorString()));
        const QFileInfo lexical(QDir::cleanPath(scratch.filePath(folder) + QStringLiteral("/bus")));
        QVERIFY2(lexical.exists(), qPrintable(lexical.filePath()));
        QCOMPARE(
            lexical.canonicalFilePath(), QFileInfo(server.fullServerName()).canonicalFilePath());
    }
};

QTEST_GUILESS_MAIN(TestSocketPathRule)
#include "tst_SocketPathRule.moc"
