// A second host for tests: inits in own-thread mode under argv[1] and tries
// to listen. Exit code 0 when it listened, 3 when StartListen failed, 2 on
// other failures. With "--hold", it keeps listening until stdin closes.
//
// With "--no-uninit return|exit [PROGRAM]" it leaves without Uninit, by
// returning from main or by calling exit(). Before that it loads PROGRAM, if
// given, as component "c1" (argument "echo"), waits until it answers,
// prints "pid <its pid>" and waits for stdin to close, so that the test can
// take hold of the component before its end begins.
//
// With "--load-and-wait own|direct PROGRAM..." it loads each PROGRAM as
// component "c<i>" (argument "orphan") in that threading mode, prints
// "pid <pid>" for each once it answers, then "ready", and waits to be
// killed.
//
// With "--exit-from own|direct response|notification|report|closed PROGRAM
// PROGRAM2" it loads PROGRAM as "c1" (argument "echo") in that threading
// mode and prints "pid <pid>". Then it calls exit(0) inside the callback
// that comes next: the response to an asynchronous Send to c1 or a
// notification from c1 (both on the work thread), the final report of a
// load batch of PROGRAM2 as "c2" (a batch worker's thread), or
// "componentClosed" once c2 crashes (the manager's thread). It exits with 4
// when that callback never comes.
#include "lpcserver/lpcserver.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Loads the component and waits up to 10 s for an answer; its pid, or 0.
long long LoadEchoComponent(
    const std::string& program, const std::string& id = "c1", const std::string& mode = "echo")
{
    lpcserver::tag_LPCNotifyData load;
    load.destination_id = "0";
    load.body = R"({"method":"loadComponents","data":{"componentList":[{"id":")" + id +
        R"(","filePath":")" + program + R"(","arguments":[")" + mode + R"("]}]}})";
    if (!lpcserver::Notify(load)) {
        return 0;
    }
    lpcserver::tag_LPCRequestData ping;
    ping.destination_id = id;
    ping.body = "ping";
    lpcserver::tag_LPCResponseData response;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lpcserver::Send(response, ping, 1000)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lpcserver::tag_LPCRequestData query;
    query.destination_id = "0";
    query.body = R"({"method":"getComponentProcessID","data":{"id":")" + id + R"("}})";
    if (!lpcserver::Send(response, query, 1000)) {
        return 0;
    }
    const size_t at = response.body.find("\"pid\":");
    return at == std::string::npos ? 0 : std::atoll(response.body.c_str() + at + 6);
}

// Loads the orphans, reports their pids, then waits to be killed.
void LoadAndReport(int count, char** programs)
{
    for (int i = 0; i < count; ++i) {
        const long long pid = LoadEchoComponent(programs[i], "c" + std::to_string(i), "orphan");
        if (pid == 0) {
            std::exit(2);
        }
        std::printf("pid %lld\n", pid);
    }
    std::printf("ready\n");
    std::fflush(stdout);
}

