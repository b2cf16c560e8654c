/*
 * Sends and receives on a connected socket without blocking, and waits for readiness in separate
 * calls. Both transfers share one convention: a positive result is progress, 0 means nothing moved
 * for now, and -1 is a failure with its reason in *error. A caller that gets 0 for lack of room or
 * data waits with WaitWritable or WaitReadable and then tries again. Nothing is kept between
 * calls, so after a partial send the caller works out where to resume.
 */
#include "platform/platform.h"

#include <cerrno>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

namespace lpcserver {
namespace platform {

namespace {
// More pieces than this go in a later call.
constexpr std::size_t kMaxSendPieces = 64;
}  // namespace

int64_t SendNonBlocking(
    intptr_t socket_fd, const ConstBuffer* pieces, std::size_t count, int* error)
{
    iovec parts[kMaxSendPieces];
    std::size_t used = 0;
    // Only non-empty pieces count against the limit: of 70 pieces with 10 empty, the other 60 all
    // go in one call.
    for (std::size_t i = 0; i < count && used < kMaxSendPieces; ++i) {
        if (pieces[i].size > 0) {
            parts[used].iov_base = const_cast<char*>(pieces[i].data);
            parts[used].iov_len = pieces[i].size;
            ++used;
        }
    }
    if (used == 0) {
        return 0;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = used;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would end the
        // process by default.
        const ssize_t sent =
            ::sendmsg(static_cast<int>(socket_fd), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        *error = errno;
        return -1;
    }
}

namespace {

// poll for one descriptor; true when ready or failed (the call that follows
// reports it), false when the time ran out.
bool WaitFor(intptr_t socket_fd, short events, int timeout_ms)
{
    pollfd entry{};
    entry.fd = static_cast<int>(socket_fd);
    entry.events = events;
    for (;;) {
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return true;
        }
        // An interruption only shortens the wait: a caller waits again anyway.
        timeout_ms = timeout_ms > 1 ? timeout_ms / 2 : 0;
    }
}

}  // namespace

bool WaitWritable(intptr_t socket_fd, int timeout_ms)
{
    return WaitFor(socket_fd, POLLOUT, timeout_ms);
}

bool WaitReadable(intptr_t socket_fd, int timeout_ms)
{
    return WaitFor(socket_fd, POLLIN, timeout_ms);
}

int64_t ReceiveNonBlocking(intptr_t socket_fd, char* data, std::size_t size, int* error)
{
    for (;;) {
        const ssize_t got = ::recv(static_cast<int>(socket_fd), data, size, MSG_DONTWAIT);
        if (got > 0) {
            return got;
        }
        // The peer's orderly end, told from a failure by error 0. On a stream socket a size of 0
        // would look the same, so ask for at least one byte.
        if (got == 0) {
            *error = 0;
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        *error = errno;
        return -1;
    }
}

bool SetSendBufferSize(intptr_t socket_fd, int bytes, int* error)
{
    // Success doesn't prove the full size was granted: Linux silently caps the request at its
    // system limit.
    if (::setsockopt(static_cast<int>(socket_fd), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) !=
        0) {
        *error = errno;
        return false;
    }
    return true;
}

std::size_t MaxSocketPathBytes()
{
    return sizeof(sockaddr_un::sun_path) - 1;
}

int64_t SocketUnsentBytes(intptr_t socket_fd)
{
    int unsent = 0;
    // A failed query also gives 0, so it reads as nothing waiting.
    return ::ioctl(static_cast<int>(socket_fd), SIOCOUTQ, &unsent) == 0 && unsent > 0 ? unsent : 0;
}

}  // namespace platform
}  // namespace lpcserver
