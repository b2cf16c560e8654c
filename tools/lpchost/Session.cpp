/*
 * Turns the library's asynchronous callbacks into calls that block until they have an outcome.
 * Callback records pass through OnCallBack to Record, which prints them, numbers them and appends
 * them to one log; WaitFor searches that log under the same mutex and claims what it matches. Load
 * and Unload build a JSON request and hand it to RunBatch with a test that recognises the final
 * report, which RunBatch then awaits in the log. Plain questions go through ServerCall, whose
 * answer comes back directly. Start comes before all of these, and Shutdown ends the session.
 */
#include "Session.h"

#include "Output.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
#include <thread>

namespace lpchost {

namespace {

using namespace lpcserver;

// Keeps a long interactive session from growing without bound.
constexpr size_t kMaxEvents = 10000;
// Added to a batch's own time-outs before the tool stops waiting for its report.
constexpr int kBatchMarginMs = 5000;
constexpr int kServerCallTimeoutMs = 5000;
constexpr auto kBusyRetryFor = std::chrono::seconds(2);
constexpr int kInterruptGraceMs = 1000;
constexpr auto kCauseGraceMs = std::chrono::milliseconds(500);

using Json = nlohmann::json;

// The JSON object in `text`, or an empty object.
Json ParseObject(const std::string& text)
{
    // The last argument turns exceptions off, so broken JSON gives a discarded value, which is no
    // object. `5` and `[1]` come out as {} in the same way.
    Json parsed = Json::parse(ValidUtf8(text), nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
}

std::string Text(const Json& object, const char* key)
{
    // On a value that isn't an object, find gives end(), so a null from Member may be passed
    // straight in. A value of another type counts as missing: {"errorCode":0} gives "", not "0".
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Null stands for a missing key, which lets look-ups be nested: with no "data" in a body, the
// inner call gives null and the outer one null again.
Json Member(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() ? *it : Json();
}

std::vector<std::string> Strings(const Json& value)
{
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const Json& element : value) {
            out.push_back(element.is_string() ? element.get<std::string>() : std::string());
        }
    }
    return out;
}

std::string Method(const Event& event)
{
    return Text(event.body, "method");
}

// The sender is tested as well as the method, so a component's message with the same "method"
// isn't taken for a progress report and can't end a batch's wait.
bool IsServerNotification(const Event& event, const char* method)
{
    return event.record.source_id == "0" && !event.record.is_response && Method(event) == method;
}

bool IsComplete(const Event& event)
{
    const Json complete = Member(Member(event.body, "data"), "complete");
    return complete.is_boolean() && complete.get<bool>();
}

}  // namespace

std::string CodeText(int code)
{
    const std::string words = lpcserver::ErrorText(code);
    if (words.compare(0, 14, "unknown error ") == 0) {
        return std::to_string(code) + " (unknown)";
    }
    return std::to_string(code) + " (" + words + ")";
}

CSession::CSession(COutput* output) : ptr_output_(output)
{
}

// Doesn't stop the bus. The library was given `this` as the callback's user data, so Shutdown has
// to come before destruction.
CSession::~CSession() = default;

bool CSession::Start(const std::string& server_name)
{
    // Ctrl-C on a terminal goes to the foreground process group: the tool
    // takes it and unloads the components in order, so they must not get it.
    SetComponentsInOwnProcessGroup(true);
    if (!Init(server_name, true)) {
        ptr_output_->Error("cannot start the bus: error " + CodeText(GetLPCLastError()));
        return false;
    }
    // Set between Init and StartListen: Shutdown after a failed listen still reaches Uninit, while
    // after a failed Init it does nothing.
    started_ = true;
    SetInvokeCallBack(&CSession::OnCallBack, this);
    if (!StartListen()) {
        const int error = GetLPCLastError();
        if (error == kErrorSocketPathTooLong) {
            ptr_output_->Error("cannot listen under the name \"" + server_name + "\": error " +
                CodeText(error) + "; a shorter name or TMPDIR, or an absolute name, fits");
        } else {
            ptr_output_->Error("cannot listen under the name \"" + server_name +
                "\"; is another server using it?");
        }
        return false;
    }
    return true;
}

// Order matters: a batch still marked as running is cancelled first, then what is loaded gets
// unloaded, and Uninit comes last because the steps before it need the bus. A second call finds
// started_ false and returns.
void CSession::Shutdown(int unload_timeout_ms)
{
    if (!started_) {
        return;
    }
    if (batch_running_) {
        ServerCall(R"({"method":"cancelLoadWorker"})");
        batch_running_ = false;
    }
    StopMonitor();
    const std::optional<std::vector<std::string>> ids = LoadedIds();
    if (ids && !ids->empty()) {
        ptr_output_->Line("# unloading " + IdList(*ids));
        // Not interruptible: the flag that Interrupt sets is never cleared, so after Ctrl-C an
        // interruptible wait would end early instead of giving the components their time to exit.
        Unload({}, unload_timeout_ms, false);
    }
    Uninit();
    started_ = false;
}

bool CSession::OnCallBack(const tag_LPCCallBackData& data, void* user_data)
{
    static_cast<CSession*>(user_data)->Record(data);
    return true;
}

void CSession::Record(const tag_LPCCallBackData& data)
{
    Event event;
    event.record = data;
    event.body = ParseObject(data.body);

    // Printed before it is logged: a wait that returns on it must find its
    // line already out, so the session reads in order.
    const bool load = IsServerNotification(event, "loadComponents");
    if (load || IsServerNotification(event, "unloadComponents")) {
        // Held until both prints are done: library threads report in parallel, and the comparison
        // with last_progress_ must follow the printed order. A repeat is left out of the display
        // only; it is still logged below.
        std::lock_guard progress_lock(progress_mutex_);
        // An unload batch reports the same state twice for each component:
        // shown once.
        if (data.body != last_progress_) {
            last_progress_ = data.body;
            ptr_output_->Record(data);
            const Json report_data = Member(event.body, "data");
            ProgressReport report;
            report.kind = load ? "load" : "unload";
            const Json percent = Member(
                report_data, load ? "componentsLoadingPercent" : "componentUnloadingPercent");
            report.percent = percent.is_number() ? percent.get<int>() : 0;
            report.complete = IsComplete(event);
            report.error_code = Text(event.body, "errorCode");
            // The key "componentUnloaded" has two meanings: in an unload report it lists what is
            // finished, in a load report what isn't loaded, either still to come or failed.
            report.done =
                Strings(Member(report_data, load ? "componentLoaded" : "componentUnloaded"));
            if (load) {
                report.pending = Strings(Member(report_data, "componentUnloaded"));
            }
            ptr_output_->Progress(report);
        }
    } else {
        ptr_output_->Record(data);
    }

    {
        std::lock_guard lock(events_mutex_);
        // Number and append share one lock, so events_ stays sorted by seq, which WaitFor needs to
        // tell old events from new.
        event.seq = ++last_seq_;
        events_.push_back(std::move(event));
        if (events_.size() > kMaxEvents) {
            events_.pop_front();
        }
    }
    events_changed_.notify_all();
}

void CSession::Interrupt()
{
    {
        // The flag is atomic, yet set under the mutex: a WaitFor that has tested it holds the lock
        // until it sleeps, so the notify below can't fall between the two and be lost.
        std::lock_guard lock(events_mutex_);
        interrupted_.store(true);
    }
    events_changed_.notify_all();
}

uint64_t CSession::LastSeq()
{
    std::lock_guard lock(events_mutex_);
    return last_seq_;
}

// Scans the log, sleeps until Record or Interrupt signals, and scans what is new. `match` runs
// with events_mutex_ held, so it must not call LastSeq, WaitFor or LastRequestFrom. A match in the
// log wins over an interrupt, and an interrupt over a time-out. A time-out of 0 looks once; a
// negative one sets no limit.
WaitResult CSession::WaitFor(uint64_t after, const std::function<bool(const Event&)>& match,
    int timeout_ms, bool interruptible, Event* found)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(events_mutex_);
    uint64_t checked = after;
    while (true) {
        for (Event& event : events_) {
            if (event.seq <= checked) {
                continue;
            }
            checked = event.seq;
            if (!event.claimed && match(event)) {
                event.claimed = true;
                if (found) {
                    *found = event;
                }
                return WaitResult::kMatched;
            }
        }
        if (interruptible && interrupted_.load()) {
            return WaitResult::kInterrupted;
        }
        if (timeout_ms < 0) {
            events_changed_.wait(lock);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return WaitResult::kTimedOut;
        } else {
            events_changed_.wait_until(lock, deadline);
        }
    }
}

