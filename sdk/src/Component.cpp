#include "lpccomponent/lpccomponent.h"

#include "Codec.h"
#include "HostMessages.h"
#include "Polling.h"
#include "Socket.h"
#include "ThreadValue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lpccomponent {

namespace {

// Process-wide, so that two Components of one process (a reconnect) never
// wait on the same id.
std::atomic<std::uint64_t> g_message_counter{0};

std::uint64_t NextMessageId()
{
    std::uint64_t id = g_message_counter.fetch_add(1) + 1;
    if (id == kNoMessageId) {
        id = g_message_counter.fetch_add(1) + 1;
    }
    return id;
}

// Only a JSON object can be the host's uninit message. Most bodies aren't
// one, and handing them to the JSON parser costs it an error report each,
// on the reader thread: a glance at the first character sorts them out.
bool MayBeJsonObject(const std::string& body)
{
    std::size_t i = body.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a BOM is skipped too
    while (i < body.size() &&
        (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) {
        ++i;
    }
    return i < body.size() && body[i] == '{';
}

// Outgoing packets up to this size may wait in the queue; a larger one is
// written from its caller's thread, so its body is never copied.
constexpr std::size_t kQueuedPacketMax = 64 * 1024;
// The queue's bound: a writer that finds it full waits until the writer
// thread has taken it, so a host that stops reading blocks writers, as a
// full socket does.
constexpr std::size_t kQueueLimitBytes = 256 * 1024;
// A packet that follows the end of the last write this closely is part of
// a burst and joins the queue; a lone packet goes out at once.
constexpr auto kBurstWindow = std::chrono::microseconds(10);
// A write blocked on a full socket looks up this often whether it should
// stop.
constexpr int kSendWaitSliceMs = 20;
// How long the destructor gives the close: the writer thread writing what
// was queued before Close, then the host's end of stream after ours. A host
// that has stopped reading gets no longer.
constexpr auto kCloseFlushTime = std::chrono::seconds(2);
// What the reader takes off the socket at a time once closed, to drop.
constexpr std::size_t kDiscardChunkBytes = 64 * 1024;

// The Component whose handler this thread's reader is running, if any.
thread_local const void* t_running_on_reader = nullptr;

// What LastErrorText reports: this thread's last failure, in words.
struct LastErrorTag;
std::string& LastError()
{
    return detail::ThisThreads<std::string, LastErrorTag>();
}

Result Failed(Result result, const char* text)
{
    LastError().assign(text);
    return result;
}

Result Failed(Result result, std::string text)
{
    LastError() = std::move(text);
    return result;
}

// What an exception says, for the log.
std::string ExceptionText(std::exception_ptr thrown)
{
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is no std::exception";
    }
}

std::string Describe(const Packet& packet)
{
    const char* kind = packet.is_response ? "response"
        : packet.need_response            ? "request"
                                          : "notification";
    return std::string(kind) + " from " + packet.source_id + " (message id " +
        std::to_string(packet.message_id) + ")";
}

// The header fields of packet, without copying its body.
Packet HeaderOf(const Packet& packet)
{
    Packet fields;
    fields.source_id = packet.source_id;
    fields.destination_id = packet.destination_id;
    fields.message_id = packet.message_id;
    fields.need_response = packet.need_response;
    fields.is_response = packet.is_response;
    fields.extra_headers = packet.extra_headers;
    return fields;
}

}  // namespace

const char* ResultName(Result result)
{
    switch (result) {
    case Result::kOk:
        return "ok";
    case Result::kTimeout:
        return "timeout";
    case Result::kErrorResponse:
        return "error-response";
    case Result::kDisconnected:
        return "disconnected";
    case Result::kClosed:
        return "closed";
    case Result::kNotConnected:
        return "not-connected";
    case Result::kInvalidArgument:
        return "invalid-argument";
    }
    return "unknown";
}

std::string ResolveSocketPath(const std::string& server_name)
{
    return detail::SocketPathFor(server_name, detail::TempDirFromEnvironment());
}

std::string LastErrorText()
{
    return LastError();
}

namespace detail {

// The state behind one Component. Its own namespace-scope class, so that it
// and the templates instantiated for it stay out of the exported symbols.
// Threads: the reader (ReaderLoop), the writer (FlusherLoop) and the handler
// threads (WorkerLoop) run from Connect until ~Component joins them, and the
// timer (TimerLoop) from the first RequestAsync with a time-out; everything
// else may run on any thread. Locks are never nested: each of the locks
// below is released before another is taken.
class CComponentImpl {
public:
    using RequestHandler = Component::RequestHandler;
    using NotificationHandler = Component::NotificationHandler;
    using ResponseHandler = Component::ResponseHandler;
    using UninitHandler = Component::UninitHandler;
    using ConnectionLostHandler = Component::ConnectionLostHandler;
    using ResponseCallback = Component::ResponseCallback;
    using LogHandler = Component::LogHandler;
    using Clock = std::chrono::steady_clock;
    using Deadlines = std::multimap<Clock::time_point, std::uint64_t>;

    enum class State { kIdle, kConnecting, kConnected, kLost, kClosed };

    // One request waiting. A Request's lives on the requesting thread's
    // stack while it is in pending_; the reader fills it in under
    // state_mutex_. A RequestAsync's is on the heap, owned by pending_ until
    // whoever completes it takes it out.
    struct Waiter {
        explicit Waiter(std::string destination) : destination_id(std::move(destination)) { }
        std::string destination_id;
        bool done = false;  // guarded by state_mutex_, like the next two
        std::atomic<bool> ready{false};  // done, for a Request that polls
        Result result = Result::kOk;
        Packet response;
        std::condition_variable cv;  // waited on with state_mutex_
        // RequestAsync only: one of the two is set.
        ResponseCallback callback;  // runs on a handler thread
        std::unique_ptr<std::promise<Response>> promise;  // set where it completes
        bool is_async = false;
        bool has_deadline = false;  // guarded by state_mutex_, like deadline
        Deadlines::iterator deadline;
    };

    enum class EventKind {
        kRequest,
        kNotification,
        kResponse,
        kUninit,
        // The two below are final: they are run even after Close, so that
        // every callback owed is called.
        kConnectionLost,
        kAsyncDone,
    };
    struct Event {
        EventKind kind = EventKind::kNotification;
        Packet packet;
        std::string reason;  // kConnectionLost only
        std::unique_ptr<Waiter> call;  // kAsyncDone only
    };
    static bool IsFinal(EventKind kind)
    {
        return kind == EventKind::kConnectionLost || kind == EventKind::kAsyncDone;
    }

    explicit CComponentImpl(ComponentOptions options) : options_(options)
    {
        if (options_.handler_threads < 1) {
            options_.handler_threads = 1;
        }
    }

    Result StateResult() const  // state_mutex_ held
    {
        switch (state_) {
        case State::kIdle:
        case State::kConnecting:
            return Failed(Result::kNotConnected, "not connected: Connect has not succeeded");
        case State::kConnected:
            return Result::kOk;
        case State::kLost:
            return Failed(Result::kDisconnected, "disconnected: " + lost_reason_);
        case State::kClosed:
            return Failed(Result::kClosed,
                close_reason_ == CloseReason::kUninit ? "closed after componentUninit"
                                                      : "closed: Close() was called");
        }
        return Result::kClosed;
    }

