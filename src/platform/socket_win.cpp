// A connection is one instance of a named pipe, opened for overlapped I/O
// (QLocalServer's). A pipe has no "would block": each handle gets a staging
// buffer that a pending read fills, and one write in flight whose bytes
// count as taken, as a socket's buffer takes them. Their events stand in
// for readiness (ReadEvent, WriteEvent). Overlapped I/O is cancelled when
// the thread that issued it ends, and a host's threads that write come and
// go: writes are issued by one thread of ours instead, which lives as long
// as the process.
#include "platform/common_win.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <windows.h>

namespace lpcserver {
namespace platform {

namespace {

constexpr std::size_t kStagingBytes = 64 * 1024;
constexpr std::size_t kDefaultWriteBytes = 1024 * 1024;
constexpr std::size_t kMaxSendPieces = 64;

struct Stream {
    HANDLE pipe = nullptr;

    std::mutex read_mutex;  // the reading side: one thread, but ReadEvent may race
    OVERLAPPED read_overlapped{};
    std::vector<char> staged = std::vector<char>(kStagingBytes);
    std::size_t staged_begin = 0;
    std::size_t staged_end = 0;
    bool read_pending = false;
    bool ended = false;  // the peer closed: reads give the end of the stream
    int read_error = 0;
    // For ReadAvailable's reads, made once: they come one at a time.
    HANDLE available_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

    std::mutex write_mutex;
    OVERLAPPED write_overlapped{};
    std::vector<char> in_flight;
    bool write_pending = false;  // in_flight is taken: queued or issued
    bool write_issued = false;  // WriteFile was called for it
    int write_error = 0;  // WriteFile refused it at once
    bool closed = false;  // CloseDescriptor ran: nothing more is issued
    std::size_t write_limit = kDefaultWriteBytes;

    explicit Stream(HANDLE handle) : pipe(handle)
    {
        read_overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Set: nothing in flight, so there is room.
        write_overlapped.hEvent = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    }
    // Whatever was in flight was cancelled and waited for by CloseDescriptor.
    ~Stream()
    {
        ::CloseHandle(read_overlapped.hEvent);
        ::CloseHandle(write_overlapped.hEvent);
        ::CloseHandle(available_event);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::shared_ptr<Stream>> streams;
};

Registry& GetRegistry()
{
    static Registry registry;
    return registry;
}

// The one thread that issues the writes, started on first use.
class WriteIssuer {
public:
    static WriteIssuer& Get()
    {
        // Never destroyed: a host's last writes may still be queued at exit.
        static WriteIssuer* issuer = new WriteIssuer();
        return *issuer;
    }

    void Queue(std::shared_ptr<Stream> stream)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(stream));
        }
        wake_.notify_one();
    }

private:
    WriteIssuer() : thread_([this] { Run(); }) { thread_.detach(); }

    void Run()
    {
        for (;;) {
            std::shared_ptr<Stream> stream;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                stream = std::move(queue_.front());
                queue_.pop_front();
            }
            Issue(*stream);
        }
    }