int LoadAndWait(int argc, char** argv)
{
    const bool own = std::strcmp(argv[3], "own") == 0;
    if (own) {
        if (!lpcserver::Init(argv[1], true) || !lpcserver::StartListen()) {
            return 2;
        }
        LoadAndReport(argc - 4, argv + 4);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    // Direct mode: this thread runs the event loop, another one loads.
    QCoreApplication application(argc, argv);
    if (!lpcserver::Init(argv[1], false) || !lpcserver::StartListen()) {
        return 2;
    }
    std::thread loader(LoadAndReport, argc - 4, argv + 4);
    loader.detach();
    return QCoreApplication::exec();
}

// The callback that --exit-from exits in; empty until armed.
std::atomic<const char*> g_exit_in{""};

bool ExitingCallBack(const lpcserver::tag_LPCCallBackData& data, void*)
{
    const std::string kind = g_exit_in.load();
    const bool server = data.source_id == "0";
    const bool hit = (kind == "response" && data.is_response) ||
        (kind == "notification" && data.source_id == "c1" && data.body == "bye") ||
        (kind == "report" && server && data.body.find("\"loadComponents\"") != std::string::npos &&
            data.body.find("\"complete\":true") != std::string::npos &&
            data.body.find("\"c2\"") != std::string::npos) ||
        (kind == "closed" && server && data.body.find("\"componentClosed\"") != std::string::npos &&
            data.body.find("\"c2\"") != std::string::npos);
    if (hit) {
        std::exit(0);
    }
    return true;
}

// Loads c1 (and c2 for "closed"), arms the callback, brings it about.
void LoadAndExitFrom(std::string kind, std::string program, std::string program2)
{
    const long long pid = LoadEchoComponent(program);
    if (pid == 0 || (kind == "closed" && LoadEchoComponent(program2, "c2") == 0)) {
        std::_Exit(2);
    }
    std::printf("pid %lld\n", pid);
    std::fflush(stdout);
    g_exit_in.store(kind == "response" ? "response"
            : kind == "notification"   ? "notification"
            : kind == "report"         ? "report"
                                       : "closed");
    if (kind == "response") {
        lpcserver::tag_LPCRequestData request;
        request.destination_id = "c1";
        request.body = "answer me";
        lpcserver::Send(request);
    } else if (kind == "notification") {
        lpcserver::tag_LPCNotifyData notify;
        notify.destination_id = "c1";
        notify.extra_headers = {{"x-cmd", "notify"}, {"x-to", "0"}};
        notify.body = "bye";
        lpcserver::Notify(notify);
    } else if (kind == "report") {
        lpcserver::tag_LPCNotifyData load;
        load.destination_id = "0";
        load.body =
            R"({"method":"loadComponents","data":{"componentList":[{"id":"c2","filePath":")" +
            program2 + R"(","arguments":["echo"]}]}})";
        lpcserver::Notify(load);
    } else {
        lpcserver::tag_LPCNotifyData crash;
        crash.destination_id = "c2";
        crash.extra_headers = {{"x-cmd", "crash"}};
        lpcserver::Notify(crash);
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(4);
}

int ExitFrom(int argc, char** argv)
{
    const bool own = std::strcmp(argv[3], "own") == 0;
    if (own) {
        if (!lpcserver::Init(argv[1], true) || !lpcserver::StartListen() ||
            !lpcserver::SetInvokeCallBack(&ExitingCallBack, nullptr)) {
            return 2;
        }
        LoadAndExitFrom(argv[4], argv[5], argv[6]);
        return 4;
    }
    QCoreApplication application(argc, argv);
    if (!lpcserver::Init(argv[1], false) || !lpcserver::StartListen() ||
        !lpcserver::SetInvokeCallBack(&ExitingCallBack, nullptr)) {
        return 2;
    }
    std::thread trigger(
        LoadAndExitFrom, std::string(argv[4]), std::string(argv[5]), std::string(argv[6]));
    trigger.detach();
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 6 && std::strcmp(argv[2], "--exit-from") == 0) {
        return ExitFrom(argc, argv);
    }
    if (argc > 4 && std::strcmp(argv[2], "--load-and-wait") == 0) {
        return LoadAndWait(argc, argv);
    }
    if (argc < 2) {
        std::fprintf(
            stderr, "usage: %s NAME [--hold | --no-uninit return|exit [PROGRAM]]\n", argv[0]);
        return 2;
    }
    if (!lpcserver::Init(argv[1], true)) {
        return 2;
    }
    const bool listening = lpcserver::StartListen();
    std::printf("%s\n", listening ? "listening" : "refused");
    std::fflush(stdout);
    if (listening && argc > 3 && std::strcmp(argv[2], "--no-uninit") == 0) {
        if (argc > 4) {
            const long long pid = LoadEchoComponent(argv[4]);
            if (pid == 0) {
                return 2;
            }
            std::printf("pid %lld\n", pid);
            std::fflush(stdout);
            std::string line;
            while (std::getline(std::cin, line)) { }
        }
        if (std::strcmp(argv[3], "exit") == 0) {
            std::exit(0);
        }
        return 0;
    }
    if (listening && argc > 2 && std::strcmp(argv[2], "--hold") == 0) {
        std::string line;
        while (std::getline(std::cin, line)) { }
    }
    lpcserver::Uninit();
    return listening ? 0 : 3;
}
