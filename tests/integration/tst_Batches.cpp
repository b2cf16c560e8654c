// Load and unload batches end to end in direct mode: the host asks "0" for
// a batch, the worker starts or ends real processes of the test component,
// and the progress reports reach the host callback. This test's thread is
// the manager's thread and runs its event loop.
#include "TestSupport.h"
#include "api/LastError.h"
#include "components/AbstractWorker.h"
#include "components/ChildProcess.h"
#include "components/ComponentManager.h"
#include "dispatch/BusinessProcessor.h"
#include "lpcserver/lpcbatch.h"
#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"
#include "transport/DataBus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWaitCondition>
#include <QtTest>

#if !defined(Q_OS_WIN)
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace lpcserver;

namespace {

struct Entry {
    QString id;
    QString path;
    QStringList arguments;
};

Entry Component(const QString& id, const QStringList& arguments = {QStringLiteral("echo")})
{
    return Entry{id, lpctest::ComponentProgram(id), arguments};
}

QString LoadBody(const QList<Entry>& entries, int time_out)
{
    QJsonArray list;
    for (const Entry& entry : entries) {
        list.append(
            QJsonObject{{QStringLiteral("id"), entry.id}, {QStringLiteral("filePath"), entry.path},
                {QStringLiteral("arguments"), QJsonArray::fromStringList(entry.arguments)}});
    }
    const QJsonObject data{
        {QStringLiteral("componentList"), list}, {QStringLiteral("timeOut"), time_out}};
    const QJsonObject request{{QStringLiteral("method"), QStringLiteral("loadComponents")},
        {QStringLiteral("data"), data}};
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

QString UnloadBody(const QStringList& ids, int time_out)
{
    const QJsonObject data{{QStringLiteral("componentList"), QJsonArray::fromStringList(ids)},
        {QStringLiteral("timeOut"), time_out}};
    const QJsonObject request{{QStringLiteral("method"), QStringLiteral("unloadComponents")},
        {QStringLiteral("data"), data}};
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

QString Quoted(const QStringList& ids)
{
    QStringList quoted;
    for (const QString& id : ids) {
        quoted.append(QLatin1Char('"') + id + QLatin1Char('"'));
    }
    return quoted.join(QLatin1Char(','));
}

QString LoadReport(const QStringList& loaded, const QStringList& not_loaded, int percent,
    bool complete, const QString& code = QStringLiteral("0"))
{
    return QStringLiteral(R"({"data":{"complete":%1,"componentLoaded":[%2],)"
                          R"("componentUnloaded":[%3],"componentsLoadingPercent":%4},)"
                          R"("errorCode":"%5","errorModule":"0","method":"loadComponents"})")
        .arg(complete ? QStringLiteral("true") : QStringLiteral("false"), Quoted(loaded),
            Quoted(not_loaded))
        .arg(percent)
        .arg(code);
}

QString UnloadReport(const QStringList& unloaded, int percent, bool complete)
{
    return QStringLiteral(R"({"data":{"complete":%1,"componentUnloaded":[%2],)"
                          R"("componentUnloadingPercent":%3},)"
                          R"("errorCode":"0","errorModule":"0","method":"unloadComponents"})")
        .arg(complete ? QStringLiteral("true") : QStringLiteral("false"), Quoted(unloaded))
        .arg(percent);
}

bool IsFinalReport(const tag_LPCCallBackData& record, const QString& method)
{
    if (record.source_id != "0" || lpctest::MethodOf(record.body) != method) {
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(record.body));
    return document.object()
        .value(QStringLiteral("data"))
        .toObject()
        .value(QStringLiteral("complete"))
        .toBool();
}

// While it lives, runs `hook` with each debug trace written on a thread
// other than the manager's (a worker's), on that thread and before the trace
// goes on; the worker is held for as long as the hook runs. Keeps every
// warning Qt reports meanwhile.
class TraceHook {
public:
    using Hook = std::function<void(const QString&)>;

    TraceHook(QThread* manager_thread, Hook hook)
        : manager_thread_(manager_thread), hook_(std::move(hook))
    {
        active_.store(this);
        previous_.store(qInstallMessageHandler(&TraceHook::Handler));
    }

    ~TraceHook()
    {
        qInstallMessageHandler(previous_.load());
        active_.store(nullptr);
    }

    QStringList Warnings()
    {
        QMutexLocker locker(&mutex_);
        return warnings_;
    }

    // The id in a trace "<what> component_id: <id> ...", or empty.
    static QString IdAfter(const QString& what, const QString& message)
    {
        const QRegularExpression pattern(
            QRegularExpression::escape(what) + QStringLiteral(R"(\.\s*component_id:\s*(\S+))"));
        return pattern.match(message).captured(1);
    }

private:
    static void Handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (TraceHook* self = active_.load()) {
            if (type == QtDebugMsg && QThread::currentThread() != self->manager_thread_) {
                self->hook_(message);
            } else if (type != QtDebugMsg && type != QtInfoMsg) {
                QMutexLocker locker(&self->mutex_);
                self->warnings_.append(message);
            }
        }
        if (const QtMessageHandler previous = previous_.load()) {
            previous(type, context, message);
        }
    }

    static std::atomic<TraceHook*> active_;
    static std::atomic<QtMessageHandler> previous_;
    QThread* manager_thread_;
    Hook hook_;
    QMutex mutex_;
    QStringList warnings_;  // guarded by mutex_
    lpctest::TracesOn traces_on_;
};

std::atomic<TraceHook*> TraceHook::active_{nullptr};
std::atomic<QtMessageHandler> TraceHook::previous_{nullptr};

// Holds a load worker between the start of a component and the start of its
// wait until the component's connection has been announced (and every slot
// of the announcement has run), so the wake always comes before the wait.
// The worker's trace after AddComponentWithID marks that point.
class WakeBeforeWait : public QObject {
public:
    WakeBeforeWait(CDataBus* bus, CComponentManager* manager)
        : manager_(manager), hook_(manager->thread(), [this](const QString& message) {
              const QString id =
                  TraceHook::IdAfter(QStringLiteral("AddComponentWithID success"), message);
              if (!id.isEmpty()) {
                  Hold(id);
              }
          })
    {
        connect(
            bus, &CDataBus::SignalClientConnected, this,
            [this](CID id) {
                QMutexLocker locker(&mutex_);
                connected_.insert(QString::fromStdString(id));
                announced_.wakeAll();
            },
            Qt::DirectConnection);
    }

    int Held() const { return held_.load(); }

private:
    void Hold(const QString& id)
    {
        {
            QMutexLocker locker(&mutex_);
            QDeadlineTimer deadline(lpctest::TimeoutMs());
            while (!connected_.contains(id)) {
                if (!announced_.wait(&mutex_, deadline)) {
                    return;
                }
            }
            connected_.remove(id);
        }
        // The announcement's other slots (the worker's own) run in the same
        // emission; this call returns only after it.
        QMetaObject::invokeMethod(
            manager_, []() {}, Qt::BlockingQueuedConnection);
        held_.fetch_add(1);
    }

    CComponentManager* manager_;
    QMutex mutex_;
    QWaitCondition announced_;
    QSet<QString> connected_;  // guarded by mutex_
    std::atomic<int> held_{0};
    TraceHook hook_;  // last: unhooked before the rest goes
};

// Records like the recorder and, from inside the callback call that brings
// the first final load report, starts another batch.
struct FollowUp {
    lpctest::CallbackRecorder* recorder = nullptr;
    std::string body;
    std::atomic<int> accepted{-1};  // -1 not tried yet
    std::atomic<int> error{0};

    static bool Call(const tag_LPCCallBackData& data, void* user_data)
    {
        auto* self = static_cast<FollowUp*>(user_data);
        lpctest::CallbackRecorder::Callback(data, self->recorder);
        if (self->accepted.load() == -1 && IsFinalReport(data, QStringLiteral("loadComponents"))) {
            tag_LPCNotifyData request;
            request.destination_id = "0";
            request.body = self->body;
            SetLPCLastError(0);
            const bool ok = Notify(request);
            self->error.store(GetLPCLastError());
            self->accepted.store(ok ? 1 : 0);
        }
        return true;
    }
};

}  // namespace

class TestBatches : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void loadReportsEachStep_data();
    void loadReportsEachStep();
    void loadedComponentIsNotStartedAgain();
    void failingEntryEndsTheBatch_data();
    void failingEntryEndsTheBatch();
    void invalidIdIsRefusedBeforeItStarts_data();
    void invalidIdIsRefusedBeforeItStarts();
    void batchEndsStaleInstancesOfEachProgram_data();
    void batchEndsStaleInstancesOfEachProgram();
    void concurrentBatchesShareOneProgram();
    void sweepNeverMeetsAStartBeforeItsPidIsKnown();
    void componentThatNeverConnectsTimesOut();
    void connectingAtOnceIsNeverATimeOut_data();
    void connectingAtOnceIsNeverATimeOut();
    void cancelEndsTheLoad_data();
    void cancelEndsTheLoad();
    void busyIdIsRefused_data();
    void busyIdIsRefused();
    void idsAreFreeOnceTheFinalReportIsOut();
    void cancelFromTheWorkersOwnReport();
    void unloadReportsEachStep_data();
    void unloadReportsEachStep();
    void unloadSeesAnEndThatComesBeforeItsWait();
    void cancelDuringForcedRemovalReportsNoClose();
    void uninitOutlastsAWorkerStuckInItsReport();
    void batchWaiterRefusesOnTheManagersThread();

private:
    bool Start(const QString& id, const QStringList& args);
    bool NotifyServer(const QString& body);
    bool AskServer(const QString& body, std::string* reply);
    QStringList Reports(const QString& method);
    bool WaitForFinal(const QString& method, int count = 1, int timeout_ms = lpctest::TimeoutMs());
    bool WaitForWorkers();
    // Starts component "later" and makes one round trip with it: anything
    // the bus still had on its way to the host is in by then.
    bool RoundTripThroughLater();
    QStringList LoadedIDs();

