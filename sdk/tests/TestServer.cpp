/*
 * Plays the host for the tests. A listener turns each incoming connection into a CTestConnection,
 * whose own thread frames received bytes into a queue; tests wait on that queue through one mutex
 * and condition variable, while writes go out under a second mutex. Child processes are watched
 * and killed through a pidfd and reaped once. Failed setup shows as a negative descriptor, false
 * or null instead of an exception. With CHostEnd, ConnectAs has to succeed before Next, which uses
 * the accepted connection.
 */
#include "TestServer.h"

#include "Codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Raw system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid)
{
    // A pidfd polls as readable once its process ends, which gives the waits below a time-out that
    // waitpid lacks.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

namespace lpcsdktest {

using lpccomponent::Packet;

int TimeoutMs(int base_ms)
{
    // An unset, unreadable, zero or negative scale leaves the base as it is; 2.5 turns 10000 into
    // 25000.
    const char* text = std::getenv("LPC_TEST_TIMEOUT_SCALE");
    const double scale = text != nullptr ? std::atof(text) : 0.0;
    return scale > 0 ? static_cast<int>(base_ms * scale) : base_ms;
}

Packet MakePacket(const std::string& source, const std::string& destination,
    std::uint64_t message_id, bool need_response, bool is_response, const std::string& body,
    const lpccomponent::Headers& headers)
{
    Packet packet;
    packet.source_id = source;
    packet.destination_id = destination;
    packet.message_id = message_id;
    packet.need_response = need_response;
    packet.is_response = is_response;
    packet.body = body;
    packet.extra_headers = headers;
    return packet;
}

std::string FakeComponentPath()
{
    const char* path = std::getenv("LPC_FAKE_COMPONENT");
    return path != nullptr ? path : "";
}

std::string UniqueName()
{
    // The pid separates test processes running at once, and the atomic counter separates calls
    // from different threads.
    static std::atomic<int> counter{0};
    return "lpc-sdk-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// ---- CTestConnection -------------------------------------------------------

CTestConnection::CTestConnection(int fd) : fd_(fd), reader_(&CTestConnection::ReadLoop, this)
{
}

CTestConnection::~CTestConnection()
{
    // A paused reader sleeps on the condition variable, where a shutdown can't wake it, so without
    // this the join would hang. The shutdown then ends a blocked recv, and the descriptor is
    // closed only after the join so the reader can't touch a reused number.
    ResumeReading();
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
}

void CTestConnection::ReadLoop()
{
    lpccomponent::detail::CFramer framer(std::size_t{64} << 20);
    for (;;) {
        {
            // The lock is dropped before recv, which may block for long; holding it would stall
            // PauseReading and NextPacket.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !paused_; });
        }
        const auto span = framer.Prepare();
        const ssize_t got = ::recv(fd_, span.data, span.size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        const bool ok = framer.Commit(static_cast<std::size_t>(got));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // One read may complete several packets or none. Pop runs even when Commit failed, so
            // packets the framer still yields are queued before the loop ends.
            Packet packet;
            while (framer.Pop(&packet)) {
                packets_.push_back(std::move(packet));
            }
            if (!ok) {
                framing_error_ = framer.Error();
            }
        }
        changed_.notify_all();
        if (!ok) {
            break;
        }
    }
    {
        // The flag is read under the lock its setters take: a StayOpenAtEnd that comes after this
        // block no longer keeps the writing half open.
        std::lock_guard<std::mutex> lock(mutex_);
        // At the component's end of stream the host ends its own, which
        // the component's close waits for.
        if (!stay_open_) {
            ::shutdown(fd_, SHUT_WR);
        }
        ended_ = true;
    }
    changed_.notify_all();
}

bool CTestConnection::NextPacket(Packet* packet, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The end of the stream cuts the wait short, but packets already queued are still handed out
    // first, one per call.
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
        [this] { return !packets_.empty() || ended_; });
    if (packets_.empty()) {
        return false;
    }
    *packet = std::move(packets_.front());
    packets_.pop_front();
    return true;
}

bool CTestConnection::WaitEnded(int timeout_ms)
{
    // ended_ is set whenever the read loop leaves, so also after a framing error or
    // ShutdownReading, and it stays set. Packets may still be queued then. While reading is paused
    // the end goes unnoticed.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(
        lock, std::chrono::milliseconds(timeout_ms), [this] { return ended_; });
}

std::string CTestConnection::FramingError()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return framing_error_;
}

