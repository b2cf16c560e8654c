// Every direct operating-system call of the library. Nothing outside this
// folder includes an OS header or reads /proc.
//
// Conventions: a function that can fail returns bool (or std::optional) and,
// where the caller may want to log why, stores errno in *error at the moment
// of failure (on Windows the errno value that stands for the system's error:
// ESRCH for a process that is gone, EACCES, ENOENT, EIO for the rest). No
// function here logs. Unless noted, any thread may call any function.
//
// "Socket" and "descriptor" below are, on Windows, the HANDLE of a named
// pipe's instance: the connection QLocalServer hands over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lpcserver {
namespace platform {

// ---- peers and processes -------------------------------------------------

// Process id of the peer of a connected Unix-domain socket (SO_PEERCRED), or
// 0 when it can't be read. The pid is the one that called connect() (on a
// client's socket, the one that listened). On Windows the pipe's other end:
// on a server's end the client (GetNamedPipeClientProcessId), on a client's
// end the server (GetNamedPipeServerProcessId).
int64_t PeerProcessId(intptr_t socket_fd);

// User id of the peer of a connected Unix-domain socket (SO_PEERCRED), the
// one it had when it called connect(); nullopt when it can't be read. On
// Windows the user of PeerProcessId's process, from its token's user SID.
std::optional<uint32_t> PeerUserId(intptr_t socket_fd);

// Effective user id of the calling process. On Windows, where a user is a
// SID, 1 stands for the calling process's user and PeerUserId gives 0 for
// any other.
uint32_t CurrentUserId();

// Makes `path` a folder that only the calling user may enter (mode 0700), or
// checks that the one there is: a folder, not a link, owned by the calling
// user, with no rights for group or others. False and *error = errno
// (ENOTDIR, EPERM for a folder that isn't private, or mkdir's) otherwise.
bool MakePrivateFolder(const std::string& path, int* error);

// Closes a raw descriptor that no object owns (a refused connection).
void CloseDescriptor(intptr_t fd);

// Writes the pieces, in order, to a stream socket without blocking and
// without SIGPIPE. Returns the bytes taken (0 when the socket's buffer is
// full), or -1 with *error = errno when the socket failed. Takes at most the
// first 64 pieces; the caller offers the rest again.
struct ConstBuffer {
    const char* data;
    std::size_t size;
};
int64_t SendNonBlocking(
    intptr_t socket_fd, const ConstBuffer* pieces, std::size_t count, int* error);

// Waits up to timeout_ms for room to write in a stream socket. True when
// there is room, or when the socket failed (the next write says so); false
// when the time ran out.
bool WaitWritable(intptr_t socket_fd, int timeout_ms);

// Waits up to timeout_ms for a stream socket to become readable: bytes, the
// peer's end, or a failure. False when the time ran out.
bool WaitReadable(intptr_t socket_fd, int timeout_ms);

// Reads up to size bytes from a stream socket without blocking. Returns the
// bytes read, 0 when none are waiting, or -1 at the end of the stream
// (*error = 0) and when the socket failed (*error = errno). size must not
// be 0.
int64_t ReceiveNonBlocking(intptr_t socket_fd, char* data, std::size_t size, int* error);

// The longest path a local socket may be bound to or reached at, in bytes
// (without the terminating NUL); on Windows a pipe's full name, 256.
std::size_t MaxSocketPathBytes();

// Bytes a stream socket has taken that its peer has not read yet (kernel
// accounting, so slightly more than the payload); 0 when unknown.
int64_t SocketUnsentBytes(intptr_t socket_fd);

// Asks for a send buffer of `bytes` (SO_SNDBUF; the kernel caps the request
// at its own maximum and then doubles it, so a socket holds at most about
// 3 x bytes of unread data). On a local stream socket the sender's buffer
// bounds what waits for the reader, so it sets the size of each gulp in
// both directions. False and *error = errno when the call failed.
bool SetSendBufferSize(intptr_t socket_fd, int bytes, int* error);

// Id of the calling process.
int64_t CurrentProcessId();

// main()'s arguments as UTF-8, argv[0] first: argv itself on Linux. On
// Windows argv is in the ANSI code page, which turns what it can't spell
// into '?': there the UTF-16 command line, split as the C runtime splits it
// (CommandLineToArgvW), and argv only if the two disagree on the count.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Target of /proc/PID/exe, empty when it can't be read (another user's
// process, or one that has ended).
std::string ProcessImagePath(int64_t pid);

#if defined(_WIN32)
// The exit code of a forced end: QProcess::kill() ends a process with it,
// and so does KillProcess, and QProcess reports it as a crash.
constexpr int kKillSignal = 0xf291;
#else
// The signal a forced end (QProcess::kill) sends.
constexpr int kKillSignal = 9;
#endif

// "SIGKILL" for 9, "signal N" for a number without a name. On Windows the
// name of an NTSTATUS ("access violation" for 0xC0000005), "status 0x..."
// for one without.
std::string SignalName(int signal_number);

// How a crashed child ended, from QProcess's exit code for a crash: "killed
// by signal 9 (SIGKILL)"; on Windows "crashed with status 0xC0000005 (access
// violation)".
std::string CrashText(int exit_code);

// Makes the calling process the leader of a process group of its own, so a
// terminal's signals for its foreground group no longer reach it. Meant for a
// child between fork and exec: async-signal-safe. Windows has no such step
// in the child: the group is a creation flag (ComponentCreationFlags).
void EnterOwnProcessGroup();

struct ProcessEntry {
    int64_t pid = 0;
    std::string image_path;  // target of /proc/PID/exe
    std::string exe_name;  // last path component of image_path (not comm)
};

// Processes of the calling user whose image path can be read, in /proc
// order (image_path as the kernel gives it, " (deleted)" included). Processes of other users, and
// those whose exe link can't be read, are skipped.
std::vector<ProcessEntry> ListProcesses();

// What searches of /proc have read so far, for the next search to reuse:
// it reads the exe link only of processes it hasn't seen. New processes are
// those whose pid was handed out since the last search (the kernel hands
// pids out in cycles, and the count of tasks created tells when a cycle may
// have come round in between: then, and where the counters can't be read,
// the search lists /proc again). So a process seen once keeps the image it
// had then, even if it has run exec() since; only one that showed the
// calling process's own image (a child between fork and exec) is read every
// time. One search at a time.
class ProcessImageCache {
public:
    ProcessImageCache();
    ~ProcessImageCache();
    ProcessImageCache(const ProcessImageCache&) = delete;
    ProcessImageCache& operator=(const ProcessImageCache&) = delete;