    QString name_;
    CComponentManager* manager_ = nullptr;
    CDataBus* bus_ = nullptr;
    CBusinessProcessor* processor_ = nullptr;
    std::unique_ptr<lpctest::CallbackRecorder> recorder_;
    // Kept until the library is gone: its threads may still call into them.
    std::unique_ptr<FollowUp> follow_up_;
    std::unique_ptr<WakeBeforeWait> holder_;
};

void TestBatches::init()
{
    name_ = lpctest::UniqueServerName();
    QVERIFY(Init(name_.toStdString(), false));
    QVERIFY(StartListen());
    manager_ = CComponentManager::Instance();
    bus_ = manager_->GetDataBus();
    processor_ = bus_->GetBusinessProcessor();
    recorder_ = std::make_unique<lpctest::CallbackRecorder>();
    QVERIFY(recorder_->Install());
}

void TestBatches::cleanup()
{
    // A batch still waiting ends here, not inside Uninit.
    std::string reply;
    AskServer(QStringLiteral(R"({"method":"cancelLoadWorker"})"), &reply);
    Uninit();
    recorder_.reset();
    follow_up_.reset();
    holder_.reset();
    QVERIFY(!CComponentManager::Instance());
}

bool TestBatches::Start(const QString& id, const QStringList& args)
{
    const CID cid = id.toStdString();
    QSignalSpy connected(bus_, &CDataBus::SignalClientConnected);
    if (!manager_->AddComponentWithID(cid, lpctest::ComponentProgram(id), args)) {
        return false;
    }
    QDeadlineTimer deadline(lpctest::TimeoutMs());
    while (!deadline.hasExpired()) {
        for (const QList<QVariant>& arguments : connected) {
            if (arguments.at(0).value<CID>() == cid) {
                return true;
            }
        }
        connected.wait(50);
    }
    return false;
}

bool TestBatches::NotifyServer(const QString& body)
{
    tag_LPCNotifyData request;
    request.destination_id = "0";
    request.body = body.toStdString();
    return Notify(request);
}

bool TestBatches::AskServer(const QString& body, std::string* reply)
{
    tag_LPCRequestData request;
    request.destination_id = "0";
    request.body = body.toStdString();
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    if (!SendEx(response, request, message_id, lpctest::TimeoutMs())) {
        return false;
    }
    *reply = response.body;
    return true;
}

QStringList TestBatches::Reports(const QString& method)
{
    QStringList bodies;
    for (const tag_LPCCallBackData& record : recorder_->WithMethod(method)) {
        bodies.append(QString::fromStdString(record.body));
    }
    return bodies;
}

bool TestBatches::WaitForFinal(const QString& method, int count, int timeout_ms)
{
    return recorder_->WaitFor(
        [&](const std::vector<tag_LPCCallBackData>& records) {
            int finals = 0;
            for (const tag_LPCCallBackData& record : records) {
                finals += IsFinalReport(record, method) ? 1 : 0;
            }
            return finals >= count;
        },
        timeout_ms);
}

// A worker unregisters as the very last step of its thread, after any report
// it sends: once none is left, every report of the batches is in.
bool TestBatches::RoundTripThroughLater()
{
    if (!Start("later", {"echo"})) {
        return false;
    }
    tag_LPCRequestData request;
    request.destination_id = "later";
    tag_LPCResponseData response;
    if (!lpcserver::Send(response, request, lpctest::TimeoutMs())) {
        return false;
    }
    QCoreApplication::processEvents();
    return true;
}

bool TestBatches::WaitForWorkers()
{
    QDeadlineTimer deadline(lpctest::TimeoutMs());
    while (processor_->RunningWorkerCount() != 0) {
        if (deadline.hasExpired()) {
            return false;
        }
        QTest::qWait(5);
    }
    QCoreApplication::processEvents();
    return true;
}

