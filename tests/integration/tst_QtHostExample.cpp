// The direct-mode Qt host example (examples/qt_host.cpp), run as a user runs
// it, against the example components. Each run gets private links of the
// component programs, so that it can't end another test's components.
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// canonicalPath() resolves symbolic links and ".." and needs the directory to exist: for a missing
// one it returns an empty string, and ExampleProgram() would then build a path directly under the
// root.
QString ExamplesDir()
{
    return QDir(QStringLiteral(LPC_EXAMPLES_DIR)).canonicalPath();
}

QString ExampleProgram(const QString& name)
{
    return ExamplesDir() + QStringLiteral("/lpc-example-") + name;
}

}  // namespace

// Runs() is called once for each row of Runs_data(). It writes the row's manifest, starts the host
// program on it as a child process and judges the run by its exit code and standard output alone.
class TestQtHostExample : public QObject {
    Q_OBJECT
private slots:
    void Runs_data();
    void Runs();

private:
    // Shared by the rows and deleted with the test object. The manifests in it don't clash, since
    // each is named after its row.
    QTemporaryDir temp_dir_;
};

void TestQtHostExample::Runs_data()
{
    QTest::addColumn<QString>("greeter");  // "" for the greeter's private copy
    QTest::addColumn<bool>("write_manifest");
    QTest::addColumn<int>("exit_code");
    // The expected lines in order, without the "listening as" line that Runs() takes off first.
    QTest::addColumn<QStringList>("output");

    QTest::newRow("the demo's components")
        << QString() << true << 0
        << QStringList{QStringLiteral("loaded: calculator greeter"),
               QStringLiteral(R"(calculator answered {"result":5})"),
               QStringLiteral(
                   R"(greeter answered {"greeting":"Hello, Ada! The calculator says 6 * 7 = 42."})"),
               QStringLiteral("unloaded: calculator greeter")};
    // One component that can't start must not stop the other: the calculator is still reported as
    // loaded, and the exit code is 1.
    QTest::newRow("a program that is missing")
        << QStringLiteral("/nonexistent/lpc-example-greeter") << true << 1
        << QStringList{QStringLiteral("loaded: calculator"),
               QStringLiteral("not loaded: greeter (errorCode 1001)")};
    // The empty list isn't compared with anything. For this row Runs() looks for a single "cannot
    // read" line instead.
    QTest::newRow("no manifest") << QString() << false << 2 << QStringList();
}

void TestQtHostExample::Runs()
{
    QFETCH(QString, greeter);
    QFETCH(bool, write_manifest);
    QFETCH(int, exit_code);
    QFETCH(QStringList, output);
    QVERIFY(temp_dir_.isValid());

    if (greeter.isEmpty()) {
        greeter = lpctest::ComponentProgram(
            QStringLiteral("qt-host"), ExampleProgram(QStringLiteral("greeter")));
    }
    const QJsonArray components = {
        QJsonObject{{QStringLiteral("id"), QStringLiteral("calculator")},
            {QStringLiteral("filePath"),
                lpctest::ComponentProgram(
                    QStringLiteral("qt-host"), ExampleProgram(QStringLiteral("calculator")))},
            {QStringLiteral("arguments"), QJsonArray()}},
        QJsonObject{{QStringLiteral("id"), QStringLiteral("greeter")},
            {QStringLiteral("filePath"), greeter},
            {QStringLiteral("arguments"), QJsonArray{QStringLiteral("calculator")}}},
    };
    const QJsonObject manifest{{QStringLiteral("method"), QStringLiteral("loadComponents")},
        {QStringLiteral("data"),
            QJsonObject{{QStringLiteral("componentList"), components},
                {QStringLiteral("timeOut"), lpctest::TimeoutMs()}}}};
    // The row's tag names the file, so "no manifest" gets a path at which nothing was written,
    // even though earlier rows left their files in the same directory.
    const QString manifest_path =
        temp_dir_.filePath(QStringLiteral("%1.json").arg(QTest::currentDataTag()));
    if (write_manifest) {
        // The inner scope matters: leaving it closes the file and flushes it, so the host started
        // below reads the whole manifest.
        QFile file(manifest_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(manifest).toJson());
    }

    QProcess host;
    host.start(ExampleProgram(QStringLiteral("qt-host")), {manifest_path});
    QVERIFY2(host.waitForStarted(lpctest::TimeoutMs()), qPrintable(host.errorString()));
    // The example gives up by itself after 30 s.
    QVERIFY(host.waitForFinished(lpctest::TimeoutMs(60000)));
    // (Windows writes "\r\n" to a text stream.)
    const QString out = QString::fromUtf8(host.readAllStandardOutput())
                            .replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QString dump =
        out + QStringLiteral("--- stderr\n") + QString::fromUtf8(host.readAllStandardError());
    // Comes before the exit code check because exitCode() means nothing after a crash.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QVERIFY2(host.exitCode() == exit_code, qPrintable(dump));

    // Skipping empty parts drops the piece after the last newline; it also means that blank lines
    // in the output go unnoticed.
    QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (write_manifest) {
        // takeFirst() also removes the line, which leaves in the list just what the next
        // comparison expects. The isEmpty() test must stay in front, as takeFirst() on an empty
        // list is an error.
        QVERIFY2(!lines.isEmpty() && lines.takeFirst().startsWith(QStringLiteral("listening as ")),
            qPrintable(dump));
        QCOMPARE(lines, output);
    } else {
        QVERIFY2(lines.size() == 1 && lines.at(0).startsWith(QStringLiteral("cannot read ")),
            qPrintable(dump));
    }
}

QTEST_GUILESS_MAIN(TestQtHostExample)
#include "tst_QtHostExample.moc"
