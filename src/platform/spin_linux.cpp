#include "platform/platform.h"

#include <cerrno>

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

namespace lpcserver {
namespace platform {

int UsableCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

int64_t ThreadInvoluntarySwitches()
{
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? static_cast<int64_t>(usage.ru_nivcsw) : -1;
}

bool SocketReadable(intptr_t socket_fd)
{
    pollfd entry{};
    entry.fd = static_cast<int>(socket_fd);
    entry.events = POLLIN;
    int rc;
    do {
        rc = ::poll(&entry, 1, 0);
    } while (rc < 0 && errno == EINTR);
    // An error of poll itself is left to the read that follows.
    return rc != 0;
}

}  // namespace platform
}  // namespace lpcserver