QStringList TestBatches::LoadedIDs()
{
    std::string reply;
    if (!AskServer(QStringLiteral(R"({"method":"getLoadedComponentIDs"})"), &reply)) {
        return {QStringLiteral("<no reply>")};
    }
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(reply));
    QStringList ids;
    for (const QJsonValue& id : document.object()
                                    .value(QStringLiteral("data"))
                                    .toObject()
                                    .value(QStringLiteral("ids"))
                                    .toArray()) {
        ids.append(id.toString());
    }
    return ids;
}

// ---- loading ------------------------------------------------------------------

void TestBatches::loadReportsEachStep_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("percents");  // the reports before the final one
    QTest::newRow("one component") << 1 << QList<int>{};
    QTest::newRow("three") << 3 << QList<int>{33, 66};
    // Single precision: 7/10 and 9/10 fall just short of 70 and 90.
    QTest::newRow("ten") << 10 << QList<int>{10, 20, 30, 40, 50, 60, 69, 80, 89};
}

void TestBatches::loadReportsEachStep()
{
    QFETCH(int, count);
    QFETCH(QList<int>, percents);
    QStringList ids;
    QList<Entry> entries;
    for (int i = 0; i < count; ++i) {
        ids.append(QString(QLatin1Char(static_cast<char>('a' + i))));
        entries.append(Component(ids.last()));
    }
    QVERIFY(NotifyServer(LoadBody(entries, lpctest::TimeoutMs())));
    QVERIFY(WaitForFinal(QStringLiteral("loadComponents")));
    QVERIFY(WaitForWorkers());

    QStringList expected;
    for (int i = 0; i < percents.size(); ++i) {
        expected.append(LoadReport(ids.mid(0, i + 1), ids.mid(i + 1), percents[i], false));
    }
    expected.append(LoadReport(ids, {}, 100, true));
    QCOMPARE(Reports(QStringLiteral("loadComponents")), expected);
    for (const tag_LPCCallBackData& record : recorder_->WithMethod("loadComponents")) {
        QCOMPARE(record.message_id, kNoMessageId);
        QCOMPARE(record.destination_id, std::string("0"));
        QVERIFY(!record.is_response && !record.need_response);
    }
    QCOMPARE(LoadedIDs(), ids);
    for (const QString& id : ids) {
        QVERIFY2(bus_->HasConnection(id.toStdString()), qPrintable(id));
    }
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
}

void TestBatches::loadedComponentIsNotStartedAgain()
{
    QVERIFY(Start("a", {"echo"}));
    const qint64 pid = manager_->GetComponentProcessID("a");
    QVERIFY(lpctest::ProcessAlive(pid));
    QVERIFY(NotifyServer(LoadBody({Component("a"), Component("b")}, lpctest::TimeoutMs())));
    QVERIFY(WaitForFinal(QStringLiteral("loadComponents")));
    QVERIFY(WaitForWorkers());
    QCOMPARE(Reports(QStringLiteral("loadComponents")),
        (QStringList{LoadReport({"a"}, {"b"}, 50, false), LoadReport({"a", "b"}, {}, 100, true)}));
    std::string reply;
    QVERIFY(AskServer(
        QStringLiteral(R"({"method":"getComponentProcessID","data":{"id":"a"}})"), &reply));
    QCOMPARE(QString::fromStdString(reply),
        QStringLiteral(
            R"({"data":{"pid":%1},"errorCode":"0","errorModule":"0","method":"getComponentProcessID"})")
            .arg(pid));
    QVERIFY(lpctest::ProcessAlive(pid));
    tag_LPCResponseData response;
    tag_LPCRequestData request;
    request.destination_id = "a";
    request.body = "still here";
    QVERIFY(lpcserver::Send(response, request, lpctest::TimeoutMs()));
    QCOMPARE(response.body, std::string("still here"));
}

void TestBatches::failingEntryEndsTheBatch_data()
{
    QTest::addColumn<QString>("path");  // b's program: "program", "missing" or "empty"
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("add_fails");  // AddComponentWithID refuses b
    QTest::newRow("missing program file") << "missing" << QStringList{"echo"} << true;
    QTest::newRow("empty program path") << "empty" << QStringList{"echo"} << true;
    // Started, but its process ends while the batch waits for it.
    QTest::newRow("exits before connecting") << "program" << QStringList{"exit", "3"} << false;
}

void TestBatches::failingEntryEndsTheBatch()
{
    QFETCH(QString, path);
    QFETCH(QStringList, arguments);
    QFETCH(bool, add_fails);
    lpctest::LogCapture log;
    Entry b = Component("b", arguments);
    if (path == "missing") {
        b.path += QStringLiteral(".missing");
    } else if (path == "empty") {
        b.path.clear();
    }
    QVERIFY(NotifyServer(LoadBody({Component("a"), b, Component("c")}, lpctest::TimeoutMs())));
    QVERIFY(WaitForFinal(QStringLiteral("loadComponents")));
    QVERIFY(WaitForWorkers());

    QCOMPARE(Reports(QStringLiteral("loadComponents")),
        (QStringList{LoadReport({"a"}, {"b", "c"}, 33, false),
            LoadReport({"a"}, {"b", "c"}, 33, true, QStringLiteral("1001"))}));
    QCOMPARE(log.Count("[LPC] AddComponentWithID failed. component_id: b"), add_fails ? 1 : 0);
    QVERIFY(!log.Messages().contains("[LPC] Load component. component_id: c"));
    QCOMPARE(log.Count("[LPC] wait failed."), 0);
    QCOMPARE(log.Count("[LPC] wait success. component_id: b"), 0);
    QCOMPARE(LoadedIDs(), QStringList{"a"});
    // Only a process that ran is reported closed, and before the final report.
    if (add_fails) {
        QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
    } else {
        const std::vector<tag_LPCCallBackData> records = recorder_->Records();
        QCOMPARE(records.size(), size_t(3));
        QCOMPARE(records[1].body,
            std::string(
                R"({"data":{"id":"b"},"errorCode":"0","errorModule":"0","method":"componentClosed"})"));
    }
}

void TestBatches::invalidIdIsRefusedBeforeItStarts_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QString>("cause");
    QTest::newRow("empty") << QByteArray() << "invalid id: it is empty";
    QTest::newRow("the server's") << QByteArray("0") << "invalid id: \"0\" is the server's own";
    QTest::newRow("colon") << QByteArray("b:1") << "invalid id: it holds ':'";
    QTest::newRow("CR") << QByteArray("b\r") << "invalid id: it holds a carriage return (CR)";
    QTest::newRow("LF") << QByteArray("b\nversion:1") << "invalid id: it holds a line feed (LF)";
    QTest::newRow("NUL") << QByteArray("b\0x", 3) << "invalid id: it holds a NUL byte";
}