bool CTestConnection::Send(const Packet& packet)
{
    // Header and body go out in one call, so its lock keeps packets from different threads from
    // mixing.
    return SendBytes(
        lpccomponent::detail::SerializeHeader(packet, packet.body.size()) + packet.body);
}

bool CTestConnection::SendBytes(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(write_mutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns
        // a closed peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void CTestConnection::Close()
{
    ::shutdown(fd_, SHUT_RDWR);
}

void CTestConnection::ShutdownReading()
{
    {
        // The read loop's end of stream is then our own, not the
        // component's: ending the writing half too would let the
        // component see the host's end before its writes fail.
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the shutdown, because that wakes the reader, which then looks at this flag.
        stay_open_ = true;
    }
    ::shutdown(fd_, SHUT_RD);
}

void CTestConnection::PauseReading()
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
}

void CTestConnection::ResumeReading()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
    }
    changed_.notify_all();
}

void CTestConnection::StayOpenAtEnd()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stay_open_ = true;
}

long CTestConnection::PeerPid() const
{
    // The kernel records these at connect time; a component inside the test process gives the
    // test's own pid.
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return 0;
    }
    return credentials.pid;
}

// ---- CTestServer -----------------------------------------------------------

CTestServer::CTestServer()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/lpc-sdk-XXXXXX";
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
    // One byte has to remain for the terminating zero, which the zeroed address supplies. With
    // Linux's 108-byte sun_path the longest path is 107 bytes.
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
    // Stored only after bind and listen both worked, so the destructor never unlinks a socket file
    // that another listener owns. The backlog lets ConnectAs finish connecting before it calls
    // Accept on the same thread.
    listen_fd_ = fd;
}

CTestServer::~CTestServer()
{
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
        // A signal restarts the wait with the full time-out.
        rc = ::poll(&entry, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) {
        return nullptr;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<CTestConnection>(fd);
}

// ---- CChildProcess ---------------------------------------------------------

CChildProcess::~CChildProcess()
{
    Kill();
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

bool CChildProcess::Start(const std::string& program, const std::vector<std::string>& args)
{
    // The pointers borrow the strings of program and args, which outlive the spawn call; the list
    // has to end in null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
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
    // A child can be reaped only once, so its status is kept and later calls answer from it. After
    // Kill ends a running child, the result is exit code -1 and signal 9.
    if (!reaped_) {
        pollfd entry{pidfd_, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&entry, 1, timeout_ms);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0) {
            return false;
        }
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
    // A zero time-out makes this a mere look: 0 means not yet ended. The child isn't reaped, so
    // WaitEnded can still fetch its status.
    pollfd entry{pidfd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

void CChildProcess::Kill()
{
    if (pid_ <= 0 || reaped_) {
        return;
    }
    // Through the pidfd: the pid can't have been reused, it is still our
    // unreaped child.
    PidfdSendSignal(pidfd_, SIGKILL);
    // Blocks until the child is gone. One that had already exited by itself keeps its own exit
    // status here.
    if (::waitpid(static_cast<pid_t>(pid_), &status_, 0) == pid_) {
        reaped_ = true;
    }
}

void CHostEnd::ConnectAs(lpccomponent::Component* component, const std::string& id)
{
    std::string error;
    // A failed ASSERT returns from this function only, not from the calling test, and leaves
    // connection_ unusable or null.
    ASSERT_TRUE(component->Connect(server_.Path(), id, TimeoutMs(), &error)) << error;
    connection_ = server_.Accept(TimeoutMs());
    ASSERT_NE(connection_, nullptr);
}

lpccomponent::Packet CHostEnd::Next()
{
    lpccomponent::Packet packet;
    // A missing packet marks the test as failed but lets it go on with a default-constructed
    // packet.
    EXPECT_TRUE(connection_->NextPacket(&packet, TimeoutMs())) << "no packet came";
    return packet;
}

}  // namespace lpcsdktest
