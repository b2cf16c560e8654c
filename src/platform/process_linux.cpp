#include "platform/common_linux.h"
#include "platform/platform.h"
#include "platform/procfs_linux.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace lpcserver {
namespace platform {

namespace {

void SetError(int* error, int value)
{
    if (error) {
        *error = value;
    }
}

bool IsAllDigits(const char* name)
{
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// readlinkat with a buffer that grows until the target fits; the kernel
// itself stops at one page.
bool ReadLink(int dirfd, const std::string& path, std::string* target)
{
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dirfd, path.c_str(), &buffer[0], buffer.size());
        if (n < 0) {
            return false;
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            *target = std::move(buffer);
            return true;
        }
        if (buffer.size() >= (1u << 16)) {
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// A handle from the fallback is a /proc/PID directory; a pidfd is not.
bool IsProcDirectoryHandle(ProcessHandle handle)
{
    struct stat st { };
    return ::fstat(handle, &st) == 0 && S_ISDIR(st.st_mode);
}

// Through the directory descriptor: lookups below it fail once the process
// it was opened for is reaped, even if the number already names another.
bool ReadStatAt(ProcessHandle directory, ProcStat* stat, int* error)
{
    std::string text;
    if (!detail::ReadProcFile(directory, "stat", &text, error)) {
        return false;
    }
    const std::optional<ProcStat> parsed = ParseProcStat(text);
    if (!parsed) {
        SetError(error, EBADMSG);
        return false;
    }
    *stat = *parsed;
    return true;
}

bool FallbackKill(ProcessHandle directory, int* error)
{
    ProcStat stat;
    if (!ReadStatAt(directory, &stat, error)) {
        return false;
    }
    // The stat read proved the process unreaped a moment ago; the pid could
    // only name another process if it were reaped and the pid space wrapped
    // in between. Without pidfds no narrower window exists.
    if (::kill(static_cast<pid_t>(stat.pid), SIGKILL) != 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

bool FallbackEnded(ProcessHandle directory, bool* ended, int* error)
{
    ProcStat stat;
    int read_error = 0;
    if (!ReadStatAt(directory, &stat, &read_error)) {
        if (read_error == ESRCH) {
            *ended = true;
            return true;
        }
        SetError(error, read_error);
        return false;
    }
    *ended = stat.state == 'Z' || stat.state == 'X';
    return true;
}

}  // namespace

int64_t PeerProcessId(intptr_t socket_fd)
{
    if (socket_fd < 0 || socket_fd > INT32_MAX) {
        return 0;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(socket_fd), SOL_SOCKET, SO_PEERCRED, &credentials, &length) !=
            0 ||
        length != sizeof credentials) {
        return 0;
    }
    return credentials.pid > 0 ? credentials.pid : 0;
}

void CloseDescriptor(intptr_t fd)
{
    if (fd < 0 || fd > INT32_MAX) {
        return;
    }
    // No retry on EINTR: Linux has released the descriptor by then, and a
    // second close could hit a descriptor another thread just opened.
    ::close(static_cast<int>(fd));
}

int64_t CurrentProcessId()
{
    return ::getpid();
}

std::string ProcessImagePath(int64_t pid)
{
    std::string target;
    if (pid <= 0 || !ReadLink(AT_FDCWD, "/proc/" + std::to_string(pid) + "/exe", &target)) {
        return std::string();
    }
    return target;
}

std::string SignalName(int signal_number)
{
    const char* abbreviation = signal_number > 0 ? ::sigabbrev_np(signal_number) : nullptr;
    return abbreviation ? std::string("SIG") + abbreviation
                        : "signal " + std::to_string(signal_number);
}

void EnterOwnProcessGroup()
{
    ::setpgid(0, 0);
}

std::vector<ProcessEntry> ListProcesses()
{
    std::vector<ProcessEntry> entries;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return entries;
    }
    const int proc_fd = ::dirfd(proc);
    const uid_t uid = ::geteuid();
    // readdir of /proc shows thread-group leaders only; threads live under
    // /proc/PID/task and are not listed.
    while (const dirent* entry = ::readdir(proc)) {
        if (!IsAllDigits(entry->d_name)) {
            continue;
        }
        struct stat st { };
        if (::fstatat(proc_fd, entry->d_name, &st, 0) != 0 || st.st_uid != uid) {
            continue;
        }
        ProcessEntry process;
        // The kernel appends " (deleted)" once the image was replaced or
        // removed; the text is kept as given.
        if (!ReadLink(proc_fd, std::string(entry->d_name) + "/exe", &process.image_path)) {
            continue;
        }
        process.pid = std::strtoll(entry->d_name, nullptr, 10);
        const size_t slash = process.image_path.rfind('/');
        process.exe_name =
            slash == std::string::npos ? process.image_path : process.image_path.substr(slash + 1);
        entries.push_back(std::move(process));
    }
    ::closedir(proc);
    return entries;
}

ProcessHandle OpenProcess(int64_t pid, int* error)
{
    const int checked = detail::CheckedPid(pid);
    if (checked < 0) {
        SetError(error, EINVAL);
        return kInvalidProcessHandle;
    }
    int open_error = 0;
    const int pidfd = detail::OpenPidfd(checked, &open_error);
    if (pidfd >= 0) {
        return pidfd;
    }
    if (open_error != ENOSYS) {
        SetError(error, open_error);
        return kInvalidProcessHandle;
    }
    const std::string path = "/proc/" + std::to_string(checked);
    const int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        SetError(error, errno == ENOENT ? ESRCH : errno);
        return kInvalidProcessHandle;
    }
    return directory;
}

std::optional<std::string> CanonicalProgramPath(const std::string& path, int* error)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        SetError(error, errno);
        return std::nullopt;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::optional<std::string> ProcessImagePath(ProcessHandle handle, int64_t pid, int* error)
{
    std::string image;
    // A /proc/PID directory handle reads its own process's link; a pidfd
    // can't, so the number is looked up.
    const bool read = IsProcDirectoryHandle(handle)
        ? ReadLink(handle, "exe", &image)
        : ReadLink(AT_FDCWD, "/proc/" + std::to_string(pid) + "/exe", &image);
    if (!read) {
        SetError(error, errno);
        return std::nullopt;
    }
    return WithoutDeletedMark(std::move(image));
}

std::string WithoutDeletedMark(std::string image_path)
{
    static constexpr std::string_view kMark = " (deleted)";
    if (image_path.size() > kMark.size() &&
        std::string_view(image_path).substr(image_path.size() - kMark.size()) == kMark) {
        image_path.resize(image_path.size() - kMark.size());
    }
    return image_path;
}

bool KillProcess(ProcessHandle handle, int* error)
{
    if (handle < 0) {
        SetError(error, EBADF);
        return false;
    }
    if (IsProcDirectoryHandle(handle)) {
        return FallbackKill(handle, error);
    }
    if (::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) != 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

bool WaitProcessEnded(ProcessHandle handle, int timeout_ms, int* error)
{
    if (handle < 0) {
        SetError(error, EBADF);
        return false;
    }
    const bool forever = timeout_ms < 0;
    const uint64_t deadline_ns =
        detail::MonotonicNs() + static_cast<uint64_t>(std::max(timeout_ms, 0)) * 1'000'000u;
    // Milliseconds left, rounded up so a wait never ends before the deadline.
    auto remaining_ms = [deadline_ns]() -> int {
        const uint64_t now = detail::MonotonicNs();
        return now >= deadline_ns ? 0
                                  : static_cast<int>((deadline_ns - now + 999'999u) / 1'000'000u);
    };

    if (IsProcDirectoryHandle(handle)) {
        for (;;) {
            bool ended = false;
            if (!FallbackEnded(handle, &ended, error)) {
                return false;
            }
            if (ended) {
                return true;
            }
            const int left = forever ? 5 : remaining_ms();
            if (left == 0) {
                SetError(error, 0);
                return false;
            }
            // Without a pidfd there is nothing to block on; poll the state.
            const timespec step{0, static_cast<long>(std::min(left, 5)) * 1'000'000L};
            ::nanosleep(&step, nullptr);
        }
    }

    for (;;) {
        pollfd entry{};
        entry.fd = handle;
        entry.events = POLLIN;
        const int result = ::poll(&entry, 1, forever ? -1 : remaining_ms());
        if (result > 0) {
            if (entry.revents & POLLNVAL) {
                SetError(error, EBADF);
                return false;
            }
            if (entry.revents & (POLLIN | POLLHUP)) {
                return true;
            }
            SetError(error, EIO);
            return false;
        }
        if (result < 0 && errno != EINTR) {
            SetError(error, errno);
            return false;
        }
        // Time-out or EINTR: the deadline decides, not the poll's own count.
        if (!forever && remaining_ms() == 0) {
            SetError(error, 0);
            return false;
        }
    }
}

void CloseProcess(ProcessHandle handle)
{
    if (handle >= 0) {
        ::close(handle);
    }
}

bool RaiseChildSignalHere()
{
    sigset_t blocked;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGCHLD)) {
        return false;
    }
    // pthread_kill, not raise(): sanitizers see a signal to oneself through
    // it and run the handler at once instead of deferring it.
    return ::pthread_kill(::pthread_self(), SIGCHLD) == 0;
}

// The soft limit before RaiseDescriptorLimit, for the children; 0 when it
// was never raised.
std::atomic<rlim_t> g_original_descriptor_limit{0};

bool RaiseDescriptorLimit(int* error)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        SetError(error, errno);
        return false;
    }
    if (limit.rlim_cur >= limit.rlim_max) {
        return true;
    }
    const rlim_t original = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        SetError(error, errno);
        return false;
    }
    rlim_t expected = 0;
    g_original_descriptor_limit.compare_exchange_strong(expected, original);
    return true;
}

void PrepareComponentChild(int64_t parent_pid)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The host may have died between fork and prctl: then nothing would
    // ever send the signal.
    if (static_cast<int64_t>(::getppid()) != parent_pid) {
        ::_exit(127);
    }
    const rlim_t original = g_original_descriptor_limit.load();
    if (original != 0) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = original;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
}

}  // namespace platform
}  // namespace lpcserver