// An id that can't be on the wire would start a process that can never
// connect under it: the entry fails as one whose program can't be started,
// and nothing starts for it or after it.
void TestBatches::invalidIdIsRefusedBeforeItStarts()
{
    QFETCH(QByteArray, id);
    QFETCH(QString, cause);
    const CID bad = id.toStdString();
    const QString bad_text = QString::fromStdString(bad);
    lpctest::LogCapture log;
    const Entry b{bad_text, lpctest::ComponentProgram(QStringLiteral("b")), {"echo"}};
    QVERIFY(NotifyServer(LoadBody({Component("a"), b, Component("c")}, lpctest::TimeoutMs())));
    QVERIFY(WaitForFinal(QStringLiteral("loadComponents")));
    QVERIFY(WaitForWorkers());

    const QStringList reports = Reports(QStringLiteral("loadComponents"));
    QCOMPARE(reports.size(), 2);
    const QJsonObject final_report = QJsonDocument::fromJson(reports.last().toUtf8()).object();
    QCOMPARE(final_report.value("errorCode").toString(), QStringLiteral("1001"));
    const QJsonObject data = final_report.value("data").toObject();
    QCOMPARE(data.value("complete").toBool(), true);
    QCOMPARE(data.value("componentLoaded").toArray(), QJsonArray{"a"});
    QCOMPARE(data.value("componentUnloaded").toArray(), (QJsonArray{bad_text, "c"}));
    QCOMPARE(GetComponentFailure(bad), cause.toStdString());
    // Only a was started; nothing went to the table or the bus for b.
    QCOMPARE(log.Count("QProcess Starting"), 1);
    QCOMPARE(log.Count(QStringLiteral("Component \"")), 1);
    QCOMPARE(LoadedIDs(), QStringList{"a"});
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);

    // The same refusal on the calling thread, with its own code.
    SetLPCLastError(0);
    QVERIFY(!manager_->AddComponentWithID(bad, b.path, {"echo"}));
    QCOMPARE(GetLPCLastError(), kErrorInvalidComponentId);
    QCOMPARE(LoadedIDs(), QStringList{"a"});
}

void TestBatches::batchEndsStaleInstancesOfEachProgram_data()
{
    QTest::addColumn<QString>("b_program");  // "own", "a's", "symlink to a's", "hard link of a's"
    QTest::addColumn<QString>("stale");  // of b's program: "none", "before", "during" the batch
    QTest::addColumn<bool>("sweep");  // SetStaleInstanceSweep
    QTest::newRow("a stale instance of b's program, from before the batch") << "own"
                                                                            << "before" << true;
    // Started once a's start has looked for stale instances.
    QTest::newRow("a stale instance of b's program, started during the batch") << "own"
                                                                               << "during" << true;
    QTest::newRow("a stale instance, the sweep turned off") << "own"
                                                            << "before" << false;
    // This bus's own components are no stale instances: both run.
    QTest::newRow("b runs a's program") << "a's"
                                        << "none" << true;
    // Not on Windows: QFile::link makes a shortcut there, and the test makes
    // no hard links there.
#if !defined(Q_OS_WIN)
    QTest::newRow("b runs a's program through a symbolic link") << "symlink to a's"
                                                                << "none" << true;
    QTest::newRow("b runs a hard link of a's program") << "hard link of a's"
                                                       << "none" << true;
#endif
}

void TestBatches::batchEndsStaleInstancesOfEachProgram()
{
    QFETCH(QString, b_program);
    QFETCH(QString, stale);
    QFETCH(bool, sweep);
    const Entry a = Component(QStringLiteral("a"));
    Entry b = Component(QStringLiteral("b"));
    QTemporaryDir links;
    QVERIFY(links.isValid());
    if (b_program == "a's") {
        b.path = a.path;
    } else if (b_program == "symlink to a's") {
        b.path = links.filePath(QStringLiteral("symlink"));
        QVERIFY(QFile::link(a.path, b.path));
    } else if (b_program == "hard link of a's") {
        b.path = links.filePath(QStringLiteral("hard-link"));
#if !defined(Q_OS_WIN)
        QVERIFY(::link(QFile::encodeName(a.path).constData(),
                    QFile::encodeName(b.path).constData()) == 0);
#endif
    }

    lpcserver::CChildProcess stale_process;
    qint64 stale_pid = 0;
    auto start_stale = [&]() {
        stale_process.start(b.path, {name_, "stale", "never-connect"});
        stale_pid =
            stale_process.waitForStarted(lpctest::TimeoutMs()) ? stale_process.processId() : 0;
        return stale_pid > 0;
    };
    if (stale == "before") {
        QVERIFY(start_stale());
    }
    std::atomic<qint64> a_pid{0};
    std::atomic<bool> started_during{false};
    TraceHook hook(manager_->thread(), [&](const QString& message) {
        if (TraceHook::IdAfter("Load component", message) != "b") {
            return;
        }
        a_pid.store(manager_->GetComponentProcessID("a"));
        if (stale == "during") {
            QMetaObject::invokeMethod(
                this, [&]() { started_during.store(start_stale()); }, Qt::BlockingQueuedConnection);
        }
    });
    lpctest::LogCapture log;
    SetStaleInstanceSweep(sweep);
    const bool loaded = NotifyServer(LoadBody({a, b}, lpctest::TimeoutMs())) &&
        WaitForFinal(QStringLiteral("loadComponents"));
    SetStaleInstanceSweep(true);
    QVERIFY(loaded);
    QVERIFY(WaitForWorkers());
    QCOMPARE(Reports(QStringLiteral("loadComponents")),
        (QStringList{LoadReport({"a"}, {"b"}, 50, false), LoadReport({"a", "b"}, {}, 100, true)}));
    QVERIFY(a_pid.load() > 0);
    QCOMPARE(started_during.load(), stale == "during");

    const bool stale_ended = stale != "none" && sweep;
    if (stale_ended) {
        QVERIFY(stale_process.WaitForEnd(lpctest::TimeoutMs()));
        QCOMPARE(stale_process.exitStatus(), QProcess::CrashExit);  // killed
        QCOMPARE(log.Count(QStringLiteral("Stale instance ended")), 1);
        const QString canonical = QDir::toNativeSeparators(QFileInfo(b.path).canonicalFilePath());
        QVERIFY2(log.Entries().contains(
                     QStringLiteral("WARN Stale instance ended: pid %1, program %2, for the load "
                                    "of component b")
                         .arg(stale_pid)
                         .arg(canonical)),
            qPrintable(log.Entries().join('\n')));
    } else {
        QCOMPARE(log.Count(QStringLiteral("Stale instance ended")), 0);
    }
    if (stale != "none" && !sweep) {
        QCOMPARE(stale_process.state(), QProcess::Running);
        stale_process.Kill();
        QVERIFY(stale_process.WaitForEnd(lpctest::TimeoutMs()));
    }
    QVERIFY(RoundTripThroughLater());
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
    QCOMPARE(LoadedIDs(), (QStringList{"a", "b", "later"}));
    QVERIFY(lpctest::ProcessAlive(a_pid.load()));
    QVERIFY(lpctest::EchoesBack("a", "a still runs"));
    QVERIFY(lpctest::EchoesBack("b", "b runs"));
}

