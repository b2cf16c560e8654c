/*
 * Carries the benchmark's frames over blocking Unix stream sockets and looks after the children,
 * clocks and temporary directory around them. A frame is a 4-byte length in host order and then
 * the payload; WriteFrame and ReadFrame fall back on WriteFull and ReadFull, which loop until the
 * whole size has passed. The waiting functions turn a time-out into a NowNs deadline, so an
 * interrupted or repeated attempt doesn't start the wait again. No state is kept between calls:
 * descriptors and process ids belong to the caller, who closes the former and reaps the latter.
 */
#include "BenchIo.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <time.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lpcbench {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // Equality is refused too, which keeps one zero byte from the memset as terminator: with
    // Linux's 108-byte sun_path, 107 bytes pass and 108 don't.
    if (path.size() >= sizeof(address->sun_path)) {
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

}  // namespace

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool ReadFull(int fd, void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, p, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the stream. Bytes read before it stay in the buffer, but the caller
        // only learns that the block is incomplete.
        if (got <= 0) {
            return false;
        }
        p += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteFull(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished reader into an error return; SIGPIPE would end the
        // process.
        const ssize_t put = ::send(fd, p, size, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        p += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool WriteFrame(int fd, const char* payload, uint32_t size)
{
    iovec parts[2] = {{&size, sizeof(size)}, {const_cast<char*>(payload), size}};
    // An empty frame sends the prefix alone, so payload may be null when size is 0.
    const ssize_t put = ::writev(fd, parts, size > 0 ? 2 : 1);
    const std::size_t total = sizeof(size) + size;
    if (put < 0) {
        return false;
    }
    if (static_cast<std::size_t>(put) == total) {
        return true;
    }
    // The rest of a partial write, in order.
    std::size_t done = static_cast<std::size_t>(put);
    // For a 100-byte payload (104 in all), 2 bytes written leave 2 of the prefix and then the
    // whole payload; 54 written leave the prefix done and payload + 50 with 50 bytes to go.
    if (done < sizeof(size)) {
        if (!WriteFull(fd, reinterpret_cast<const char*>(&size) + done, sizeof(size) - done)) {
            return false;
        }
        done = sizeof(size);
    }
    return WriteFull(fd, payload + (done - sizeof(size)), total - done);
}

bool ReadFrame(int fd, std::string* payload)
{
    uint32_t size = 0;
    if (!ReadFull(fd, &size, sizeof(size))) {
        return false;
    }
    payload->resize(size);
    return size == 0 || ReadFull(fd, &(*payload)[0], size);
}

int ListenAt(const std::string& path)
{
    sockaddr_un address;
    // Checked before the unlink, so a path that doesn't fit removes nothing.
    if (!FillAddress(path, &address)) {
        return -1;
    }
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int AcceptWithin(int listen_fd, int timeout_ms)
{
    pollfd p{listen_fd, POLLIN, 0};
    const int64_t deadline = NowNs() + int64_t{timeout_ms} * 1000000;
    for (;;) {
        const int64_t left_ms = (deadline - NowNs()) / 1000000;
        if (left_ms < 0) {
            return -1;
        }
        // Rounded up, because the division drops the fraction: with 0.4 ms left, left_ms is 0 and
        // poll would return at once, turning the last millisecond into a busy loop.
        const int ready = ::poll(&p, 1, static_cast<int>(left_ms) + 1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return -1;
        }
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

int ConnectWithin(const std::string& path, int timeout_ms)
{
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        return -1;
    }
    const int64_t deadline = NowNs() + int64_t{timeout_ms} * 1000000;
    for (;;) {
        // A fresh socket per attempt, since POSIX leaves a socket's state unspecified after a
        // failed connect. The deadline is tested after the attempt, so even a time-out of 0 tries
        // once.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            return fd;
        }
        ::close(fd);
        if (NowNs() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args)
{
    // Built before the fork: in a multithreaded process the child may only make async-signal-safe
    // calls, and allocating isn't one.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that ends after prctl; this catches one that ended
        // between the fork and that call.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    // A positive pid proves only the fork: a program that can't be executed shows up as a child
    // that exits with 127.
    return pid;
}

void KillChild(pid_t pid)
{
    // kill treats 0 and negative ids as process groups or as every reachable process, so a failed
    // Spawn's -1 must stop here.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

bool WaitChild(pid_t pid, int timeout_ms)
{
    const int64_t deadline = NowNs() + int64_t{timeout_ms} * 1000000;
    int status = 0;
    while (NowNs() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // The child is now reaped and its pid may be reused. After a false return it still has to
        // be reaped, for instance with KillChild.
        if (done == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::string MakeTempDir(const char* prefix)
{
    // Sockets go in it, and a local socket's path holds at most 107 bytes:
    // a deeper TMPDIR leaves it in /tmp.
    const char* tmp = std::getenv("TMPDIR");
    // At 40 bytes, "/lpcbench-XXXXXX" brings the path to 56, leaving 51 of the 107 for a slash and
    // a file name.
    const bool short_tmp = tmp && *tmp && std::strlen(tmp) <= 40;
    std::string pattern = std::string(short_tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return ::mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

void RemoveTempDir(const std::string& dir)
{
    if (dir.empty()) {
        return;
    }
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                ::unlink((dir + "/" + name).c_str());
            }
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

int64_t ProcessCpuNs(pid_t pid)
{
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != 0 && ::clock_getcpuclockid(pid, &clock) != 0) {
        return -1;
    }
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) {
        return -1;
    }
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool ReadOwnMemoryAndThreads(uint64_t* rss_bytes, int* threads)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    bool have_rss = false;
    bool have_threads = false;
    while (std::getline(status, line)) {
        // The kernel gives this in kB: "VmRSS: 5120 kB" becomes 5120 * 1024 = 5242880 bytes, as
        // strtoull skips the blanks and stops before the unit.
        if (line.compare(0, 6, "VmRSS:") == 0) {
            *rss_bytes = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
            have_rss = true;
        } else if (line.compare(0, 8, "Threads:") == 0) {
            *threads = std::atoi(line.c_str() + 8);
            have_threads = true;
        }
    }
    return have_rss && have_threads;
}

}  // namespace lpcbench
