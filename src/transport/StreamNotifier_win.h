// QSocketNotifier's interface for a pipe connection: level-triggered as it
// is, from the events the platform layer sets while bytes wait (Read) or
// while no write is in flight (Write).
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <cstdint>

class QWinEventNotifier;

namespace lpcserver {

class CStreamNotifier : public QObject {
    Q_OBJECT
public:
    CStreamNotifier(qintptr socket, QSocketNotifier::Type type, QObject* parent = nullptr);
    ~CStreamNotifier() override;

    void setEnabled(bool enable);
    bool isEnabled() const;

signals:
    void activated(QSocketDescriptor socket, QSocketNotifier::Type type);

private:
    void OnEvent();

    intptr_t socket_;
    QSocketNotifier::Type type_;
    QWinEventNotifier* notifier_ = nullptr;  // a child of this
};

}  // namespace lpcserver
