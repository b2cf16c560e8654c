// Example host in direct mode: a Qt program whose own event loop runs the bus.
// It loads the demo's components from a manifest, asks the calculator and the
// greeter one thing each, and unloads them again.
//
//   lpc-example-qt-host [MANIFEST]   (default: manifest.json next to the program)
//
// The manifest is a loadComponents request with absolute program paths, as
// examples/manifest.json is. Exit status 0 when every step went well, 1 when
// one failed, 2 when the manifest can't be read.
#include <lpcserver/lpcserver.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <string>

namespace {

// What the callback saw, carried from the library's thread to the application's.
struct Message {
    bool is_response = false;
    unsigned long long message_id = lpcserver::kNoMessageId;
    std::string source_id;
    std::string body;
};

QJsonObject Parse(const std::string& body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

void Say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// "error 1007 (no connection for that destination)": the calling thread's
// last error, in words.
QString LastError()
{
    const int code = lpcserver::GetLPCLastError();
    return QStringLiteral("error %1 (%2)")
        .arg(code)
        .arg(QString::fromStdString(lpcserver::ErrorText(code)));
}

class DemoHost {
public:
    // Everything below runs on the application's thread.
    bool Start(const std::string& server_name, const QByteArray& manifest)
    {
        if (!lpcserver::Init(server_name, false) ||
            !lpcserver::SetInvokeCallBack(&DemoHost::OnBusMessage, this) ||
            !lpcserver::StartListen()) {
            Say(QStringLiteral("the bus did not start: ") + LastError());
            return false;
        }
        Say(QStringLiteral("listening as %1").arg(QString::fromStdString(server_name)));
        lpcserver::tag_LPCNotifyData load;
        load.destination_id = "0";
        load.body = manifest.toStdString();
        if (!lpcserver::Notify(load)) {
            Say(QStringLiteral("the load was refused: ") + LastError());
            return false;
        }
        return true;
    }

    int Result() const { return result_; }

private:
    enum class Step { kLoading, kCalculator, kGreeter, kUnloading, kDone };

    // On a library thread, possibly several at once: hand the message over.
    static bool OnBusMessage(const lpcserver::tag_LPCCallBackData& data, void* user_data)
    {
        auto* host = static_cast<DemoHost*>(user_data);
        Message message{data.is_response, data.message_id, data.source_id, data.body};
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [host, message]() { host->Handle(message); },
            Qt::QueuedConnection);
        return true;
    }

    void Handle(const Message& message)
    {
        if (step_ == Step::kDone) {
            return;
        }
        const QJsonObject body = Parse(message.body);
        if (message.source_id == "0" && !message.is_response) {
            HandleServerReport(body);
        } else if (message.is_response && message.message_id == pending_request_) {
            HandleResponse(message);
        }
    }

    void HandleServerReport(const QJsonObject& report)
    {
        const QString method = report.value(QStringLiteral("method")).toString();
        const QJsonObject data = report.value(QStringLiteral("data")).toObject();
        if (method == QLatin1String("componentClosed")) {
            Say(QStringLiteral("component %1 ended unexpectedly")
                    .arg(data.value(QStringLiteral("id")).toString()));
            Finish(1);
            return;
        }
        if (!data.value(QStringLiteral("complete")).toBool()) {
            return;  // progress
        }
        const bool ok = report.value(QStringLiteral("errorCode")).toString() == QLatin1String("0");
        if (step_ == Step::kLoading && method == QLatin1String("loadComponents")) {
            const QStringList loaded =
                data.value(QStringLiteral("componentLoaded")).toVariant().toStringList();
            const QStringList missing =
                data.value(QStringLiteral("componentUnloaded")).toVariant().toStringList();
            Say(QStringLiteral("loaded: %1").arg(loaded.join(QLatin1Char(' '))));
            if (!ok || !missing.isEmpty()) {
                Say(QStringLiteral("not loaded: %1 (errorCode %2)")
                        .arg(missing.join(QLatin1Char(' ')),
                            report.value(QStringLiteral("errorCode")).toString()));
                Finish(1);
                return;
            }
            step_ = Step::kCalculator;
            Request("calculator", R"({"op":"add","a":2,"b":3})");
        } else if (step_ == Step::kUnloading && method == QLatin1String("unloadComponents")) {
            Say(QStringLiteral("unloaded: %1")
                    .arg(data.value(QStringLiteral("componentUnloaded"))
                             .toVariant()
                             .toStringList()
                             .join(QLatin1Char(' '))));
            Finish(ok ? 0 : 1);
        }
    }

    void HandleResponse(const Message& response)
    {
        Say(QStringLiteral("%1 answered %2")
                .arg(QString::fromStdString(response.source_id),
                    QString::fromStdString(response.body)));
        pending_request_ = lpcserver::kNoMessageId;
        if (step_ == Step::kCalculator) {
            step_ = Step::kGreeter;
            Request("greeter", R"({"name":"Ada","a":6,"b":7})");
        } else if (step_ == Step::kGreeter) {
            step_ = Step::kUnloading;
            lpcserver::tag_LPCNotifyData unload;
            unload.destination_id = "0";
            unload.body = R"({"method":"unloadAllComponents"})";
            if (!lpcserver::Notify(unload)) {
                Say(QStringLiteral("the unload was refused: ") + LastError());
                Finish(1);
            }
        }
    }

    // Asynchronous: the response comes back through the callback, and the
    // event loop keeps running meanwhile.
    void Request(const std::string& id, const std::string& body)
    {
        lpcserver::tag_LPCRequestData request;
        request.destination_id = id;
        request.body = body;
        pending_request_ = lpcserver::Send(request);
        if (pending_request_ == lpcserver::kNoMessageId) {
            Say(QStringLiteral("request to %1 failed: ").arg(QString::fromStdString(id)) +
                LastError());
            Finish(1);
        }
    }

    void Finish(int result)
    {
        step_ = Step::kDone;
        result_ = result;
        QCoreApplication::quit();
    }

    Step step_ = Step::kLoading;
    unsigned long long pending_request_ = lpcserver::kNoMessageId;
    int result_ = 1;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString manifest_path = args.size() > 1
        ? args.at(1)
        : QCoreApplication::applicationDirPath() + QStringLiteral("/manifest.json");
    QFile file(manifest_path);
    if (!file.open(QIODevice::ReadOnly)) {
        Say(QStringLiteral("cannot read %1: %2").arg(manifest_path, file.errorString()));
        return 2;
    }
    const QByteArray manifest = file.readAll();

    DemoHost host;
    int result = 1;
    const std::string name =
        "lpc-example-qt-host-" + std::to_string(QCoreApplication::applicationPid());
    if (host.Start(name, manifest)) {
        // A component that never answers must not hang the example.
        QTimer::singleShot(30000, &app, []() {
            Say(QStringLiteral("timed out"));
            QCoreApplication::exit(1);
        });
        result = app.exec() == 0 ? host.Result() : 1;
    }
    // Callbacks off first: nothing may reach the host object after this.
    lpcserver::SetInvokeCallBack(nullptr, nullptr);
    lpcserver::Uninit();
    return result;
}
