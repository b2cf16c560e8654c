// The routing points report packets here. Off, a report is one relaxed
// atomic load; on, the tap's calls are counted so that replacing the tap can
// wait for the calls of the old one, under one of several locks chosen per
// thread.
#pragma once

#include "transport/HeaderPacket.h"

#include <QByteArray>

#include <atomic>
#include <functional>

namespace lpcserver {

struct tag_LPCTrafficRecord;

namespace tap_detail {
extern std::atomic<bool> g_tap_on;  // the host's tap or the control tap
void Report(int direction, const HeaderPacket& header, const char* body, qint64 body_size);
}  // namespace tap_detail

// A second tap beside the host's, for the control socket: gets every
// routed packet with up to kControlTapBodyBytes of its body. Null turns it
// off; calls already running may still finish after that.
constexpr unsigned long long kControlTapBodyBytes = 4096;
using ControlTap = std::function<void(const tag_LPCTrafficRecord& record)>;
void SetControlTap(ControlTap tap);

inline void TapPacket(int direction, const HeaderPacket& header, const QByteArray& body)
{
    if (tap_detail::g_tap_on.load(std::memory_order_relaxed)) {
        tap_detail::Report(direction, header, body.constData(), body.size());
    }
}

}  // namespace lpcserver
