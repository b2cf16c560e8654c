/*
 * Starts the server in direct mode on the application's thread, then checks from inside the event
 * loop that a second Init asking for own-thread mode fails, and returns 0 if it does.
 */
#include <lpcserver/lpcserver.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <string>
#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string name = "lpc-consumer-qt-" + std::to_string(::getpid());
    if (!lpcserver::Init(name, false) || !lpcserver::StartListen()) {
        std::fprintf(stderr, "failed: %d\n", lpcserver::GetLPCLastError());
        return 1;
    }
    int result = 1;
    // Fires only once exec() runs, so quit() has a loop to end.
    QTimer::singleShot(0, &app, [&]() {
        // Own-thread mode is refused in a process that has an application.
        result = lpcserver::Init(name, true) ? 1 : 0;
        lpcserver::Uninit();
        app.quit();
    });
    app.exec();
    std::printf("%s\n", result == 0 ? "direct mode ok" : "unexpected");
    return result;
}
