// SIGINT and SIGTERM end the session in an orderly way. The handler only
// writes the signal number to a pipe; a watcher thread reads it and does the
// work. A second signal ends the process at once. On Windows the console's
// Ctrl+C and close events stand for them (Signals_win.cpp).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace lpchost {

class CSignalWatcher {
public:
    CSignalWatcher() = default;
    ~CSignalWatcher();
    CSignalWatcher(const CSignalWatcher&) = delete;
    CSignalWatcher& operator=(const CSignalWatcher&) = delete;

    // Installs the handlers (and one that makes a closed stdout an EPIPE
    // error instead of death by SIGPIPE) and starts the watcher.
    // on_signal runs on the watcher thread, once.
    bool Start(std::function<void(int)> on_signal);
    void Stop();

    // Becomes readable, and stays so, once a signal has arrived: poll it
    // next to stdin. -1 on Windows, where a console read ends by itself on
    // Ctrl+C.
    int WakeFd() const { return wake_pipe_[0]; }
#if defined(_WIN32)
    // The console handler's thread: counts the event and runs on_signal.
    void Deliver(int signal_number);
#endif
    // The first signal received, 0 if none.
    int Received() const
    {
        return received_.load();
    }

private:
    void Watch();

    std::function<void(int)> on_signal_;
    std::thread thread_;
    int wake_pipe_[2] = {-1, -1};
    std::atomic<int> received_{0};
};

}  // namespace lpchost
