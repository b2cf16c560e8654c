#include "platform/common_win.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>

namespace lpcserver {
namespace platform {

using detail::SetError;

namespace {

// Closes a HANDLE when it leaves scope.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) { }
    ~ScopedHandle()
    {
        if (valid()) {
            ::CloseHandle(handle_);
        }
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

HANDLE AsHandle(ProcessHandle handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// The image of an opened process, as the kernel recorded it (the path it
// was started by, a short name included).
bool QueryImage(HANDLE process, std::wstring* image)
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (::QueryFullProcessImageNameW(process, 0, &buffer[0], &size)) {
            buffer.resize(size);
            *image = std::move(buffer);
            return true;
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) {
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// A path in the form that names its file once: absolute, long names for
// short ones, links followed, the case the file system stores, '\'
// between components. Falls back to the full path where the file can't be
// opened.
bool CanonicalWide(const std::wstring& path, std::wstring* result, int* error)
{
    if (path.empty()) {
        SetError(error, ENOENT);
        return false;
    }
    const ScopedHandle file(
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        SetError(error, detail::ErrnoFor(::GetLastError()));
        return false;
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetFinalPathNameByHandleW(file.get(), &buffer[0],
            static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (size == 0) {
            SetError(error, detail::ErrnoFor(::GetLastError()));
            return false;
        }
        if (size < buffer.size()) {
            buffer.resize(size);
            break;
        }
        buffer.resize(size + 1);
    }
    // "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
    static const std::wstring kUnc = L"\\\\?\\UNC\\";
    static const std::wstring kLocal = L"\\\\?\\";
    if (buffer.compare(0, kUnc.size(), kUnc) == 0) {
        buffer = L"\\\\" + buffer.substr(kUnc.size());
    } else if (buffer.compare(0, kLocal.size(), kLocal) == 0) {
        buffer = buffer.substr(kLocal.size());
    }
    *result = std::move(buffer);
    return true;
}

// What file a path opens: volume and index, for telling two names of one
// file from two files.
struct FileIdentity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
};

bool IdentityOf(const std::wstring& path, FileIdentity* identity)
{
    const ScopedHandle file(
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !::GetFileInformationByHandle(file.get(), &info)) {
        return false;
    }
    identity->volume = info.dwVolumeSerialNumber;
    identity->high = info.nFileIndexHigh;
    identity->low = info.nFileIndexLow;
    return true;
}

bool SameIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
               static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring WithBackslashes(std::wstring path)
{
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

// path canonical, or as given ('\' between components) where it can't be
// opened: a program that was removed since.
std::wstring CanonicalOrAsGiven(const std::wstring& path)
{
    std::wstring canonical;
    if (CanonicalWide(path, &canonical, nullptr)) {
        return canonical;
    }
    return WithBackslashes(path);
}

// Calls visit(pid, exe_file_name) for each process of a Tool Help snapshot.
template <typename Visit> void ForEachProcess(Visit visit)
{
    const ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
        return;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID != 0) {
            visit(static_cast<int64_t>(entry.th32ProcessID), std::wstring(entry.szExeFile));
        }
    }
}

// The canonical image of a process of the calling user, or false.
bool OwnImage(int64_t pid, std::wstring* image)
{
    const ScopedHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    std::wstring raw;
    if (!process.valid() || !detail::SameUserAsCaller(process.get()) ||
        !QueryImage(process.get(), &raw)) {
        return false;
    }
    *image = CanonicalOrAsGiven(raw);
    return true;
}

std::wstring FileNameOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

int64_t CurrentProcessId()
{
    return static_cast<int64_t>(::GetCurrentProcessId());
}

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide || count != argc) {
        if (wide) {
            ::LocalFree(wide);
        }
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(detail::Utf8(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

std::string ProcessImagePath(int64_t pid)
{
    const DWORD checked = detail::CheckedPid(pid);
    const ScopedHandle process(
        checked ? ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, checked) : nullptr);
    std::wstring image;
    return process.valid() && QueryImage(process.get(), &image) ? detail::Utf8(image)
                                                                : std::string();
}

std::string SignalName(int signal_number)
{
    struct Name {
        DWORD status;
        const char* text;
    };
    static const Name kNames[] = {
        {0xC0000005u, "access violation"},
        {0xC000001Du, "illegal instruction"},
        {0xC0000096u, "privileged instruction"},
        {0xC0000094u, "integer division by zero"},
        {0xC0000095u, "integer overflow"},
        {0xC000008Eu, "floating-point division by zero"},
        {0xC00000FDu, "stack overflow"},
        {0xC0000409u, "stack buffer overrun"},
        {0xC0000374u, "heap corruption"},
        {0xC0000017u, "out of memory"},
        {0xC0000025u, "noncontinuable exception"},
        {0xC0000135u, "a DLL was not found"},
        {0xC0000139u, "an entry point was not found"},
        {0xC0000142u, "a DLL failed to initialise"},
        {0xC000013Au, "Ctrl+C"},
        {0x80000003u, "breakpoint"},
        {static_cast<DWORD>(kKillSignal), "ended by TerminateProcess"},
    };
    const DWORD status = static_cast<DWORD>(signal_number);
    for (const Name& name : kNames) {
        if (name.status == status) {
            return name.text;
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "status 0x%08lX", static_cast<unsigned long>(status));
    return text;
}

std::string CrashText(int exit_code)
{
    char status[16];
    std::snprintf(status, sizeof status, "0x%08lX", static_cast<unsigned long>(exit_code));
    const std::string name = SignalName(exit_code);
    if (exit_code == kKillSignal) {
        return "killed (" + name + ", exit code " + status + ")";
    }
    return "crashed with status " + std::string(status) +
        (name.rfind("status ", 0) == 0 ? std::string() : " (" + name + ")");
}

void EnterOwnProcessGroup()
{
    // A creation flag on Windows (ComponentCreationFlags).
}

std::vector<ProcessEntry> ListProcesses()
{
    std::vector<ProcessEntry> entries;
    ForEachProcess([&](int64_t pid, const std::wstring&) {
        const ScopedHandle process(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
        std::wstring image;
        if (!process.valid() || !detail::SameUserAsCaller(process.get()) ||
            !QueryImage(process.get(), &image)) {
            return;
        }
        ProcessEntry entry;
        entry.pid = pid;
        entry.image_path = detail::Utf8(image);
        entry.exe_name = detail::Utf8(FileNameOf(image));
        entries.push_back(std::move(entry));
    });
    return entries;
}

struct ProcessImageCache::State {
    // A snapshot lists every process at once, with its file name: nothing
    // to carry from one search to the next.
};

ProcessImageCache::ProcessImageCache() : state_(std::make_unique<State>())
{
}
ProcessImageCache::~ProcessImageCache() = default;

std::vector<int64_t> FindProcessesByImage(const std::string& image_path, ProcessImageCache*)
{
    std::vector<int64_t> found;
    const std::wstring target = CanonicalOrAsGiven(detail::Wide(image_path));
    const std::wstring target_name = FileNameOf(target);
    ForEachProcess([&](int64_t pid, const std::wstring& exe_name) {
        // The snapshot's file name rules most processes out without opening
        // them; a short name ("PROGRA~1.EXE") has to be looked at.
        if (!SameIgnoringCase(exe_name, target_name) && exe_name.find(L'~') == std::wstring::npos) {
            return;
        }
        std::wstring image;
        if (OwnImage(pid, &image) && SameProgramPath(detail::Utf8(image), detail::Utf8(target))) {
            found.push_back(pid);
        }
    });
    std::sort(found.begin(), found.end());
    return found;
}

bool SameProgramPath(const std::string& a, const std::string& b)
{
    const std::wstring wide_a = WithBackslashes(detail::Wide(a));
    const std::wstring wide_b = WithBackslashes(detail::Wide(b));
    if (!SameIgnoringCase(wide_a, wide_b)) {
        return false;
    }
    // One name, and in a folder that tells case apart possibly two files.
    FileIdentity first;
    FileIdentity second;
    if (IdentityOf(wide_a, &first) && IdentityOf(wide_b, &second)) {
        return first.volume == second.volume && first.high == second.high &&
            first.low == second.low;
    }
    return wide_a == wide_b;
}

ProcessHandle OpenProcess(int64_t pid, int* error)
{
    const DWORD checked = detail::CheckedPid(pid);
    if (checked == 0) {
        SetError(error, EINVAL);
        return kInvalidProcessHandle;
    }
    HANDLE process = ::OpenProcess(
        PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, checked);
    if (!process) {
        SetError(error, detail::ErrnoFor(::GetLastError()));
        return kInvalidProcessHandle;
    }
    return reinterpret_cast<ProcessHandle>(process);
}

std::optional<std::string> CanonicalProgramPath(const std::string& path, int* error)
{
    std::wstring result;
    if (!CanonicalWide(detail::Wide(path), &result, error)) {
        return std::nullopt;
    }
    return detail::Utf8(result);
}

std::optional<std::string> ProcessImagePath(ProcessHandle handle, int64_t, int* error)
{
    std::wstring raw;
    if (handle == kInvalidProcessHandle || !QueryImage(AsHandle(handle), &raw)) {
        SetError(
            error, handle == kInvalidProcessHandle ? EBADF : detail::ErrnoFor(::GetLastError()));
        return std::nullopt;
    }
    return detail::Utf8(CanonicalOrAsGiven(raw));
}

std::string WithoutDeletedMark(std::string image_path)
{
    return image_path;  // Windows marks nothing
}

bool KillProcess(ProcessHandle handle, int* error)
{
    if (handle == kInvalidProcessHandle) {
        SetError(error, EBADF);
        return false;
    }
    if (::TerminateProcess(AsHandle(handle), static_cast<UINT>(kKillSignal))) {
        return true;
    }
    const DWORD failure = ::GetLastError();
    DWORD code = 0;
    // An ended process refuses with "access denied".
    if (::GetExitCodeProcess(AsHandle(handle), &code) && code != STILL_ACTIVE) {
        SetError(error, ESRCH);
    } else {
        SetError(error, detail::ErrnoFor(failure));
    }
    return false;
}

bool WaitProcessEnded(ProcessHandle handle, int timeout_ms, int* error)
{
    if (handle == kInvalidProcessHandle) {
        SetError(error, EBADF);
        return false;
    }
    const DWORD result = ::WaitForSingleObject(
        AsHandle(handle), timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (result == WAIT_OBJECT_0) {
        return true;
    }
    SetError(error, result == WAIT_TIMEOUT ? 0 : detail::ErrnoFor(::GetLastError()));
    return false;
}

bool CanWatchProcessEnd(ProcessHandle)
{
    // QProcess itself waits on the process handle; no descriptor to add.
    return false;
}

void CloseProcess(ProcessHandle handle)
{
    if (handle != kInvalidProcessHandle) {
        ::CloseHandle(AsHandle(handle));
    }
}

bool RaiseChildSignalHere()
{
    return false;  // no SIGCHLD: QProcess learns of an end from the process handle
}

bool ProcessEndingWithoutThreads()
{
    // The loader's own flag: set once ExitProcess has ended the other
    // threads and detaches the libraries.
    using ShutdownInProgress = BOOLEAN(WINAPI*)();
    static const auto in_progress = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return in_progress && in_progress() != 0;
}

bool RaiseDescriptorLimit(int*)
{
    // Handles have no per-process soft limit to raise.
    return true;
}

void PrepareComponentChild(int64_t)
{
    // Nothing runs in the child before its program: the job object stands in
    // (AdoptComponentChild).
}

uint32_t ComponentCreationFlags(bool own_group)
{
    return CREATE_SUSPENDED | (own_group ? CREATE_NEW_PROCESS_GROUP : 0);
}

namespace {

// The host's job: every component is in it, and it ends them all when the
// host's handle closes, which the system does when the host ends.
HANDLE HostJob(int* error)
{
    static std::once_flag once;
    static HANDLE job = nullptr;
    static int job_error = 0;
    std::call_once(once, [] {
        HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        if (!created) {
            job_error = detail::ErrnoFor(::GetLastError());
            return;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(
                created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            job_error = detail::ErrnoFor(::GetLastError());
            ::CloseHandle(created);
            return;
        }
        job = created;  // kept open for the life of the host
    });
    if (!job) {
        SetError(error, job_error);
    }
    return job;
}

// Resumes the threads of a process that was started suspended (it has one).
bool ResumeProcess(DWORD pid, int* error)
{
    const ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot.valid()) {
        SetError(error, detail::ErrnoFor(::GetLastError()));
        return false;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool resumed = false;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != pid) {
            continue;
        }
        const ScopedHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (thread.valid() && ::ResumeThread(thread.get()) != static_cast<DWORD>(-1)) {
            resumed = true;
        }
    }
    if (!resumed) {
        SetError(error, ESRCH);
    }
    return resumed;
}

}  // namespace

bool AdoptComponentChild(int64_t pid, int* error)
{
    const DWORD checked = detail::CheckedPid(pid);
    if (checked == 0) {
        SetError(error, EINVAL);
        return false;
    }
    HANDLE job = HostJob(error);
    if (!job) {
        return false;
    }
    const ScopedHandle process(
        ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, checked));
    if (!process.valid()) {
        SetError(error, detail::ErrnoFor(::GetLastError()));
        return false;
    }
    if (!::AssignProcessToJobObject(job, process.get())) {
        SetError(error, detail::ErrnoFor(::GetLastError()));
        return false;
    }
    return ResumeProcess(checked, error);
}

}  // namespace platform
}  // namespace lpcserver
