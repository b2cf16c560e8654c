// lpccomponent: the component side of an lpcserver message bus.
//
// A component is a process that the host's lpcserver library launched. It
// connects back to the host over a local Unix socket and then exchanges
// packets with the host (id "0") and, through the host, with other
// components. This header needs only the C++17 standard library; the *Json
// conveniences need <lpccomponent/json.h> as well, which brings in the
// header-only nlohmann/json. The library itself uses POSIX, links only the
// standard library and uses no Qt.
//
// Command line. The host starts every component as
//     <program> <server_name> <component_id> <extra args...>
// Component::ParseCommandLine splits that up; pass both names to Connect.
//
// Who may connect. The host accepts a connection only when the process on
// the other end of the socket (its pid, as the kernel reports it) is the very
// process the host launched. A launcher script must therefore `exec` the real
// program rather than run it as a child, and the program must not hand the
// connecting to a forked helper. A refused connection is closed by the host
// at once; Connect has already returned true by then, so the refusal shows up
// as a lost connection.
//
// Where the socket is. A server name that starts with '/' is the socket path
// itself. Any other name lives in $TMPDIR (or /tmp when TMPDIR is unset or
// empty), so a component must see the same TMPDIR as its host; the host's
// children inherit its environment, so this only goes wrong when a launcher
// changes TMPDIR. On Windows the name is a named pipe's: "\\.\pipe\NAME",
// or the name itself when it starts with "\\.\pipe\", as QLocalServer
// listens on it. ResolveSocketPath shows the path that Connect will use.
//
// Threads. Every Component runs one reader thread, one writer thread (it
// writes the packets queued during a burst, see Notify) and
// ComponentOptions::handler_threads handler threads (1 by default). The
// reader only reads: it hands each response to the Request call waiting for
// it and queues everything else. Handlers run on the handler threads, never
// on the reader and never on the caller of Connect, so a handler may call
// Request, Notify, Reply and Close itself without deadlocking. With one
// handler thread, handlers run one at a time in arrival order; with more,
// several run at once and their order is not kept. A handler that blocks in
// Request holds its handler thread for that long: if two components may
// request each other from their handlers, give each at least two threads.
// Request, Notify, Reply, SendPacket and Close may be called from any thread
// at any time, concurrently; every packet goes out whole, never interleaved
// with another. A handler must not destroy its own Component. A request
// handler that throws has its request answered with the error response
// kErrorRequestHandlerFailed; an exception from any other handler or
// callback is reported to OnLog and goes no further.
//
// The end of the connection never waits for a handler: the reader itself
// records a lost connection (RunUntilClosed returns at once) and closes on
// an unhandled "componentUninit", while a long handler is still running.
//
// fork(). A Component belongs to the process that connected it. In a child
// created by fork() its threads don't exist: there, calls that send return
// kNotConnected, Close and the destructor only close the child's copy of
// the descriptor (the parent's connection goes on), and nothing is joined.
#ifndef LPCCOMPONENT_LPCCOMPONENT_H
#define LPCCOMPONENT_LPCCOMPONENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

// On Windows: dllexport while lpccomponent.dll is built, dllimport for its
// users (LPCCOMPONENT_STATIC for a static link).
#if defined(_WIN32)
#if defined(LPCCOMPONENT_BUILDING)
#define LPCCOMPONENT_EXPORT __declspec(dllexport)
#elif defined(LPCCOMPONENT_STATIC)
#define LPCCOMPONENT_EXPORT
#else
#define LPCCOMPONENT_EXPORT __declspec(dllimport)
#endif
#elif defined(LPCCOMPONENT_BUILDING)
#define LPCCOMPONENT_EXPORT __attribute__((visibility("default")))
#else
#define LPCCOMPONENT_EXPORT
#endif