// Two batches at once over one program file: each one's sweep meets the
// other's components, started or starting, and must leave them all alone.
void TestBatches::concurrentBatchesShareOneProgram()
{
    const QString program = lpctest::ComponentProgram(QStringLiteral("shared"));
    QList<Entry> first;
    QList<Entry> second;
    for (int i = 0; i < 4; ++i) {
        first.append(Entry{QStringLiteral("p%1").arg(i), program, {"echo"}});
        second.append(Entry{QStringLiteral("q%1").arg(i), program, {"echo"}});
    }
    lpctest::LogCapture log;
    QVERIFY(NotifyServer(LoadBody(first, lpctest::TimeoutMs())));
    QVERIFY(NotifyServer(LoadBody(second, lpctest::TimeoutMs())));
    QVERIFY(WaitForFinal(QStringLiteral("loadComponents"), 2));
    QVERIFY(WaitForWorkers());
    QCOMPARE(log.Count(QStringLiteral("Stale instance ended")), 0);
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
    QCOMPARE(LoadedIDs(), (QStringList{"p0", "p1", "p2", "p3", "q0", "q1", "q2", "q3"}));
    for (const QString& id : LoadedIDs()) {
        QVERIFY(lpctest::EchoesBack(id.toStdString(), "still here"));
    }
}

