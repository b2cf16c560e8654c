#include "dispatch/TrafficTap.h"

#include "lpcserver/lpcmonitor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace lpcserver {

namespace {

// Reports go through one of these shards, chosen per thread, so that the
// connection threads and host threads of a busy bus don't all meet on one
// lock while a tap is installed. Each shard has its own pointer to the
// current tap; replacing the tap swaps it shard by shard and waits, in each,
// for the calls that shard let through to the old tap.
constexpr std::size_t kTapShards = 16;

struct Tap {
    LPCTrafficTap function;
    void* user_data;
    unsigned long long body_bytes;
    // Calls running through each shard; element i guarded by shard i's lock.
    std::array<int, kTapShards> active{};
};

struct alignas(64) TapShard {
    std::mutex mutex;
    std::condition_variable done;
    std::shared_ptr<Tap> tap;  // guarded by mutex
};

std::array<TapShard, kTapShards>& TapShards()
{
    static std::array<TapShard, kTapShards> shards;
    return shards;
}

// One replacement at a time.
std::mutex& ReplaceMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The control tap: rarely on, so one lock will do.
std::mutex& ControlMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<const ControlTap>& ControlTapSlot()  // guarded by ControlMutex()
{
    static std::shared_ptr<const ControlTap> tap;
    return tap;
}
std::atomic<bool> g_control_on{false};
bool g_host_on = false;  // guarded by ReplaceMutex()

std::size_t OwnShard()
{
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t shard = next.fetch_add(1) % kTapShards;
    return shard;
}

}  // namespace

namespace tap_detail {

std::atomic<bool> g_tap_on{false};

namespace {

void FillRecord(tag_LPCTrafficRecord& record, int direction, const HeaderPacket& header,
    const char* body, qint64 body_size, unsigned long long body_bytes)
{
    record.direction = direction;
    record.message_id = header.message_id;
    record.is_response = header.is_response;
    record.need_response = header.need_response;
    record.source_id = header.source_id;
    record.destination_id = header.destination_id;
    record.extra_headers = header.extra_headers;
    record.body_size = static_cast<unsigned long long>(std::max<qint64>(body_size, 0));
    record.body.assign(body, static_cast<size_t>(std::min(record.body_size, body_bytes)));
}

void ReportToControl(int direction, const HeaderPacket& header, const char* body, qint64 body_size)
{
    if (!g_control_on.load(std::memory_order_relaxed)) {
        return;
    }
    std::shared_ptr<const ControlTap> control;
    {
        std::lock_guard<std::mutex> lock(ControlMutex());
        control = ControlTapSlot();
    }
    if (control) {
        tag_LPCTrafficRecord record;
        FillRecord(record, direction, header, body, body_size, kControlTapBodyBytes);
        (*control)(record);
    }
}

}  // namespace

void Report(int direction, const HeaderPacket& header, const char* body, qint64 body_size)
{
    ReportToControl(direction, header, body, body_size);
    const std::size_t index = OwnShard();
    TapShard& shard = TapShards()[index];
    std::shared_ptr<Tap> tap;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        tap = shard.tap;
        if (!tap) {
            return;
        }
        ++tap->active[index];
    }
    tag_LPCTrafficRecord record;
    FillRecord(record, direction, header, body, body_size, tap->body_bytes);
    tap->function(record, tap->user_data);
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (--tap->active[index] == 0) {
        shard.done.notify_all();
    }
}

}  // namespace tap_detail

LPCSERVER_EXPORT void SetTrafficTap(
    LPCTrafficTap tap, void* user_data, unsigned long long body_bytes)
{
    auto next = tap ? std::make_shared<Tap>(Tap{tap, user_data, body_bytes, {}}) : nullptr;
    std::lock_guard<std::mutex> replacing(ReplaceMutex());
    if (next) {
        g_host_on = true;
        tap_detail::g_tap_on.store(true, std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < kTapShards; ++i) {
        TapShard& shard = TapShards()[i];
        std::unique_lock<std::mutex> lock(shard.mutex);
        const std::shared_ptr<Tap> old = std::move(shard.tap);
        shard.tap = next;
        if (old) {
            shard.done.wait(lock, [&old, i]() { return old->active[i] == 0; });
        }
    }
    if (!next) {
        g_host_on = false;
        tap_detail::g_tap_on.store(g_control_on.load(), std::memory_order_relaxed);
    }
}

void SetControlTap(ControlTap tap)
{
    auto next = tap ? std::make_shared<const ControlTap>(std::move(tap)) : nullptr;
    std::lock_guard<std::mutex> replacing(ReplaceMutex());
    {
        std::lock_guard<std::mutex> lock(ControlMutex());
        ControlTapSlot() = next;
    }
    g_control_on.store(next != nullptr);
    tap_detail::g_tap_on.store(g_host_on || next, std::memory_order_relaxed);
}

}  // namespace lpcserver