    // A process forked from the one that connected: it has the descriptor
    // but none of the threads. The hot paths ask ForkedAway, the cold ones
    // ask the process id too (a child that bypassed fork's handlers).
    bool ForkedAway() const
    {
        return connected_pid_ != 0 && detail::ForkGeneration() != fork_generation_;
    }
    bool InOtherProcess() const
    {
        return connected_pid_ != 0 &&
            (detail::ForkGeneration() != fork_generation_ || detail::ProcessId() != connected_pid_);
    }
    static Result ForkedResult()
    {
        return Failed(Result::kNotConnected,
            "not connected in this process: the Component was connected before a fork()");
    }
    // In the other process: only its copy of the descriptor goes, no lock
    // is taken (one may have been held at the fork) and no thread is woken.
    void CloseInOtherProcess()
    {
        if (!closed_in_other_process_.exchange(true) && fd_ >= 0) {
            detail::CloseSocket(fd_);
        }
    }

    void SetCloseReason(CloseReason reason)  // state_mutex_ held
    {
        if (!has_close_reason_) {
            has_close_reason_ = true;
            close_reason_ = reason;
            closed_cv_.notify_all();
        }
    }

    // Completes every waiting request with result: a Request's waiter at
    // once, a RequestAsync's by adding it to *calls.
    void FailPending(
        Result result, std::vector<std::unique_ptr<Waiter>>* calls)  // state_mutex_ held
    {
        for (auto& entry : pending_) {
            Waiter* waiter = entry.second;
            if (waiter->is_async) {
                waiter->has_deadline = false;
                calls->emplace_back(waiter);
                continue;
            }
            waiter->done = true;
            waiter->ready.store(true, std::memory_order_release);
            waiter->result = result;
            waiter->cv.notify_one();
        }
        pending_.clear();
        deadlines_.clear();
        timer_cv_.notify_all();
    }

    void FinishAll(std::vector<std::unique_ptr<Waiter>>* calls, Result result)  // no lock held
    {
        for (std::unique_ptr<Waiter>& call : *calls) {
            FinishAsync(std::move(call), result, Packet());
        }
        calls->clear();
    }

    // No lock held. A future is made ready here and now; a callback is
    // queued for a handler thread (see PushFinal).
    void FinishAsync(std::unique_ptr<Waiter> call, Result result, Packet response)
    {
        if (call->promise) {
            call->promise->set_value(Response{result, std::move(response)});
            return;
        }
        call->result = result;
        call->response = std::move(response);
        PushFinal(Event{EventKind::kAsyncDone, Packet(), std::string(), std::move(call)});
    }