void TestBatches::sweepNeverMeetsAStartBeforeItsPidIsKnown()
{
    const QString program = lpctest::ComponentProgram(QStringLiteral("racing"));
    lpctest::LogCapture log;
    std::thread other_load;
    std::atomic<bool> added{false};
    // w1's process runs its program, its pid not yet recorded: another load
    // of that program sweeps now, from its own thread.
    manager_->SetStartedHookForTesting([&](qint64) {
        if (other_load.joinable()) {
            return;
        }
        other_load = std::thread([&]() {
            added.store(manager_->AddComponentWithID("w2", program, {QStringLiteral("echo")}));
        });
        // Long enough for a sweep that doesn't wait for this start to end w1.
        QDeadlineTimer deadline(500);
        while (!deadline.hasExpired() && log.Count(QStringLiteral("Stale instance ended")) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    QVERIFY(NotifyServer(LoadBody({Entry{"w1", program, {"echo"}}}, lpctest::TimeoutMs())));
    QVERIFY(WaitForFinal(QStringLiteral("loadComponents")));
    QTRY_VERIFY_WITH_TIMEOUT(other_load.joinable(), lpctest::TimeoutMs());
    other_load.join();
    manager_->SetStartedHookForTesting(nullptr);
    QVERIFY(added.load());
    QTRY_COMPARE_WITH_TIMEOUT(LoadedIDs(), (QStringList{"w1", "w2"}), lpctest::TimeoutMs());
    QCOMPARE(log.Count(QStringLiteral("Stale instance ended")), 0);
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
    QVERIFY(lpctest::EchoesBack("w1", "still here"));
    // w2 came outside a batch: nothing waited for its connection.
    QTRY_VERIFY_WITH_TIMEOUT(lpctest::EchoesBack("w2", "still here"), lpctest::TimeoutMs());
}

void TestBatches::componentThatNeverConnectsTimesOut()
{
    lpctest::LogCapture log;
    const int time_out = 300;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(NotifyServer(LoadBody({Component("a", {"never-connect"})}, time_out)));
    QTRY_VERIFY_WITH_TIMEOUT(manager_->GetComponentProcessID("a") > 0, lpctest::TimeoutMs());
    const qint64 pid = manager_->GetComponentProcessID("a");
    QVERIFY(recorder_->WaitFor([this](const std::vector<tag_LPCCallBackData>&) {
        return recorder_->CountMethod("componentClosed") >= 1;
    }));
    QVERIFY(timer.elapsed() >= time_out);
    QVERIFY(WaitForFinal(QStringLiteral("loadComponents")));
    // The worker's own report, had it sent one, would precede its end.
    QVERIFY(WaitForWorkers());

    const std::vector<tag_LPCCallBackData> records = recorder_->Records();
    QCOMPARE(records.size(), size_t(2));
    QCOMPARE(records[0].body,
        std::string(
            R"({"data":{"id":"a"},"errorCode":"0","errorModule":"0","method":"componentClosed"})"));
    QCOMPARE(QString::fromStdString(records[1].body),
        LoadReport({}, {"a"}, 0, true, QStringLiteral("1001")));
    QCOMPARE(log.Count("[LPC] wait failed. component_id: a"), 1);
    QCOMPARE(log.Count("[LPC] wait success."), 0);
    QVERIFY(LoadedIDs().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!lpctest::ProcessAlive(pid), lpctest::TimeoutMs());
}

void TestBatches::connectingAtOnceIsNeverATimeOut_data()
{
    QTest::addColumn<int>("rounds");
    QTest::addColumn<int>("components");
    QTest::addColumn<QString>("worker");
    // Components that connect within milliseconds, back to back: each start
    // is a chance for the connection to land before the worker waits, if a
    // slim one.
    QTest::newRow("many fast components") << 30 << 6 << "plain";
    // Every connection lands before the wait starts.
    QTest::newRow("connected before the wait") << 3 << 3 << "held";
}

void TestBatches::connectingAtOnceIsNeverATimeOut()
{
    QFETCH(int, rounds);
    QFETCH(int, components);
    QFETCH(QString, worker);
    lpctest::LogCapture log;
    if (worker == "held") {
        holder_ = std::make_unique<WakeBeforeWait>(bus_, manager_);
    }
    // Generous: a lost wake shows as a time-out, never as a slow machine.
    const int time_out = lpctest::TimeoutMs(20000);
    QList<Entry> entries;
    QStringList ids;
    for (int i = 0; i < components; ++i) {
        entries.append(Component(QStringLiteral("c%1").arg(i)));
        ids.append(entries.last().id);
    }
    for (int round = 0; round < rounds; ++round) {
        recorder_->Clear();
        QVERIFY(NotifyServer(LoadBody(entries, time_out)));
        QVERIFY(WaitForFinal(QStringLiteral("loadComponents"), 1, 2 * time_out));
        QCOMPARE(Reports(QStringLiteral("loadComponents")).last(), LoadReport(ids, {}, 100, true));
        QVERIFY(NotifyServer(UnloadBody(ids, time_out)));
        QVERIFY(WaitForFinal(QStringLiteral("unloadComponents"), 1, 2 * time_out));
        QCOMPARE(Reports(QStringLiteral("unloadComponents")).last(), UnloadReport(ids, 100, true));
        QVERIFY(WaitForWorkers());
    }
    QCOMPARE(log.Count("[LPC] wait failed."), 0);
    QCOMPARE(log.Count("[LPC] wait success."), rounds * components);
    if (holder_) {
        QVERIFY2(holder_->Held() == rounds * components,
            "the trace line after AddComponentWithID no longer marks the point to hold");
    }
}

void TestBatches::cancelEndsTheLoad_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("while it waits") << "waiting";
    // Between taking up an entry and arming its wait: the cancel's wake
    // must not be lost to the arming.
    QTest::newRow("as it takes up an entry") << "starting";
    // The time-out's dump of the component needs the manager's thread, and
    // that is the thread asking for the cancel.
    QTest::newRow("as its wait times out") << "timed out";
}

void TestBatches::cancelEndsTheLoad()
{
    QFETCH(QString, when);
    lpctest::LogCapture log;
    std::atomic<bool> reached{false};
    TraceHook hook(manager_->thread(), [&](const QString& message) {
        if (when != "starting" || TraceHook::IdAfter("Load component", message) != "x") {
            return;
        }
        reached.store(true);
        auto* worker = dynamic_cast<CAbstractWorker*>(QThread::currentThread());
        QDeadlineTimer deadline(lpctest::TimeoutMs());
        while (worker && !worker->IsCanceled() && !deadline.hasExpired()) {
            QThread::msleep(1);
        }
    });
    const bool timed_out = when == "timed out";
    const int time_out = timed_out ? lpctest::TimeoutMs(1000) : 600000;
    QVERIFY(NotifyServer(LoadBody({Component("x", {"never-connect"})}, time_out)));
    if (when == "starting") {
        QTRY_VERIFY_WITH_TIMEOUT(reached.load(), lpctest::TimeoutMs());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(manager_->GetComponentProcessID("x") > 0, lpctest::TimeoutMs());
    }
    QCOMPARE(processor_->RunningWorkerCount(), 1);
    if (timed_out) {
        // No events run here until the worker has given up waiting.
        QDeadlineTimer deadline(lpctest::TimeoutMs() + time_out);
        while (log.Count("[LPC] wait failed. component_id: x") == 0 && !deadline.hasExpired()) {
            QThread::msleep(1);
        }
        QCOMPARE(log.Count("[LPC] wait failed. component_id: x"), 1);
    }
    std::string reply;
    QVERIFY(AskServer(QStringLiteral(R"({"method":"cancelLoadWorker"})"), &reply));
    QCOMPARE(
        reply, std::string(R"({"errorCode":"0","errorModule":"0","method":"cancelLoadWorker"})"));
    QTRY_COMPARE_WITH_TIMEOUT(processor_->RunningWorkerCount(), 0, lpctest::TimeoutMs(3000));
    if (timed_out) {
        // The step under way when the cancel came still finishes.
        QVERIFY(recorder_->WaitFor([this](const std::vector<tag_LPCCallBackData>&) {
            return recorder_->CountMethod("componentClosed") >= 1;
        }));
    }
    // A later batch's report goes the same way; the cancelled one sent none.
    QVERIFY(NotifyServer(LoadBody({Component("y")}, lpctest::TimeoutMs())));
    QVERIFY(WaitForFinal(QStringLiteral("loadComponents")));
    QVERIFY(WaitForWorkers());
    QCOMPARE(
        Reports(QStringLiteral("loadComponents")), QStringList{LoadReport({"y"}, {}, 100, true)});
    QCOMPARE(recorder_->CountMethod("componentClosed"), timed_out ? 1 : 0);
    QCOMPARE(log.Count("[LPC] wait success. component_id: x"), 0);
    QCOMPARE(LoadedIDs(), timed_out ? QStringList{"y"} : (QStringList{"x", "y"}));
    // The cancelled worker ended by itself: one that had to be terminated
    // leaves Qt's warnings behind (its locks die held) once it is released.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(hook.Warnings(), QStringList());
}

void TestBatches::busyIdIsRefused_data()
{
    QTest::addColumn<QString>("first");  // the running batch: "load" or "unload"
    QTest::addColumn<QString>("second");
    QTest::newRow("load, then load it") << "load"
                                        << "load busy";
    QTest::newRow("load, then load it after a free id") << "load"
                                                        << "load free busy";
    QTest::newRow("load, then unload it") << "load"
                                          << "unload busy";
    QTest::newRow("load, then unload all") << "load"
                                           << "unload all";
    QTest::newRow("unload, then load it") << "unload"
                                          << "load busy";
    QTest::newRow("unload, then unload it with a free id") << "unload"
                                                           << "unload free busy";
}

void TestBatches::busyIdIsRefused()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QVERIFY(Start("free", {"echo"}));
    if (first == "load") {
        QVERIFY(NotifyServer(LoadBody({Component("busy", {"never-connect"})}, 60000)));
        QTRY_VERIFY_WITH_TIMEOUT(manager_->GetComponentProcessID("busy") > 0, lpctest::TimeoutMs());
    } else {
        QVERIFY(Start("busy", {"ignore-uninit"}));
        QVERIFY(NotifyServer(UnloadBody({"busy"}, 60000)));
    }
    const qint64 free_pid = manager_->GetComponentProcessID("free");
    QString body;
    if (second == "load busy") {
        body = LoadBody({Component("busy")}, 1000);
    } else if (second == "load free busy") {
        body = LoadBody({Component("other"), Component("busy")}, 1000);
    } else if (second == "unload busy") {
        body = UnloadBody({"busy"}, 1000);
    } else if (second == "unload free busy") {
        body = UnloadBody({"free", "busy"}, 1000);
    } else {
        body = QStringLiteral(R"({"method":"unloadAllComponents"})");
    }
    SetLPCLastError(0);
    QVERIFY(!NotifyServer(body));
    QCOMPARE(GetLPCLastError(), kErrorComponentBusy);
    // Refused as a whole: no worker, nothing of it started or ended.
    QCOMPARE(processor_->RunningWorkerCount(), 1);
    QCOMPARE(manager_->GetComponentProcessID("free"), free_pid);
    QVERIFY(!manager_->GetLoadedComponentIDs().contains("other"));
    QVERIFY(manager_->GetLoadedComponentIDs().contains("busy"));
    QCOMPARE(recorder_->Count(), 0);
}

void TestBatches::idsAreFreeOnceTheFinalReportIsOut()
{
    follow_up_ = std::make_unique<FollowUp>();
    follow_up_->recorder = recorder_.get();
    follow_up_->body = UnloadBody({"a"}, lpctest::TimeoutMs()).toStdString();
    QVERIFY(SetInvokeCallBack(&FollowUp::Call, follow_up_.get()));

    QVERIFY(NotifyServer(LoadBody({Component("a")}, lpctest::TimeoutMs())));
    // Asked for while the load worker was still inside its final report.
    QTRY_VERIFY_WITH_TIMEOUT(follow_up_->accepted.load() != -1, lpctest::TimeoutMs());
    QCOMPARE(follow_up_->accepted.load(), 1);
    QCOMPARE(follow_up_->error.load(), 0);
    QVERIFY(WaitForFinal(QStringLiteral("unloadComponents")));
    QCOMPARE(
        Reports(QStringLiteral("loadComponents")), QStringList{LoadReport({"a"}, {}, 100, true)});
    QCOMPARE(
        Reports(QStringLiteral("unloadComponents")), QStringList{UnloadReport({"a"}, 100, true)});

    // And at once after the unload's final report, from the host's thread.
    QVERIFY(NotifyServer(LoadBody({Component("a")}, lpctest::TimeoutMs())));
    QVERIFY(WaitForFinal(QStringLiteral("loadComponents"), 2));
    QVERIFY(WaitForWorkers());
    QCOMPARE(Reports(QStringLiteral("loadComponents")).last(), LoadReport({"a"}, {}, 100, true));
    QVERIFY(lpctest::ProcessAlive(manager_->GetComponentProcessID("a")));
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
}

// ---- unloading ----------------------------------------------------------------

void TestBatches::unloadReportsEachStep_data()
{
    QTest::addColumn<QStringList>("loaded");  // "id:mode"; mode "ended": loaded, then exited
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<int>("at_least_ms");

    const QStringList a_then_b{UnloadReport({"a"}, 50, false), UnloadReport({"a"}, 50, false),
        UnloadReport({"a", "b"}, 100, true)};
    QTest::newRow("both quit in time")
        << QStringList{"a:echo", "b:echo"} << UnloadBody({"a", "b"}, 5000) << a_then_b << 0;
    QTest::newRow("all loaded") << QStringList{"a:echo", "b:echo"}
                                << R"({"method":"unloadAllComponents"})" << a_then_b << 0;
    QTest::newRow("all, with nothing loaded")
        << QStringList{} << R"({"method":"unloadAllComponents"})"
        << QStringList{UnloadReport({}, 100, true)} << 0;
    // Removed by force after the time-out; no repeated report for it.
    QTest::newRow("ignores componentUninit")
        << QStringList{"a:ignore-uninit"} << UnloadBody({"a"}, 300)
        << QStringList{UnloadReport({"a"}, 100, true)} << 300;
    QTest::newRow("ignores componentUninit, then one that quits")
        << QStringList{"a:ignore-uninit", "b:echo"} << UnloadBody({"a", "b"}, 300) << a_then_b
        << 300;
    // Dropped without a wait: the time-out is far beyond the test's waits.
    QTest::newRow("never loaded") << QStringList{} << UnloadBody({"ghost"}, 600000)
                                  << QStringList{UnloadReport({"ghost"}, 100, true)} << 0;
    QTest::newRow("process already ended")
        << QStringList{"a:ended", "b:echo"} << UnloadBody({"a", "b"}, 600000) << a_then_b << 0;
}

void TestBatches::unloadReportsEachStep()
{
    QFETCH(QStringList, loaded);
    QFETCH(QString, body);
    QFETCH(QStringList, reports);
    QFETCH(int, at_least_ms);
    QList<qint64> pids;
    for (const QString& entry : loaded) {
        const QString id = entry.section(QLatin1Char(':'), 0, 0);
        const QString mode = entry.section(QLatin1Char(':'), 1);
        QVERIFY(Start(id, {mode == "ended" ? QStringLiteral("echo") : mode}));
        pids.append(manager_->GetComponentProcessID(id.toStdString()));
        if (mode == "ended") {
            tag_LPCNotifyData notify;
            notify.destination_id = id.toStdString();
            notify.extra_headers = {{"x-cmd", "exit"}};
            QVERIFY(Notify(notify));
            QVERIFY(recorder_->WaitFor([this](const std::vector<tag_LPCCallBackData>&) {
                return recorder_->CountMethod("componentClosed") >= 1;
            }));
        }
    }
    recorder_->Clear();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(NotifyServer(body));
    QVERIFY(WaitForFinal(QStringLiteral("unloadComponents")));
    QVERIFY(timer.elapsed() >= at_least_ms);
    QVERIFY(WaitForWorkers());
    // A later component's whole round trip: a late "componentClosed" of the
    // unloaded ones would be in by then.
    QVERIFY(RoundTripThroughLater());

    QCOMPARE(Reports(QStringLiteral("unloadComponents")), reports);
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
    QCOMPARE(LoadedIDs(), QStringList{"later"});
    for (const qint64 pid : pids) {
        QTRY_VERIFY_WITH_TIMEOUT(!lpctest::ProcessAlive(pid), lpctest::TimeoutMs());
    }
}

void TestBatches::unloadSeesAnEndThatComesBeforeItsWait()
{
    QVERIFY(Start("a", {"echo"}));
    const qint64 pid = manager_->GetComponentProcessID("a");
    QSemaphore dumped;
    QObject context;
    connect(
        manager_, &CComponentManager::SignalComponentProcessClosed, &context,
        [&dumped](CID id) {
            if (id == "a") {
                dumped.release();
            }
        },
        Qt::DirectConnection);
    // The worker is held after it found "a" loaded, until the manager (this
    // thread, waiting below) has seen the process end: the end comes before
    // the worker's wait begins.
    TraceHook hook(manager_->thread(), [pid, &dumped](const QString& message) {
        if (TraceHook::IdAfter(QStringLiteral("Unload component"), message) == "a") {
            lpctest::KillProcess(pid);
            dumped.tryAcquire(1, lpctest::TimeoutMs());
        }
    });
    // A lost wake would wait out a time-out far beyond the test's waits.
    QVERIFY(NotifyServer(UnloadBody({"a"}, 600000)));
    QVERIFY(WaitForFinal(QStringLiteral("unloadComponents")));
    QCOMPARE(
        Reports(QStringLiteral("unloadComponents")), QStringList{UnloadReport({"a"}, 100, true)});
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
}

void TestBatches::cancelDuringForcedRemovalReportsNoClose()
{
    QVERIFY(Start("a", {"ignore-uninit"}));
    QSemaphore timed_out;
    TraceHook hook(manager_->thread(), [&timed_out](const QString& message) {
        if (message.contains(QStringLiteral("zkr CUnloadComponentWorker::run"))) {
            timed_out.release();
        }
    });
    // From here this thread (the manager's) runs no events until the batch
    // is cancelled, so what reaches it stays queued in order.
    QVERIFY(NotifyServer(UnloadBody({"a"}, lpctest::TimeoutMs(1000))));
    // "a" drops its connection while the worker waits: the end of the
    // connection is queued to the manager now, the worker's forced removal
    // of "a" only when the wait has timed out.
    tag_LPCNotifyData disconnect;
    disconnect.destination_id = "a";
    disconnect.extra_headers = {{"x-cmd", "disconnect"}};
    QVERIFY(Notify(disconnect));
    QVERIFY(timed_out.tryAcquire(1, lpctest::TimeoutMs()));
    // Cancelled while the removal is queued: the worker returns at once.
    std::string reply;
    QVERIFY(AskServer(QStringLiteral(R"({"method":"cancelLoadWorker"})"), &reply));
    QCOMPARE(processor_->RunningWorkerCount(), 0);

    // The end of the connection runs first and ends "a"; the host asked for
    // that, so it hears no "componentClosed".
    QTRY_VERIFY_WITH_TIMEOUT(manager_->GetLoadedComponentIDs().isEmpty(), lpctest::TimeoutMs());
    QVERIFY(RoundTripThroughLater());
    QCOMPARE(recorder_->CountMethod("componentClosed"), 0);
    QCOMPARE(LoadedIDs(), QStringList{"later"});
}

namespace {

// The first "loadComponents" report blocks on `gate`, a std::mutex: a lock
// wait is no cancellation point, so terminate() can't end the worker there.
struct StuckReport {
    std::mutex gate;
    std::atomic<bool> in_report{false};
    std::atomic<bool> returned{false};

    static bool Call(const tag_LPCCallBackData& data, void* user_data)
    {
        auto* self = static_cast<StuckReport*>(user_data);
        if (lpctest::MethodOf(data.body) == "loadComponents" && !self->in_report.exchange(true)) {
            std::lock_guard<std::mutex> lock(self->gate);
            self->returned.store(true);
        }
        return true;
    }
};

// Releases `released` when the library says it waits for a worker.
std::atomic<QSemaphore*> g_worker_wait_seen{nullptr};
QtMessageHandler g_previous_handler = nullptr;

void WatchForWorkerWait(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QStringLiteral("waiting for a batch worker"))) {
        if (QSemaphore* seen = g_worker_wait_seen.load()) {
            seen->release();
        }
    }
    if (g_previous_handler) {
        g_previous_handler(type, context, message);
    }
}

}  // namespace

