// Windows: Ctrl+C, Ctrl+Break and closing the console end the session in an
// orderly way. The system runs the handler on a thread of its own, which
// does the work; a second event ends the process at once.
#include "Signals.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <windows.h>

namespace lpchost {

namespace {

CSignalWatcher* g_watcher = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    if (g_watcher == nullptr) {
        return FALSE;
    }
    g_watcher->Deliver(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
    return TRUE;
}

}  // namespace

CSignalWatcher::~CSignalWatcher()
{
    Stop();
}

bool CSignalWatcher::Start(std::function<void(int)> on_signal)
{
    on_signal_ = std::move(on_signal);
    g_watcher = this;
    return ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

void CSignalWatcher::Stop()
{
    if (g_watcher == this) {
        ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
        g_watcher = nullptr;
    }
}

void CSignalWatcher::Deliver(int signal_number)
{
    int expected = 0;
    if (!received_.compare_exchange_strong(expected, signal_number)) {
        std::fprintf(stderr, "lpchost: second signal, exiting without unloading\n");
        std::_Exit(128 + signal_number);
    }
    on_signal_(signal_number);
}

}  // namespace lpchost
