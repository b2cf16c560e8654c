/*
 * Wraps the pidfd, /proc and clock calls that the Linux platform code shares. A failing call's
 * errno is copied into a local before anything else can overwrite it, and error may be null. The
 * descriptor OpenPidfd returns is the caller's to close and is what PidfdAlive polls.
 */
#include "platform/common_linux.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace lpcserver {
namespace platform {

namespace {
std::atomic<bool> pidfd_disabled_for_testing{false};
}  // namespace

void SetPidfdDisabledForTesting(bool disabled)
{
    pidfd_disabled_for_testing = disabled;
}

namespace detail {

int CheckedPid(int64_t pid)
{
    // The range is checked before narrowing: cast first, 4294967297 would become pid 1.
    return pid > 0 && pid <= INT_MAX ? static_cast<int>(pid) : -1;
}

int OpenPidfd(int pid, int* error)
{
    // Stays ENOSYS when the test switch skips the call, so callers take the same path as on a
    // kernel without pidfds.
    int saved = ENOSYS;
    if (!pidfd_disabled_for_testing) {
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        saved = errno == EPERM ? ENOSYS : errno;
    }
    if (error) {
        *error = saved;
    }
    return -1;
}

bool PidfdAlive(int pidfd, int* error)
{
    pollfd entry{};
    entry.fd = pidfd;
    entry.events = POLLIN;
    int result;
    do {
        result = ::poll(&entry, 1, 0);
    } while (result < 0 && errno == EINTR);
    int saved = 0;
    if (result < 0) {
        saved = errno;
    } else if (result > 0) {
        // poll also counts a bad descriptor as ready, so POLLNVAL has to be told apart from a
        // process that ended.
        saved = (entry.revents & POLLNVAL) ? EBADF : ESRCH;
    }
    if (saved == 0) {
        return true;
    }
    if (error) {
        *error = saved;
    }
    return false;
}

bool ReadProcFile(int dirfd, const std::string& path, std::string* text, int* error)
{
    const int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC);
    int saved = 0;
    if (fd < 0) {
        saved = errno;
    } else {
        // Straight into the string, no array on the stack: a worker ended by
        // terminate() in this read unwinds past it, and AddressSanitizer then
        // takes the array's stale redzones for a stack overflow.
        size_t size = 0;
        text->resize(4096);
        for (;;) {
            // Grow before reading: with a full buffer, read would be asked for 0 bytes and return
            // 0, which looks like the end of the file. Content of exactly 4096 bytes therefore
            // grows the buffer to 8192 before the end is seen.
            if (size == text->size()) {
                text->resize(2 * size);
            }
            const ssize_t n = ::read(fd, &(*text)[size], text->size() - size);
            if (n > 0) {
                size += static_cast<size_t>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                saved = errno;
                break;
            }
        }
        // Drops the unused tail. After a read error the text holds what arrived before it, while a
        // failed open leaves it untouched.
        text->resize(size);
        ::close(fd);
    }
    if (saved == 0) {
        return true;
    }
    if (error) {
        *error = saved == ENOENT ? ESRCH : saved;
    }
    return false;
}

uint64_t MonotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying, so a 32-bit tv_sec can't overflow; 3 s and 5 ns give 3000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace detail
}  // namespace platform
}  // namespace lpcserver
