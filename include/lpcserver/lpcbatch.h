// lpcbatch: load and unload batches without writing JSON, on top of the
// functions of lpcserver.h. Header-only; needs nlohmann/json.
//
// A batch request to the server ("loadComponents", "unloadComponents",
// "unloadAllComponents") is fire-and-forget: lpcserver::Notify only says
// whether the server accepted it, and the batch then reports its progress
// through the host callback. A BatchWaiter reads those reports. The host
// hands it every callback record (Feed), and a thread that starts a batch
// through the waiter (Load, Unload, UnloadAll) blocks until that batch's
// final report:
//
//     lpcserver::BatchWaiter batches;
//
//     bool OnMessage(const lpcserver::tag_LPCCallBackData& data, void*)
//     {
//         if (batches.Feed(data)) {
//             return true;  // a batch report
//         }
//         ...  // everything else
//     }
//
//     lpcserver::BatchReport report;
//     batches.Load({{"calc", "/opt/app/calc", {}}}, 10000, &report);
//
// Reports name no batch. A load or unload batch is recognised by its list of
// ids (one id can't be in two running batches: the server refuses that with
// 1002); UnloadAll takes the next final unload report that no Unload claims.
// A batch ended by "cancelLoadWorker" makes no final report, so its wait runs
// out. Never wait from inside the host callback: the reports arrive through
// it. Nor on the thread that runs the bus's event loop (direct mode: the one
// that called Init): there Load, Unload and UnloadAll refuse at once with
// kErrorWouldBlockEventLoop and send nothing.
#ifndef LPCSERVER_LPCBATCH_H
#define LPCSERVER_LPCBATCH_H

#include <lpcserver/lpcserver.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace lpcserver {

// One entry of a load batch: the component's id, its program file and the
// arguments that follow <server_name> <component_id> on its command line.
struct ComponentSpec {
    std::string id;
    std::string file_path;
    std::vector<std::string> arguments;
};

// One progress report of a batch, as the server sends it to the callback.
struct BatchReport {
    std::string method;  // "loadComponents" or "unloadComponents"
    bool complete = false;  // the batch's final report
    int error_code = 0;  // load: 0, 1001 (an entry failed) or 1003; unload: 0
    int percent = 0;
    std::vector<std::string> done;  // loaded, or unloaded, so far
    std::vector<std::string> not_done;  // load only: not (yet) loaded
    std::string body;  // the report's JSON text

    // A final report with every entry done.
    bool Succeeded() const { return complete && error_code == 0 && not_done.empty(); }
};

