// Any body as a request to the server "0", through both entry points, with
// no manager behind the processor: it must answer or refuse, never crash,
// and an answer must be one JSON object naming the method it answers.
#include "dispatch/BusinessProcessor.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace lpcserver;

namespace {

QCoreApplication& Application()
{
    static int argc = 1;
    static char name[] = "fuzz_server_request";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Application();
    static CBusinessProcessor processor(nullptr);
    const std::string body(reinterpret_cast<const char*>(data), size);

    tag_LPCRequestData request;
    request.destination_id = "0";
    request.body = body;
    tag_LPCResponseData response;
    if (processor.ProcessSendRequest(response, request)) {
        const QJsonDocument answer =
            QJsonDocument::fromJson(QByteArray::fromStdString(response.body));
        if (response.source_id != "0" || !answer.isObject() ||
            !answer.object().contains(QStringLiteral("method"))) {
            std::abort();
        }
    }

    // A load or unload batch starts a worker, which finds no manager and
    // ends at once; let it go before the next input.
    tag_LPCNotifyData notify;
    notify.destination_id = "0";
    notify.body = body;
    processor.ProcessNotifyRequest(notify);
    for (int spin = 0; spin < 10000 && processor.RunningWorkerCount() > 0; ++spin) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    for (int spin = 0; spin < 3; ++spin) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return 0;
}
