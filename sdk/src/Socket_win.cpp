// The SDK's connection on Windows: the client end of the host's named pipe,
// opened for overlapped I/O so that the reader and a writer work at once
// (synchronous I/O on one handle runs one call at a time). A descriptor is a
// small number of our own for one such connection.
#include "Socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

namespace lpccomponent {
namespace detail {

namespace {

constexpr std::size_t kStagingBytes = 64 * 1024;
// Smaller pieces go out in one write, copied together: each write to a pipe
// is a round of its own.
constexpr std::size_t kGatherBytes = 256 * 1024;

int ErrnoFor(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return EPIPE;
    case ERROR_PIPE_BUSY:
        return EAGAIN;
    case ERROR_OPERATION_ABORTED:
        return ECANCELED;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

struct Connection {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Set by either shutdown: wakes a waiting reader and writer.
    HANDLE wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> reading_shut{false};
    std::atomic<bool> all_shut{false};

    std::mutex read_mutex;
    OVERLAPPED read_overlapped{};
    std::vector<char> staged = std::vector<char>(kStagingBytes);
    std::size_t staged_begin = 0;
    std::size_t staged_end = 0;
    bool read_pending = false;
    bool ended = false;
    int read_error = 0;

    OVERLAPPED write_overlapped{};  // writers are serialised by the caller
    // Held by a write from start to end, so that a shutdown closes the
    // handle only once no write uses it.
    std::mutex write_mutex;
    std::vector<char> gathered;
    std::atomic<int> send_timeout_ms{0};

    explicit Connection(HANDLE handle) : pipe(handle)
    {
        read_overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        write_overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Connection()
    {
        if (pipe != INVALID_HANDLE_VALUE) {
            ::CancelIoEx(pipe, nullptr);
            DWORD bytes = 0;
            if (read_pending) {
                ::GetOverlappedResult(pipe, &read_overlapped, &bytes, TRUE);
            }
            ::CloseHandle(pipe);
        }
        ::CloseHandle(read_overlapped.hEvent);
        ::CloseHandle(write_overlapped.hEvent);
        ::CloseHandle(wake);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<int, std::shared_ptr<Connection>> connections;
    int next = 3;
};

Registry& GetRegistry()
{
    static Registry registry;
    return registry;
}

std::shared_ptr<Connection> Find(int fd)
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.connections.find(fd);
    return it == registry.connections.end() ? nullptr : it->second;
}

// Takes the result of the staging read once it completed. read_mutex held.
void CollectRead(Connection& c)
{
    if (!c.read_pending || !HasOverlappedIoCompleted(&c.read_overlapped)) {
        return;
    }
    c.read_pending = false;
    DWORD bytes = 0;
    if (::GetOverlappedResult(c.pipe, &c.read_overlapped, &bytes, FALSE)) {
        c.staged_begin = 0;
        c.staged_end = bytes;
        return;
    }
    const DWORD failure = ::GetLastError();
    if (failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED) {
        c.ended = true;
    } else if (failure != ERROR_OPERATION_ABORTED) {
        c.read_error = ErrnoFor(failure);
    }
}

// One overlapped write waited for; false with *error. A shutdown of both
// directions cancels it (EPIPE), and so do a stop seen each time the send
// time-out passes (ECANCELED) and the deadline (ETIMEDOUT).
bool Complete(Connection& c, OVERLAPPED* overlapped, int timeout_ms, const std::atomic<bool>* stop,
    SendDeadline deadline, DWORD* bytes, int* error)
{
    for (;;) {
        DWORD slice = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : INFINITE;
        if (deadline != kNoSendDeadline) {
            const auto now = std::chrono::steady_clock::now();
            const auto left = now >= deadline
                ? 0
                : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            slice = std::min<DWORD>(slice, static_cast<DWORD>(left));
        }
        // After a shutdown of reading alone the wake stays set: the write
        // is waited for by itself then.
        const HANDLE events[2] = {overlapped->hEvent, c.wake};
        const bool wake_counts = !c.reading_shut.load() || c.all_shut.load();
        const DWORD waited = ::WaitForMultipleObjects(wake_counts ? 2 : 1, events, FALSE, slice);
        if (waited == WAIT_OBJECT_0) {
            break;
        }
        int cause = 0;
        if (c.all_shut.load()) {
            cause = EPIPE;
        } else if (stop != nullptr && stop->load()) {
            cause = ECANCELED;
        } else if (deadline != kNoSendDeadline && std::chrono::steady_clock::now() >= deadline) {
            cause = ETIMEDOUT;
        }
        if (cause == 0) {
            continue;
        }
        ::CancelIoEx(c.pipe, overlapped);
        ::GetOverlappedResult(c.pipe, overlapped, bytes, TRUE);
        *error = cause;
        return false;
    }
    if (!::GetOverlappedResult(c.pipe, overlapped, bytes, FALSE)) {
        *error = ErrnoFor(::GetLastError());
        return false;
    }
    return true;
}

// *total grows by the bytes that went out, whatever the outcome.
bool WriteWhole(Connection& c, const char* data, std::size_t size, const std::atomic<bool>* stop,
    SendDeadline deadline, std::size_t* total, int* error)
{
    while (size > 0) {
        if (c.all_shut.load()) {
            *error = EPIPE;
            return false;
        }
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(c.pipe, data, chunk, nullptr, &c.write_overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            *error = ErrnoFor(::GetLastError());
            return false;
        }
        const bool completed = Complete(
            c, &c.write_overlapped, c.send_timeout_ms.load(), stop, deadline, &written, error);
        *total += written;
        if (!completed) {
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text)
{
    if (text.empty()) {
        return std::wstring();
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(
            CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    }
    return wide;
}

namespace {

std::string FromWide(const wchar_t* text, UINT code_page)
{
    const int size = ::WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return std::string();
    }
    std::string narrow(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(code_page, 0, text, -1, &narrow[0], size, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(size - 1));
    return narrow;
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
    std::vector<std::string> given;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        given.emplace_back(argv[i]);
    }
    int count = 0;
    wchar_t** const wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return given;
    }
    // The program's name is left out: the runtime and CommandLineToArgvW
    // may read it differently.
    std::vector<std::string> own;
    bool same = count - 1 == static_cast<int>(given.size());
    for (int i = 1; same && i < count; ++i) {
        same = FromWide(wide[i], CP_ACP) == given[static_cast<std::size_t>(i - 1)];
        own.push_back(FromWide(wide[i], CP_UTF8));
    }
    ::LocalFree(wide);
    return same ? own : given;
}

std::string SocketPathFor(const std::string& server_name, const char*)
{
    // QLocalServer's pipe for the name: the name itself when it is a pipe
    // path already.
    static const std::string kPrefix = "\\\\.\\pipe\\";
    if (server_name.compare(0, kPrefix.size(), kPrefix) == 0) {
        return server_name;
    }
    return kPrefix + server_name;
}

const char* TempDirFromEnvironment()
{
    return std::getenv("TMPDIR");
}

int ConnectLocalSocket(const std::string& path, int timeout_ms, int* error)
{
    const std::wstring name = Utf8ToWide(path);
    if (name.empty()) {
        *error = ENOENT;
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() +
        std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        const HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            auto connection = std::make_shared<Connection>(pipe);
            Registry& registry = GetRegistry();
            std::lock_guard<std::mutex> lock(registry.mutex);
            const int fd = registry.next++;
            registry.connections.emplace(fd, std::move(connection));
            return fd;
        }
        const DWORD failure = ::GetLastError();
        // No server yet, or every instance taken: try again until the deadline.
        if (failure != ERROR_FILE_NOT_FOUND && failure != ERROR_PIPE_BUSY) {
            *error = ErrnoFor(failure);
            return -1;
        }
        const int step = ConnectRetryStepMs(deadline);
        if (step < 0) {
            *error = timeout_ms > 0 ? ETIMEDOUT : ErrnoFor(failure);
            return -1;
        }
        if (failure == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(step));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
        }
    }
}

bool SetSendTimeout(int fd, int timeout_ms, int* error)
{
    const std::shared_ptr<Connection> c = Find(fd);
    if (!c) {
        *error = EBADF;
        return false;
    }
    c->send_timeout_ms.store(timeout_ms);
    return true;
}

bool SendAll(int fd, const SendPiece* pieces, std::size_t count, const std::atomic<bool>* stop,
    int* error, SendDeadline deadline, std::size_t* written_total)
{
    std::size_t dummy_total = 0;
    std::size_t& written = written_total != nullptr ? *written_total : dummy_total;
    written = 0;
    if (count > kMaxSendPieces) {
        *error = EINVAL;
        return false;
    }
    const std::shared_ptr<Connection> c = Find(fd);
    if (!c) {
        *error = EBADF;
        return false;
    }
    std::lock_guard<std::mutex> lock(c->write_mutex);
    if (c->pipe == INVALID_HANDLE_VALUE) {
        *error = EPIPE;
        return false;
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += pieces[i].size;
    }
    if (total <= kGatherBytes) {
        c->gathered.clear();
        for (std::size_t i = 0; i < count; ++i) {
            c->gathered.insert(c->gathered.end(), pieces[i].data, pieces[i].data + pieces[i].size);
        }
        return WriteWhole(
            *c, c->gathered.data(), c->gathered.size(), stop, deadline, &written, error);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!WriteWhole(*c, pieces[i].data, pieces[i].size, stop, deadline, &written, error)) {
            return false;
        }
    }
    return true;
}

long ReceiveNow(int fd, char* buffer, std::size_t size, int* error)
{
    const std::shared_ptr<Connection> c = Find(fd);
    if (!c) {
        *error = EBADF;
        return -1;
    }
    if (c->reading_shut.load()) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(c->read_mutex);
    CollectRead(*c);
    std::size_t got = 0;
    if (c->staged_end > c->staged_begin) {
        got = std::min(size, c->staged_end - c->staged_begin);
        std::memcpy(buffer, c->staged.data() + c->staged_begin, got);
        c->staged_begin += got;
    }
    if (got == 0 && !c->read_pending && !c->ended && c->read_error == 0) {
        DWORD available = 0;
        if (!::PeekNamedPipe(c->pipe, nullptr, 0, nullptr, &available, nullptr)) {
            const DWORD failure = ::GetLastError();
            if (failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED) {
                c->ended = true;
            } else {
                c->read_error = ErrnoFor(failure);
            }
        } else if (available > 0) {
            DWORD bytes = 0;
            const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(available, size));
            if ((::ReadFile(c->pipe, buffer, wanted, nullptr, &c->read_overlapped) ||
                    ::GetLastError() == ERROR_IO_PENDING) &&
                ::GetOverlappedResult(c->pipe, &c->read_overlapped, &bytes, TRUE)) {
                got = bytes;
            } else {
                c->read_error = ErrnoFor(::GetLastError());
            }
        }
    }
    if (got > 0) {
        return static_cast<long>(got);
    }
    if (c->read_error != 0) {
        *error = c->read_error;
        return -1;
    }
    if (c->ended) {
        return 0;
    }
    *error = EAGAIN;
    return -1;
}

bool WaitReadable(int fd, int* error)
{
    const std::shared_ptr<Connection> c = Find(fd);
    if (!c) {
        *error = EBADF;
        return false;
    }
    const HANDLE events[2] = {c->read_overlapped.hEvent, c->wake};
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(c->read_mutex);
            CollectRead(*c);
            if (c->reading_shut.load() || c->staged_end > c->staged_begin || c->ended ||
                c->read_error != 0) {
                return true;
            }
            if (!c->read_pending) {
                c->staged_begin = 0;
                c->staged_end = 0;
                if (::ReadFile(c->pipe, c->staged.data(), static_cast<DWORD>(c->staged.size()),
                        nullptr, &c->read_overlapped) ||
                    ::GetLastError() == ERROR_IO_PENDING) {
                    c->read_pending = true;
                } else {
                    const DWORD failure = ::GetLastError();
                    if (failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED) {
                        c->ended = true;
                    } else {
                        c->read_error = ErrnoFor(failure);
                    }
                    return true;
                }
                continue;  // it may have completed at once
            }
        }
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_FAILED) {
            *error = ErrnoFor(::GetLastError());
            return false;
        }
    }
}

