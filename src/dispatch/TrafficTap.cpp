#include "dispatch/TrafficTap.h"

#include "lpcserver/lpcmonitor.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace lpcserver {

namespace {

struct Tap {
    LPCTrafficTap function;
    void* user_data;
    unsigned long long body_bytes;
    int active = 0;  // calls running; guarded by TapMutex()
};

std::mutex& TapMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::condition_variable& TapDone()
{
    static std::condition_variable done;
    return done;
}

std::shared_ptr<Tap>& CurrentTap()  // guarded by TapMutex()
{
    static std::shared_ptr<Tap> tap;
    return tap;
}

}  // namespace

namespace tap_detail {

std::atomic<bool> g_tap_on{false};

void Report(int direction, const HeaderPacket& header, const char* body, qint64 body_size)
{
    std::shared_ptr<Tap> tap;
    {
        std::lock_guard<std::mutex> lock(TapMutex());
        tap = CurrentTap();
        if (!tap) {
            return;
        }
        ++tap->active;
    }
    tag_LPCTrafficRecord record;
    record.direction = direction;
    record.message_id = header.message_id;
    record.is_response = header.is_response;
    record.need_response = header.need_response;
    record.source_id = header.source_id;
    record.destination_id = header.destination_id;
    record.extra_headers = header.extra_headers;
    record.body_size = static_cast<unsigned long long>(std::max<qint64>(body_size, 0));
    record.body.assign(body, static_cast<size_t>(std::min(record.body_size, tap->body_bytes)));
    tap->function(record, tap->user_data);
    std::lock_guard<std::mutex> lock(TapMutex());
    --tap->active;
    TapDone().notify_all();
}

}  // namespace tap_detail

LPCSERVER_EXPORT void SetTrafficTap(
    LPCTrafficTap tap, void* user_data, unsigned long long body_bytes)
{
    auto next = tap ? std::make_shared<Tap>(Tap{tap, user_data, body_bytes}) : nullptr;
    std::unique_lock<std::mutex> lock(TapMutex());
    std::shared_ptr<Tap> old = std::move(CurrentTap());
    CurrentTap() = next;
    tap_detail::g_tap_on.store(next != nullptr, std::memory_order_relaxed);
    if (old) {
        TapDone().wait(lock, [&old]() { return old->active == 0; });
    }
}

}  // namespace lpcserver
