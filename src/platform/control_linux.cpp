#include "platform/platform.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace lpcserver {
namespace platform {

std::optional<uint32_t> PeerUserId(intptr_t socket_fd)
{
    if (socket_fd < 0 || socket_fd > INT32_MAX) {
        return std::nullopt;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(socket_fd), SOL_SOCKET, SO_PEERCRED, &credentials, &length) !=
            0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(credentials.uid);
}

uint32_t CurrentUserId()
{
    return static_cast<uint32_t>(::geteuid());
}

bool MakePrivateFolder(const std::string& path, int* error)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errno;
        return false;
    }
    // Whatever was there already must be ours alone: a folder someone else
    // made (or a link to one) would let them replace the socket.
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) {
        *error = errno;
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = ENOTDIR;
        return false;
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        *error = EPERM;
        return false;
    }
    return true;
}

}  // namespace platform
}  // namespace lpcserver