namespace lpccomponent {

namespace detail {
class CComponentImpl;
// The JSON type of the *Json conveniences, JsonType<Any>::type: defined by
// <lpccomponent/json.h>, so that this header needs no JSON library of its
// own. The conveniences are templates only so that it is looked up where
// they are used.
template <class Any> struct JsonType;
template <class Any> using Json = typename JsonType<Any>::type;
}  // namespace detail

// The host's own id, as source or destination.
inline constexpr char kServerId[] = "0";

// "No message id" in Packet::message_id and on the wire.
inline constexpr std::uint64_t kNoMessageId = 0xFFFFFFFFFFFFFFFFULL;

// Largest body one packet may carry (1.5 GiB), in either direction; the host
// uses the same bound. Larger bodies are refused before anything is written
// (kInvalidArgument), and an incoming header that announces more ends the
// connection.
inline constexpr std::uint64_t kMaxBodyBytes = 0x60000000;

// Default bound on one incoming header; a longer header ends the connection.
inline constexpr std::size_t kDefaultMaxHeaderBytes = std::size_t{1} << 20;

// Default of ComponentOptions::spin_us.
inline constexpr int kDefaultSpinMicroseconds = 100;

// The SDK's own error response (docs/PROTOCOL.md): a request that has no
// handler, or whose handler threw, is answered at once by a response with
// the extra header kErrorHeaderKey holding the code and the body
// {"errorCode":"<code>","errorModule":"<component id>"}. A Request that gets
// one returns kErrorResponse.
inline constexpr char kErrorHeaderKey[] = "lpc-error";
inline constexpr int kErrorNoRequestHandler = 3001;
inline constexpr int kErrorRequestHandlerFailed = 3002;

// Extra header lines, written in ascending byte order of key. Keys and values
// must be non-empty and contain no ':', '\r', '\n' or NUL: the wire format
// escapes nothing, so such text would not arrive intact. The seven keys of
// the fixed header ("version", "source-id", "destination-id", "message-id",
// "need-response", "is-response", "body-size") can't be used.
using Headers = std::map<std::string, std::string>;

// One packet as received (or, for SendPacket, as sent).
struct Packet {
    std::string source_id;
    std::string destination_id;
    std::uint64_t message_id = kNoMessageId;
    bool need_response = false;  // a request: answer it with Reply
    bool is_response = false;
    Headers extra_headers;
    std::string body;