// The server's compact JSON for a batch request.
inline std::string LoadComponentsRequest(const std::vector<ComponentSpec>& list, int timeout_ms)
{
    nlohmann::json entries = nlohmann::json::array();
    for (const ComponentSpec& entry : list) {
        entries.push_back(
            {{"id", entry.id}, {"filePath", entry.file_path}, {"arguments", entry.arguments}});
    }
    const nlohmann::json request = {{"method", "loadComponents"},
        {"data", {{"componentList", entries}, {"timeOut", timeout_ms}}}};
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string UnloadComponentsRequest(const std::vector<std::string>& ids, int timeout_ms)
{
    const nlohmann::json request = {{"method", "unloadComponents"},
        {"data", {{"componentList", ids}, {"timeOut", timeout_ms}}}};
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string UnloadAllComponentsRequest(int timeout_ms)
{
    const nlohmann::json request = {
        {"method", "unloadAllComponents"}, {"data", {{"timeOut", timeout_ms}}}};
    return request.dump();
}

namespace batch_detail {

inline bool ReadIds(const nlohmann::json& data, const char* key, std::vector<std::string>* ids)
{
    const auto it = data.find(key);
    if (it == data.end() || !it->is_array()) {
        return false;
    }
    for (const nlohmann::json& id : *it) {
        if (!id.is_string()) {
            return false;
        }
        ids->push_back(id.get<std::string>());
    }
    return true;
}

}  // namespace batch_detail

// Reads a load or unload progress report of the server; false for any other
// record (nothing is written to *report then).
inline bool ParseBatchReport(const tag_LPCCallBackData& data, BatchReport* report)
{
    if (data.source_id != "0" || data.is_response || data.need_response) {
        return false;
    }
    const nlohmann::json message = nlohmann::json::parse(data.body, nullptr, false);
    if (!message.is_object()) {
        return false;
    }
    const auto method = message.find("method");
    const auto code = message.find("errorCode");
    const auto body = message.find("data");
    if (method == message.end() || !method->is_string() || code == message.end() ||
        !code->is_string() || body == message.end() || !body->is_object()) {
        return false;
    }
    BatchReport parsed;
    parsed.method = method->get<std::string>();
    const bool load = parsed.method == "loadComponents";
    if (!load && parsed.method != "unloadComponents") {
        return false;
    }
    const auto complete = body->find("complete");
    const auto percent =
        body->find(load ? "componentsLoadingPercent" : "componentUnloadingPercent");
    if (complete == body->end() || !complete->is_boolean() || percent == body->end() ||
        !percent->is_number()) {
        return false;
    }
    parsed.complete = complete->get<bool>();
    parsed.percent = percent->get<int>();
    const std::string code_text = code->get<std::string>();
    if (code_text.empty() || code_text.find_first_not_of("0123456789") != std::string::npos ||
        code_text.size() > 9) {
        return false;
    }
    parsed.error_code = std::stoi(code_text);
    if (load ? !batch_detail::ReadIds(*body, "componentLoaded", &parsed.done) ||
                !batch_detail::ReadIds(*body, "componentUnloaded", &parsed.not_done)
             : !batch_detail::ReadIds(*body, "componentUnloaded", &parsed.done)) {
        return false;
    }
    parsed.body = data.body;
    *report = std::move(parsed);
    return true;
}

// Collects the final reports of batches and wakes the threads waiting for
// them. Every member may be called from any thread, Feed from several
// callback threads at once.
class BatchWaiter {
public:
    // Hand it every record the host callback receives. True when the record
    // was a batch report (progress or final); the host may still look at it.
    bool Feed(const tag_LPCCallBackData& data)
    {
        BatchReport report;
        if (!ParseBatchReport(data, &report)) {
            return false;
        }
        if (report.complete) {
            std::lock_guard<std::mutex> lock(mutex_);
            finals_.push_back(Final{++sequence_, std::move(report)});
            if (finals_.size() > kKeptFinals) {
                finals_.pop_front();
            }
            changed_.notify_all();
        }
        return true;
    }

    // Starts a load batch (timeout_ms for each component to connect) and
    // waits up to wait_ms (negative: no limit) for its final report, stored
    // in *report (may be null). False when the server refused the batch
    // (lpcserver::GetLPCLastError() says why; an empty list sets no code),
    // when called on the bus's event-loop thread (kErrorWouldBlockEventLoop,
    // nothing sent), or no final report came in time; true does not mean every component
    // loaded: see BatchReport::Succeeded.
    bool Load(const std::vector<ComponentSpec>& list, int timeout_ms, int wait_ms,
        BatchReport* report = nullptr)
    {
        std::vector<std::string> ids;
        for (const ComponentSpec& entry : list) {
            ids.push_back(entry.id);
        }
        return Run(
            LoadComponentsRequest(list, timeout_ms), "loadComponents", &ids, wait_ms, report);
    }
    bool Load(const std::vector<ComponentSpec>& list, int timeout_ms, BatchReport* report = nullptr)
    {
        return Load(list, timeout_ms, WaitFor(list.size(), timeout_ms), report);
    }

    // Starts an unload batch (timeout_ms for each component to end after
    // "componentUninit" before it is killed) and waits for its final report.
    bool Unload(const std::vector<std::string>& ids, int timeout_ms, int wait_ms,
        BatchReport* report = nullptr)
    {
        std::vector<std::string> copy = ids;
        return Run(
            UnloadComponentsRequest(ids, timeout_ms), "unloadComponents", &copy, wait_ms, report);
    }
    bool Unload(const std::vector<std::string>& ids, int timeout_ms, BatchReport* report = nullptr)
    {
        return Unload(ids, timeout_ms, WaitFor(ids.size(), timeout_ms), report);
    }

    // Unloads every loaded component; waits for the next final unload report
    // that no Unload call is waiting for.
    bool UnloadAll(int timeout_ms, int wait_ms, BatchReport* report = nullptr)
    {
        return Run(
            UnloadAllComponentsRequest(timeout_ms), "unloadComponents", nullptr, wait_ms, report);
    }

private:
    struct Final {
        std::uint64_t sequence;
        BatchReport report;
    };
    static constexpr std::size_t kKeptFinals = 64;

    // Each component may take its time-out, and the killing of one that
    // doesn't end can take some seconds more.
    static int WaitFor(std::size_t count, int timeout_ms)
    {
        if (timeout_ms < 0) {
            return -1;
        }
        const long long total = (static_cast<long long>(count) + 1) * (timeout_ms + 15000LL);
        return total > 0x7FFFFFFF ? -1 : static_cast<int>(total);
    }

    static std::vector<std::string> IdsOf(const BatchReport& report)
    {
        std::vector<std::string> ids = report.done;
        ids.insert(ids.end(), report.not_done.begin(), report.not_done.end());
        return ids;
    }

    // ids null: any final report of the method that arrives after the start
    // and that no other caller is waiting for.
    bool Run(const std::string& request, const std::string& method,
        const std::vector<std::string>* ids, int wait_ms, BatchReport* report)
    {
        if (!MayWaitForBus()) {
            return false;  // kErrorWouldBlockEventLoop; nothing was sent
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // A finished batch of the same ids has made its final report before
        // it let go of them; drop it so that it can't pass for this one.
        for (auto it = finals_.begin(); ids != nullptr && it != finals_.end();) {
            it = Matches(*it, method, ids) ? finals_.erase(it) : it + 1;
        }
        const std::uint64_t started_after = sequence_;
        waiting_ids_.push_back(ids);
        lock.unlock();

        tag_LPCNotifyData notify;
        notify.destination_id = "0";
        notify.body = request;
        const bool accepted = Notify(notify);

        lock.lock();
        bool found = false;
        if (accepted) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
            for (;;) {
                auto it = finals_.begin();
                for (; it != finals_.end(); ++it) {
                    if (Matches(*it, method, ids) &&
                        (ids != nullptr ||
                            (it->sequence > started_after && !ClaimedByOther(*it)))) {
                        break;
                    }
                }
                if (it != finals_.end()) {
                    if (report != nullptr) {
                        *report = it->report;
                    }
                    finals_.erase(it);
                    found = true;
                    break;
                }
                if (wait_ms < 0) {
                    changed_.wait(lock);
                } else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                    std::chrono::steady_clock::now() >= deadline) {
                    break;
                }
            }
        }
        for (auto it = waiting_ids_.begin(); it != waiting_ids_.end(); ++it) {
            if (*it == ids) {
                waiting_ids_.erase(it);
                break;
            }
        }
        return found;
    }

    static bool Matches(
        const Final& final, const std::string& method, const std::vector<std::string>* ids)
    {
        return final.report.method == method && (ids == nullptr || IdsOf(final.report) == *ids);
    }

    bool ClaimedByOther(const Final& final) const  // mutex_ held
    {
        for (const std::vector<std::string>* ids : waiting_ids_) {
            if (ids != nullptr && Matches(final, final.report.method, ids)) {
                return true;
            }
        }
        return false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Final> finals_;  // unclaimed final reports, oldest first
    std::uint64_t sequence_ = 0;
    std::vector<const std::vector<std::string>*> waiting_ids_;
};

}  // namespace lpcserver

#endif  // LPCSERVER_LPCBATCH_H
