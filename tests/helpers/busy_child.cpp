// Test child for the platform layer and the component monitor.
//   spin [MiB]     touch MiB of heap (default 0), then burn a processor
//   idle           block until killed
//   threads        start a second thread, then block until killed
//   exit CODE      exit at once with CODE
//   connect PATH   connect to the Unix-domain socket PATH, then block
// Dies with its parent (PR_SET_PDEATHSIG), so a crashed test leaves nothing;
// on Windows the test puts it in a job object for that, and PATH is a pipe.
// The binary's name is longer than the 15 bytes of /proc/PID/comm on purpose.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <thread>

#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void BlockForever()
{
    for (;;) {
#if defined(_WIN32)
        ::Sleep(INFINITE);
#else
        ::pause();
#endif
    }
}

[[noreturn]] void Spin(long mib)
{
    if (mib > 0) {
        const size_t bytes = static_cast<size_t>(mib) << 20;
        auto* block = static_cast<volatile char*>(std::malloc(bytes));
        if (!block) {
            std::exit(3);
        }
        // One write per page makes it resident (RssAnon).
        for (size_t i = 0; i < bytes; i += 4096) {
            block[i] = 1;
        }
    }
    volatile unsigned long counter = 0;
    for (;;) {
        counter = counter + 1;
    }
}

#if defined(_WIN32)
[[noreturn]] void ConnectAndBlock(const char* path)
{
    const HANDLE pipe =
        ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "connect: error %lu\n", ::GetLastError());
        std::exit(4);
    }
    BlockForever();
}
#else
[[noreturn]] void ConnectAndBlock(const char* path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(path) >= sizeof address.sun_path) {
        std::exit(3);
    }
    std::strcpy(address.sun_path, path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(4);
    }
    BlockForever();
}
#endif

}  // namespace

int main(int argc, char** argv)
{
#if !defined(_WIN32)
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        return 1;  // the parent died before prctl took effect
    }
#endif
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "spin") == 0) {
        Spin(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0);
    }
    if (std::strcmp(mode, "idle") == 0) {
        BlockForever();
    }
    if (std::strcmp(mode, "threads") == 0) {
#if defined(_WIN32)
        std::thread([] { BlockForever(); }).detach();
        BlockForever();
#else
        pthread_t thread;
        if (::pthread_create(
                &thread, nullptr, [](void*) -> void* { BlockForever(); }, nullptr) != 0) {
            return 3;
        }
        BlockForever();
#endif
    }
    if (std::strcmp(mode, "exit") == 0 && argc > 2) {
        return std::atoi(argv[2]);
    }
    if (std::strcmp(mode, "connect") == 0 && argc > 2) {
        ConnectAndBlock(argv[2]);
    }
    std::fprintf(
        stderr, "usage: %s spin [MiB] | idle | threads | exit CODE | connect PATH\n", argv[0]);
    return 2;
}