    // The body as JSON; a discarded value (is_discarded()) when it isn't.
    // Needs <lpccomponent/json.h>.
    template <class Any = void> detail::Json<Any> BodyJson() const
    {
        return detail::Json<Any>::parse(body, nullptr, false);
    }
};

enum class Result {
    kOk = 0,
    kTimeout,  // no response within the time-out
    kErrorResponse,  // the host answered instead of an unreachable destination;
                     // the response holds its body (see ParseErrorResponse)
    kDisconnected,  // the connection was lost, before or while waiting
    kClosed,  // Close() was called, before or while waiting
    kNotConnected,  // Connect has not succeeded on this Component
    kInvalidArgument,  // empty or unsendable id, header or message id; body too large
};

// "ok", "timeout", ... for log lines.
LPCCOMPONENT_EXPORT const char* ResultName(Result result);

// What went wrong in the calling thread's last call of a Component (any
// Component) that returned something other than kOk, or whose Connect
// failed, in words: e.g. "destination id is empty or holds ':', CR, LF or
// NUL" for a kInvalidArgument, "no response from c2 within 200 ms" for a
// kTimeout.
// A call that succeeds leaves it as it was; empty before any failure.
LPCCOMPONENT_EXPORT std::string LastErrorText();

// The outcome of an asynchronous request (Component::RequestAsync): the
// result, and on kOk and kErrorResponse the response.
struct Response {
    Result result = Result::kOk;
    Packet packet;
};

// Why RunUntilClosed returned.
enum class CloseReason {
    kClosed,  // Close() was called (or Connect never succeeded)
    kUninit,  // the host sent "componentUninit" and no OnUninit handler was set
    kConnectionLost,  // the host closed the connection, or it failed
};

struct ComponentOptions {
    // Threads that run handlers; at least 1.
    int handler_threads = 1;
    // Incoming header bound, terminator included.
    std::size_t max_header_bytes = kDefaultMaxHeaderBytes;
    // A request or notification for which this returns true is handled on
    // the reader thread itself when no handler is running and none is
    // queued: one thread hand-off less per packet. Nothing is read while such
    // a handler runs, and a Request made from it returns kInvalidArgument at
    // once (its response could never be read; RequestAsync works there).
    // Called on the reader thread.
    // Empty: every handler runs on the handler threads.
    std::function<bool(const Packet& packet)> run_on_reader;
    // True (the default): every packet is written by its own call before
    // that call returns, so kOk means the socket took it, and Close ends the
    // connection at once. False: a packet that comes within a burst (another
    // one being written or just written) is queued and written together with
    // the rest of the burst by the Component's writer thread, which carries
    // bursts of small packets several times faster; see Notify for what kOk
    // means then.
    bool write_each_packet = true;
    // How long, in microseconds, the reader polls for the next packet after
    // one, and a Request for its response, before the thread sleeps. Where
    // idle CPUs sleep deeply, a wake-up from sleep costs tens of
    // microseconds, more than the rest of a round trip; polling costs CPU
    // time instead. 0 or less: never poll; at most 1000. Polling stays off in
    // a process that may use fewer than 4 CPUs, at most one thread per 4
    // CPUs polls at a time, and a thread whose waits keep outlasting the
    // bound stops polling by itself for a growing number of waits.
    int spin_us = kDefaultSpinMicroseconds;
};

// The socket path for a server name, from the environment of this process.
LPCCOMPONENT_EXPORT std::string ResolveSocketPath(const std::string& server_name);

// True when body is the host's error answer for a packet it could not
// deliver, e.g. {"errorCode":"1007","errorModule":"0"}: 1007 the destination
// has no connection, 1008 its connection is closed, 1009 it is not writable.
// Fills the two texts (either pointer may be null).
LPCCOMPONENT_EXPORT bool ParseErrorResponse(
    const std::string& body, std::string* error_code, std::string* error_module);

// One connection to the host. Neither copyable nor movable. The destructor
// closes the connection and waits for the reader and handler threads; never
// destroy a Component from one of its own handlers.
class LPCCOMPONENT_EXPORT Component {
public:
    using RequestHandler = std::function<void(const Packet& request)>;
    using NotificationHandler = std::function<void(const Packet& notification)>;
    using ResponseHandler = std::function<void(const Packet& response)>;
    using UninitHandler = std::function<void(const Packet& packet)>;
    using ConnectionLostHandler = std::function<void(const std::string& reason)>;
    // result, and on kOk and kErrorResponse the response (else an empty packet).
    using ResponseCallback = std::function<void(Result result, const Packet& response)>;
    using LogHandler = std::function<void(const std::string& message)>;

    explicit Component(ComponentOptions options = ComponentOptions());
    ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // Reads <program> <server_name> <component_id> <extra args...>. False when
    // either name is missing or empty; any output pointer may be null. The
    // texts are UTF-8: on Windows, when argv is this process's own (ANSI, so
    // lossy), they come from its wide command line.
    static bool ParseCommandLine(int argc, char** argv, std::string* server_name,
        std::string* component_id, std::vector<std::string>* rest);

    // Connects and starts the reader and handler threads. While the socket
    // does not exist yet or refuses (no listener, full backlog), retries for up
    // to timeout_ms (0: one attempt). On failure returns false and, if error is
    // not null, says why; Connect may then be tried again. A Component
    // connects once: after a successful Connect, later calls return false.
    // Set the handlers first to see every packet.
    bool Connect(const std::string& server_name, const std::string& component_id, int timeout_ms,
        std::string* error = nullptr);

    // Sends a request and blocks until its response arrives. timeout_ms
    // bounds the whole call, writing the request included (negative: no
    // limit): a host that doesn't read can't hold it longer. On kOk and
    // kErrorResponse, *response (if not null) holds the response;
    // kErrorResponse is an error answer from the host (an unreachable
    // destination) or from the destination's SDK (no request handler, or
    // one that threw; see kErrorHeaderKey). A response that arrives after
    // the time-out goes to the OnResponse handler. When the time-out comes
    // in the middle of the write, the rest of the packet is still written,
    // by the writer thread, and the call returns kTimeout.
    Result Request(const std::string& destination_id, const std::string& body,
        const Headers& headers, int timeout_ms, Packet* response);
    Result Request(const std::string& destination_id, const std::string& body, int timeout_ms,
        Packet* response);

