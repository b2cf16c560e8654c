#include "platform/common_linux.h"
#include "platform/platform.h"
#include "platform/procfs_linux.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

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
bool ReadLink(int dirfd, const std::string& path, std::string* target, int* error = nullptr)
{
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dirfd, path.c_str(), &buffer[0], buffer.size());
        if (n < 0) {
            SetError(error, errno);
            return false;
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            *target = std::move(buffer);
            return true;
        }
        if (buffer.size() >= (1u << 16)) {
            SetError(error, ENAMETOOLONG);
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Calls visit(proc_fd, entry, pid) for each process of /proc. readdir of
// /proc shows thread-group leaders only; threads live under /proc/PID/task
// and are not listed.
template <typename Visit> void ForEachProcessDirectory(Visit visit)
{
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return;
    }
    const int proc_fd = ::dirfd(proc);
    while (const dirent* entry = ::readdir(proc)) {
        if (IsAllDigits(entry->d_name)) {
            visit(proc_fd, *entry, static_cast<int64_t>(std::strtoll(entry->d_name, nullptr, 10)));
        }
    }
    ::closedir(proc);
}

// The owner of /proc/PID is the process's user (root for one that isn't
// dumpable).
bool OwnedBy(int proc_fd, const char* name, uid_t uid)
{
    struct stat st { };
    return ::fstatat(proc_fd, name, &st, 0) == 0 && st.st_uid == uid;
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

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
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

std::string CrashText(int exit_code)
{
    // For a crash QProcess's exit code is the signal's number.
    return "killed by signal " + std::to_string(exit_code) + " (" + SignalName(exit_code) + ")";
}

uint32_t ComponentCreationFlags(bool)
{
    return 0;
}

bool AdoptComponentChild(int64_t, int*)
{
    return true;
}

void EnterOwnProcessGroup()
{
    ::setpgid(0, 0);
}

std::vector<ProcessEntry> ListProcesses()
{
    std::vector<ProcessEntry> entries;
    const uid_t uid = ::geteuid();
    ForEachProcessDirectory([&](int proc_fd, const dirent& entry, int64_t pid) {
        if (!OwnedBy(proc_fd, entry.d_name, uid)) {
            return;
        }
        ProcessEntry process;
        // The kernel appends " (deleted)" once the image was replaced or
        // removed; the text is kept as given.
        if (!ReadLink(proc_fd, std::string(entry.d_name) + "/exe", &process.image_path)) {
            return;
        }
        process.pid = pid;
        const size_t slash = process.image_path.rfind('/');
        process.exe_name =
            slash == std::string::npos ? process.image_path : process.image_path.substr(slash + 1);
        entries.push_back(std::move(process));
    });
    return entries;
}

// The kernel's counters that tell which pids are new.
struct PidCounters {
    uint64_t forks = 0;  // tasks created since boot
    uint64_t last_pid = 0;  // the pid handed out last
};

struct ProcessImageCache::State {
    struct Known {
        uint64_t inode = 0;  // of the /proc entry; 0 for a pid probed, not listed
        bool readable = false;
        std::string image;  // without " (deleted)"
    };
    std::unordered_map<int64_t, Known> known;
    std::vector<int64_t> recheck;  // showed this process's own image, not being it
    size_t listed = 0;  // processes in the last listing
    bool set_up = false;
    std::string own_image;
    uint64_t pid_max = 0;  // 0: the counters can't stand in for a listing
    bool have_counters = false;
    PidCounters counters;  // read before the last search
};

ProcessImageCache::ProcessImageCache() : state_(std::make_unique<State>())
{
}
ProcessImageCache::~ProcessImageCache() = default;

namespace {

using Known = ProcessImageCache::State::Known;

bool ReadPidCounters(PidCounters* counters)
{
    std::string stat;
    std::string loadavg;
    if (!detail::ReadProcFile(AT_FDCWD, "/proc/stat", &stat, nullptr) ||
        !detail::ReadProcFile(AT_FDCWD, "/proc/loadavg", &loadavg, nullptr)) {
        return false;
    }
    const std::optional<uint64_t> forks = ParseForkCount(stat);
    const std::optional<uint64_t> last_pid = ParseLastPid(loadavg);
    if (!forks || !last_pid) {
        return false;
    }
    counters->forks = *forks;
    counters->last_pid = *last_pid;
    return true;
}

Known ReadKnown(int proc_fd, const std::string& name, uint64_t inode, int* error)
{
    Known known;
    known.inode = inode;
    known.readable = ReadLink(proc_fd, name + "/exe", &known.image, error);
    known.image = WithoutDeletedMark(std::move(known.image));
    return known;
}

// Every process of /proc, each link read unless the cache knows the entry.
std::vector<int64_t> FindByListing(const std::string& image_path, ProcessImageCache::State* cache)
{
    std::vector<int64_t> found;
    const uid_t uid = ::geteuid();
    std::unordered_map<int64_t, Known> seen;
    if (cache) {
        seen.reserve(cache->known.size() + 64);
        cache->recheck.clear();
    }
    ForEachProcessDirectory([&](int proc_fd, const dirent& entry, int64_t pid) {
        Known known;
        bool reused = false;
        if (cache) {
            const auto it = cache->known.find(pid);
            // Inode 1 is what the kernel lists when it couldn't tell.
            reused =
                it != cache->known.end() && it->second.inode == entry.d_ino && entry.d_ino != 1;
            if (reused) {
                known = std::move(it->second);
            }
        }
        if (!reused) {
            known = ReadKnown(proc_fd, entry.d_name, entry.d_ino, nullptr);
        }
        // The owner only of a match: far cheaper than a stat of every entry,
        // and the link of another user's process rarely reads anyway.
        if (known.readable && known.image == image_path && OwnedBy(proc_fd, entry.d_name, uid)) {
            found.push_back(pid);
        }
        if (!cache) {
            return;
        }
        if (known.readable && known.image == cache->own_image && pid != CurrentProcessId()) {
            cache->recheck.push_back(pid);
        } else {
            seen.emplace(pid, std::move(known));
        }
    });
    if (cache) {
        cache->listed = seen.size() + cache->recheck.size();
        cache->known = std::move(seen);  // ended processes drop out
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The pid of the process that task `pid` belongs to, 0 once it has ended.
int64_t ThreadGroupOf(int proc_fd, int64_t pid)
{
    std::string status;
    if (!detail::ReadProcFile(proc_fd, std::to_string(pid) + "/status", &status, nullptr)) {
        return 0;
    }
    const std::optional<uint64_t> tgid = ParseStatusNumber(status, "Tgid");
    return tgid && *tgid <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(*tgid) : 0;
}

// Reads only the pids handed out since the last search (first + 1 up to
// last, in the kernel's cycle 1 .. pid_max - 1), and those to read again.
// A pid read so may be a thread's: /proc answers for threads too.
std::vector<int64_t> FindByProbing(
    const std::string& image_path, ProcessImageCache::State& cache, uint64_t first, uint64_t last)
{
    std::vector<int64_t> found;
    const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return found;
    }
    std::vector<int64_t> to_read;
    to_read.swap(cache.recheck);
    for (uint64_t pid = first; pid != last;) {
        pid = pid + 1 >= cache.pid_max ? 1 : pid + 1;
        to_read.push_back(static_cast<int64_t>(pid));
    }
    for (const int64_t pid : to_read) {
        int error = 0;
        Known known = ReadKnown(proc_fd, std::to_string(pid), 0, &error);
        if (!known.readable && error == ENOENT) {
            cache.known.erase(pid);  // no such task (any more)
        } else if (known.readable && known.image == cache.own_image &&
            ThreadGroupOf(proc_fd, pid) != CurrentProcessId()) {
            cache.known.erase(pid);
            cache.recheck.push_back(pid);
        } else {
            cache.known[pid] = std::move(known);
        }
    }
    const uid_t uid = ::geteuid();
    for (const auto& [pid, known] : cache.known) {
        if (!known.readable || known.image != image_path) {
            continue;
        }
        const int64_t process = known.inode == 0 ? ThreadGroupOf(proc_fd, pid) : pid;
        if (process > 0 && OwnedBy(proc_fd, std::to_string(process).c_str(), uid)) {
            found.push_back(process);
        }
    }
    ::close(proc_fd);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

void SetUp(ProcessImageCache::State& cache)
{
    cache.set_up = true;
    cache.own_image = WithoutDeletedMark(ProcessImagePath(CurrentProcessId()));
    // Pids can stand for new processes only where /proc numbers them as this
    // process's namespace does (the counters are this namespace's).
    std::string self;
    std::string text;
    if (!ReadLink(AT_FDCWD, "/proc/self", &self, nullptr) ||
        self != std::to_string(CurrentProcessId()) ||
        !detail::ReadProcFile(AT_FDCWD, "/proc/sys/kernel/pid_max", &text, nullptr)) {
        return;
    }
    uint64_t pid_max = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), pid_max);
    if (result.ec == std::errc() && pid_max > 1) {
        cache.pid_max = pid_max;
    }
}

}  // namespace

std::vector<int64_t> FindProcessesByImage(const std::string& image_path, ProcessImageCache* cache)
{
    if (!cache) {
        return FindByListing(image_path, nullptr);
    }
    ProcessImageCache::State& state = *cache->state_;
    if (!state.set_up) {
        SetUp(state);
    }
    // Read before the search: a pid handed out during it is read next time.
    PidCounters now;
    const bool have_now = state.pid_max != 0 && ReadPidCounters(&now);
    bool probe = have_now && state.have_counters && now.forks >= state.counters.forks &&
        now.last_pid < state.pid_max && state.counters.last_pid < state.pid_max;
    if (probe) {
        // Fewer tasks created than a quarter of the cycle: it can't have come
        // round. And probing many pids costs more than one listing.
        const uint64_t handed_out = now.last_pid >= state.counters.last_pid
            ? now.last_pid - state.counters.last_pid
            : state.pid_max - 1 - state.counters.last_pid + now.last_pid;
        probe = now.forks - state.counters.forks < state.pid_max / 4 &&
            handed_out <= std::max<size_t>(state.listed, 64) &&
            state.known.size() <= 2 * std::max<size_t>(state.listed, 64);
    }
    std::vector<int64_t> found = probe
        ? FindByProbing(image_path, state, state.counters.last_pid, now.last_pid)
        : FindByListing(image_path, &state);
    state.have_counters = have_now;
    state.counters = now;
    return found;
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

bool SameProgramPath(const std::string& a, const std::string& b)
{
    return a == b;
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

bool CanWatchProcessEnd(ProcessHandle handle)
{
    return handle >= 0 && !IsProcDirectoryHandle(handle);
}

void CloseProcess(ProcessHandle handle)
{
    if (handle >= 0) {
        ::close(handle);
    }
}

bool ProcessEndingWithoutThreads()
{
    return false;  // exit handlers run while the other threads still do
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
