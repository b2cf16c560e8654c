// lpcserver: makes the host process the hub of a local message bus.
//
// The host calls Init and StartListen; the library then listens on a local
// socket, launches component processes, routes packets between the host and
// the components, and answers JSON requests addressed to the server id "0".
//
// This header needs only the C++ standard library.
#ifndef LPCSERVER_LPCSERVER_H
#define LPCSERVER_LPCSERVER_H

#include <map>
#include <string>

// On Windows the functions leave lpcserver.dll through its export table:
// dllexport while it is built, dllimport for its users (LPCSERVER_STATIC for
// a static link).
#if defined(_WIN32)
#if defined(LPCSERVER_BUILDING)
#define LPCSERVER_EXPORT __declspec(dllexport)
#elif defined(LPCSERVER_STATIC)
#define LPCSERVER_EXPORT
#else
#define LPCSERVER_EXPORT __declspec(dllimport)
#endif
#elif defined(LPCSERVER_BUILDING)
#define LPCSERVER_EXPORT __attribute__((visibility("default")))
#else
#define LPCSERVER_EXPORT
#endif

namespace lpcserver {

// Request from the host to a component (or to "0" through SendEx) that
// expects a response.
struct tag_LPCRequestData {
    std::string destination_id;
    std::map<std::string, std::string> extra_headers;
    std::string body;
};

// Filled by SendEx and Send-with-response on success only.
struct tag_LPCResponseData {
    std::string source_id;
    std::map<std::string, std::string> extra_headers;
    std::string body;
};

// The host's answer to a callback record whose need_response is true: copy its
// message_id and set destination_id to its source_id.
struct tag_LPCReplyData {
    unsigned long long message_id = 0xFFFFFFFFFFFFFFFFULL;
    std::string destination_id;
    std::map<std::string, std::string> extra_headers;
    std::string body;
};

// One-way message to a component, or a fire-and-forget request to "0".
struct tag_LPCNotifyData {
    std::string destination_id;
    std::map<std::string, std::string> extra_headers;
    std::string body;
};

// One incoming message; valid only during the callback call.
struct tag_LPCCallBackData {
    unsigned long long message_id = 0xFFFFFFFFFFFFFFFFULL;
    bool is_response = false;
    bool need_response = false;
    std::string source_id;
    std::string destination_id;
    std::map<std::string, std::string> extra_headers;
    std::string body;
};

// May run on several library threads at once; it must be reentrant. Its
// result is ignored.
typedef bool (*LPCInvokeCallBack)(const tag_LPCCallBackData& data, void* user_data);

// "No message id" on the wire and in the records.
constexpr unsigned long long kNoMessageId = 0xFFFFFFFFFFFFFFFFULL;

// Largest body one packet may carry (1.5 GiB), in either direction: a
// connection that announces more is ended, and Send, SendEx, Reply and
// Notify refuse a larger body with kErrorBodyTooLarge before sending
// anything.
constexpr unsigned long long kMaxBodyBytes = 0x60000000ULL;

// Codes read with GetLPCLastError(). 0 means no failure was ever recorded on
// the calling thread; a successful call never clears a code.
constexpr int kErrorNone = 0;
constexpr int kErrorBadServerRequest = 498;  // request to "0" without usable "method" or data
constexpr int kErrorAlreadyInitialised = 500;  // Init while set up, or after an own-thread Uninit
constexpr int kErrorNotInitialised = 501;  // library not initialised
constexpr int kErrorHostThread = 502;  // hosting thread could not be created, or a Qt
                                       // application object already exists
constexpr int kErrorEmptyProgramPath = 1000;  // component added with an empty program path
constexpr int kErrorBatchLoadFailed = 1001;  // JSON "errorCode" only: a load batch entry failed
constexpr int kErrorComponentBusy = 1002;  // component already part of a running batch
constexpr int kErrorBatchWaitTimedOut = 1003;  // JSON "errorCode" only: a load wait timed out
constexpr int kErrorPeerClosed = 1004;  // the component closed its connection
constexpr int kErrorStaleStillAlive = 1005;  // stale program instance survived termination
constexpr int kErrorStaleKillFailed = 1006;  // terminating a stale program instance failed
constexpr int kErrorNoConnection = 1007;  // no connection registered for the destination
constexpr int kErrorConnectionClosed = 1008;  // the connection is closed
constexpr int kErrorNotWritable = 1009;  // connection not attached, gone, or over its limit
constexpr int kErrorWriteFailed = 1010;  // writing to the socket failed
constexpr int kErrorSendNoDestination = 1012;  // Send/SendEx with an empty destination id
constexpr int kErrorNotifyNoDestination = 1013;  // Notify with an empty destination id
constexpr int kErrorReplyInvalid = 1014;  // Reply with an empty destination or no message id
constexpr int kErrorNoResponse = 1015;  // no response in time, or request ended without one
constexpr int kErrorUnknownMethod = 1500;  // "method" not handled by that entry point
constexpr int kErrorBodyTooLarge = 2001;  // body above kMaxBodyBytes; nothing was sent
constexpr int kErrorBadExtraHeader = 2002;  // an extra header's key or value can't go on the
                                            // wire (empty key; ':' in the key; CR, LF or NUL;
                                            // a fixed field's name); nothing was sent
constexpr int kErrorSocketPathTooLong = 2003;  // StartListen: the socket path for the server
                                               // name is longer than a local socket's may be
                                               // (107 bytes, 106 in a Qt 6 build); the log
                                               // gives the path, its length and the limit
constexpr int kErrorNoQtApplication = 2004;  // Init(name, false) without a QCoreApplication
constexpr int kErrorInvalidComponentId = 2005;  // a load entry's id can't be on the wire (empty,
                                                // "0", or holding ':', CR, LF or NUL); it was
                                                // not started
constexpr int kErrorWouldBlockEventLoop = 2006;  // a wait for the bus on the thread that runs its
                                                 // event loop (a BatchWaiter there) could never
                                                 // end; nothing was sent
constexpr int kErrorNoWorkingDirectory = 2007;  // a component's "workingDirectory" is no folder
constexpr int kErrorControlUnavailable = 2008;  // the control socket could not be set up
constexpr int kErrorControlRefused = 2009;  // JSON "errorCode" only: the host allows lpcctl to
                                            // look, not to load or unload

// Sets the library up. own_thread false: everything lives on the calling
// thread, which must own the process's QCoreApplication and run its event
// loop (without an application object, 2004). own_thread true: the library
// runs its own Qt thread; not available when the process already has a
// QCoreApplication (502), and at most once per process (later Init calls
// fail with 500).
LPCSERVER_EXPORT bool Init(const std::string& server_name, bool own_thread);

// Tears everything down: components are ended, connections closed. Always
// returns false. In own-thread mode a process that exits without it is torn
// down the same way at exit. exit() from a callback (on one of the library's
// threads) tears nothing down and ends the process at once; its components
// end with it.
LPCSERVER_EXPORT bool Uninit();

// Listens under the server name. An absolute name is the socket path; any
// other name lives in the temporary folder (TMPDIR, else /tmp). Fails when
// another server already answers under that name, and with
// kErrorSocketPathTooLong when that path is too long for a local socket.
LPCSERVER_EXPORT bool StartListen();
LPCSERVER_EXPORT bool StopListen();

// Asynchronous request: returns its message id (the response reaches the
// callback with is_response true), or kNoMessageId on failure.
LPCSERVER_EXPORT unsigned long long Send(const tag_LPCRequestData& request);

// Synchronous request; time_out in milliseconds, -1 waits without limit.
LPCSERVER_EXPORT bool Send(
    tag_LPCResponseData& response, const tag_LPCRequestData& request, int time_out);
LPCSERVER_EXPORT bool SendEx(tag_LPCResponseData& response, const tag_LPCRequestData& request,
    unsigned long long& message_id, int time_out);

LPCSERVER_EXPORT bool Reply(const tag_LPCReplyData& reply);
LPCSERVER_EXPORT bool Notify(const tag_LPCNotifyData& notify);
// Stores the callback and its user data as one pair (null turns delivery
// off). When it returns, no call of the previous pair is still running on
// another thread, so its user data may be freed; don't call it while holding
// a lock that a running callback may wait for.
LPCSERVER_EXPORT bool SetInvokeCallBack(LPCInvokeCallBack callback, void* user_data);

// The calling thread's last error code, 0 if none was recorded.
LPCSERVER_EXPORT int GetLPCLastError();

// False, with kErrorWouldBlockEventLoop, on the thread that runs the bus's
// event loop: the thread that called Init(name, false), or the library's own
// thread (a callback there). A wait there for something the bus must do
// (a batch's final report) could never end, as the bus can't run while its
// thread waits. True on every other thread, and while not initialised.
// BatchWaiter (lpcbatch.h) asks it before it starts a batch.
LPCSERVER_EXPORT bool MayWaitForBus();

// What a code above means, in a few words: "no response in time" for 1015.
// Covers every last-error code and every "errorCode" of the server's
// reports; any other number gives "unknown error N". Any thread, also
// before Init.
LPCSERVER_EXPORT std::string ErrorText(int code);

}  // namespace lpcserver

#endif  // LPCSERVER_LPCSERVER_H
