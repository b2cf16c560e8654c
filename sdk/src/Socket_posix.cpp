/*
 * Connects to the host's Unix-domain stream socket, moves bytes over it, and answers a few
 * questions about the calling process and thread. SocketPathFor turns a name into a path, and
 * ConnectLocalSocket turns that into a blocking descriptor which the caller keeps until
 * CloseSocket. SendAll sleeps in the kernel while the socket is full; the time-out from
 * SetSendTimeout is what wakes it to look at its stop flag and deadline. Reading pairs
 * WaitReadable, which blocks, with ReceiveNow, which doesn't. The fork counter is the one variable
 * kept here between calls.
 */
#include "Socket.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace lpccomponent {
namespace detail {

namespace {

// Lexical clean-up of a directory path, as QDir::cleanPath does it: the
// socket path must come out as the one the host's QLocalServer listens on.
std::string CleanPath(const std::string& path)
{
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // The <= gives the text after the last '/' its turn even when it is empty; pos then becomes
    // size + 1 and ends the loop. "/tmp//a/../" yields "", "tmp", "", "a", "..", "" and comes out
    // as "/tmp".
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        const std::string part = path.substr(pos, next - pos);
        if (part.empty() || part == ".") {
            // "//" and "/./" collapse.
        } else if (part == "..") {
            // ".." cancels the name before it. With none to cancel, a relative path must keep it:
            // "a/../../b" becomes "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
            // "/.." stays "/".
        } else {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    // A relative path that cancels itself out, such as "a/..", means the current directory.
    if (out.empty()) {
        out = ".";
    }
    return out;
}

// Reads the flags first, so that clearing O_NONBLOCK leaves the other status flags as they were.
bool SetBlocking(int fd, int* error)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        *error = errno;
        return false;
    }
    return true;
}

}  // namespace

std::string SocketPathFor(const std::string& server_name, const char* tmpdir)
{
    if (!server_name.empty() && server_name[0] == '/') {
        return server_name;
    }
    const std::string dir = CleanPath(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
    // The root already ends in '/', so adding another would give "//name".
    return dir == "/" ? "/" + server_name : dir + "/" + server_name;
}

const char* TempDirFromEnvironment()
{
    return std::getenv("TMPDIR");
}

int ConnectLocalSocket(const std::string& path, int timeout_ms, int* error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too: one byte must remain for the terminating zero,
    // which the zeroed address supplies.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        *error = path.empty() ? ENOENT : ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    // A timeout_ms of 0 or less puts the deadline at now: one attempt is still made, and its own
    // error is reported instead of ETIMEDOUT.
    const auto deadline = std::chrono::steady_clock::now() +
        std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        // Non-blocking connect: on a Unix socket a full backlog then fails
        // with EAGAIN instead of blocking past the deadline.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *error = errno;
            return -1;
        }
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            // A large body then goes out in a few gulps, each waking the
            // host once; the default buffer is about 200 KiB. A refusal
            // leaves the default, which works too.
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof(kSendBufferBytes));
            // Only the connect was to be non-blocking. SendAll takes EAGAIN for a passed time-out
            // and tries again, so on a non-blocking descriptor it would spin while the buffer is
            // full.
            if (!SetBlocking(fd, error)) {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        // Saved before close, which may overwrite errno.
        const int connect_error = errno;
        ::close(fd);
        const bool retry =
            connect_error == ENOENT || connect_error == ECONNREFUSED || connect_error == EAGAIN;
        if (!retry) {
            *error = connect_error;
            return -1;
        }
        const int step = ConnectRetryStepMs(deadline);
        if (step < 0) {
            *error = timeout_ms > 0 ? ETIMEDOUT : connect_error;
            return -1;
        }
        // The listener may not exist yet; try again soon, never past the deadline.
        ::poll(nullptr, 0, step);
    }
}