std::optional<uint64_t> CSession::LastRequestFrom(const std::string& source_id)
{
    std::lock_guard lock(events_mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->record.need_response && it->record.source_id == source_id) {
            return it->record.message_id;
        }
    }
    return std::nullopt;
}

bool CSession::RunBatch(const std::string& method, const std::string& body, int count,
    int timeout_ms, const std::function<bool(const Event&)>& is_final, bool interruptible)
{
    // Taken before the request goes out: the final report may be logged before WaitFor starts, and
    // a later mark would skip it. Reports already logged lie at or below the mark and are ignored.
    const uint64_t mark = LastSeq();
    tag_LPCNotifyData notify;
    notify.destination_id = "0";
    notify.body = body;
    // A batch sends its final report a moment before it stops counting as
    // running, so a batch that follows at once on the same components can be
    // refused as busy (1002) for that moment.
    const auto busy_until = std::chrono::steady_clock::now() + kBusyRetryFor;
    while (!Notify(notify)) {
        const int error = GetLPCLastError();
        if (error != kErrorComponentBusy || std::chrono::steady_clock::now() >= busy_until) {
            ptr_output_->Error(method + " refused: error " + CodeText(error));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Set once the request is accepted, and left set after a time-out or an interrupt, which tells
    // Shutdown to cancel the batch.
    batch_running_ = true;
    // Three components at 10000 ms each give 3 * 10000 + 5000 = 35000 ms. A count of 0 is taken as
    // 1, and a negative time-out stays "no limit". The cap matters for large values: 25 components
    // at 86400000 ms are more than an int holds.
    const long long bound = timeout_ms < 0
        ? -1
        : std::min<long long>(
              INT_MAX, static_cast<long long>(std::max(count, 1)) * timeout_ms + kBatchMarginMs);
    Event final_report;
    switch (WaitFor(mark, is_final, static_cast<int>(bound), interruptible, &final_report)) {
    case WaitResult::kMatched:
        break;
    case WaitResult::kTimedOut:
        ptr_output_->Error(method + ": no final report within " + std::to_string(bound) + " ms");
        return false;
    case WaitResult::kInterrupted:
        // The report may be on its way, and cancelling a batch that is just
        // ending races with its own clean-up in the library; give it a moment.
        if (WaitFor(mark, is_final, kInterruptGraceMs, false, &final_report) !=
            WaitResult::kMatched) {
            // The wait above is not interruptible because the flag is still set and would end it
            // at once.
            return false;
        }
        break;
    }
    batch_running_ = false;
    const std::string code = Text(final_report.body, "errorCode");
    if (code != "0") {
        std::string message = method + " failed: errorCode " + CodeText(std::atoi(code.c_str()));
        if (method == "loadComponents") {
            message += "; " + LoadFailure(final_report);
        }
        ptr_output_->Error(message);
        return false;
    }
    return true;
}

std::string CSession::LoadFailure(const Event& final_report)
{
    const std::vector<std::string> left =
        Strings(Member(Member(final_report.body, "data"), "componentUnloaded"));
    if (left.empty()) {
        return "no component named";
    }
    // The report may overtake the cause: the system's message for a program
    // that could not start comes a moment after the process's end.
    std::string cause = GetComponentFailure(left.front());
    const auto until = std::chrono::steady_clock::now() + kCauseGraceMs;
    while (cause.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cause = GetComponentFailure(left.front());
    }
    return left.front() + ": " + (cause.empty() ? "no cause recorded" : cause);
}

Json LoadRequest(const std::vector<ComponentEntry>& entries, int timeout_ms)
{
    Json list = Json::array();
    for (const ComponentEntry& entry : entries) {
        Json arguments = Json::array();
        for (const std::string& argument : entry.arguments) {
            arguments.push_back(ValidUtf8(argument));
        }
        // The entry's other keys go in first, so that id, filePath and arguments replace any of
        // the same name among them.
        Json item = entry.options;
        // dump() throws on a string that isn't UTF-8, hence ValidUtf8 here and on the path and
        // arguments.
        item["id"] = ValidUtf8(entry.id);
        item["filePath"] = ValidUtf8(entry.file_path);
        item["arguments"] = arguments;
        list.push_back(item);
    }
    return {
        {"method", "loadComponents"}, {"data", {{"componentList", list}, {"timeOut", timeout_ms}}}};
}

bool CSession::Load(const std::vector<ComponentEntry>& entries, int timeout_ms)
{
    // As the request carries them, and so the reports name them.
    std::multiset<std::string> ids;
    for (const ComponentEntry& entry : entries) {
        ids.insert(ValidUtf8(entry.id));
    }
    const Json body = LoadRequest(entries, timeout_ms);

    // Our batch's final report names exactly our ids, loaded or not.
    const auto is_final = [ids](const Event& event) {
        if (!IsServerNotification(event, "loadComponents") || !IsComplete(event)) {
            return false;
        }
        const Json report = Member(event.body, "data");
        // A multiset, so an id given twice must be named twice. For calc and echo, a complete
        // report with calc loaded and echo unloaded matches; one that names calc alone does not.
        std::multiset<std::string> named;
        for (const char* key : {"componentLoaded", "componentUnloaded"}) {
            for (const std::string& id : Strings(Member(report, key))) {
                named.insert(id);
            }
        }
        return named == ids;
    };
    return RunBatch("loadComponents", body.dump(), static_cast<int>(entries.size()), timeout_ms,
        is_final, true);
}

bool CSession::Unload(const std::vector<std::string>& ids, int timeout_ms, bool interruptible)
{
    Json data = {{"timeOut", timeout_ms}};
    int count = static_cast<int>(ids.size());
    const char* method = ids.empty() ? "unloadAllComponents" : "unloadComponents";
    if (ids.empty()) {
        // The number only sizes the time limit; if the query fails, 0 is passed on and RunBatch
        // counts it as 1.
        count = static_cast<int>(LoadedIds().value_or(std::vector<std::string>()).size());
    } else {
        Json list = Json::array();
        for (const std::string& id : ids) {
            list.push_back(ValidUtf8(id));
        }
        data["componentList"] = list;
    }
    const Json body = {{"method", method}, {"data", data}};
    // Unlike in Load, the ids aren't compared: the first complete unload report after the mark
    // ends the wait. unloadAllComponents is awaited under the name "unloadComponents" too.
    const auto is_final = [](const Event& event) {
        return IsServerNotification(event, "unloadComponents") && IsComplete(event);
    };
    return RunBatch(method, body.dump(), count, timeout_ms, is_final, interruptible);
}

std::optional<std::string> CSession::ServerCall(const std::string& body)
{
    tag_LPCRequestData request;
    request.destination_id = "0";
    request.body = body;
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    if (!SendEx(response, request, message_id, kServerCallTimeoutMs)) {
        ptr_output_->Error("request to \"0\" failed: error " + CodeText(GetLPCLastError()));
        return std::nullopt;
    }
    return response.body;
}

std::optional<std::vector<std::string>> CSession::LoadedIds()
{
    const std::optional<std::string> body = ServerCall(R"({"method":"getLoadedComponentIDs"})");
    if (!body) {
        return std::nullopt;
    }
    return Strings(Member(Member(ParseObject(*body), "data"), "ids"));
}

std::optional<Json> CSession::ComponentStatus()
{
    const std::optional<std::string> body = ServerCall(R"({"method":"getComponentStatus"})");
    if (!body) {
        return std::nullopt;
    }
    const Json list = Member(Member(ParseObject(*body), "data"), "components");
    if (!list.is_array()) {
        ptr_output_->Error("getComponentStatus: no \"components\" in the answer");
        return std::nullopt;
    }
    return list;
}

void CSession::StartMonitor(std::vector<std::string> ids, size_t body_bytes)
{
    {
        // The filter is in place before the tap is set, so the first packet is already held
        // against it. The lock is for a call made while a tap is running.
        std::lock_guard lock(monitor_mutex_);
        monitor_ids_ = std::move(ids);
    }
    SetTrafficTap(&CSession::OnPacket, this, body_bytes);
    monitoring_ = true;
}

void CSession::StopMonitor()
{
    if (monitoring_) {
        SetTrafficTap(nullptr, nullptr, 0);
        monitoring_ = false;
    }
}

void CSession::OnPacket(const tag_LPCTrafficRecord& record, void* user_data)
{
    auto* self = static_cast<CSession*>(user_data);
    {
        std::lock_guard lock(self->monitor_mutex_);
        const std::vector<std::string>& ids = self->monitor_ids_;
        // Dropped only when neither end is listed: with ids {calc}, both 0 -> calc and calc -> 0
        // are shown.
        if (!ids.empty() && std::find(ids.begin(), ids.end(), record.source_id) == ids.end() &&
            std::find(ids.begin(), ids.end(), record.destination_id) == ids.end()) {
            return;
        }
    }
    self->ptr_output_->Line(MonitorLine(record));
}

}  // namespace lpchost
