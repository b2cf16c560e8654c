/*
 * Runs the server on its own thread, as a program without a Qt application needs, asks it for the
 * loaded component IDs and prints the answer; the exit code is 0 only if one came.
 */
#include <lpcserver/lpcserver.h>

#include <cstdio>
#include <string>
#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

int main()
{
    // The process id keeps hosts running side by side apart.
    const std::string name = "lpc-consumer-plain-" + std::to_string(::getpid());
    if (!lpcserver::Init(name, true) || !lpcserver::StartListen()) {
        std::fprintf(stderr, "failed: %d\n", lpcserver::GetLPCLastError());
        return 1;
    }
    lpcserver::tag_LPCRequestData request;
    request.destination_id = "0";
    request.body = R"({"method":"getLoadedComponentIDs"})";
    lpcserver::tag_LPCResponseData response;
    const bool answered = lpcserver::Send(response, request, 1000);
    lpcserver::Uninit();
    std::printf("%s\n", answered ? response.body.c_str() : "no answer");
    return answered ? 0 : 1;
}
