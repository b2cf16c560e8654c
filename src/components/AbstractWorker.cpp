#include "components/AbstractWorker.h"

#include "dispatch/BusinessProcessor.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QPointer>

#include <memory>

namespace lpcserver {

CAbstractWorker::CAbstractWorker(CBusinessProcessor* processor, QObject* parent)
    : QThread(parent), ptr_processor_(processor)
{
}

void CAbstractWorker::Unregister()
{
    if (ptr_processor_->RemoveWorker(this)) {
        ReleaseWhenFinished();
    }
}

void CAbstractWorker::ReleaseWhenFinished()
{
    // finished() is still being emitted on the worker's thread when the
    // queued call arrives, and Qt reads the object's virtual table there:
    // let that end before the destructors rewrite it.
    connect(this, &QThread::finished, this, [this]() {
        wait();
        deleteLater();
    });
}

void CAbstractWorker::Cancel()
{
    is_canceled_.store(true);
    Wake();
}

int CAbstractWorker::Percent(int total_count, int remaining)
{
    if (total_count <= 0) {
        return 100;
    }
    const float fraction =
        static_cast<float>(total_count - remaining) / static_cast<float>(total_count);
    return static_cast<int>(static_cast<double>(fraction) * 100.0);
}

void CAbstractWorker::Report(const QString& method, const QJsonObject& data, int error_code)
{
    QJsonObject message;
    message.insert(QStringLiteral("method"), method);
    message.insert(QStringLiteral("errorCode"), QStringLiteral("%1").arg(error_code));
    message.insert(QStringLiteral("errorModule"), QStringLiteral("0"));
    message.insert(QStringLiteral("data"), data);
    ptr_processor_->InvokeCallBack(
        MakeServerNotification(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void CAbstractWorker::ArmWake()
{
    QMutexLocker locker(&wake_mutex_);
    wake_pending_ = false;
}

void CAbstractWorker::Wake()
{
    QMutexLocker locker(&wake_mutex_);
    wake_pending_ = true;
    wait_condition_.wakeAll();
}

bool CAbstractWorker::WaitForWake(qint64 time_out_ms)
{
    QMutexLocker locker(&wake_mutex_);
    QDeadlineTimer deadline =
        time_out_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(time_out_ms);
    // A cancel counts even when arming cleared its wake: it may come between
    // the loop's check and ArmWake. Cancel sets the flag before it wakes.
    while (!wake_pending_ && !is_canceled_.load()) {
        if (!wait_condition_.wait(&wake_mutex_, deadline)) {
            break;
        }
    }
    const bool woken = wake_pending_ || is_canceled_.load();
    wake_pending_ = false;
    return woken;
}

void CAbstractWorker::RunOnThreadOf(QObject* context, std::function<void()> call)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    ArmWake();
    // Workers are released on the manager's thread, so the guard is read on
    // the thread that deletes them.
    QMetaObject::invokeMethod(
        context,
        [call = std::move(call), done, self = QPointer<CAbstractWorker>(this)]() {
            call();
            done->store(true);
            if (self) {
                self->Wake();
            }
        },
        Qt::QueuedConnection);
    // Other wakes (a late connection) don't end the wait.
    while (!done->load() && !is_canceled_.load()) {
        WaitForWake(-1);
    }
}

}  // namespace lpcserver