bool SetSendTimeout(int fd, int timeout_ms, int* error)
{
    timeval timeout{};
    // tv_usec must stay below a million, hence the split: 1500 ms is 1 s and 500000 us. A time-out
    // of 0 means that sends wait without limit.
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_usec = (timeout_ms % 1000) * 1000;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

bool SendAll(int fd, const SendPiece* pieces, std::size_t count, const std::atomic<bool>* stop,
    int* error, SendDeadline deadline, std::size_t* written_total)
{
    std::size_t dummy_total = 0;
    std::size_t& total = written_total != nullptr ? *written_total : dummy_total;
    // Cleared before the first check, so that a refused call also reports 0 bytes.
    total = 0;
    const auto past_deadline = [deadline] {
        return deadline != kNoSendDeadline && std::chrono::steady_clock::now() >= deadline;
    };
    if (count > kMaxSendPieces) {
        *error = EINVAL;
        return false;
    }
    // A working copy: the loop below moves base and length forward after a partial write, and the
    // caller's pieces stay untouched.
    iovec parts[kMaxSendPieces];
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Empty pieces are dropped here; when nothing remains, the call succeeds without touching
        // the socket.
        if (pieces[i].size > 0) {
            parts[used].iov_base = const_cast<char*>(pieces[i].data);
            parts[used].iov_len = pieces[i].size;
            ++used;
        }
    }
    iovec* next = parts;
    count = used;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = count;
        const ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The send time-out passed without room.
                if (stop != nullptr && stop->load()) {
                    *error = ECANCELED;
                    return false;
                }
                if (past_deadline()) {
                    *error = ETIMEDOUT;
                    return false;
                }
                continue;
            }
            *error = errno;
            return false;
        }
        // A signal or a full socket buffer may end sendmsg part-way.
        total += static_cast<std::size_t>(written);
        std::size_t left = static_cast<std::size_t>(written);
        // Steps over the pieces that went out whole. With pieces of 4 and 10 bytes and 7 written,
        // the first is passed, left becomes 3, and the second resumes at its byte 3 with 7 to go.
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
            // A peer that takes a trickle never lets the send time-out pass.
            if (past_deadline()) {
                *error = ETIMEDOUT;
                return false;
            }
        }
    }
    return true;
}

long ReceiveNow(int fd, char* buffer, std::size_t size, int* error)
{
    for (;;) {
        // MSG_DONTWAIT applies to this call alone; the descriptor stays blocking for the writer.
        const ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (got >= 0) {
            return static_cast<long>(got);
        }
        if (errno != EINTR) {
            *error = errno == EWOULDBLOCK ? EAGAIN : errno;
            return -1;
        }
    }
}

bool WaitReadable(int fd, int* error)
{
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLIN;
    for (;;) {
        // poll reports a hang-up or an error even though only POLLIN is asked for, so those end
        // the wait too. Which one it was shows in the next ReceiveNow.
        if (::poll(&entry, 1, -1) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            *error = errno;
            return false;
        }
    }
}

long ThreadInvoluntarySwitches()
{
    rusage usage{};
    // PollRecord::Poll only compares two readings, so an unknown count, -1 both times, passes for
    // a thread that kept its CPU.
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : -1;
}

int UsableCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The 0 stands for the calling thread. A failed call counts as one CPU.
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

void ShutdownSocket(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
}

void ShutdownWriting(int fd)
{
    ::shutdown(fd, SHUT_WR);
}

// The system may give the number to the next descriptor opened by any thread, so the other users
// must be done with it first; ShutdownSocket gets them out of their waits.
void CloseSocket(int fd)
{
    ::close(fd);
}

long ProcessId()
{
    return static_cast<long>(::getpid());
}

namespace {

// A child starts with a copy of its parent's value and adds one, which gives 0, 1, 2 down a line
// of forks. Relaxed order is enough, as no other data is published through it.
std::atomic<unsigned> g_fork_generation{0};

// Runs in the new child before fork returns there. It takes no lock, since one held by another
// thread of the parent would never be released in the child.
void CountForkInChild()
{
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

unsigned ForkGeneration()
{
    // Registered by the first call, before any fork that matters: Connect
    // makes it.
    static const int registered = ::pthread_atfork(nullptr, nullptr, &CountForkInChild);
    // The registration itself is what matters, not its result. Being static it happens once: a
    // second handler would count each fork twice. Children inherit the handler and needn't
    // register again.
    static_cast<void>(registered);
    return g_fork_generation.load(std::memory_order_relaxed);
}

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

std::string ErrorText(int error)
{
    // The text is copied into the returned string before this buffer goes out of scope.
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be in buffer.
    return ::strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace detail
}  // namespace lpccomponent
