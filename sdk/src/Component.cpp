#include "lpccomponent/lpccomponent.h"

#include "Codec.h"
#include "HostMessages.h"
#include "Polling.h"
#include "Socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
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

namespace detail {

// The state behind one Component. Its own namespace-scope class, so that it
// and the templates instantiated for it stay out of the exported symbols.
// Threads: the reader (ReaderLoop), the writer (FlusherLoop) and the handler
// threads (WorkerLoop) run from Connect until ~Component joins them;
// everything else may run on any thread. Locks are never nested: each of the
// locks below is released before another is taken.
class CComponentImpl {
public:
    using RequestHandler = Component::RequestHandler;
    using NotificationHandler = Component::NotificationHandler;
    using ResponseHandler = Component::ResponseHandler;
    using UninitHandler = Component::UninitHandler;
    using ConnectionLostHandler = Component::ConnectionLostHandler;

    enum class State { kIdle, kConnecting, kConnected, kLost, kClosed };

    // One Request waiting. Lives on the requesting thread's stack while it is
    // in pending_; the reader fills it in under state_mutex_.
    struct Waiter {
        explicit Waiter(std::string destination) : destination_id(std::move(destination)) { }
        std::string destination_id;
        bool done = false;  // guarded by state_mutex_, like the next two
        std::atomic<bool> ready{false};  // done, for a Request that polls
        Result result = Result::kOk;
        Packet response;
        std::condition_variable cv;  // waited on with state_mutex_
    };