    // The same without waiting: writes the request (within timeout_ms, as
    // Request does) and returns. On kOk, done runs exactly once, on a
    // handler thread, with the response, kErrorResponse, kTimeout (no
    // response within timeout_ms of the call; negative: no limit),
    // kDisconnected or kClosed (when the connection ends first: then, with
    // Close, still on a handler thread, before the destructor returns). Any
    // other result: nothing was sent, done never runs. Unlike Request, this
    // may be called from a handler that runs on the reader (run_on_reader).
    Result RequestAsync(const std::string& destination_id, const std::string& body,
        const Headers& headers, int timeout_ms, ResponseCallback done,
        std::uint64_t* message_id = nullptr);
    Result RequestAsync(const std::string& destination_id, const std::string& body, int timeout_ms,
        ResponseCallback done);
    // With a future instead of a callback; it is made ready by the SDK's own
    // threads, so a handler may wait for it, except one that runs on the
    // reader (its response could never be read). A request that could not
    // be sent gives a future that is ready at once, with that result.
    std::future<Response> RequestAsync(const std::string& destination_id, const std::string& body,
        const Headers& headers, int timeout_ms);
    std::future<Response> RequestAsync(
        const std::string& destination_id, const std::string& body, int timeout_ms);

    // One-way message. It carries a fresh message id (stored in *message_id if
    // not null): should the destination be unreachable, the host's error
    // answer arrives with that id at the OnResponse handler.
    //
    // What kOk means, for Notify, Reply, Request and SendPacket alike: with
    // ComponentOptions::write_each_packet (the default), the socket took the
    // packet. Without it, the packet was accepted for this connection, in
    // call order. A lone packet
    // is written before the call returns; one of a burst may still be queued
    // (up to 256 KiB of small packets; a caller that finds the queue full
    // waits, as it would for a full socket; a packet above 64 KiB is always
    // written by its caller). Should a later write fail, the queued packets
    // are lost with the connection: it ends as if the host had closed it
    // (OnConnectionLost, later calls kDisconnected).
    Result Notify(const std::string& destination_id, const std::string& body,
        const Headers& headers = Headers(), std::uint64_t* message_id = nullptr);

    // Answers a received request: to its source, with its message id.
    Result Reply(
        const Packet& request, const std::string& body, const Headers& headers = Headers());

    // The same with JSON bodies, written compact (invalid UTF-8 in strings
    // replaced). RequestJson parses the response body into *response_json
    // (a discarded value when it isn't JSON) on kOk and kErrorResponse.
    // These need <lpccomponent/json.h>.
    template <class Any = void>
    Result RequestJson(const std::string& destination_id, const detail::Json<Any>& body,
        int timeout_ms, detail::Json<Any>* response_json, Packet* response = nullptr)
    {
        Packet received;
        const Result result = Request(destination_id, DumpJson<Any>(body), timeout_ms, &received);
        if (result == Result::kOk || result == Result::kErrorResponse) {
            if (response_json != nullptr) {
                *response_json = received.BodyJson<Any>();
            }
            if (response != nullptr) {
                *response = std::move(received);
            }
        }
        return result;
    }
    template <class Any = void>
    Result NotifyJson(const std::string& destination_id, const detail::Json<Any>& body,
        const Headers& headers = Headers(), std::uint64_t* message_id = nullptr)
    {
        return Notify(destination_id, DumpJson<Any>(body), headers, message_id);
    }
    template <class Any = void>
    Result ReplyJson(
        const Packet& request, const detail::Json<Any>& body, const Headers& headers = Headers())
    {
        return Reply(request, DumpJson<Any>(body), headers);
    }
    // Tells the host's library that this component is ready for work: a
    // load entry with "waitFor":"ready" counts as loaded only from then on.
    // Call it once, after Connect, when set-up is done; without such an
    // entry it is an ordinary notification to the host.
    Result NotifyReady() { return Notify(kServerId, "{\"method\":\"componentReady\"}"); }
    template <class Any = void> static std::string DumpJson(const detail::Json<Any>& body)
    {
        return body.dump(-1, ' ', false, detail::Json<Any>::error_handler_t::replace);
    }