    void CloseWith(CloseReason reason)
    {
        if (InOtherProcess()) {
            CloseInOtherProcess();
            return;
        }
        std::vector<std::unique_ptr<Waiter>> calls;
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (state_ == State::kClosed) {
                return;
            }
            state_ = State::kClosed;
            SetCloseReason(reason);
            FailPending(Result::kClosed, &calls);
        }
        std::deque<Event> dropped;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            queue_stopped_ = true;
            // What is owed still runs: the end of a lost connection, the
            // callbacks of completed requests.
            std::deque<Event> kept;
            for (Event& event : queue_) {
                (IsFinal(event.kind) ? kept : dropped).push_back(std::move(event));
            }
            queue_.swap(kept);
        }
        queue_cv_.notify_all();
        FinishAll(&calls, Result::kClosed);
        {
            std::lock_guard<std::mutex> lock(write_mutex_);
            write_closing_ = true;
            stop_direct_writes_.store(true);
        }
        // The writer thread writes what was queued and then ends our half
        // of the stream; the reader drops what still comes, up to the host's
        // end of stream. The reading half stays open until then: a host
        // whose write fails on a half closed for reading stops reading what
        // we wrote before the end. The descriptor itself is closed only
        // after every thread is gone, so it can't be reused under them.
        closing_.store(true, std::memory_order_release);
        flush_cv_.notify_all();
        write_cv_.notify_all();
    }

    void Push(Event event)
    {
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (queue_stopped_) {
                return;
            }
            queue_.push_back(std::move(event));
        }
        queue_cv_.notify_one();
    }

    // A final event goes to the handler threads even after Close; only once
    // they have all ended does it run on the calling thread.
    void PushFinal(Event event)
    {
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (workers_running_ > 0) {
                queue_.push_back(std::move(event));
                queued = true;
            }
        }
        if (queued) {
            queue_cv_.notify_one();
        } else {
            Dispatch(event);
        }
    }

    // All events of one read at once: one lock, and one wake of the
    // handlers instead of one per packet.
    void PushAll(std::vector<Event>* events)
    {
        if (events->empty()) {
            return;
        }
        const bool several = events->size() > 1;
        // After Close: final events nobody is left to run are run here.
        std::vector<Event> left;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            for (Event& event : *events) {
                if (!queue_stopped_ || (IsFinal(event.kind) && workers_running_ > 0)) {
                    queue_.push_back(std::move(event));
                } else if (IsFinal(event.kind)) {
                    left.push_back(std::move(event));
                }
            }
        }
        events->clear();
        for (const Event& event : left) {
            Dispatch(event);
        }
        if (several) {
            queue_cv_.notify_all();
        } else {
            queue_cv_.notify_one();
        }
    }

    // Reader thread. Responses go to their waiters at once (a future's too);
    // everything else is added to events, in arrival order.
    void Route(Packet packet, std::vector<Event>* events)
    {
        if (packet.is_response) {
            std::unique_lock<std::mutex> lock(state_mutex_);
            const auto it = pending_.find(packet.message_id);
            if (it != pending_.end()) {
                Waiter* waiter = it->second;
                // Only the destination answers; the host answers instead of
                // one it could not reach.
                const bool from_host = packet.source_id == kServerId;
                if (from_host || packet.source_id == waiter->destination_id) {
                    // The SDK's own error answer says so in a header.
                    const bool sdk_error = !packet.extra_headers.empty() &&
                        packet.extra_headers.count(kErrorHeaderKey) != 0;
                    const Result result =
                        sdk_error || (from_host && waiter->destination_id != kServerId)
                        ? Result::kErrorResponse
                        : Result::kOk;
                    pending_.erase(it);
                    if (waiter->is_async) {
                        if (waiter->has_deadline) {
                            deadlines_.erase(waiter->deadline);
                            waiter->has_deadline = false;
                        }
                        lock.unlock();
                        std::unique_ptr<Waiter> call(waiter);
                        if (call->promise) {
                            FinishAsync(std::move(call), result, std::move(packet));
                        } else {
                            // In arrival order with the packets around it.
                            call->result = result;
                            call->response = std::move(packet);
                            events->push_back(
                                Event{EventKind::kAsyncDone, Packet(), {}, std::move(call)});
                        }
                        return;
                    }
                    waiter->result = result;
                    waiter->response = std::move(packet);
                    waiter->done = true;
                    waiter->ready.store(true, std::memory_order_release);
                    // Notify before unlocking: once the lock is free the waiter
                    // may return and its Waiter leave the stack.
                    waiter->cv.notify_one();
                    return;
                }
            }
            lock.unlock();
            events->push_back(Event{EventKind::kResponse, std::move(packet), {}, nullptr});
            return;
        }
        EventKind kind = packet.need_response ? EventKind::kRequest : EventKind::kNotification;
        if (packet.source_id == kServerId && MayBeJsonObject(packet.body) &&
            detail::IsUninitBody(packet.body)) {
            kind = EventKind::kUninit;
        }
        events->push_back(Event{kind, std::move(packet), {}, nullptr});
    }

    // Reader thread: what the reader does itself, so that it never waits
    // behind a busy handler. A request nobody handles is answered at once;
    // a componentUninit nobody handles closes the Component. True when the
    // event needs nothing more.
    bool HandleOnReader(const Event& event)
    {
        if (event.kind == EventKind::kRequest &&
            !has_request_handler_.load(std::memory_order_acquire)) {
            AnswerWithError(event.packet, kErrorNoRequestHandler, "no OnRequest handler");
            return true;
        }
        if (event.kind == EventKind::kUninit && !Get(on_uninit_)) {
            CloseWith(CloseReason::kUninit);
            return true;
        }
        return false;
    }

    // Reader thread. True when event was handled here: only with
    // run_on_reader, and only with no handler running and none queued, so
    // packets keep their order with one handler thread.
    bool RunOnReader(const Event& event)
    {
        if (!options_.run_on_reader ||
            (event.kind != EventKind::kRequest && event.kind != EventKind::kNotification) ||
            !options_.run_on_reader(event.packet)) {
            return false;
        }
        {
            // Only this thread adds packets to the queue. What others add (a
            // RequestAsync's callback) waits for the handler here to end.
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (queue_stopped_ || busy_workers_ != 0 || !queue_.empty()) {
                return false;
            }
            reader_handling_.store(true);
        }
        t_running_on_reader = this;
        Dispatch(event);
        t_running_on_reader = nullptr;
        reader_handling_.store(false);
        return true;
    }

    // Handler threads: a large body goes back to the reader, one at a time.
    void GiveBackBody(std::string* body)
    {
        if (body->capacity() < CFramer::kRecycleMinBytes || spare_waiting_.load()) {
            return;
        }
        std::lock_guard<std::mutex> lock(spare_mutex_);
        spare_body_.swap(*body);
        spare_waiting_.store(true);
    }

    // Reader thread: everything from the socket passes through here. Only a
    // handler chosen by run_on_reader runs here, and it may not wait in
    // Request, so a waiting Request is always completed.
    void ReaderLoop()
    {
        detail::CFramer framer(options_.max_header_bytes);
        std::vector<Event> events;
        std::string why;
        detail::PollRecord polls;
        for (;;) {
            if (closing_.load(std::memory_order_acquire)) {
                DiscardUntilEnd();
                break;
            }
            if (spare_waiting_.load()) {
                std::string body;
                {
                    std::lock_guard<std::mutex> lock(spare_mutex_);
                    body.swap(spare_body_);
                    spare_waiting_.store(false);
                }
                framer.Recycle(std::move(body));
            }
            const detail::CFramer::Span span = framer.Prepare();
            int error = 0;
            long got = detail::ReceiveNow(fd_, span.data, span.size, &error);
            if (got < 0 && error == EAGAIN) {
                got = AwaitBytes(span, framer.BetweenPackets(), &polls, &error);
            }
            if (got == 0) {
                why = "the host closed the connection";
                break;
            }
            if (got < 0) {
                why = "receive failed: " + detail::ErrorText(error);
                break;
            }
            const bool ok = framer.Commit(static_cast<std::size_t>(got));
            Packet packet;
            while (framer.Pop(&packet)) {
                packets_read_.fetch_add(1, std::memory_order_relaxed);
                const bool none_ahead = events.empty();
                const std::size_t routed = events.size();
                Route(std::move(packet), &events);
                if (events.size() > routed && HandleOnReader(events.back())) {
                    events.pop_back();
                    continue;
                }
                // Nothing of this read is waiting ahead of it. Decided once
                // per packet: one that had to wait stays queued, even if the
                // handler ahead of it ends while later packets are routed.
                if (none_ahead && events.size() == 1 && RunOnReader(events.front())) {
                    framer.Recycle(std::move(events.front().packet.body));
                    events.clear();
                }
            }
            PushAll(&events);
            if (!ok) {
                why = "bad data from the host: " + framer.Error();
                break;
            }
        }

        // The end is recorded here, not behind a busy handler: waiting
        // requests and RunUntilClosed return now, and only the
        // OnConnectionLost handler is left to the handler threads.
        bool lost = false;
        std::vector<std::unique_ptr<Waiter>> calls;
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (state_ == State::kConnected) {
                state_ = State::kLost;
                lost = true;
                if (!lost_reason_.empty()) {
                    why = lost_reason_;
                }
                lost_reason_ = why;
                FailPending(Result::kDisconnected, &calls);
                SetCloseReason(CloseReason::kConnectionLost);
            }
        }
        if (lost) {
            detail::ShutdownSocket(fd_);
            FinishAll(&calls, Result::kDisconnected);
            PushFinal(Event{EventKind::kConnectionLost, {}, why, nullptr});
        }
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            reader_finished_ = true;
        }
        queue_cv_.notify_all();
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            reader_done_ = true;
        }
        reader_done_cv_.notify_all();
    }

    // Reader thread, after Close: drops whatever comes until the host's end
    // of stream, or until the destructor gives up and shuts the socket.
    void DiscardUntilEnd()
    {
        std::vector<char> sink(kDiscardChunkBytes);
        for (;;) {
            int error = 0;
            const long got = detail::ReceiveNow(fd_, sink.data(), sink.size(), &error);
            if (got == 0 || (got < 0 && error != EAGAIN)) {
                return;
            }
            if (got < 0 && !detail::WaitReadable(fd_, &error)) {
                return;
            }
        }
    }

    // Reader thread, with nothing to read: polls for the next bytes while
    // that has been paying, else sleeps until they come. Returns what
    // ReceiveNow returns once they are there (or the stream has ended).
    long AwaitBytes(const detail::CFramer::Span& span, bool between_packets,
        detail::PollRecord* polls, int* error)
    {
        long got = -1;
        // Mid-packet the rest is on its way; a sleep lets more of it gather
        // for the next read.
        const long long bound = between_packets ? detail::PollBoundNs(options_.spin_us) : 0;
        if (polls->Poll(bound, 2, [&]() {
                got = detail::ReceiveNow(fd_, span.data, span.size, error);
                return got >= 0 || *error != EAGAIN;
            })) {
            return got;
        }
        const long long start = detail::SteadyNs();
        for (;;) {
            if (!detail::WaitReadable(fd_, error)) {
                return -1;
            }
            got = detail::ReceiveNow(fd_, span.data, span.size, error);
            if (got >= 0 || *error != EAGAIN) {
                polls->NoteUnpolled(detail::SteadyNs() - start, bound);
                return got;
            }
        }
    }

    template <class Handler> Handler Get(const Handler& handler)
    {
        std::lock_guard<std::mutex> lock(handlers_mutex_);
        return handler;
    }

    // Says what was dropped or contained, when someone listens; text is
    // made only then.
    template <class MakeText> void Log(MakeText make_text)
    {
        if (!has_log_handler_.load(std::memory_order_acquire)) {
            return;
        }
        if (const LogHandler handler = Get(on_log_)) {
            try {
                handler(make_text());
            } catch (...) {
                // The log's own failure has nowhere left to go.
            }
        }
    }

    // Answers a request with the SDK's error response (docs/PROTOCOL.md).
    void AnswerWithError(const Packet& request, int code, const char* why)
    {
        if (!request.need_response || request.message_id == kNoMessageId) {
            Log([&] { return "dropped a " + Describe(request) + ": " + why; });
            return;
        }
        Packet fields;
        fields.destination_id = request.source_id;
        fields.message_id = request.message_id;
        fields.is_response = true;
        fields.extra_headers.emplace(kErrorHeaderKey, std::to_string(code));
        const Result sent = Send(&fields, detail::ErrorResponseBody(code, component_id_), false,
            detail::kNoSendDeadline);
        Log([&] {
            return "answered a " + Describe(request) + " with error " + std::to_string(code) +
                ": " + why +
                (sent == Result::kOk ? "" : std::string(" (") + ResultName(sent) + ")");
        });
    }

    // Runs a handler; what it throws goes no further than the log.
    template <class Handler, class Argument>
    bool RunHandler(const Handler& handler, const Argument& argument, const char* name)
    {
        try {
            handler(argument);
            return true;
        } catch (...) {
            const std::exception_ptr thrown = std::current_exception();
            Log([&] {
                return std::string("the ") + name + " handler threw: " + ExceptionText(thrown);
            });
            return false;
        }
    }

    void Dispatch(const Event& event)
    {
        switch (event.kind) {
        case EventKind::kRequest:
            if (const RequestHandler handler = Get(on_request_)) {
                if (!RunHandler(handler, event.packet, "OnRequest")) {
                    AnswerWithError(
                        event.packet, kErrorRequestHandlerFailed, "the OnRequest handler threw");
                }
            } else {
                AnswerWithError(event.packet, kErrorNoRequestHandler, "no OnRequest handler");
            }
            break;
        case EventKind::kNotification:
            if (const NotificationHandler handler = Get(on_notification_)) {
                RunHandler(handler, event.packet, "OnNotification");
            } else {
                Log([&] {
                    return "dropped a " + Describe(event.packet) + ": no OnNotification handler";
                });
            }
            break;
        case EventKind::kResponse:
            if (const ResponseHandler handler = Get(on_response_)) {
                RunHandler(handler, event.packet, "OnResponse");
            } else {
                Log([&] {
                    return "dropped a " + Describe(event.packet) +
                        ": no request waits for it and no OnResponse handler";
                });
            }
            break;
        case EventKind::kUninit:
            if (const UninitHandler handler = Get(on_uninit_)) {
                RunHandler(handler, event.packet, "OnUninit");
            } else {
                CloseWith(CloseReason::kUninit);
            }
            break;
        case EventKind::kConnectionLost:
            if (const ConnectionLostHandler handler = Get(on_connection_lost_)) {
                RunHandler(handler, event.reason, "OnConnectionLost");
            }
            break;
        case EventKind::kAsyncDone: {
            Waiter& call = *event.call;
            try {
                call.callback(call.result, call.response);
            } catch (...) {
                const std::exception_ptr thrown = std::current_exception();
                Log([&] { return "a RequestAsync callback threw: " + ExceptionText(thrown); });
            }
            break;
        }
        }
    }

    // Handler threads. After Close they still run the final events, until
    // the reader has ended and none is left.
    void WorkerLoop()
    {
        for (;;) {
            Event event;
            bool after_reader = false;
            {
                std::unique_lock<std::mutex> lock(queue_mutex_);
                queue_cv_.wait(lock,
                    [this] { return !queue_.empty() || (queue_stopped_ && reader_finished_); });
                if (queue_.empty()) {
                    --workers_running_;
                    return;
                }
                event = std::move(queue_.front());
                queue_.pop_front();
                if (options_.run_on_reader) {
                    ++busy_workers_;
                    after_reader = reader_handling_.load();
                }
            }
            // Only a final event can come while the reader runs a handler.
            while (after_reader && reader_handling_.load()) {
                std::this_thread::yield();
            }
            Dispatch(event);
            if (options_.run_on_reader) {
                std::lock_guard<std::mutex> lock(queue_mutex_);
                --busy_workers_;
            }
            GiveBackBody(&event.packet.body);
        }
    }

    // Fills in fields->source_id unless keep_source, then writes the packet,
    // giving up at deadline (kTimeout) if it can't be written by then.
    Result Send(
        Packet* fields, const std::string& body, bool keep_source, detail::SendDeadline deadline)
    {
        if (ForkedAway()) {
            return ForkedResult();
        }
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (state_ != State::kConnected) {
                return StateResult();
            }
            if (!keep_source) {
                fields->source_id = component_id_;
            }
        }
        // Only SendPacket (keep_source) may address nobody: the host's error
        // answer to that is what a tool or test wants to see.
        if (const char* why = detail::CheckSendable(
                *fields, body.size(), options_.max_header_bytes, keep_source)) {
            return Failed(Result::kInvalidArgument, DescribeUnsendable(*fields, why));
        }
        std::string& header = detail::ThisThreads<std::string, struct HeaderTag>();
        header.clear();
        detail::AppendHeader(*fields, body.size(), &header);
        const Result result = Write(header, body, deadline);
        if (header.capacity() > kQueuedPacketMax) {
            std::string().swap(header);  // a rare huge header keeps no memory
        }
        return result;
    }

    // Why CheckSendable refused fields, naming the header at fault.
    static std::string DescribeUnsendable(const Packet& fields, const char* why)
    {
        Packet probe;
        probe.source_id = "x";
        probe.destination_id = "x";
        for (const auto& header : fields.extra_headers) {
            probe.extra_headers = Headers{header};
            if (detail::CheckSendable(probe, 0, kDefaultMaxHeaderBytes) != nullptr) {
                return std::string(why) + ": \"" + header.first + "\"";
            }
        }
        return why;
    }

    Result WriteEndResult() const  // write_mutex_ held, write_dead_ or write_closing_ set
    {
        return write_closing_
            ? Failed(Result::kClosed, "closed: Close() was called")
            : Failed(Result::kDisconnected, "disconnected: an earlier write failed");
    }

    static Result WriteTimedOut()
    {
        return Failed(Result::kTimeout, "the time-out passed before the packet could be written");
    }

    // A wait for write_cv_ that ends at deadline; false when it did.
    template <class Ready>
    bool WaitToWrite(std::unique_lock<std::mutex>* lock, detail::SendDeadline deadline, Ready ready)
    {
        if (deadline == detail::kNoSendDeadline) {
            write_cv_.wait(*lock, ready);
            return true;
        }
        return write_cv_.wait_until(*lock, deadline, ready);
    }

    // The order of packets on the wire is the order in which their writers
    // took write_mutex_. Whoever sets writing_ writes everything queued
    // before its own packet, so nothing overtakes.
    Result Write(const std::string& header, const std::string& body, detail::SendDeadline deadline)
    {
        const std::size_t size = header.size() + body.size();
        std::unique_lock<std::mutex> lock(write_mutex_);
        if (write_dead_ || write_closing_) {
            return WriteEndResult();
        }
        // A packet from the host since the last write ends a burst: what
        // follows answers it (a Reply, the next Request of a loop).
        if (!options_.write_each_packet && size <= kQueuedPacketMax &&
            (writing_ || !outbox_.empty() ||
                (std::chrono::steady_clock::now() - last_write_end_ < kBurstWindow &&
                    packets_read_.load(std::memory_order_relaxed) == read_at_last_write_))) {
            if (!WaitToWrite(&lock, deadline, [this, size] {
                    return write_dead_ || write_closing_ ||
                        outbox_.size() + size <= kQueueLimitBytes;
                })) {
                return WriteTimedOut();
            }
            if (write_dead_ || write_closing_) {
                return WriteEndResult();
            }
            const bool wake = outbox_.empty();
            outbox_.append(header).append(body);
            lock.unlock();
            if (wake) {
                flush_cv_.notify_one();
            }
            return Result::kOk;
        }
        if (writing_) {
            ++direct_waiting_;
            const bool free = WaitToWrite(
                &lock, deadline, [this] { return write_dead_ || write_closing_ || !writing_; });
            --direct_waiting_;
            if (!free) {
                // The writer thread may have waited for this caller to go first.
                lock.unlock();
                flush_cv_.notify_one();
                return WriteTimedOut();
            }
            if (write_dead_ || write_closing_) {
                return WriteEndResult();
            }
        }
        writing_ = true;
        write_spare_.swap(outbox_);
        lock.unlock();
        const detail::SendPiece pieces[3] = {{write_spare_.data(), write_spare_.size()},
            {header.data(), header.size()}, {body.data(), body.size()}};
        const int error = WriteOut(pieces, 3, &stop_direct_writes_, deadline);
        if (error == ETIMEDOUT) {
            return WriteTimedOut();
        }
        return error == 0 ? Result::kOk : WriteFailed(error);
    }

    // Writes pieces as the holder of writing_, then gives writing_ up; a
    // write that waits for room gives up once *stop is set, or at deadline
    // (ETIMEDOUT). Returns 0 or the errno of a failed write. A write cut
    // short by its deadline leaves the stream whole: what is left of a
    // packet it began goes to the front of the queue, for the writer
    // thread, and a packet not begun is not sent at all, unless it came
    // from the queue (pieces[0] when there are several).
    int WriteOut(const detail::SendPiece* pieces, std::size_t count, const std::atomic<bool>* stop,
        detail::SendDeadline deadline = detail::kNoSendDeadline)
    {
        int error = 0;
        std::size_t written = 0;
        const bool sent = detail::SendAll(fd_, pieces, count, stop, &error, deadline, &written);
        std::string rest;
        const bool timed_out = !sent && error == ETIMEDOUT;
        if (timed_out) {
            rest = Unwritten(pieces, count, written);
        }
        write_spare_.clear();
        bool flusher_has_work = false;
        {
            std::lock_guard<std::mutex> lock(write_mutex_);
            writing_ = false;
            last_write_end_ = std::chrono::steady_clock::now();
            read_at_last_write_ = packets_read_.load(std::memory_order_relaxed);
            if (timed_out) {
                rest.append(outbox_);
                outbox_.swap(rest);
            } else if (!sent) {
                write_dead_ = true;
                write_lost_ = true;
                outbox_.clear();
            }
            // The writer thread waits for a queue or the end; woken for
            // anything else it only takes a round through the scheduler,
            // after every lone packet.
            flusher_has_work = write_dead_ || write_closing_ || !outbox_.empty();
        }
        write_cv_.notify_all();
        if (flusher_has_work) {
            flush_cv_.notify_one();
        }
        return sent ? 0 : error;
    }

    // What must still go out after written bytes of pieces: the rest of the
    // piece under way and of the packet it belongs to. With several pieces,
    // the first is the queue (whole packets, all owed) and the others are
    // one packet, owed once it has begun.
    static std::string Unwritten(
        const detail::SendPiece* pieces, std::size_t count, std::size_t written)
    {
        std::string rest;
        std::size_t offset = written;
        std::size_t i = 0;
        for (; i < count && offset >= pieces[i].size; ++i) {
            offset -= pieces[i].size;
        }
        const bool own_begun = count == 1 || written > pieces[0].size;
        for (; i < count; ++i) {
            if (i > 0 && !own_begun) {
                break;
            }
            rest.append(pieces[i].data + offset, pieces[i].size - offset);
            offset = 0;
        }
        return rest;
    }

    // A write failed: part of a packet may be out, so the stream can't
    // carry another, and what was queued is lost with the connection.
    Result WriteFailed(int error)
    {
        std::string why = "send failed: " + detail::ErrorText(error);
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (state_ == State::kClosed) {
                return Failed(Result::kClosed, "closed while writing");
            }
            if (lost_reason_.empty()) {
                lost_reason_ = why;
            }
        }
        // The reader wakes up and reports the connection lost.
        detail::ShutdownSocket(fd_);
        return Failed(Result::kDisconnected, std::move(why));
    }

    // Writer thread: writes what the callers queued, a whole queue per
    // write, from Connect until the connection's end. After Close it writes
    // what is left and then ends the connection.
    void FlusherLoop()
    {
        std::unique_lock<std::mutex> lock(write_mutex_);
        for (;;) {
            // A caller waiting for the socket goes first: it takes the queue
            // along with its own packet.
            flush_cv_.wait(lock, [this] {
                return write_dead_ ||
                    (!writing_ && (direct_waiting_ == 0 || write_closing_) &&
                        (!outbox_.empty() || write_closing_));
            });
            if (write_dead_ || outbox_.empty()) {
                break;
            }
            writing_ = true;
            write_spare_.swap(outbox_);
            lock.unlock();
            write_cv_.notify_all();  // room in the queue again
            const detail::SendPiece piece{write_spare_.data(), write_spare_.size()};
            const int error = WriteOut(&piece, 1, &stop_flusher_);
            if (error != 0) {
                WriteFailed(error);
            }
            lock.lock();
        }
        const bool closing = write_closing_;
        flusher_done_ = true;
        lock.unlock();
        flusher_done_cv_.notify_all();
        write_cv_.notify_all();  // Flush
        if (closing) {
            // Everything accepted is out: the host reads it all, then sees
            // our end.
            detail::ShutdownWriting(fd_);
        }
    }

    // Destructor: lets the writer thread finish until deadline, then cuts
    // its write short.
    void StopFlusher(std::chrono::steady_clock::time_point deadline)
    {
        if (!flusher_.joinable()) {
            return;
        }
        bool done = false;
        {
            std::unique_lock<std::mutex> lock(write_mutex_);
            done = flusher_done_cv_.wait_until(lock, deadline, [this] { return flusher_done_; });
            if (!done) {
                write_dead_ = true;
                stop_flusher_.store(true);
            }
        }
        if (!done) {
            flush_cv_.notify_all();
            write_cv_.notify_all();
            detail::ShutdownSocket(fd_);
        }
        flusher_.join();
    }

    // Destructor, after StopFlusher: lets the reader wait for the host's end
    // of stream until deadline, then wakes it with a shutdown.
    void StopReader(std::chrono::steady_clock::time_point deadline)
    {
        if (!reader_.joinable()) {
            return;
        }
        bool done = false;
        {
            std::unique_lock<std::mutex> lock(state_mutex_);
            done = reader_done_cv_.wait_until(lock, deadline, [this] { return reader_done_; });
        }
        if (!done) {
            detail::ShutdownSocket(fd_);
        }
        reader_.join();
    }

    // A request's header fields, with a fresh message id.
    static Packet RequestFields(const std::string& destination_id, const Headers& headers)
    {
        Packet fields;
        fields.destination_id = destination_id;
        fields.message_id = NextMessageId();
        fields.need_response = true;
        fields.extra_headers = headers;
        return fields;
    }

    static detail::SendDeadline DeadlineAfter(int timeout_ms)
    {
        return timeout_ms < 0 ? detail::kNoSendDeadline
                              : Clock::now() + std::chrono::milliseconds(timeout_ms);
    }

    Result TimedOut(const std::string& destination_id, int timeout_ms) const
    {
        return Failed(Result::kTimeout,
            "no response from " + destination_id + " within " + std::to_string(timeout_ms) + " ms");
    }

    static Result ErrorResponseResult(const Packet& response)
    {
        const std::string& body = response.body;
        return Failed(Result::kErrorResponse,
            "error response from " + response.source_id + ": " +
                (body.size() <= 200 ? body : body.substr(0, 200) + "..."));
    }

    Result DoRequest(const std::string& destination_id, const std::string& body,
        const Headers& headers, int timeout_ms, Packet* response)
    {
        if (t_running_on_reader == this) {
            return Failed(Result::kInvalidArgument,
                "Request from a handler on the reader thread, which would have to read its "
                "response: use RequestAsync there");
        }
        if (ForkedAway()) {
            return ForkedResult();
        }
        // The time-out bounds the whole call, the write included.
        const auto deadline = DeadlineAfter(timeout_ms);
        Packet fields = RequestFields(destination_id, headers);
        Waiter waiter(destination_id);
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (state_ != State::kConnected) {
                return StateResult();
            }
            // Registered before the write: the response may come back before
            // Send returns.
            pending_.emplace(fields.message_id, &waiter);
        }
        const Result sent = Send(&fields, body, false, deadline);
        // Per requesting thread: polls while its answers come within the bound.
        thread_local detail::PollRecord polls;
        const long long bound = sent == Result::kOk && timeout_ms != 0
            ? std::min(detail::PollBoundNs(options_.spin_us),
                  timeout_ms < 0 ? LLONG_MAX : static_cast<long long>(timeout_ms) * 1000000)
            : 0;
        const long long start = detail::SteadyNs();
        polls.Poll(bound, 64, [&waiter]() { return waiter.ready.load(std::memory_order_acquire); });
        std::unique_lock<std::mutex> lock(state_mutex_);
        if (sent != Result::kOk && !waiter.done) {
            pending_.erase(fields.message_id);
            return sent;
        }
        const auto done = [&waiter] { return waiter.done; };
        if (timeout_ms < 0) {
            waiter.cv.wait(lock, done);
        } else if (!waiter.cv.wait_until(lock, deadline, done)) {
            pending_.erase(fields.message_id);
            return TimedOut(destination_id, timeout_ms);
        }
        polls.NoteUnpolled(detail::SteadyNs() - start, bound);
        if (response != nullptr &&
            (waiter.result == Result::kOk || waiter.result == Result::kErrorResponse)) {
            *response = std::move(waiter.response);
        }
        return Outcome(waiter.result, response != nullptr ? *response : waiter.response);
    }

    // The text for a result that came through a waiter.
    Result Outcome(Result result, const Packet& response) const  // state_mutex_ held
    {
        switch (result) {
        case Result::kOk:
            return result;
        case Result::kErrorResponse:
            return ErrorResponseResult(response);
        case Result::kClosed:
            return Failed(result, "closed while waiting: Close() was called");
        case Result::kDisconnected:
            return Failed(result, "disconnected while waiting: " + lost_reason_);
        default:
            return result;
        }
    }

    Result DoRequestAsync(const std::string& destination_id, const std::string& body,
        const Headers& headers, int timeout_ms, ResponseCallback callback,
        std::unique_ptr<std::promise<Response>> promise, std::uint64_t* message_id)
    {
        const auto refuse = [&promise](Result result) {
            if (promise) {
                promise->set_value(Response{result, Packet()});
            }
            return result;
        };
        if (!promise && !callback) {
            return refuse(Failed(Result::kInvalidArgument, "RequestAsync without a callback"));
        }
        if (ForkedAway()) {
            return refuse(ForkedResult());
        }
        const auto deadline = DeadlineAfter(timeout_ms);
        Packet fields = RequestFields(destination_id, headers);
        auto call = std::make_unique<Waiter>(destination_id);
        call->is_async = true;
        call->callback = std::move(callback);
        call->promise = std::move(promise);
        Waiter* const registered = call.get();
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (state_ != State::kConnected) {
                promise = std::move(call->promise);
                return refuse(StateResult());
            }
            if (timeout_ms >= 0) {
                if (!timer_.joinable()) {
                    try {
                        timer_ = std::thread(&CComponentImpl::TimerLoop, this);
                    } catch (const std::system_error& e) {
                        promise = std::move(call->promise);
                        return refuse(Failed(Result::kInvalidArgument,
                            std::string("starting the time-out thread: ") + e.what()));
                    }
                }
                call->deadline = deadlines_.emplace(deadline, fields.message_id);
                call->has_deadline = true;
                if (call->deadline == deadlines_.begin()) {
                    timer_cv_.notify_all();
                }
            }
            pending_.emplace(fields.message_id, call.release());
        }
        const Result sent = Send(&fields, body, false, deadline);
        if (sent != Result::kOk) {
            std::unique_lock<std::mutex> lock(state_mutex_);
            const auto it = pending_.find(fields.message_id);
            if (it == pending_.end() || it->second != registered) {
                // Already completed (Close, a lost connection, its time-out):
                // its callback has that result.
                return Result::kOk;
            }
            call.reset(registered);
            pending_.erase(it);
            if (call->has_deadline) {
                deadlines_.erase(call->deadline);
            }
            lock.unlock();
            promise = std::move(call->promise);
            return refuse(sent);
        }
        if (message_id != nullptr) {
            *message_id = fields.message_id;
        }
        return Result::kOk;
    }

    // Ends RequestAsync calls whose time-out has passed, from the first one
    // with a time-out until the connection ends.
    void TimerLoop()
    {
        std::vector<std::unique_ptr<Waiter>> expired;
        std::unique_lock<std::mutex> lock(state_mutex_);
        while (state_ == State::kConnected) {
            if (deadlines_.empty()) {
                timer_cv_.wait(lock);
            } else {
                // A copy: the entry may go while the lock is let go.
                const Clock::time_point next = deadlines_.begin()->first;
                timer_cv_.wait_until(lock, next);
            }
            const auto now = Clock::now();
            while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
                const auto it = pending_.find(deadlines_.begin()->second);
                deadlines_.erase(deadlines_.begin());
                if (it != pending_.end()) {
                    it->second->has_deadline = false;
                    expired.emplace_back(it->second);
                    pending_.erase(it);
                }
            }
            if (!expired.empty()) {
                lock.unlock();
                FinishAll(&expired, Result::kTimeout);
                lock.lock();
            }
        }
    }

    Result DoFlush(int timeout_ms)
    {
        if (ForkedAway()) {
            return ForkedResult();
        }
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (state_ == State::kIdle || state_ == State::kConnecting) {
                return StateResult();
            }
        }
        std::unique_lock<std::mutex> lock(write_mutex_);
        const auto settled = [this] {
            return write_dead_ || flusher_done_ || (outbox_.empty() && !writing_);
        };
        if (!WaitToWrite(&lock, DeadlineAfter(timeout_ms), settled)) {
            return Failed(Result::kTimeout,
                "packets still waiting to be written after " + std::to_string(timeout_ms) + " ms");
        }
        if (outbox_.empty() && !writing_ && !write_lost_) {
            return Result::kOk;
        }
        return write_closing_ ? Failed(Result::kClosed, "closed before every packet was written")
                              : Failed(Result::kDisconnected,
                                    "the connection failed before every packet was written");
    }

    ComponentOptions options_;

    mutable std::mutex state_mutex_;
    std::condition_variable closed_cv_;  // has_close_reason_ became true
    State state_ = State::kIdle;  // guarded by state_mutex_
    // fd_, server_name_ and component_id_ are written under state_mutex_ by
    // Connect before state_ becomes kConnected and never change afterwards,
    // so code that has seen kConnected (or runs on the threads Connect
    // started) reads them without the lock.
    int fd_ = -1;
    std::string server_name_;
    std::string component_id_;
    bool has_close_reason_ = false;  // guarded by state_mutex_
    bool reader_done_ = false;  // guarded by state_mutex_; ReaderLoop has returned
    std::condition_variable reader_done_cv_;
    // Close has begun: the reader only drops what comes, to the end.
    std::atomic<bool> closing_{false};
    CloseReason close_reason_ = CloseReason::kClosed;  // guarded by state_mutex_
    std::string lost_reason_;  // guarded by state_mutex_
    std::unordered_map<std::uint64_t, Waiter*> pending_;  // guarded by state_mutex_
    // The time-outs of RequestAsync calls, for the timer thread; guarded by
    // state_mutex_, and timer_cv_ is waited on with it.
    Deadlines deadlines_;
    std::condition_variable timer_cv_;
    std::thread timer_;  // started under state_mutex_
    // The process that connected, written by Connect like fd_; see ForkedAway.
    long connected_pid_ = 0;
    unsigned fork_generation_ = 0;
    std::atomic<bool> closed_in_other_process_{false};

    // Outgoing packets. Bytes go to the socket only from the thread that set
    // writing_, so packets never interleave.
    std::mutex write_mutex_;
    std::condition_variable write_cv_;  // callers: room in outbox_, the socket free
    std::condition_variable flush_cv_;  // writer thread: something to write
    std::condition_variable flusher_done_cv_;
    std::string outbox_;  // whole packets, in order; guarded by write_mutex_
    // What the holder of writing_ is writing; its own while writing_ is set.
    std::string write_spare_;
    bool writing_ = false;  // guarded by write_mutex_, like the next six
    int direct_waiting_ = 0;  // callers waiting to write themselves
    bool write_closing_ = false;  // Close: nothing more is accepted
    bool write_dead_ = false;  // a write failed or was cut: nothing more goes out
    bool write_lost_ = false;  // and packets accepted before went with it
    bool flusher_done_ = false;
    std::chrono::steady_clock::time_point last_write_end_;
    std::uint64_t read_at_last_write_ = 0;  // packets_read_ then
    std::atomic<std::uint64_t> packets_read_{0};  // by the reader
    // A caller's write that waits for room stops at Close; the writer
    // thread's only when the destructor gives up on it.
    std::atomic<bool> stop_direct_writes_{false};
    std::atomic<bool> stop_flusher_{false};
    std::thread flusher_;

    std::mutex handlers_mutex_;  // guards the six handlers
    RequestHandler on_request_;
    NotificationHandler on_notification_;
    ResponseHandler on_response_;
    UninitHandler on_uninit_;
    ConnectionLostHandler on_connection_lost_;
    LogHandler on_log_;
    // Whether on_request_ and on_log_ are set, for the reader to look at
    // without the lock.
    std::atomic<bool> has_request_handler_{false};
    std::atomic<bool> has_log_handler_{false};

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Event> queue_;  // guarded by queue_mutex_
    bool queue_stopped_ = false;  // guarded by queue_mutex_; set once by CloseWith
    // Handlers running on the handler threads; guarded by queue_mutex_ and
    // kept only with run_on_reader.
    int busy_workers_ = 0;
    // The reader runs a handler itself (set under queue_mutex_).
    std::atomic<bool> reader_handling_{false};
    // Guarded by queue_mutex_: the reader has pushed its last event; handler
    // threads that have not ended.
    bool reader_finished_ = false;
    int workers_running_ = 0;

    // A large body a handler thread is done with, for the reader to receive
    // a later one into (CFramer::Recycle); spare_waiting_ says, without the
    // lock, that one is there.
    std::mutex spare_mutex_;
    std::string spare_body_;  // guarded by spare_mutex_
    std::atomic<bool> spare_waiting_{false};

    // Written by Connect and joined by the destructor.
    std::thread reader_;
    std::vector<std::thread> workers_;
};

}  // namespace detail