    static void Issue(Stream& stream)
    {
        std::lock_guard<std::mutex> lock(stream.write_mutex);
        if (stream.closed || !stream.write_pending || stream.write_issued) {
            return;
        }
        stream.write_issued = true;
        if (!::WriteFile(stream.pipe, stream.in_flight.data(),
                static_cast<DWORD>(stream.in_flight.size()), nullptr, &stream.write_overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            stream.write_error = detail::ErrnoFor(::GetLastError());
            ::SetEvent(stream.write_overlapped.hEvent);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Stream>> queue_;
    std::thread thread_;
};

HANDLE AsHandle(intptr_t fd)
{
    return reinterpret_cast<HANDLE>(fd);
}

std::shared_ptr<Stream> StreamFor(intptr_t fd)
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::shared_ptr<Stream>& stream = registry.streams[AsHandle(fd)];
    if (!stream) {
        stream = std::make_shared<Stream>(AsHandle(fd));
    }
    return stream;
}

// A read that failed: the peer's end, or a failure for the next read to
// report. read_mutex held.
void NoteReadFailure(Stream& stream, DWORD failure)
{
    if (failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED) {
        stream.ended = true;
    } else {
        stream.read_error = detail::ErrnoFor(failure);
    }
}

// Takes the result of the staging read once it has completed. read_mutex held.
void CollectRead(Stream& stream)
{
    if (!stream.read_pending || !HasOverlappedIoCompleted(&stream.read_overlapped)) {
        return;
    }
    stream.read_pending = false;
    DWORD bytes = 0;
    if (::GetOverlappedResult(stream.pipe, &stream.read_overlapped, &bytes, FALSE)) {
        stream.staged_begin = 0;
        stream.staged_end = bytes;
        return;
    }
    const DWORD failure = ::GetLastError();
    if (failure != ERROR_MORE_DATA) {
        NoteReadFailure(stream, failure);
    }
}

// Reads what the pipe holds now, at most size bytes, without waiting: 0
// when nothing is there. read_mutex held, no read pending.
int64_t ReadAvailable(Stream& stream, char* data, std::size_t size)
{
    DWORD available = 0;
    if (!::PeekNamedPipe(stream.pipe, nullptr, 0, nullptr, &available, nullptr)) {
        NoteReadFailure(stream, ::GetLastError());
        return 0;
    }
    if (available == 0) {
        return 0;
    }
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(available, size));
    OVERLAPPED overlapped{};
    overlapped.hEvent = stream.available_event;  // ReadFile resets it
    DWORD bytes = 0;
    // The bytes are there: the read completes at once, if not synchronously.
    if (!::ReadFile(stream.pipe, data, wanted, nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        stream.read_error = detail::ErrnoFor(::GetLastError());
    } else if (!::GetOverlappedResult(stream.pipe, &overlapped, &bytes, TRUE)) {
        const DWORD failure = ::GetLastError();
        if (failure == ERROR_BROKEN_PIPE) {
            stream.ended = true;
        } else {
            stream.read_error = detail::ErrnoFor(failure);
        }
        bytes = 0;
    }
    return static_cast<int64_t>(bytes);
}

}  // namespace

int64_t PeerProcessId(intptr_t socket_fd)
{
    ULONG pid = 0;
    DWORD flags = 0;
    if (socket_fd == 0 || socket_fd == -1 ||
        !::GetNamedPipeInfo(AsHandle(socket_fd), &flags, nullptr, nullptr, nullptr)) {
        return 0;
    }
    // Either call answers on either end, with the same process: the peer of
    // a client's end (lpcctl's) is the server.
    const BOOL read = (flags & PIPE_SERVER_END)
        ? ::GetNamedPipeClientProcessId(AsHandle(socket_fd), &pid)
        : ::GetNamedPipeServerProcessId(AsHandle(socket_fd), &pid);
    return read ? static_cast<int64_t>(pid) : 0;
}

void CloseDescriptor(intptr_t fd)
{
    if (fd == 0 || fd == -1) {
        return;
    }
    std::shared_ptr<Stream> stream;
    {
        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto it = registry.streams.find(AsHandle(fd));
        if (it != registry.streams.end()) {
            stream = std::move(it->second);
            registry.streams.erase(it);
        }
    }
    if (stream) {
        {
            // Cancels and waits for what is in flight; nothing is issued later.
            std::lock_guard<std::mutex> lock(stream->write_mutex);
            stream->closed = true;
            if (stream->write_pending && stream->write_issued && stream->write_error == 0) {
                ::CancelIoEx(stream->pipe, &stream->write_overlapped);
                DWORD bytes = 0;
                ::GetOverlappedResult(stream->pipe, &stream->write_overlapped, &bytes, TRUE);
            }
        }
        std::lock_guard<std::mutex> lock(stream->read_mutex);
        if (stream->read_pending) {
            ::CancelIoEx(stream->pipe, &stream->read_overlapped);
            DWORD bytes = 0;
            ::GetOverlappedResult(stream->pipe, &stream->read_overlapped, &bytes, TRUE);
            stream->read_pending = false;
        }
    }
    ::CloseHandle(AsHandle(fd));
}

int64_t SendNonBlocking(
    intptr_t socket_fd, const ConstBuffer* pieces, std::size_t count, int* error)
{
    const std::shared_ptr<Stream> stream = StreamFor(socket_fd);
    std::lock_guard<std::mutex> lock(stream->write_mutex);
    if (stream->write_pending) {
        if (stream->write_error != 0) {
            stream->write_pending = false;
            *error = stream->write_error;
            return -1;
        }
        if (!stream->write_issued || !HasOverlappedIoCompleted(&stream->write_overlapped)) {
            return 0;
        }
        stream->write_pending = false;
        DWORD bytes = 0;
        if (!::GetOverlappedResult(stream->pipe, &stream->write_overlapped, &bytes, FALSE)) {
            *error = detail::ErrnoFor(::GetLastError());
            return -1;
        }
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < count && i < kMaxSendPieces; ++i) {
        total += pieces[i].size;
    }
    total = std::min(total, stream->write_limit);
    if (total == 0) {
        return 0;
    }
    stream->in_flight.resize(total);
    std::size_t copied = 0;
    for (std::size_t i = 0; i < count && i < kMaxSendPieces && copied < total; ++i) {
        const std::size_t part = std::min(pieces[i].size, total - copied);
        std::memcpy(stream->in_flight.data() + copied, pieces[i].data, part);
        copied += part;
    }
    // The bytes are ours now, as a socket's buffer takes them; a failure
    // shows at the next call. No room until the write has completed.
    stream->write_pending = true;
    stream->write_issued = false;
    stream->write_error = 0;
    ::ResetEvent(stream->write_overlapped.hEvent);
    WriteIssuer::Get().Queue(stream);
    return static_cast<int64_t>(total);
}

bool WaitWritable(intptr_t socket_fd, int timeout_ms)
{
    const std::shared_ptr<Stream> stream = StreamFor(socket_fd);
    HANDLE event = nullptr;
    {
        std::lock_guard<std::mutex> lock(stream->write_mutex);
        if (!stream->write_pending || stream->write_error != 0 ||
            (stream->write_issued && HasOverlappedIoCompleted(&stream->write_overlapped))) {
            return true;
        }
        event = stream->write_overlapped.hEvent;
    }
    return ::WaitForSingleObject(event, static_cast<DWORD>(std::max(timeout_ms, 0))) !=
        WAIT_TIMEOUT;
}

bool WaitReadable(intptr_t socket_fd, int timeout_ms)
{
    if (SocketReadable(socket_fd)) {
        return true;
    }
    // Starts the staging read unless one is under way; its completion (or
    // bytes already staged) sets the event.
    ArmReadEvent(socket_fd);
    const HANDLE event = reinterpret_cast<HANDLE>(ReadEvent(socket_fd));
    return ::WaitForSingleObject(event, static_cast<DWORD>(std::max(timeout_ms, 0))) ==
        WAIT_OBJECT_0;
}

int64_t ReceiveNonBlocking(intptr_t socket_fd, char* data, std::size_t size, int* error)
{
    const std::shared_ptr<Stream> stream = StreamFor(socket_fd);
    std::lock_guard<std::mutex> lock(stream->read_mutex);
    CollectRead(*stream);
    std::size_t got = 0;
    if (stream->staged_end > stream->staged_begin) {
        got = std::min(size, stream->staged_end - stream->staged_begin);
        std::memcpy(data, stream->staged.data() + stream->staged_begin, got);
        stream->staged_begin += got;
    }
    if (got < size && !stream->read_pending && !stream->ended && stream->read_error == 0 &&
        stream->staged_begin == stream->staged_end) {
        got += static_cast<std::size_t>(ReadAvailable(*stream, data + got, size - got));
    }
    if (got > 0) {
        return static_cast<int64_t>(got);
    }
    if (stream->read_error != 0) {
        *error = stream->read_error;
        return -1;
    }
    if (stream->ended) {
        *error = 0;
        return -1;
    }
    return 0;
}

int64_t SocketUnsentBytes(intptr_t socket_fd)
{
    const std::shared_ptr<Stream> stream = StreamFor(socket_fd);
    std::lock_guard<std::mutex> lock(stream->write_mutex);
    return stream->write_pending &&
            (!stream->write_issued || !HasOverlappedIoCompleted(&stream->write_overlapped))
        ? static_cast<int64_t>(stream->in_flight.size())
        : 0;
}

bool SetSendBufferSize(intptr_t socket_fd, int bytes, int* error)
{
    if (bytes <= 0) {
        *error = EINVAL;
        return false;
    }
    // The pipe's own buffer is QLocalServer's choice; this bounds one write.
    const std::shared_ptr<Stream> stream = StreamFor(socket_fd);
    std::lock_guard<std::mutex> lock(stream->write_mutex);
    stream->write_limit = static_cast<std::size_t>(bytes);
    return true;
}

bool SocketReadable(intptr_t socket_fd)
{
    const std::shared_ptr<Stream> stream = StreamFor(socket_fd);
    std::lock_guard<std::mutex> lock(stream->read_mutex);
    CollectRead(*stream);
    if (stream->staged_end > stream->staged_begin || stream->ended || stream->read_error != 0) {
        return true;
    }
    if (stream->read_pending) {
        return false;  // it takes the first byte that comes
    }
    DWORD available = 0;
    return !::PeekNamedPipe(stream->pipe, nullptr, 0, nullptr, &available, nullptr) ||
        available > 0;
}

std::size_t MaxSocketPathBytes()
{
    return 256;  // a pipe's full name, "\\.\pipe\" included
}

intptr_t ReadEvent(intptr_t socket_fd)
{
    return reinterpret_cast<intptr_t>(StreamFor(socket_fd)->read_overlapped.hEvent);
}

void ArmReadEvent(intptr_t socket_fd)
{
    const std::shared_ptr<Stream> stream = StreamFor(socket_fd);
    std::lock_guard<std::mutex> lock(stream->read_mutex);
    CollectRead(*stream);
    if (stream->read_pending) {
        return;  // its completion sets the event
    }
    if (stream->staged_end > stream->staged_begin || stream->ended || stream->read_error != 0) {
        ::SetEvent(stream->read_overlapped.hEvent);
        return;
    }
    stream->staged_begin = 0;
    stream->staged_end = 0;
    // ReadFile clears the event as it starts and sets it when the read
    // completes, at once or later.
    if (::ReadFile(stream->pipe, stream->staged.data(), static_cast<DWORD>(stream->staged.size()),
            nullptr, &stream->read_overlapped) ||
        ::GetLastError() == ERROR_IO_PENDING) {
        stream->read_pending = true;
        return;
    }
    NoteReadFailure(*stream, ::GetLastError());
    ::SetEvent(stream->read_overlapped.hEvent);
}

intptr_t WriteEvent(intptr_t socket_fd)
{
    return reinterpret_cast<intptr_t>(StreamFor(socket_fd)->write_overlapped.hEvent);
}

}  // namespace platform
}  // namespace lpcserver
