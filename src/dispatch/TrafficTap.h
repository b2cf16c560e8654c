// The routing points report packets here. Off, a report is one relaxed
// atomic load; on, the tap's calls are counted so that replacing the tap can
// wait for the calls of the old one, under one of several locks chosen per
// thread.
#pragma once

#include "transport/HeaderPacket.h"

#include <QByteArray>

#include <atomic>

namespace lpcserver {

namespace tap_detail {
extern std::atomic<bool> g_tap_on;
void Report(int direction, const HeaderPacket& header, const char* body, qint64 body_size);
}  // namespace tap_detail

inline void TapPacket(int direction, const HeaderPacket& header, const QByteArray& body)
{
    if (tap_detail::g_tap_on.load(std::memory_order_relaxed)) {
        tap_detail::Report(direction, header, body.constData(), body.size());
    }
}

}  // namespace lpcserver
