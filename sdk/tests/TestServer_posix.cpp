// The test host on a Unix-domain socket, and child processes through
// posix_spawn and pidfds.
#include "TestServer.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn, so children get the test's own environment.
extern char** environ;

namespace {

// Raw system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

namespace lpcsdktest {

// WaitEnded reports the raw number from WTERMSIG, so comparisons with these constants hold only
// while the numbers agree.
static_assert(kCrashSignal == SIGABRT && kKillSignal == SIGKILL, "the signals' numbers");

// ---- CTestConnection -------------------------------------------------------

CTestConnection::CTestConnection(int fd) : handle_(fd), reader_(&CTestConnection::ReadLoop, this)
{
}

CTestConnection::~CTestConnection()
{
    // Order matters: first free a reader held by a pause, then shut the socket down to end its
    // blocked recv, then join. Closing comes last, while no thread uses the handle any more.
    ResumeReading();
    ::shutdown(handle_, SHUT_RDWR);
    reader_.join();
    ::close(handle_);
}

long CTestConnection::ReadSome(char* data, std::size_t size)
{
    // Gives the bytes read, 0 at the end of the stream or a negative value on failure. Interrupted
    // calls are repeated here, so callers never have to look at errno for them.
    for (;;) {
        const ssize_t got = ::recv(handle_, data, size, 0);
        if (got >= 0 || errno != EINTR) {
            return static_cast<long>(got);
        }
    }
}

long CTestConnection::WriteSome(const char* data, std::size_t size)
{
    // May report fewer bytes than size, in which case the caller has to send the rest: 100 asked
    // and 60 taken leaves 40. A closed peer gives a negative result, not a SIGPIPE.
    for (;;) {
        const ssize_t n = ::send(handle_, data, size, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

void CTestConnection::EndWriting()
{
    ::shutdown(handle_, SHUT_WR);
}

void CTestConnection::Close()
{
    ::shutdown(handle_, SHUT_RDWR);
}

void CTestConnection::ShutdownReading()
{
    {
        // The read loop's end of stream is then our own, not the
        // component's: ending the writing half too would let the
        // component see the host's end before its writes fail.
        std::lock_guard<std::mutex> lock(mutex_);
        // Has to come before the shutdown, which may wake the reader at once and let it act on the
        // old value.
        stay_open_ = true;
    }
    ::shutdown(handle_, SHUT_RD);
}

long CTestConnection::PeerPid() const
{
    // Filled in by the kernel for the process that connected, not from anything it sent; 0 stands
    // for failure.
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(handle_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return 0;
    }
    return credentials.pid;
}

// ---- CTestServer -----------------------------------------------------------

CTestServer::CTestServer()
{
    char dir[] = "/tmp/lpc-sdk-XXXXXX";
    // On failure both path and folder stay empty and nothing listens, so tests ask IsListening
    // before they connect.
    if (::mkdtemp(dir) == nullptr) {
        return;
    }
    dir_ = dir;
    path_ = dir_ + "/s";
    Listen();
}

CTestServer::CTestServer(std::string path) : path_(std::move(path))
{
    Listen();
}

void CTestServer::Listen()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path completely is turned down too, as the zero after it would have no
    // room: 107 bytes fit into Linux's 108, 108 don't.
    if (path_.size() >= sizeof(address.sun_path)) {
        return;
    }
    std::memcpy(address.sun_path, path_.data(), path_.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    // Any earlier return leaves this at -1, which makes Accept give null and keeps the destructor
    // from unlinking a file bound by someone else.
    listen_fd_ = fd;
}

bool CTestServer::IsListening() const
{
    return listen_fd_ >= 0;
}

CTestServer::~CTestServer()
{
    // The socket file has to go before its folder, since rmdir removes only empty folders.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    if (!dir_.empty()) {
        ::rmdir(dir_.c_str());
    }
}

std::unique_ptr<CTestConnection> CTestServer::Accept(int timeout_ms)
{
    if (listen_fd_ < 0) {
        return nullptr;
    }
    pollfd entry{listen_fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&entry, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) {
        return nullptr;
    }
    // Close-on-exec keeps the connection out of child processes started later.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<CTestConnection>(fd);
}

// ---- CChildProcess ---------------------------------------------------------

CChildProcess::~CChildProcess()
{
    // Comes before the close because the kill is sent through the pidfd.
    Kill();
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

bool CChildProcess::Start(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number, not -1, so anything but 0 is a failure. The program is
    // taken as a path, without a search through PATH.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    pid_ = pid;
    pidfd_ = PidfdOpen(pid);
    return pidfd_ >= 0;
}

bool CChildProcess::WaitEnded(int timeout_ms, int* exit_code, int* signal)
{
    if (pid_ <= 0) {
        return false;
    }
    if (!reaped_) {
        pollfd entry{pidfd_, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&entry, 1, timeout_ms);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0) {
            return false;
        }
        // The pidfd was readable, so the child has ended and this doesn't block. An exit with code
        // 3 then yields 3 and -1, a crash by SIGABRT -1 and 6.
        if (::waitpid(static_cast<pid_t>(pid_), &status_, 0) != pid_) {
            return false;
        }
        reaped_ = true;
    }
    *exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    *signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : -1;
    return true;
}

bool CChildProcess::IsRunning()
{
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    // Readable means ended, even while the child is still unreaped, so only a result of 0 counts
    // as running.
    pollfd entry{pidfd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

void CChildProcess::Kill()
{
    // Makes a repeated call do nothing, such as the destructor's after a test's own Kill or a
    // successful WaitEnded.
    if (pid_ <= 0 || reaped_) {
        return;
    }
    // Through the pidfd: the pid can't have been reused, it is still our
    // unreaped child.
    PidfdSendSignal(pidfd_, SIGKILL);
    if (::waitpid(static_cast<pid_t>(pid_), &status_, 0) == pid_) {
        reaped_ = true;
    }
}

}  // namespace lpcsdktest
