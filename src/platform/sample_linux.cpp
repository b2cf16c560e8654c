#include "platform/common_linux.h"
#include "platform/platform.h"
#include "platform/procfs_linux.h"

#include <cerrno>

#include <fcntl.h>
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

uint64_t TicksPerSecond()
{
    static const uint64_t ticks = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<uint64_t>(value) : uint64_t{100};
    }();
    return ticks;
}

std::string ProcPath(int64_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

bool ReadStat(int64_t pid, ProcStat* stat, int* error)
{
    std::string text;
    if (!detail::ReadProcFile(AT_FDCWD, ProcPath(pid, "stat"), &text, error)) {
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

// Whether `stat`, read by path, was the handle's process, alive. Called after
// every read: the process was alive then, so everything read by path before
// this check came from it too (a pid can't go back to an earlier owner).
bool IsSameLiveProcess(const SampleHandle& handle, const ProcStat& stat, int* error)
{
    if (stat.start_time != handle.start_time || stat.state == 'Z' || stat.state == 'X') {
        SetError(error, ESRCH);
        return false;
    }
    return handle.pidfd < 0 || detail::PidfdAlive(handle.pidfd, error);
}

bool CheckHandle(const SampleHandle& handle, int* error)
{
    if (handle.pid <= 0) {
        SetError(error, EBADF);
        return false;
    }
    return true;
}

}  // namespace

int ProcessorCount()
{
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count >= 1 ? static_cast<int>(count) : 1;
}

uint64_t SystemTime100ns()
{
    return detail::MonotonicNs() / 100u;
}

std::optional<SampleHandle> OpenSampleHandle(int64_t pid, int* error)
{
    const int checked = detail::CheckedPid(pid);
    if (checked < 0) {
        SetError(error, EINVAL);
        return std::nullopt;
    }
    SampleHandle handle;
    handle.pid = checked;
    int open_error = 0;
    handle.pidfd = detail::OpenPidfd(checked, &open_error);
    if (handle.pidfd < 0 && open_error != ENOSYS) {
        SetError(error, open_error);
        return std::nullopt;
    }
    // Should the pinned process be reaped and its pid reused before this
    // read, start_time is the newcomer's; the pidfd check of every later
    // read still fails, so no foreign figure gets through.
    ProcStat stat;
    if (!ReadStat(checked, &stat, error)) {
        CloseSampleHandle(handle);
        return std::nullopt;
    }
    handle.start_time = stat.start_time;
    return handle;
}

void CloseSampleHandle(SampleHandle& handle)
{
    if (handle.pidfd >= 0) {
        ::close(handle.pidfd);
    }
    handle = SampleHandle();
}

bool ReadProcessTimes(
    const SampleHandle& handle, uint64_t* kernel_100ns, uint64_t* user_100ns, int* error)
{
    ProcStat stat;
    if (!CheckHandle(handle, error) || !ReadStat(handle.pid, &stat, error) ||
        !IsSameLiveProcess(handle, stat, error)) {
        return false;
    }
    *kernel_100ns = TicksTo100ns(stat.stime_ticks, TicksPerSecond());
    *user_100ns = TicksTo100ns(stat.utime_ticks, TicksPerSecond());
    return true;
}

bool ReadPrivateMemory(const SampleHandle& handle, uint64_t* bytes, int* error)
{
    std::string status;
    ProcStat stat;
    if (!CheckHandle(handle, error) ||
        !detail::ReadProcFile(AT_FDCWD, ProcPath(handle.pid, "status"), &status, error) ||
        !ReadStat(handle.pid, &stat, error) || !IsSameLiveProcess(handle, stat, error)) {
        return false;
    }
    const std::optional<uint64_t> anon_kb = ParseStatusKb(status, "RssAnon");
    const std::optional<uint64_t> swap_kb = ParseStatusKb(status, "VmSwap");
    if (!anon_kb || !swap_kb) {
        SetError(error, EBADMSG);
        return false;
    }
    *bytes = (*anon_kb + *swap_kb) * 1024u;
    return true;
}

}  // namespace platform
}  // namespace lpcserver
