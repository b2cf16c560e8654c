/*
 * Turns SIGINT and SIGTERM into one call on a thread of its own. OnSignal puts the signal number
 * into g_signal_pipe; Watch reads it there, keeps it in received_, calls on_signal_ and then
 * writes to wake_pipe_ for whoever polls. Start creates both pipes before the thread and the
 * handlers that use them.
 */
#include "Signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace lpchost {

namespace {

// Written by the handler, on whichever thread the signal lands.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int signal_number)
{
    // The interrupted code may be about to look at errno, so the write must not leave its own
    // value there.
    const int saved_errno = errno;
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved_errno;
}

// A handler, not SIG_IGN: an ignored SIGPIPE would be inherited by the
// component processes, a handler is reset by exec.
extern "C" void OnSigpipe(int)
{
}

bool Install(int signal_number, void (*handler)(int))
{
    struct sigaction action { };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace

CSignalWatcher::~CSignalWatcher()
{
    Stop();
}

bool CSignalWatcher::Start(std::function<void(int)> on_signal)
{
    on_signal_ = std::move(on_signal);
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        std::perror("lpchost: pipe");
        return false;
    }
    thread_ = std::thread(&CSignalWatcher::Watch, this);
    return Install(SIGINT, OnSignal) && Install(SIGTERM, OnSignal) && Install(SIGPIPE, OnSigpipe);
}

void CSignalWatcher::Stop()
{
    if (!thread_.joinable()) {
        return;
    }
    // No signal has number 0, so this byte can only mean stop.
    const unsigned char stop = 0;
    [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe[1], &stop, 1);
    thread_.join();
}

void CSignalWatcher::Watch()
{
    while (true) {
        unsigned char byte = 0;
        const ssize_t got = ::read(g_signal_pipe[0], &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || byte == 0) {
            return;
        }
        int expected = 0;
        // The first signal swaps 0 for its number; a later one finds it set and exits, with 130
        // for SIGINT (128 + 2).
        if (!received_.compare_exchange_strong(expected, byte)) {
            std::fprintf(stderr, "lpchost: second signal, exiting without unloading\n");
            std::_Exit(128 + byte);
        }
        on_signal_(byte);
        // Written after on_signal_, so whoever wakes finds its effect in place.
        [[maybe_unused]] const ssize_t written = ::write(wake_pipe_[1], &byte, 1);
    }
}

}  // namespace lpchost
