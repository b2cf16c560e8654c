// Pieces shared by the Linux files of this folder.
#pragma once

#include <cstdint>
#include <string>

namespace lpcserver {
namespace platform {
namespace detail {

// pid as the kernel's pid_t range allows, or -1.
int CheckedPid(int64_t pid);

// pidfd_open(pid, 0). On failure -1 and *error = errno, where ENOSYS means
// "no pidfds here": the kernel lacks the call, a seccomp filter refused it
// (older container runtimes answer EPERM, which the call itself never
// returns), or a test disabled it.
int OpenPidfd(int pid, int* error);

// True while the pidfd's process runs. False with *error = ESRCH once it has
// ended (the pidfd polls readable; a zombie has ended too), EBADF for a
// descriptor that is not open. Never blocks.
bool PidfdAlive(int pidfd, int* error);

// Whole content of a /proc file, read relative to dirfd (AT_FDCWD for an
// absolute path). A vanished process reads as ESRCH whether the kernel said
// ENOENT (lookup) or ESRCH (read).
bool ReadProcFile(int dirfd, const std::string& path, std::string* text, int* error);

// Monotonic clock in nanoseconds.
uint64_t MonotonicNs();

}  // namespace detail
}  // namespace platform
}  // namespace lpcserver
