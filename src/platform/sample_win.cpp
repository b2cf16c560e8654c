#include "platform/common_win.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

namespace lpcserver {
namespace platform {

using detail::SetError;

namespace {

uint64_t FromFileTime(const FILETIME& time)
{
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

HANDLE AsHandle(const SampleHandle& handle)
{
    return reinterpret_cast<HANDLE>(handle.process);
}

// A process that has ended answers the queries with its last figures; it
// counts as gone, as a zombie does on Linux.
bool CheckRunning(const SampleHandle& handle, int* error)
{
    if (handle.process == 0) {
        SetError(error, EBADF);
        return false;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(AsHandle(handle), &code)) {
        SetError(error, detail::ErrnoFor(::GetLastError()));
        return false;
    }
    // STILL_ACTIVE is also a possible exit code; the wait tells them apart.
    if (code != STILL_ACTIVE || ::WaitForSingleObject(AsHandle(handle), 0) == WAIT_OBJECT_0) {
        SetError(error, ESRCH);
        return false;
    }
    return true;
}

}  // namespace

int ProcessorCount()
{
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors >= 1 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

uint64_t SystemTime100ns()
{
    // The system time in 100 ns units; a clock set back must not make an
    // interval negative, so it never goes below what it gave before.
    static std::atomic<uint64_t> last{0};
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const uint64_t value = FromFileTime(now);
    uint64_t seen = last.load(std::memory_order_relaxed);
    while (value > seen && !last.compare_exchange_weak(seen, value, std::memory_order_relaxed)) { }
    return value > seen ? value : seen;
}

std::optional<SampleHandle> OpenSampleHandle(int64_t pid, int* error)
{
    const DWORD checked = detail::CheckedPid(pid);
    if (checked == 0) {
        SetError(error, EINVAL);
        return std::nullopt;
    }
    HANDLE process = ::OpenProcess(
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, checked);
    if (!process) {
        // Without PROCESS_VM_READ (a protected process) the limited right
        // still reads both figures on current systems.
        process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, checked);
    }
    if (!process) {
        SetError(error, detail::ErrnoFor(::GetLastError()));
        return std::nullopt;
    }
    SampleHandle handle;
    handle.process = reinterpret_cast<intptr_t>(process);
    handle.pid = pid;
    // A process that has ended stays openable while anyone holds a handle
    // to it (QProcess does): it has nothing left to sample.
    if (!CheckRunning(handle, error)) {
        CloseSampleHandle(handle);
        return std::nullopt;
    }
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        handle.start_time = FromFileTime(created);
    }
    return handle;
}

void CloseSampleHandle(SampleHandle& handle)
{
    if (handle.process != 0) {
        ::CloseHandle(AsHandle(handle));
    }
    handle = SampleHandle();
}

bool ReadProcessTimes(
    const SampleHandle& handle, uint64_t* kernel_100ns, uint64_t* user_100ns, int* error)
{
    if (!CheckRunning(handle, error)) {
        return false;
    }
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(AsHandle(handle), &created, &exited, &kernel, &user)) {
        SetError(error, detail::ErrnoFor(::GetLastError()));
        return false;
    }
    *kernel_100ns = FromFileTime(kernel);
    *user_100ns = FromFileTime(user);
    return true;
}

bool ReadPrivateMemory(const SampleHandle& handle, uint64_t* bytes, int* error)
{
    if (!CheckRunning(handle, error)) {
        return false;
    }
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!::K32GetProcessMemoryInfo(AsHandle(handle),
            reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        SetError(error, detail::ErrnoFor(::GetLastError()));
        return false;
    }
    // Committed private memory: what the process holds in RAM or the page
    // file for itself alone.
    *bytes = counters.PrivateUsage;
    return true;
}

}  // namespace platform
}  // namespace lpcserver
