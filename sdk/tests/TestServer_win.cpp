// The test host on a named pipe, as the host's QLocalServer listens on
// Windows, and child processes through CreateProcess. Every handle is
// overlapped: the reader and a writer then work on one pipe at once.
#include "TestServer.h"

#include "Socket.h"

#include <algorithm>

#include <windows.h>

namespace lpcsdktest {

namespace {

using lpccomponent::detail::Utf8ToWide;

constexpr DWORD kPipeBufferBytes = 64 * 1024;
// Kill's exit code, told apart from a crash by CChildProcess itself.
constexpr UINT kKilledExitCode = 0xC000013A;

// Manual reset matters: closed_event_ stays set once signalled, so it ends a read and a write that
// wait on it together, and later ones too. The price is that the read, write and connect events
// must be reset before each use.
HANDLE NewEvent()
{
    return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// Waits for an overlapped call on pipe; false when it failed or closed was
// set first (the call is then cancelled).
bool Finish(HANDLE pipe, OVERLAPPED* overlapped, HANDLE closed, DWORD* bytes)
{
    // When both events are set, the wait reports the lower index, so a call that has completed
    // still counts although the connection was closed meanwhile.
    const HANDLE events[2] = {overlapped->hEvent, closed};
    // Cancelling only asks for the end. The blocking GetOverlappedResult then waits until the
    // system has let go of the OVERLAPPED and the buffer, which belong to the callers' frames and
    // may vanish as soon as this returns.
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, overlapped);
        ::GetOverlappedResult(pipe, overlapped, bytes, TRUE);
        return false;
    }
    return ::GetOverlappedResult(pipe, overlapped, bytes, FALSE) != 0;
}

// One argument as the C runtime splits a command line.
std::wstring Quoted(const std::wstring& arg)
{
    // An empty argument needs its quotes too, or the child would not see it at all.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows the run. For a\"b one backslash is
        // pending at the quote, so 1 * 2 + 1 = 3 are written before it: two make the literal
        // backslash, the third escapes the quote.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

}  // namespace

// ---- CTestConnection -------------------------------------------------------

CTestConnection::CTestConnection(void* pipe)
    : handle_(pipe),
      closed_event_(NewEvent()),
      read_event_(NewEvent()),
      write_event_(NewEvent()),
      reader_(&CTestConnection::ReadLoop, this)
{
}

// The reader is joined before any handle is closed, since it may use the pipe and the events until
// it ends.
CTestConnection::~CTestConnection()
{
    ResumeReading();
    ::SetEvent(closed_event_);
    reader_.join();
    ::DisconnectNamedPipe(handle_);
    ::CloseHandle(handle_);
    ::CloseHandle(closed_event_);
    ::CloseHandle(read_event_);
    ::CloseHandle(write_event_);
}

// Returns 0 for the client's close, a failed read and a local close alike; the caller can't tell
// them apart.
long CTestConnection::ReadSome(char* data, std::size_t size)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event_;
    ::ResetEvent(read_event_);
    // The cap of 1 GiB keeps the count within a DWORD, and the result positive in a long, which
    // has 32 bits on Windows.
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    // A read that completes at once sets the event as well, so both outcomes take their byte count
    // from Finish.
    if (!::ReadFile(handle_, data, wanted, nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        // The client's close ends the stream (ERROR_BROKEN_PIPE).
        return 0;
    }
    DWORD bytes = 0;
    return Finish(handle_, &overlapped, closed_event_, &bytes) ? static_cast<long>(bytes) : 0;
}

// May take less than size, so the caller goes on from the returned count. After -1 some bytes may
// still have gone out, as a cancelled write's count is discarded.
long CTestConnection::WriteSome(const char* data, std::size_t size)
{
    OVERLAPPED overlapped{};
    // An event apart from the reader's, so that neither completion wakes the other's wait.
    overlapped.hEvent = write_event_;
    ::ResetEvent(write_event_);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(handle_, data, chunk, nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
        return -1;
    }
    DWORD bytes = 0;
    return Finish(handle_, &overlapped, closed_event_, &bytes) ? static_cast<long>(bytes) : -1;
}

void CTestConnection::EndWriting()
{
    // A pipe has no half close; the component's end needs no answer here.
}

// Ends pending calls but keeps the handles, which the destructor closes after the reader has
// stopped.
void CTestConnection::Close()
{
    ::SetEvent(closed_event_);
    ::DisconnectNamedPipe(handle_);
}

long CTestConnection::PeerPid() const
{
    ULONG pid = 0;
    return ::GetNamedPipeClientProcessId(handle_, &pid) ? static_cast<long>(pid) : 0;
}

// ---- CTestServer -----------------------------------------------------------

CTestServer::CTestServer()
{
    dir_ = "\\\\.\\pipe\\" + UniqueName();
    path_ = dir_ + "/s";
    Listen();
}

CTestServer::CTestServer(std::string path) : path_(std::move(path))
{
    Listen();
}

// Runs from the constructors and after each accepted client. A failure leaves listening_ null,
// which IsListening reports and Accept answers with nullptr.
void CTestServer::Listen()
{
    if (connect_event_ == nullptr) {
        connect_event_ = NewEvent();
    }
    // The first instance must be the name's only one, so a name already in use fails here. From
    // Accept, listening_ still holds the connected instance, and the flag would make the creation
    // fail.
    const DWORD first = listening_ == nullptr ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    const HANDLE pipe = ::CreateNamedPipeW(Utf8ToWide(path_).c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
    listening_ = pipe == INVALID_HANDLE_VALUE ? nullptr : pipe;
}

bool CTestServer::IsListening() const
{
    return listening_ != nullptr;
}

CTestServer::~CTestServer()
{
    if (listening_ != nullptr) {
        ::CloseHandle(listening_);
    }
    if (connect_event_ != nullptr) {
        ::CloseHandle(connect_event_);
    }
}

// Waits up to timeout_ms, a negative value counting as 0, and returns nullptr when no client came.
std::unique_ptr<CTestConnection> CTestServer::Accept(int timeout_ms)
{
    if (listening_ == nullptr) {
        return nullptr;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = connect_event_;
    ::ResetEvent(connect_event_);
    bool connected = ::ConnectNamedPipe(listening_, &overlapped) != 0;
    if (!connected) {
        const DWORD failure = ::GetLastError();
        // A client that came first, even one gone again, is a connection.
        connected = failure == ERROR_PIPE_CONNECTED || failure == ERROR_NO_DATA;
        if (failure == ERROR_IO_PENDING) {
            DWORD bytes = 0;
            if (::WaitForSingleObject(
                    connect_event_, static_cast<DWORD>(std::max(timeout_ms, 0))) == WAIT_OBJECT_0) {
                connected = ::GetOverlappedResult(listening_, &overlapped, &bytes, FALSE) != 0;
            } else {
                ::CancelIoEx(listening_, &overlapped);
                // A client may connect between the time-out and the cancel. Waiting for the final
                // result keeps that connection, and keeps overlapped alive until the system is
                // done with it.
                connected = ::GetOverlappedResult(listening_, &overlapped, &bytes, TRUE) != 0;
            }
        }
    }
    if (!connected) {
        return nullptr;
    }
    // The next client finds a new instance.
    const HANDLE pipe = listening_;
    // Replaces listening_ without closing it, because the old handle now belongs to the returned
    // connection. If this fails, the present client is still served.
    Listen();
    return std::make_unique<CTestConnection>(pipe);
}

// ---- CChildProcess ---------------------------------------------------------

CChildProcess::~CChildProcess()
{
    Kill();
    if (process_ != nullptr) {
        ::CloseHandle(process_);
    }
}

bool CChildProcess::Start(const std::string& program, const std::vector<std::string>& args)
{
    // The program is also the first item of the command line, as the child expects its own name in
    // argv[0].
    std::wstring line = Quoted(Utf8ToWide(program));
    for (const std::string& arg : args) {
        line += L" " + Quoted(Utf8ToWide(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, hence the mutable buffer.
    if (!::CreateProcessW(Utf8ToWide(program).c_str(), &line[0], nullptr, nullptr, FALSE, 0,
            nullptr, nullptr, &startup, &info)) {
        return false;
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = static_cast<long>(info.dwProcessId);
    return true;
}

// False means not started or not ended in time, and leaves both outputs untouched. The first
// success stores the status, so later calls give the same answer without waiting.
bool CChildProcess::WaitEnded(int timeout_ms, int* exit_code, int* signal)
{
    if (process_ == nullptr) {
        return false;
    }
    if (!reaped_) {
        if (::WaitForSingleObject(process_, static_cast<DWORD>(std::max(timeout_ms, 0))) !=
            WAIT_OBJECT_0) {
            return false;
        }
        DWORD status = 0;
        ::GetExitCodeProcess(process_, &status);
        status_ = static_cast<int>(status);
        reaped_ = true;
    }
    // For example, 0xC0000005 gives exit code -1 and kCrashSignal, while a plain exit with 3 gives
    // 3 and signal -1. kKilledExitCode counts as a kill only if Kill ended the process; otherwise
    // it is a crash.
    const DWORD status = static_cast<DWORD>(status_);
    // An exception status (0xCxxxxxxx) is the crash a signal is elsewhere.
    const bool crashed = (status & 0xC0000000u) == 0xC0000000u;
    *exit_code = crashed ? -1 : static_cast<int>(status);
    *signal = !crashed ? -1 : killed_ && status == kKilledExitCode ? kKillSignal : kCrashSignal;
    return true;
}

bool CChildProcess::IsRunning()
{
    return process_ != nullptr && !reaped_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

void CChildProcess::Kill()
{
    if (process_ == nullptr || reaped_ || !IsRunning()) {
        return;
    }
    // killed_ is set only when the termination was accepted, so a child that ended by itself just
    // before keeps its own result. Termination is asynchronous; after the wait, WaitEnded succeeds
    // even with a time-out of 0.
    if (::TerminateProcess(process_, kKilledExitCode)) {
        killed_ = true;
        ::WaitForSingleObject(process_, INFINITE);
    }
}

}  // namespace lpcsdktest