long ThreadInvoluntarySwitches()
{
    return -1;  // Windows doesn't tell forced switches apart
}

int UsableCpuCount()
{
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
        return 1;
    }
    int count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) {
        ++count;
    }
    return count > 0 ? count : 1;
}

namespace {

// Both shutdowns close the handle: a pipe has no half close, and the host
// sees the end of the stream only once the handle is gone. A waiting reader
// and writer are woken first; the number stays ours until CloseSocket.
void EndConnection(Connection& c)
{
    // all_shut first: a writer that sees reading_shut alone leaves the
    // wake out of its wait.
    c.all_shut.store(true);
    c.reading_shut.store(true);
    ::SetEvent(c.wake);
    std::lock_guard<std::mutex> write_lock(c.write_mutex);
    std::lock_guard<std::mutex> read_lock(c.read_mutex);
    if (c.pipe == INVALID_HANDLE_VALUE) {
        return;
    }
    ::CancelIoEx(c.pipe, nullptr);
    if (c.read_pending) {
        DWORD bytes = 0;
        ::GetOverlappedResult(c.pipe, &c.read_overlapped, &bytes, TRUE);
        c.read_pending = false;
    }
    ::CloseHandle(c.pipe);
    c.pipe = INVALID_HANDLE_VALUE;
    c.ended = true;
}

}  // namespace