    // Writes packet exactly as given (source id, message id and flags
    // included), for tools and tests. The host drops packets whose source id
    // is not this component's. The destination id may be empty here: the
    // host answers such a packet with an error response (1007).
    Result SendPacket(const Packet& packet);

    // Handlers may be set, replaced or cleared (empty function) at any time.
    // A request with no handler is answered at once with the error response
    // kErrorNoRequestHandler; notifications and responses with no handler
    // are dropped (and reported to OnLog).
    void OnRequest(RequestHandler handler);
    void OnNotification(NotificationHandler handler);
    // Responses no Request waits for: late ones, and the host's error answers
    // to notifications.
    void OnResponse(ResponseHandler handler);
    // The host's {"method":"componentUninit"}: it wants this process to end
    // soon and kills it after a while. Without a handler the Component closes
    // itself and RunUntilClosed returns kUninit.
    void OnUninit(UninitHandler handler);
    // The connection ended without Close(): the host closed it (refused, shut
    // down, replaced by a newer connection of this id) or it failed. Waiting
    // requests have already returned kDisconnected. Runs on a handler thread
    // after the handlers before it, even when the Component is closed or
    // destroyed meanwhile.
    void OnConnectionLost(ConnectionLostHandler handler);
    // What the SDK drops or contains, one line each: a response nobody waits
    // for with no OnResponse handler, a packet for a handler that isn't set,
    // a request answered with the SDK's error response, an exception from a
    // handler. Called on the thread that drops it (the reader or a handler
    // thread), so keep it short; it must not throw. Empty: nothing is said.
    void OnLog(LogHandler handler);

    // Ends the connection. Returns at once, from any thread, handlers
    // included; received packets not yet handled are dropped, waiting
    // requests return kClosed (RequestAsync callbacks still run, with
    // kClosed, on the handler threads; a queued OnConnectionLost runs too),
    // handlers already running finish on their threads. Without write_each_packet, packets already
    // accepted for writing are still written, by the writer thread, before the connection ends.
    // Only the writing half is ended then: the host reads everything up to that end and then ends
    // its own, and until then what it still sends is read and dropped. The destructor waits for
    // that, up to 2 s in all (for a host that has stopped reading), and then drops the rest. A call
    // blocked on a full socket returns kClosed within some 20 ms; part of its packet may be out, so
    // what was queued is dropped with it. A process that ends without destroying its Component
    // (_exit, abort) may lose what was still queued; write_each_packet (the default) avoids that.
    void Close();

    // Waits until every packet accepted so far has been written (without
    // write_each_packet, some may still be queued; with it, only the rest of
    // a Request that timed out in the middle of its write), for at most
    // timeout_ms (negative: no limit). kOk when they all went out, kTimeout
    // when some are still waiting, kDisconnected or kClosed when the
    // connection ended with some unwritten, kNotConnected before Connect.
    // After Close, it reports on what the writer thread still writes.
    Result Flush(int timeout_ms);

    // Blocks until Close(), an unhandled uninit, or a lost connection.
    CloseReason RunUntilClosed();
    // The same with a limit; false when timeout_ms ran out first.
    bool WaitUntilClosed(int timeout_ms, CloseReason* reason = nullptr);

    // Connected and neither closed nor lost.
    bool IsConnected() const;
    // Set by a successful Connect.
    std::string ComponentId() const;
    std::string ServerName() const;

private:
#if defined(_MSC_VER)
// Users of the DLL never reach the private pointer; cl would ask for its type
// to be exported too (C4251).
#pragma warning(push)
#pragma warning(disable : 4251)
#endif
    std::unique_ptr<detail::CComponentImpl> ptr_impl_;
#if defined(_MSC_VER)
#pragma warning(pop)
#endif
};

}  // namespace lpccomponent

#endif  // LPCCOMPONENT_LPCCOMPONENT_H