    struct State;

private:
    friend std::vector<int64_t> FindProcessesByImage(const std::string&, ProcessImageCache*);
    std::unique_ptr<State> state_;
};

// Pids of the calling user's processes whose image path, without
// " (deleted)", is image_path, in ascending order; the calling process
// included. With a cache, what it knows is used and what it doesn't is added
// to it.
std::vector<int64_t> FindProcessesByImage(const std::string& image_path, ProcessImageCache* cache);

// A process opened for termination and waiting (a pidfd; on Windows a
// process HANDLE). -1 is "none".
#if defined(_WIN32)
using ProcessHandle = intptr_t;
#else
using ProcessHandle = int;
#endif
constexpr ProcessHandle kInvalidProcessHandle = -1;

// Opens the process; kInvalidProcessHandle and *error = errno on failure
// (EINVAL for a pid outside 1..INT_MAX, ESRCH when there is no such process).
// Where the kernel has no pidfds the handle is a descriptor of /proc/PID,
// which also stops answering once that process is reaped.
ProcessHandle OpenProcess(int64_t pid, int* error);
// SIGKILL through the handle; false and *error = errno on failure (ESRCH once
// the process was reaped; a zombie accepts the signal).
bool KillProcess(ProcessHandle handle, int* error);
// True once the process has ended (a zombie has ended), false when
// timeout_ms ran out first or the wait failed (*error = errno, 0 on time-out).
// A negative timeout_ms waits without limit. Interrupting signals don't
// shorten or lengthen the wait.
bool WaitProcessEnded(ProcessHandle handle, int timeout_ms, int* error);
void CloseProcess(ProcessHandle handle);
// True when the handle becomes readable once the process has ended, so an
// event loop can watch it (a pidfd; not the /proc fallback).
bool CanWatchProcessEnd(ProcessHandle handle);

// Sends SIGCHLD to the calling thread; false when that thread blocks it (the
// signal then stays pending there). A SIGCHLD handler, such as the one Qt 5's
// QProcess learns of its children's ends from and reaps them in, then runs on
// this thread before the call returns. The kernel's own SIGCHLD may wait a
// long time in a thread that doesn't run handlers (ThreadSanitizer runs them
// only at that thread's next intercepted call). A handler must take a
// SIGCHLD without an ended child anyway: the kernel merges them.
bool RaiseChildSignalHere();

// True while the process ends and its other threads are gone already: on
// Windows a library's exit handlers run then (the system ended every other
// thread first), so nothing may wait for another thread. False on Linux,
// where exit handlers run while every thread still does.
bool ProcessEndingWithoutThreads();

// A program path as the kernel resolves it when it runs the program:
// absolute, symbolic links followed. nullopt and *error = errno when it can't
// be resolved (ENOENT for a missing file).
std::optional<std::string> CanonicalProgramPath(const std::string& path, int* error);

// The image path of an opened process, comparable with CanonicalProgramPath:
// without the " (deleted)" that the kernel appends once the file was replaced
// or removed. Read after the handle was opened, so that a pid reused since
// can't lead to the wrong process: the kill goes through the handle.
// nullopt and *error = errno when it can't be read.
std::optional<std::string> ProcessImagePath(ProcessHandle handle, int64_t pid, int* error);

// Whether two paths from CanonicalProgramPath / ProcessImagePath name the
// same program: equal text on Linux; on Windows compared as Windows compares
// paths (case-insensitive, '/' and '\' alike), and two files that differ
// only in case (a case-sensitive folder) told apart by their file ids.
bool SameProgramPath(const std::string& a, const std::string& b);

// image_path without a trailing " (deleted)".
std::string WithoutDeletedMark(std::string image_path);

// ---- waiting without sleeping ---------------------------------------------

// CPUs the calling thread may run on (its affinity mask); at least 1.
int UsableCpuCount();

// How often the calling thread has lost its CPU to another thread without
// giving it up itself; -1 when unknown.
int64_t ThreadInvoluntarySwitches();

// True when a read from the socket would not block: bytes are waiting, the
// peer has closed, or the socket has failed. Never blocks.
bool SocketReadable(intptr_t socket_fd);

// ---- component children ----------------------------------------------------

// Raises the soft limit on open descriptors to the hard limit (a bus with
// many components needs a few per component) and remembers the old one for
// RestoreChildLimits. False and *error = errno when it can't be raised.
// Windows has no per-process handle limit to raise: true, nothing done.
bool RaiseDescriptorLimit(int* error);

// Runs in a component's process between fork and exec, so it only makes
// async-signal-safe calls: the child is killed when the thread that forked
// it ends (its host died), and ends at once if parent_pid, the host, is
// already gone; the descriptor limit goes back to what the host started
// with. Nothing on Windows, where the host's job object does this
// (ComponentCreationFlags, AdoptComponentChild).
void PrepareComponentChild(int64_t parent_pid);

// Windows: the creation flags of a component's CreateProcess: started
// suspended, so that AdoptComponentChild puts it in the host's job before
// its first instruction runs; with own_group also CREATE_NEW_PROCESS_GROUP
// (a console's Ctrl+C no longer reaches it). 0 elsewhere.
uint32_t ComponentCreationFlags(bool own_group);

// Windows: puts the suspended child into the host's job object, whose
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE ends every component once the host's
// last handle to it closes (the host ended, however it ended), then
// resumes it. False and *error when the child could not be put in the job;
// it is left suspended then, for the caller to kill. Elsewhere true and
// nothing done (PrepareComponentChild did the same in the child).
bool AdoptComponentChild(int64_t pid, int* error);

// ---- resource samples (the component monitor) ----------------------------

// Online processor count, at least 1.
int ProcessorCount();

// Monotonic time in 100 ns units, for elapsed-time arithmetic.
uint64_t SystemTime100ns();

// A process opened for sampling: the pid pinned by a pidfd, so that a reused
// pid never yields another process's figures. A copy shares the descriptor;
// close exactly one copy, once no other copy is in use.
struct SampleHandle {
#if defined(_WIN32)
    intptr_t process = 0;  // the process HANDLE: it pins the pid
#endif
    int pidfd = -1;  // -1 where the kernel has no pidfds: start_time alone then
                     // tells a reused pid apart
    int64_t pid = 0;
    uint64_t start_time = 0;  // field 22 of /proc/PID/stat, to detect pid reuse
};

// Opens pid for sampling; nullopt and *error = errno on failure (EINVAL, ESRCH
// as for OpenProcess).
std::optional<SampleHandle> OpenSampleHandle(int64_t pid, int* error);
// Closes the descriptor and resets the handle; harmless on a closed handle.
void CloseSampleHandle(SampleHandle& handle);

// Kernel (stime) and user (utime) time of the process in 100 ns units; false
// and *error = errno (ESRCH when the process has ended, a zombie included, or
// its pid now names another process).
bool ReadProcessTimes(
    const SampleHandle& handle, uint64_t* kernel_100ns, uint64_t* user_100ns, int* error);

// Private anonymous memory in bytes: RssAnon plus VmSwap of /proc/PID/status.
// Fails like ReadProcessTimes.
bool ReadPrivateMemory(const SampleHandle& handle, uint64_t* bytes, int* error);

// ---- Windows: pipe connections in an event loop -----------------------------

#if defined(_WIN32)
// A pipe handle has no readiness an event loop can poll: these give event
// handles (for QWinEventNotifier) that stand for it. The read event is set
// while bytes or the end of the stream wait; ArmReadEvent starts the read
// that sets it and must be called after each drain. The write event is set
// while the socket has room (no write in flight). Valid until
// CloseDescriptor of the socket.
intptr_t ReadEvent(intptr_t socket_fd);
void ArmReadEvent(intptr_t socket_fd);
intptr_t WriteEvent(intptr_t socket_fd);
#endif

// ---- tests only -----------------------------------------------------------

// While set, OpenProcess and OpenSampleHandle act as on a kernel without
// pidfds, so tests reach the /proc fallback on any kernel. Handles opened
// either way keep working after a change.
void SetPidfdDisabledForTesting(bool disabled);

}  // namespace platform
}  // namespace lpcserver