void ShutdownSocket(int fd)
{
    // Closing the handle is also what a dropped connection needs: without
    // it the host would see the end only at CloseSocket.
    if (const std::shared_ptr<Connection> c = Find(fd)) {
        EndConnection(*c);
    }
}

void ShutdownWriting(int fd)
{
    // Every write has completed by now: the host reads all of it and then
    // sees the end of the stream. Reads end here too (the reader would only
    // discard what comes).
    if (const std::shared_ptr<Connection> c = Find(fd)) {
        EndConnection(*c);
    }
}

void CloseSocket(int fd)
{
    std::shared_ptr<Connection> c;
    {
        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto it = registry.connections.find(fd);
        if (it != registry.connections.end()) {
            c = std::move(it->second);
            registry.connections.erase(it);
        }
    }
}

long ProcessId()
{
    return static_cast<long>(::GetCurrentProcessId());
}

unsigned ForkGeneration()
{
    return 0;  // no fork() on Windows: a Component always runs where it connected
}

std::string ErrorText(int error)
{
    // The C runtime keeps strerror's text per thread.
    return std::strerror(error);
}

namespace {

// What AtThreadEnd keeps for one thread, newest first.
struct ThreadEnd {
    ThreadValueEnd end;
    void* value;
    ThreadEnd* next;
};

void WINAPI EndThreadValues(void* data)
{
    for (ThreadEnd* entry = static_cast<ThreadEnd*>(data); entry != nullptr;) {
        ThreadEnd* const next = entry->next;
        entry->end(entry->value);
        delete entry;
        entry = next;
    }
}

const char kThisModule = 0;

DWORD ThreadEndSlot()
{
    static const DWORD slot = [] {
        // The callback is in this module, so it stays loaded: a thread may
        // end after a FreeLibrary.
        HMODULE module = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
            reinterpret_cast<LPCWSTR>(&kThisModule), &module);
        return ::FlsAlloc(&EndThreadValues);
    }();
    return slot;
}

}  // namespace

bool AtThreadEnd(ThreadValueEnd end, void* value)
{
    const DWORD slot = ThreadEndSlot();
    if (slot == FLS_OUT_OF_INDEXES) {
        return false;
    }
    ThreadEnd* const entry =
        new ThreadEnd{end, value, static_cast<ThreadEnd*>(::FlsGetValue(slot))};
    if (!::FlsSetValue(slot, entry)) {
        delete entry;
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace lpccomponent