using detail::CComponentImpl;

Component::Component(ComponentOptions options) : ptr_impl_(new CComponentImpl(options))
{
}

namespace {

// The state of Components destroyed in a process forked from the one that
// connected them. It is left as it is: its threads exist only in that other
// process, a lock may have been held at the fork and a condition variable
// waited on, so neither joining nor destroying is safe. Kept reachable.
std::mutex g_abandoned_mutex;
std::vector<std::unique_ptr<CComponentImpl>>* g_abandoned = nullptr;

void Abandon(std::unique_ptr<CComponentImpl> impl)
{
    std::lock_guard<std::mutex> lock(g_abandoned_mutex);
    if (g_abandoned == nullptr) {
        g_abandoned = new std::vector<std::unique_ptr<CComponentImpl>>();
    }
    g_abandoned->push_back(std::move(impl));
}

}  // namespace

Component::~Component()
{
    if (ptr_impl_->InOtherProcess()) {
        ptr_impl_->CloseInOtherProcess();
        Abandon(std::move(ptr_impl_));
        return;
    }
    ptr_impl_->CloseWith(CloseReason::kClosed);
    // Our end goes out after the last accepted packet; the host's end after
    // that tells us it has read everything.
    const auto deadline = std::chrono::steady_clock::now() + kCloseFlushTime;
    ptr_impl_->StopFlusher(deadline);
    ptr_impl_->StopReader(deadline);
    for (std::thread& worker : ptr_impl_->workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    if (ptr_impl_->timer_.joinable()) {
        ptr_impl_->timer_.join();
    }
    if (ptr_impl_->fd_ >= 0) {
        detail::CloseSocket(ptr_impl_->fd_);
    }
}

bool Component::ParseCommandLine(int argc, char** argv, std::string* server_name,
    std::string* component_id, std::vector<std::string>* rest)
{
    if (argc < 3 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr ||
        argv[1][0] == '\0' || argv[2][0] == '\0') {
        return false;
    }
    std::vector<std::string> arguments = detail::ProgramArguments(argc, argv);
    if (arguments.size() < 2 || arguments[0].empty() || arguments[1].empty()) {
        return false;
    }
    if (server_name != nullptr) {
        *server_name = arguments[0];
    }
    if (component_id != nullptr) {
        *component_id = arguments[1];
    }
    if (rest != nullptr) {
        rest->assign(std::make_move_iterator(arguments.begin() + 2),
            std::make_move_iterator(arguments.end()));
    }
    return true;
}

bool Component::Connect(const std::string& server_name, const std::string& component_id,
    int timeout_ms, std::string* error)
{
    const auto fail = [error](std::string why) {
        LastError() = why;
        if (error != nullptr) {
            *error = std::move(why);
        }
        return false;
    };
    if (server_name.empty()) {
        return fail("empty server name");
    }
    if (!detail::IsWireToken(component_id) || component_id == kServerId) {
        return fail("component id is empty, \"0\", or holds ':', CR, LF or NUL");
    }
    CComponentImpl& impl = *ptr_impl_;
    {
        std::lock_guard<std::mutex> lock(impl.state_mutex_);
        if (impl.state_ != CComponentImpl::State::kIdle) {
            return fail(
                impl.state_ == CComponentImpl::State::kClosed ? "closed" : "already connected");
        }
        impl.state_ = CComponentImpl::State::kConnecting;
    }
    const std::string path = ResolveSocketPath(server_name);
    int connect_error = 0;
    const int fd = detail::ConnectLocalSocket(path, timeout_ms, &connect_error);
    {
        std::lock_guard<std::mutex> lock(impl.state_mutex_);
        if (impl.state_ != CComponentImpl::State::kConnecting) {
            if (fd >= 0) {
                detail::CloseSocket(fd);
            }
            return fail("closed while connecting");
        }
        if (fd < 0) {
            impl.state_ = CComponentImpl::State::kIdle;
            // RunUntilClosed on another thread stops waiting for this attempt.
            impl.closed_cv_.notify_all();
            return fail("connect to " + path + ": " + detail::ErrorText(connect_error));
        }
        // Lets a write that waits for room notice Close.
        int timeout_error = 0;
        detail::SetSendTimeout(fd, kSendWaitSliceMs, &timeout_error);
        impl.fd_ = fd;
        impl.server_name_ = server_name;
        impl.component_id_ = component_id;
        impl.fork_generation_ = detail::ForkGeneration();
        impl.connected_pid_ = detail::ProcessId();
        impl.state_ = CComponentImpl::State::kConnected;
    }
    try {
        for (int i = 0; i < impl.options_.handler_threads; ++i) {
            {
                std::lock_guard<std::mutex> lock(impl.queue_mutex_);
                ++impl.workers_running_;
            }
            try {
                impl.workers_.emplace_back(&CComponentImpl::WorkerLoop, &impl);
            } catch (const std::system_error&) {
                std::lock_guard<std::mutex> lock(impl.queue_mutex_);
                --impl.workers_running_;
                throw;
            }
        }
        impl.flusher_ = std::thread(&CComponentImpl::FlusherLoop, &impl);
        impl.reader_ = std::thread(&CComponentImpl::ReaderLoop, &impl);
    } catch (const std::system_error& e) {
        {
            // No reader: the handler threads mustn't wait for it to end.
            std::lock_guard<std::mutex> lock(impl.queue_mutex_);
            impl.reader_finished_ = true;
        }
        // The destructor joins whatever did start.
        impl.CloseWith(CloseReason::kClosed);
        return fail(std::string("starting threads: ") + e.what());
    }
    return true;
}

Result Component::Request(const std::string& destination_id, const std::string& body,
    const Headers& headers, int timeout_ms, Packet* response)
{
    return ptr_impl_->DoRequest(destination_id, body, headers, timeout_ms, response);
}

Result Component::Request(
    const std::string& destination_id, const std::string& body, int timeout_ms, Packet* response)
{
    return ptr_impl_->DoRequest(destination_id, body, Headers(), timeout_ms, response);
}

Result Component::RequestAsync(const std::string& destination_id, const std::string& body,
    const Headers& headers, int timeout_ms, ResponseCallback done, std::uint64_t* message_id)
{
    return ptr_impl_->DoRequestAsync(
        destination_id, body, headers, timeout_ms, std::move(done), nullptr, message_id);
}

Result Component::RequestAsync(const std::string& destination_id, const std::string& body,
    int timeout_ms, ResponseCallback done)
{
    return ptr_impl_->DoRequestAsync(
        destination_id, body, Headers(), timeout_ms, std::move(done), nullptr, nullptr);
}

std::future<Response> Component::RequestAsync(const std::string& destination_id,
    const std::string& body, const Headers& headers, int timeout_ms)
{
    auto promise = std::make_unique<std::promise<Response>>();
    std::future<Response> future = promise->get_future();
    ptr_impl_->DoRequestAsync(
        destination_id, body, headers, timeout_ms, nullptr, std::move(promise), nullptr);
    return future;
}

std::future<Response> Component::RequestAsync(
    const std::string& destination_id, const std::string& body, int timeout_ms)
{
    return RequestAsync(destination_id, body, Headers(), timeout_ms);
}

Result Component::Notify(const std::string& destination_id, const std::string& body,
    const Headers& headers, std::uint64_t* message_id)
{
    Packet fields;
    fields.destination_id = destination_id;
    fields.message_id = NextMessageId();
    fields.extra_headers = headers;
    const Result result = ptr_impl_->Send(&fields, body, false, detail::kNoSendDeadline);
    if (result == Result::kOk && message_id != nullptr) {
        *message_id = fields.message_id;
    }
    return result;
}

Result Component::Reply(const Packet& request, const std::string& body, const Headers& headers)
{
    if (request.message_id == kNoMessageId) {
        return Failed(Result::kInvalidArgument, "Reply to a packet without a message id");
    }
    Packet fields;
    fields.destination_id = request.source_id;
    fields.message_id = request.message_id;
    fields.is_response = true;
    fields.extra_headers = headers;
    return ptr_impl_->Send(&fields, body, false, detail::kNoSendDeadline);
}

Result Component::SendPacket(const Packet& packet)
{
    Packet fields = HeaderOf(packet);
    return ptr_impl_->Send(&fields, packet.body, true, detail::kNoSendDeadline);
}

void Component::OnRequest(RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(ptr_impl_->handlers_mutex_);
    ptr_impl_->has_request_handler_.store(static_cast<bool>(handler));
    ptr_impl_->on_request_ = std::move(handler);
}

void Component::OnNotification(NotificationHandler handler)
{
    std::lock_guard<std::mutex> lock(ptr_impl_->handlers_mutex_);
    ptr_impl_->on_notification_ = std::move(handler);
}

void Component::OnResponse(ResponseHandler handler)
{
    std::lock_guard<std::mutex> lock(ptr_impl_->handlers_mutex_);
    ptr_impl_->on_response_ = std::move(handler);
}

void Component::OnUninit(UninitHandler handler)
{
    std::lock_guard<std::mutex> lock(ptr_impl_->handlers_mutex_);
    ptr_impl_->on_uninit_ = std::move(handler);
}

void Component::OnConnectionLost(ConnectionLostHandler handler)
{
    std::lock_guard<std::mutex> lock(ptr_impl_->handlers_mutex_);
    ptr_impl_->on_connection_lost_ = std::move(handler);
}

void Component::OnLog(LogHandler handler)
{
    std::lock_guard<std::mutex> lock(ptr_impl_->handlers_mutex_);
    ptr_impl_->has_log_handler_.store(static_cast<bool>(handler));
    ptr_impl_->on_log_ = std::move(handler);
}

void Component::Close()
{
    ptr_impl_->CloseWith(CloseReason::kClosed);
}

Result Component::Flush(int timeout_ms)
{
    return ptr_impl_->DoFlush(timeout_ms);
}

CloseReason Component::RunUntilClosed()
{
    CComponentImpl& impl = *ptr_impl_;
    if (impl.InOtherProcess()) {
        return CloseReason::kClosed;
    }
    std::unique_lock<std::mutex> lock(impl.state_mutex_);
    impl.closed_cv_.wait(lock,
        [&impl] { return impl.has_close_reason_ || impl.state_ == CComponentImpl::State::kIdle; });
    return impl.has_close_reason_ ? impl.close_reason_ : CloseReason::kClosed;
}

bool Component::WaitUntilClosed(int timeout_ms, CloseReason* reason)
{
    CComponentImpl& impl = *ptr_impl_;
    if (impl.InOtherProcess()) {
        if (reason != nullptr) {
            *reason = CloseReason::kClosed;
        }
        return true;
    }
    std::unique_lock<std::mutex> lock(impl.state_mutex_);
    const bool ended = impl.closed_cv_.wait_for(lock,
        std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
        [&impl] { return impl.has_close_reason_ || impl.state_ == CComponentImpl::State::kIdle; });
    if (ended && reason != nullptr) {
        *reason = impl.has_close_reason_ ? impl.close_reason_ : CloseReason::kClosed;
    }
    return ended;
}

bool Component::IsConnected() const
{
    if (ptr_impl_->ForkedAway()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(ptr_impl_->state_mutex_);
    return ptr_impl_->state_ == CComponentImpl::State::kConnected;
}

std::string Component::ComponentId() const
{
    std::lock_guard<std::mutex> lock(ptr_impl_->state_mutex_);
    return ptr_impl_->component_id_;
}

std::string Component::ServerName() const
{
    std::lock_guard<std::mutex> lock(ptr_impl_->state_mutex_);
    return ptr_impl_->server_name_;
}

}  // namespace lpccomponent