void TestBatches::uninitOutlastsAWorkerStuckInItsReport()
{
#if defined(__SANITIZE_THREAD__)
    QSKIP("the worker is terminated and cancelled later inside Qt, where ThreadSanitizer "
          "can't follow a thread's end");
#endif
    auto stuck = std::make_unique<StuckReport>();
    QSemaphore gate_locked;
    QSemaphore wait_seen;
    QSemaphore uninit_done;
    // Holds the gate until the library waits for the worker (or, failing
    // that, until Uninit has returned).
    std::thread holder([&]() {
        std::lock_guard<std::mutex> lock(stuck->gate);
        gate_locked.release();
        while (!wait_seen.tryAcquire(1, 50) && !uninit_done.tryAcquire(1, 50)) { }
    });
    QVERIFY(gate_locked.tryAcquire(1, lpctest::TimeoutMs()));
    g_worker_wait_seen.store(&wait_seen);
    g_previous_handler = qInstallMessageHandler(&WatchForWorkerWait);
    QVERIFY(SetInvokeCallBack(&StuckReport::Call, stuck.get()));
    QVERIFY(NotifyServer(LoadBody({Component("a"), Component("b")}, lpctest::TimeoutMs())));
    QTRY_VERIFY_WITH_TIMEOUT(stuck->in_report.load(), lpctest::TimeoutMs());

    Uninit();
    const bool returned_first = stuck->returned.load();
    uninit_done.release();
    holder.join();
    qInstallMessageHandler(g_previous_handler);
    g_worker_wait_seen.store(nullptr);
    // Uninit came back only once the worker had left the host callback:
    // nothing it returns to was freed under it.
    QVERIFY(returned_first);
    QVERIFY(!CComponentManager::Instance());
}

