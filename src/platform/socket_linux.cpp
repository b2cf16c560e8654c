#include "platform/platform.h"

#include <cerrno>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace lpcserver {
namespace platform {

int64_t SendNonBlocking(intptr_t socket_fd, const char* first, std::size_t first_size,
    const char* second, std::size_t second_size, int* error)
{
    iovec parts[2];
    parts[0].iov_base = const_cast<char*>(first);
    parts[0].iov_len = first_size;
    parts[1].iov_base = const_cast<char*>(second);
    parts[1].iov_len = second_size;
    msghdr message{};
    message.msg_iov = first_size > 0 ? parts : parts + 1;
    message.msg_iovlen = first_size > 0 ? 2 : 1;
    if (first_size + second_size == 0) {
        return 0;
    }
    for (;;) {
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

int64_t SocketUnsentBytes(intptr_t socket_fd)
{
    int unsent = 0;
    return ::ioctl(static_cast<int>(socket_fd), SIOCOUTQ, &unsent) == 0 && unsent > 0 ? unsent : 0;
}

}  // namespace platform
}  // namespace lpcserver
