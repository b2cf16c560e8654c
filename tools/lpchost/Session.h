// The tool's side of the bus: starts it, keeps every callback record in an
// event log that the wait commands search, and runs load and unload batches
// to their final report.
//
// The callback runs on library threads, several at once; everything else is
// called from the main thread, except Interrupt, which any thread may call.
#pragma once

#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lpchost {

class COutput;

// One callback record as the event log keeps it.
struct Event {
    uint64_t seq = 0;  // 1, 2, ... in arrival order
    lpcserver::tag_LPCCallBackData record;
    nlohmann::json body = nlohmann::json::object();  // the body, when it is a JSON object
    bool claimed = false;  // matched by a wait already
};

struct ComponentEntry {
    std::string id;
    std::string file_path;
    std::vector<std::string> arguments;
    // A manifest entry's other keys, passed on as they are.
    nlohmann::json options = nlohmann::json::object();
};

// The loadComponents request for these entries.
nlohmann::json LoadRequest(const std::vector<ComponentEntry>& entries, int timeout_ms);

enum class WaitResult { kMatched, kTimedOut, kInterrupted };

// "1007 (no connection for that destination)" for an lpcserver error code.
std::string CodeText(int code);

class CSession {
public:
    explicit CSession(COutput* output);
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Init in own-thread mode, the callback, StartListen. Reports its own
    // failure.
    bool Start(const std::string& server_name);
    // Cancels a batch of ours that is still running, unloads every loaded
    // component, then Uninit.
    void Shutdown(int unload_timeout_ms);

    // Ends the waits that may be interrupted, now and later; any thread.
    void Interrupt();
    bool Interrupted() const { return interrupted_.load(); }

    // Sequence number of the newest event, 0 before the first.
    uint64_t LastSeq();
    // Blocks until an unclaimed event newer than `after` satisfies `match`,
    // claims it and copies it to *found (may be null). Events are tried in
    // arrival order, so each wait takes the oldest match left.
    WaitResult WaitFor(uint64_t after, const std::function<bool(const Event&)>& match,
        int timeout_ms, bool interruptible, Event* found);
    // Message id of the newest request from `source_id` (need_response set).
    std::optional<uint64_t> LastRequestFrom(const std::string& source_id);

    // A loadComponents batch, waited for up to timeout_ms per component
    // plus a margin. True when its final report says errorCode "0".
    bool Load(const std::vector<ComponentEntry>& entries, int timeout_ms);
    // unloadComponents (ids) or unloadAllComponents (ids empty), waited for.
    bool Unload(const std::vector<std::string>& ids, int timeout_ms, bool interruptible);
    // SendEx to "0". On failure reports it and returns nothing.
    std::optional<std::string> ServerCall(const std::string& body);
    std::optional<std::vector<std::string>> LoadedIds();
    // The "components" of getComponentStatus.
    std::optional<nlohmann::json> ComponentStatus();

    // Prints every packet the bus routes whose source or destination is in
    // `ids` (all when empty), with up to body_bytes of its body; stops with
    // StopMonitor or Shutdown.
    void StartMonitor(std::vector<std::string> ids, size_t body_bytes);
    void StopMonitor();

private:
    static bool OnCallBack(const lpcserver::tag_LPCCallBackData& data, void* user_data);
    static void OnPacket(const lpcserver::tag_LPCTrafficRecord& record, void* user_data);
    // The load failure in words: the first component the final report
    // left unloaded, and why the library says it failed.
    std::string LoadFailure(const Event& final_report);
    void Record(const lpcserver::tag_LPCCallBackData& data);
    bool RunBatch(const std::string& method, const std::string& body, int count, int timeout_ms,
        const std::function<bool(const Event&)>& is_final, bool interruptible);

    COutput* ptr_output_;
    bool started_ = false;
    std::atomic<bool> interrupted_{false};
    bool batch_running_ = false;  // main thread only

    std::mutex events_mutex_;
    std::condition_variable events_changed_;
    std::deque<Event> events_;  // guarded by events_mutex_; the oldest go past kMaxEvents
    uint64_t last_seq_ = 0;  // guarded by events_mutex_

    // The previous progress report's body: one that repeats it is not shown.
    std::mutex progress_mutex_;
    std::string last_progress_;  // guarded by progress_mutex_

    std::mutex monitor_mutex_;  // guards the filter; the tap reads it
    std::vector<std::string> monitor_ids_;
    bool monitoring_ = false;  // main thread only
};

}  // namespace lpchost
