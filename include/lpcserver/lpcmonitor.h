// lpcserver extensions for operating a bus: a tap on the traffic, why a
// component failed, and how component processes are started. Additive to
// lpcserver.h; a host that doesn't call them pays nothing for them.
//
// This header needs only the C++ standard library.
#ifndef LPCSERVER_LPCMONITOR_H
#define LPCSERVER_LPCMONITOR_H

#include "lpcserver/lpcserver.h"

#include <map>
#include <string>

namespace lpcserver {

// Which way a tapped packet went.
constexpr int kTrafficHostToComponent = 0;  // Send, SendEx, Reply, Notify, the server's notices
constexpr int kTrafficComponentToHost = 1;  // a packet to "0" from a component
constexpr int kTrafficComponentToComponent = 2;  // forwarded between components
constexpr int kTrafficErrorResponse = 3;  // from "0" to a component whose packet had no taker

// One routed packet; valid only during the tap call.
struct tag_LPCTrafficRecord {
    int direction = kTrafficHostToComponent;
    unsigned long long message_id = kNoMessageId;
    bool is_response = false;
    bool need_response = false;
    std::string source_id;
    std::string destination_id;
    std::map<std::string, std::string> extra_headers;
    unsigned long long body_size = 0;
    std::string body;  // the first body_bytes bytes (see SetTrafficTap), or all of it
};

// Runs on the thread that routes the packet (a connection's or the caller's
// of Send/Notify/...), on several at once; it must be quick and reentrant,
// and must not call SetTrafficTap.
typedef void (*LPCTrafficTap)(const tag_LPCTrafficRecord& record, void* user_data);

// Reports every packet the bus routes to `tap` (null turns it off), with up
// to body_bytes bytes of its body (0: none). A packet is reported when it is
// handed on, whether or not its receiver then takes it. When this returns, no
// call of the previous tap is running any more, so its user data may be
// freed. Works before Init and after Uninit too; off by default.
LPCSERVER_EXPORT void SetTrafficTap(
    LPCTrafficTap tap, void* user_data, unsigned long long body_bytes);

// Why component `component_id` last failed to load or ended on its own, in
// plain words ("no such file: /opt/x", "killed by signal 11 (SIGSEGV) while
// running", "did not connect within 10000 ms"). Empty when nothing is known
// since it was last loaded, or the library isn't initialised.
LPCSERVER_EXPORT std::string GetComponentFailure(const std::string& component_id);

// true: components started from now on lead a process group of their own,
// so a terminal's Ctrl-C reaches the host and not them, and the host unloads
// them in its own order. Off by default; may be called before Init.
LPCSERVER_EXPORT void SetComponentsInOwnProcessGroup(bool on);

// Before it starts a component, the bus ends every other running process of
// the same user whose executable is the component's program file (a stale
// instance, left from an earlier run), except its own components; each one
// ended is logged at Warn. false turns that off, for hosts that run several
// buses over the same programs. On by default; may be called at any time,
// also before Init, and holds for the loads that start after it.
LPCSERVER_EXPORT void SetStaleInstanceSweep(bool on);

// How long, in microseconds, a thread of the bus that expects a packet soon
// polls for it before it sleeps: a `SendEx` caller for its response, and a
// connection's thread for the next packet after one. Where idle CPUs sleep
// deeply, a wake-up from sleep costs tens of microseconds, more than the
// rest of a round trip; polling costs CPU time instead. 0 turns it off; at
// most 1000. Polling stays off in a process that may use fewer than 4 CPUs,
// at most one thread per 4 CPUs polls at a time, and a thread whose waits
// keep outlasting the bound stops polling by itself for a growing number of
// waits. Takes effect for the next wait; may be called at any time, also
// before Init.
constexpr unsigned int kDefaultSpinWaitMicroseconds = 100;
LPCSERVER_EXPORT void SetSpinWait(unsigned int microseconds);
LPCSERVER_EXPORT unsigned int GetSpinWait();

// Lets lpcctl attach to this bus from another process of the same user:
// opens a control socket at ControlSocketPath(server name), apart from the
// components' socket, in a folder only this user may enter (mode 0700; one
// that exists already must be this user's and private, or the call fails),
// and checks every connection's peer credentials against this process's
// user. lpcctl may always list the components, show their status and
// watch the traffic and reports; with allow_changes it may also load and
// unload components and cancel batches, as the host would through "0".
// Call after Init; a second call only changes allow_changes; Uninit closes
// the socket. False with 501 before Init, 2008 when the socket can't be set
// up (the log says why).
LPCSERVER_EXPORT bool EnableControl(bool allow_changes);

// Where the control socket of bus `server_name` is, for the same user and
// the same $TMPDIR: <temp folder>/lpcserver-control-<uid>/<name>, with '%'
// and '/' in the name written %25 and %2F. Works without Init. On Windows the
// name of a pipe (after \\.\pipe\), with the folder of TMP or TEMP and 1
// for the uid; the pipe admits only this user.
LPCSERVER_EXPORT std::string ControlSocketPath(const std::string& server_name);

}  // namespace lpcserver

#endif  // LPCSERVER_LPCMONITOR_H
