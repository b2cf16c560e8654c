/*
 * Gives a pipe the interface of a socket notifier by watching the platform layer's read or write
 * event with a QWinEventNotifier. For reading, the event is armed whenever the notifier is enabled
 * and again after each activated signal.
 */
#include "transport/StreamNotifier_win.h"

#include "platform/platform.h"

#include <QWinEventNotifier>

namespace lpcserver {

CStreamNotifier::CStreamNotifier(qintptr socket, QSocketNotifier::Type type, QObject* parent)
    : QObject(parent), socket_(static_cast<intptr_t>(socket)), type_(type)
{
    const intptr_t event = type == QSocketNotifier::Read ? platform::ReadEvent(socket_)
                                                         : platform::WriteEvent(socket_);
    notifier_ = new QWinEventNotifier(reinterpret_cast<Qt::HANDLE>(event), this);
    connect(notifier_, &QWinEventNotifier::activated, this, &CStreamNotifier::OnEvent);
    setEnabled(true);
}

CStreamNotifier::~CStreamNotifier() = default;

void CStreamNotifier::setEnabled(bool enable)
{
    if (enable && type_ == QSocketNotifier::Read) {
        platform::ArmReadEvent(socket_);
    }
    notifier_->setEnabled(enable);
}

bool CStreamNotifier::isEnabled() const
{
    return notifier_->isEnabled();
}

void CStreamNotifier::OnEvent()
{
    // An activation that comes in after disabling is dropped.
    if (!notifier_->isEnabled()) {
        return;
    }
    emit activated(QSocketDescriptor(static_cast<qintptr>(socket_)), type_);
    // The reader has drained what was there: the next read sets the event
    // again, as a socket stays readable while bytes wait.
    if (type_ == QSocketNotifier::Read && notifier_->isEnabled()) {
        // Checked again because a slot of activated may have disabled the notifier;
        // setEnabled(true) arms the event later.
        platform::ArmReadEvent(socket_);
    }
}

}  // namespace lpcserver
