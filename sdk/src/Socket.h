// Every direct operating-system call of the SDK. Nothing else in sdk/src
// includes an OS header.
//
// Conventions: a function that can fail returns false or -1 and stores errno
// in *error at the moment of failure. No function here logs. Any thread may
// call any function; two threads may use one descriptor at once only as
// Component does (one reader, writers serialised by its write lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace lpccomponent {
namespace detail {

// The socket path for server_name, given the value of TMPDIR (null when
// unset). An absolute name is the path; otherwise TMPDIR, cleaned up the way
// Qt's QDir::cleanPath does ("//" collapsed, "." and ".." resolved, no
// trailing '/'), or "/tmp" when TMPDIR is unset or empty, then '/', then the
// name.
std::string SocketPathFor(const std::string& server_name, const char* tmpdir);

// The value of TMPDIR, or null.
const char* TempDirFromEnvironment();

// Connects a blocking, close-on-exec stream socket to path, with a send
// buffer of kSendBufferBytes where the system allows it (the kernel caps the
// request). A missing socket, a refusing one and a full backlog are retried
// until timeout_ms has passed.
// Returns the descriptor, or -1 with *error set (ETIMEDOUT after retrying,
// ENAMETOOLONG when path does not fit sockaddr_un).
constexpr int kSendBufferBytes = 2 * 1024 * 1024;
int ConnectLocalSocket(const std::string& path, int timeout_ms, int* error);

// How long ConnectLocalSocket waits before its next try: 10 ms, never past
// deadline; -1 once deadline has passed.
inline int ConnectRetryStepMs(std::chrono::steady_clock::time_point deadline)
{
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(left < 10 ? left + 1 : 10);
}

// Writes up to kMaxSendPieces pieces (any may be empty) in full, in order,
// with one call where the socket takes them, resuming after partial writes
// and EINTR. MSG_NOSIGNAL: a closed peer gives EPIPE, never SIGPIPE.
struct SendPiece {
    const char* data;
    std::size_t size;
};
inline constexpr std::size_t kMaxSendPieces = 4;
// With a send time-out on fd (SetSendTimeout), a write that waits for room
// looks at *stop (may be null) each time the time-out passes, and gives up
// with ECANCELED once it is set, or with ETIMEDOUT once deadline has passed
// (also looked at after a partial write). *written (may be null) counts the
// bytes that went out, all pieces together, whatever the outcome.
using SendDeadline = std::chrono::steady_clock::time_point;
inline constexpr SendDeadline kNoSendDeadline = SendDeadline::max();
bool SendAll(int fd, const SendPiece* pieces, std::size_t count, const std::atomic<bool>* stop,
    int* error, SendDeadline deadline = kNoSendDeadline, std::size_t* written = nullptr);

// Writes first and then second the same way.
inline bool SendAll(int fd, const char* first, std::size_t first_size, const char* second,
    std::size_t second_size, int* error)
{
    const SendPiece pieces[2] = {{first, first_size}, {second, second_size}};
    return SendAll(fd, pieces, 2, nullptr, error);
}

// Blocking sends on fd wait at most timeout_ms at a time without progress
// (SO_SNDTIMEO); SendAll then carries on or stops.
bool SetSendTimeout(int fd, int timeout_ms, int* error);

// Up to size bytes into buffer, without waiting, retrying EINTR. 0 at end
// of stream; -1 on error, with *error = EAGAIN when no byte is there yet.
long ReceiveNow(int fd, char* buffer, std::size_t size, int* error);

// Blocks until a read from fd would not block: bytes, end of stream or an
// error. Unlike a blocked Receive, this isn't woken when the peer reads what
// this end wrote. False with *error set when poll fails.
bool WaitReadable(int fd, int* error);

// How often the calling thread has lost its CPU to another thread without
// giving it up itself; -1 when unknown.
long ThreadInvoluntarySwitches();

// CPUs the calling thread may run on (its affinity mask); at least 1.
int UsableCpuCount();

// Ends both directions: a blocked WaitReadable returns, a blocked SendAll fails.
// The descriptor stays valid, so no other thread can see it reused.
void ShutdownSocket(int fd);

// Ends the writing direction only: the peer reads to the end of what was
// written and then sees the end of stream, while this end can still read.
void ShutdownWriting(int fd);

void CloseSocket(int fd);

// This process's id.
long ProcessId();
// How many fork()s lie between the process that first called this and the
// calling one: 0 there, 1 in its child, and so on. Cheap: one atomic load.
unsigned ForkGeneration();

// The arguments after the program's name, argv[1..argc) up to a null one, as
// UTF-8. On Windows argv is in the ANSI code page, which loses whatever it
// lacks: when argv is this process's own command line (as many arguments,
// each the ANSI form of its wide one), they come from the wide command line
// instead. Otherwise, and elsewhere, argv as given.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// strerror text for an errno value.
std::string ErrorText(int error);

#ifdef _WIN32
// UTF-8 text as the wide text Win32 calls take.
std::wstring Utf8ToWide(const std::string& text);

// Runs end(value) when the calling thread ends (a fiber-local slot's
// callback, which the system runs at every thread's end), the values of one
// thread last first. False when the system has no slot left: value then
// outlives its thread.
using ThreadValueEnd = void (*)(void* value);
bool AtThreadEnd(ThreadValueEnd end, void* value);
#endif

}  // namespace detail
}  // namespace lpccomponent