    enum class EventKind { kRequest, kNotification, kResponse, kUninit, kConnectionLost };
    struct Event {
        EventKind kind = EventKind::kNotification;
        Packet packet;
        std::string reason;  // kConnectionLost only
    };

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
            return Result::kNotConnected;
        case State::kConnected:
            return Result::kOk;
        case State::kLost:
            return Result::kDisconnected;
        case State::kClosed:
            return Result::kClosed;
        }
        return Result::kClosed;
    }

    void SetCloseReason(CloseReason reason)  // state_mutex_ held
    {
        if (!has_close_reason_) {
            has_close_reason_ = true;
            close_reason_ = reason;
            closed_cv_.notify_all();
        }
    }

    void FailPending(Result result)  // state_mutex_ held
    {
        for (auto& entry : pending_) {
            Waiter* waiter = entry.second;
            waiter->done = true;
            waiter->ready.store(true, std::memory_order_release);
            waiter->result = result;
            waiter->cv.notify_one();
        }
        pending_.clear();
    }

    void CloseWith(CloseReason reason)
    {
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (state_ == State::kClosed) {
                return;
            }
            state_ = State::kClosed;
            SetCloseReason(reason);
            FailPending(Result::kClosed);
        }
        std::deque<Event> dropped;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            queue_stopped_ = true;
            dropped.swap(queue_);
        }
        queue_cv_.notify_all();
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

    // All events of one read at once: one lock, and one wake of the
    // handlers instead of one per packet.
    void PushAll(std::vector<Event>* events)
    {
        if (events->empty()) {
            return;
        }
        const bool several = events->size() > 1;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (!queue_stopped_) {
                for (Event& event : *events) {
                    queue_.push_back(std::move(event));
                }
            }
        }
        events->clear();
        if (several) {
            queue_cv_.notify_all();
        } else {
            queue_cv_.notify_one();
        }
    }

    // Reader thread. Responses go to their waiters at once; everything else
    // is added to events, in arrival order.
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
                    waiter->result = from_host && waiter->destination_id != kServerId
                        ? Result::kErrorResponse
                        : Result::kOk;
                    waiter->response = std::move(packet);
                    waiter->done = true;
                    waiter->ready.store(true, std::memory_order_release);
                    pending_.erase(it);
                    // Notify before unlocking: once the lock is free the waiter
                    // may return and its Waiter leave the stack.
                    waiter->cv.notify_one();
                    return;
                }
            }
            lock.unlock();
            events->push_back(Event{EventKind::kResponse, std::move(packet), {}});
            return;
        }
        EventKind kind = packet.need_response ? EventKind::kRequest : EventKind::kNotification;
        if (packet.source_id == kServerId && MayBeJsonObject(packet.body) &&
            detail::IsUninitBody(packet.body)) {
            kind = EventKind::kUninit;
        }
        events->push_back(Event{kind, std::move(packet), {}});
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
            // Only this thread adds to the queue, so it stays empty until
            // the handler has returned.
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (queue_stopped_ || busy_workers_ != 0 || !queue_.empty()) {
                return false;
            }
        }
        t_running_on_reader = this;
        Dispatch(event);
        t_running_on_reader = nullptr;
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
                Route(std::move(packet), &events);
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

        bool lost = false;
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (state_ == State::kConnected) {
                state_ = State::kLost;
                lost = true;
                if (!lost_reason_.empty()) {
                    why = lost_reason_;
                }
                FailPending(Result::kDisconnected);
            }
        }
        if (lost) {
            detail::ShutdownSocket(fd_);
            Push(Event{EventKind::kConnectionLost, {}, why});
        }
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

    void Dispatch(const Event& event)
    {
        switch (event.kind) {
        case EventKind::kRequest:
            if (const RequestHandler handler = Get(on_request_)) {
                handler(event.packet);
            }
            break;
        case EventKind::kNotification:
            if (const NotificationHandler handler = Get(on_notification_)) {
                handler(event.packet);
            }
            break;
        case EventKind::kResponse:
            if (const ResponseHandler handler = Get(on_response_)) {
                handler(event.packet);
            }
            break;
        case EventKind::kUninit:
            if (const UninitHandler handler = Get(on_uninit_)) {
                handler(event.packet);
            } else {
                CloseWith(CloseReason::kUninit);
            }
            break;
        case EventKind::kConnectionLost: {
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                SetCloseReason(CloseReason::kConnectionLost);
            }
            if (const ConnectionLostHandler handler = Get(on_connection_lost_)) {
                handler(event.reason);
            }
            break;
        }
        }
    }

    // Handler threads.
    void WorkerLoop()
    {
        for (;;) {
            Event event;
            {
                std::unique_lock<std::mutex> lock(queue_mutex_);
                queue_cv_.wait(lock, [this] { return queue_stopped_ || !queue_.empty(); });
                if (queue_stopped_) {
                    return;
                }
                event = std::move(queue_.front());
                queue_.pop_front();
                if (options_.run_on_reader) {
                    ++busy_workers_;
                }
            }
            Dispatch(event);
            if (options_.run_on_reader) {
                std::lock_guard<std::mutex> lock(queue_mutex_);
                --busy_workers_;
            }
            GiveBackBody(&event.packet.body);
        }
    }

    // Fills in fields->source_id unless keep_source, then writes the packet.
    Result Send(Packet* fields, const std::string& body, bool keep_source)
    {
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
        if (detail::CheckSendable(*fields, body.size(), options_.max_header_bytes, keep_source) !=
            nullptr) {
            return Result::kInvalidArgument;
        }
        thread_local std::string header;
        header.clear();
        detail::AppendHeader(*fields, body.size(), &header);
        const Result result = Write(header, body);
        if (header.capacity() > kQueuedPacketMax) {
            std::string().swap(header);  // a rare huge header keeps no memory
        }
        return result;
    }

    Result WriteEndResult() const  // write_mutex_ held, write_dead_ or write_closing_ set
    {
        return write_closing_ ? Result::kClosed : Result::kDisconnected;
    }

    // The order of packets on the wire is the order in which their writers
    // took write_mutex_. Whoever sets writing_ writes everything queued
    // before its own packet, so nothing overtakes.
    Result Write(const std::string& header, const std::string& body)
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
            write_cv_.wait(lock, [this, size] {
                return write_dead_ || write_closing_ || outbox_.size() + size <= kQueueLimitBytes;
            });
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
            write_cv_.wait(lock, [this] { return write_dead_ || write_closing_ || !writing_; });
            --direct_waiting_;
            if (write_dead_ || write_closing_) {
                return WriteEndResult();
            }
        }
        writing_ = true;
        write_spare_.swap(outbox_);
        lock.unlock();
        const detail::SendPiece pieces[3] = {{write_spare_.data(), write_spare_.size()},
            {header.data(), header.size()}, {body.data(), body.size()}};
        const int error = WriteOut(pieces, 3, &stop_direct_writes_);
        return error == 0 ? Result::kOk : WriteFailed(error);
    }

    // Writes pieces as the holder of writing_, then gives writing_ up; a
    // write that waits for room gives up once *stop is set. Returns 0 or
    // the errno of a failed write.
    int WriteOut(const detail::SendPiece* pieces, std::size_t count, const std::atomic<bool>* stop)
    {
        int error = 0;
        const bool sent = detail::SendAll(fd_, pieces, count, stop, &error);
        write_spare_.clear();
        bool flusher_has_work = false;
        {
            std::lock_guard<std::mutex> lock(write_mutex_);
            writing_ = false;
            last_write_end_ = std::chrono::steady_clock::now();
            read_at_last_write_ = packets_read_.load(std::memory_order_relaxed);
            if (!sent) {
                write_dead_ = true;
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

    // A write failed: part of a packet may be out, so the stream can't
    // carry another, and what was queued is lost with the connection.
    Result WriteFailed(int error)
    {
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            if (state_ == State::kClosed) {
                return Result::kClosed;
            }
            if (lost_reason_.empty()) {
                lost_reason_ = "send failed: " + detail::ErrorText(error);
            }
        }
        // The reader wakes up and reports the connection lost.
        detail::ShutdownSocket(fd_);
        return Result::kDisconnected;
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

    Result DoRequest(const std::string& destination_id, const std::string& body,
        const Headers& headers, int timeout_ms, Packet* response)
    {
        if (t_running_on_reader == this) {
            return Result::kInvalidArgument;
        }
        Packet fields;
        fields.destination_id = destination_id;
        fields.message_id = NextMessageId();
        fields.need_response = true;
        fields.extra_headers = headers;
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
        const Result sent = Send(&fields, body, false);
        // Per requesting thread: polls while its answers come within the bound.
        thread_local detail::PollRecord polls;
        const long long bound = sent == Result::kOk && timeout_ms != 0
            ? std::min(detail::PollBoundNs(options_.spin_us),
                  timeout_ms < 0 ? LLONG_MAX : static_cast<long long>(timeout_ms) * 1000000)
            : 0;
        const long long start = detail::SteadyNs();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
        polls.Poll(bound, 64, [&waiter]() { return waiter.ready.load(std::memory_order_acquire); });
        std::unique_lock<std::mutex> lock(state_mutex_);
        if (sent != Result::kOk) {
            pending_.erase(fields.message_id);
            return waiter.done ? waiter.result : sent;
        }
        const auto done = [&waiter] { return waiter.done; };
        if (timeout_ms < 0) {
            waiter.cv.wait(lock, done);
        } else if (!waiter.cv.wait_until(lock, deadline, done)) {
            pending_.erase(fields.message_id);
            return Result::kTimeout;
        }
        polls.NoteUnpolled(detail::SteadyNs() - start, bound);
        if (response != nullptr &&
            (waiter.result == Result::kOk || waiter.result == Result::kErrorResponse)) {
            *response = std::move(waiter.response);
        }
        return waiter.result;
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
    bool flusher_done_ = false;
    std::chrono::steady_clock::time_point last_write_end_;
    std::uint64_t read_at_last_write_ = 0;  // packets_read_ then
    std::atomic<std::uint64_t> packets_read_{0};  // by the reader
    // A caller's write that waits for room stops at Close; the writer
    // thread's only when the destructor gives up on it.
    std::atomic<bool> stop_direct_writes_{false};
    std::atomic<bool> stop_flusher_{false};
    std::thread flusher_;

    std::mutex handlers_mutex_;  // guards the five handlers
    RequestHandler on_request_;
    NotificationHandler on_notification_;
    ResponseHandler on_response_;
    UninitHandler on_uninit_;
    ConnectionLostHandler on_connection_lost_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Event> queue_;  // guarded by queue_mutex_
    bool queue_stopped_ = false;  // guarded by queue_mutex_; set once by CloseWith
    // Handlers running on the handler threads; guarded by queue_mutex_ and
    // kept only with run_on_reader.
    int busy_workers_ = 0;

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

Component::~Component()
{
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
    if (server_name != nullptr) {
        *server_name = argv[1];
    }
    if (component_id != nullptr) {
        *component_id = argv[2];
    }
    if (rest != nullptr) {
        rest->clear();
        for (int i = 3; i < argc && argv[i] != nullptr; ++i) {
            rest->emplace_back(argv[i]);
        }
    }
    return true;
}

bool Component::Connect(const std::string& server_name, const std::string& component_id,
    int timeout_ms, std::string* error)
{
    const auto fail = [error](std::string why) {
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
        impl.state_ = CComponentImpl::State::kConnected;
    }
    try {
        for (int i = 0; i < impl.options_.handler_threads; ++i) {
            impl.workers_.emplace_back(&CComponentImpl::WorkerLoop, &impl);
        }
        impl.flusher_ = std::thread(&CComponentImpl::FlusherLoop, &impl);
        impl.reader_ = std::thread(&CComponentImpl::ReaderLoop, &impl);
    } catch (const std::system_error& e) {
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

Result Component::Notify(const std::string& destination_id, const std::string& body,
    const Headers& headers, std::uint64_t* message_id)
{
    Packet fields;
    fields.destination_id = destination_id;
    fields.message_id = NextMessageId();
    fields.extra_headers = headers;
    const Result result = ptr_impl_->Send(&fields, body, false);
    if (result == Result::kOk && message_id != nullptr) {
        *message_id = fields.message_id;
    }
    return result;
}

Result Component::Reply(const Packet& request, const std::string& body, const Headers& headers)
{
    if (request.message_id == kNoMessageId) {
        return Result::kInvalidArgument;
    }
    Packet fields;
    fields.destination_id = request.source_id;
    fields.message_id = request.message_id;
    fields.is_response = true;
    fields.extra_headers = headers;
    return ptr_impl_->Send(&fields, body, false);
}

Result Component::SendPacket(const Packet& packet)
{
    Packet fields = HeaderOf(packet);
    return ptr_impl_->Send(&fields, packet.body, true);
}

void Component::OnRequest(RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(ptr_impl_->handlers_mutex_);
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

void Component::Close()
{
    ptr_impl_->CloseWith(CloseReason::kClosed);
}

CloseReason Component::RunUntilClosed()
{
    CComponentImpl& impl = *ptr_impl_;
    std::unique_lock<std::mutex> lock(impl.state_mutex_);
    impl.closed_cv_.wait(lock,
        [&impl] { return impl.has_close_reason_ || impl.state_ == CComponentImpl::State::kIdle; });
    return impl.has_close_reason_ ? impl.close_reason_ : CloseReason::kClosed;
}

bool Component::WaitUntilClosed(int timeout_ms, CloseReason* reason)
{
    CComponentImpl& impl = *ptr_impl_;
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