namespace {

// On the first progress report (made on the worker's own thread) asks the
// server to cancel every batch, the worker's own included.
bool CancellingCallback(const tag_LPCCallBackData& data, void* user_data)
{
    lpctest::CallbackRecorder::Callback(data, user_data);
    static std::atomic<bool> done{false};
    if (lpctest::MethodOf(data.body) == "loadComponents" && !done.exchange(true)) {
        tag_LPCRequestData request;
        request.destination_id = "0";
        request.body = R"({"method":"cancelLoadWorker"})";
        tag_LPCResponseData response;
        unsigned long long message_id = 0;
        SendEx(response, request, message_id, 1000);
    }
    return true;
}

}  // namespace

void TestBatches::cancelFromTheWorkersOwnReport()
{
    QVERIFY(SetInvokeCallBack(&CancellingCallback, recorder_.get()));
    QVERIFY(NotifyServer(LoadBody({Component("a"), Component("b")}, lpctest::TimeoutMs())));
    // The first report is the cancelling one; the batch then ends without a
    // final report and releases itself.
    QVERIFY(WaitForWorkers());
    QVERIFY(NotifyServer(LoadBody({Component("c")}, lpctest::TimeoutMs())));
    QVERIFY(WaitForFinal(QStringLiteral("loadComponents")));
    const QStringList reports = Reports(QStringLiteral("loadComponents"));
    QCOMPARE(reports.size(), 2);
    QVERIFY(!reports.first().contains(QStringLiteral("\"complete\":true")));
    QCOMPARE(reports.last(), LoadReport({"c"}, {}, 100, true));
}

// This thread runs the bus: a batch started here could never finish while
// the waiter blocks it, so the waiter refuses at once and sends nothing.
// Another thread waits as usual.
void TestBatches::batchWaiterRefusesOnTheManagersThread()
{
    BatchWaiter waiter;
    const auto feed = [](const tag_LPCCallBackData& data, void* user_data) {
        return static_cast<BatchWaiter*>(user_data)->Feed(data);
    };
    QVERIFY(SetInvokeCallBack(feed, &waiter));
    const ComponentSpec entry{
        "w", lpctest::ComponentProgram(QStringLiteral("w")).toStdString(), {"echo"}};
    SetLPCLastError(0);
    QVERIFY(!waiter.Load({entry}, lpctest::TimeoutMs(), lpctest::TimeoutMs()));
    QCOMPARE(GetLPCLastError(), kErrorWouldBlockEventLoop);
    SetLPCLastError(0);
    QVERIFY(!waiter.Unload({"w"}, lpctest::TimeoutMs(), lpctest::TimeoutMs()));
    QCOMPARE(GetLPCLastError(), kErrorWouldBlockEventLoop);
    SetLPCLastError(0);
    QVERIFY(!waiter.UnloadAll(lpctest::TimeoutMs(), lpctest::TimeoutMs()));
    QCOMPARE(GetLPCLastError(), kErrorWouldBlockEventLoop);
    QCOMPARE(processor_->RunningWorkerCount(), 0);
    QCOMPARE(LoadedIDs(), QStringList());

    std::atomic<int> loaded{-1};
    std::thread other([&]() {
        BatchReport report;
        loaded.store(waiter.Load({entry}, lpctest::TimeoutMs(), &report) && report.Succeeded());
    });
    QTRY_VERIFY_WITH_TIMEOUT(loaded.load() != -1, lpctest::TimeoutMs(30000));
    other.join();
    QVERIFY(SetInvokeCallBack(nullptr, nullptr));
    QCOMPARE(loaded.load(), 1);
    QCOMPARE(LoadedIDs(), QStringList{"w"});
}

QTEST_GUILESS_MAIN(TestBatches)
#include "tst_Batches.moc"
