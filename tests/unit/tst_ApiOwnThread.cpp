// Own-thread mode: the library runs its own Qt thread. The host here is a
// plain program that touches no Qt before Init, as such a host would. The
// hosting thread runs once per process, so every case lives in this binary.
#include "lpcserver/lpcserver.h"

#include "SocketFolder.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace lpcserver;

namespace {

[[maybe_unused]] std::string TempDir()
{
    return lpctest::SocketFolder();
}

#if defined(_WIN32)
// Where the bus listens on Windows: a named pipe, which has no file.
std::string ListenPath(const std::string& name)
{
    return "\\\\.\\pipe\\" + name;
}

bool CanConnect(const std::string& path)
{
    const HANDLE pipe = ::CreateFileA(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(pipe);
    return true;
}

bool SocketExists(const std::string& path)
{
    return CanConnect(path);
}

long long ProcessId()
{
    return ::_getpid();
}
#else
std::string ListenPath(const std::string& name)
{
    return TempDir() + "/" + name;
}

long long ProcessId()
{
    return ::getpid();
}

bool SocketExists(const std::string& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool CanConnect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}
#endif

// Loads the test component under `id` and waits until it answers.
bool LoadComponent(const std::string& id)
{
    tag_LPCNotifyData load;
    load.destination_id = "0";
    load.body = R"({"method":"loadComponents","data":{"componentList":[{"id":")" + id +
        R"(","filePath":")" + lpctest::ComponentProgram(QString::fromStdString(id)).toStdString() +
        R"(","arguments":["echo"]}]}})";
    if (!Notify(load)) {
        return false;
    }
    tag_LPCRequestData ping;
    ping.destination_id = id;
    tag_LPCResponseData response;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (Send(response, ping, lpctest::TimeoutMs(100))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ExpectNotInitialised()
{
    tag_LPCNotifyData notify;
    notify.destination_id = "c1";
    EXPECT_FALSE(Notify(notify));
    EXPECT_EQ(GetLPCLastError(), kErrorNotInitialised);
}

}  // namespace

void WholeLifecycle()
{
    EXPECT_EQ(GetLPCLastError(), 0);
    const std::string name = "lpc-test-" + std::to_string(ProcessId()) + "-own";
    const std::string path = ListenPath(name);

    // Direct mode runs on the host's Qt event loop; without an application
    // object there is none, and nothing is set up.
    EXPECT_FALSE(Init(name, false));
    EXPECT_EQ(GetLPCLastError(), kErrorNoQtApplication);
    ExpectNotInitialised();
    EXPECT_TRUE(MayWaitForBus());

    ASSERT_TRUE(Init(name, true));
    // Only the library's own thread runs the bus here.
    EXPECT_TRUE(MayWaitForBus());
    EXPECT_FALSE(Init(name, true));
    EXPECT_EQ(GetLPCLastError(), kErrorAlreadyInitialised);

    EXPECT_TRUE(StopListen());
    ASSERT_TRUE(StartListen());
    EXPECT_TRUE(SocketExists(path));
    EXPECT_TRUE(CanConnect(path));
    EXPECT_FALSE(StartListen());

    // Requests to the server are answered on the calling thread, from many
    // threads at once.
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&answered]() {
            tag_LPCRequestData request;
            request.destination_id = "0";
            request.body = R"({"method":"getLoadedComponentIDs"})";
            tag_LPCResponseData response;
            unsigned long long id = 7;
            if (SendEx(response, request, id, 1000) && id == 7 && response.source_id == "0" &&
                response.body ==
                    R"({"data":{"ids":[]},"errorCode":"0","errorModule":"0","method":"getLoadedComponentIDs"})") {
                ++answered;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered.load(), 4);

    // Components still loaded at Uninit leave no process descriptor behind
    // (Windows has no pidfds: the count stays 0 there).
    const int pidfds = lpctest::OpenPidfdCount();
    EXPECT_TRUE(LoadComponent("c1"));
    EXPECT_TRUE(LoadComponent("c2"));
#if !defined(_WIN32)
    EXPECT_GT(lpctest::OpenPidfdCount(), pidfds);

    // A TMPDIR too deep for a socket path: the cause reaches this thread,
    // though the listening runs on the hosting thread. (A pipe's name has
    // no folder.)
    EXPECT_TRUE(StopListen());
    const std::string deep = TempDir() + "/" + std::string(100, 'd') + "/" + std::string(50, 'e');
    std::filesystem::create_directories(deep);
    ::setenv("TMPDIR", deep.c_str(), 1);
    EXPECT_FALSE(StartListen());
    EXPECT_EQ(GetLPCLastError(), kErrorSocketPathTooLong);
    ::setenv("TMPDIR", TempDir().c_str(), 1);
    EXPECT_TRUE(StartListen());
#endif
    EXPECT_FALSE(Uninit());
    EXPECT_FALSE(SocketExists(path));
    EXPECT_EQ(lpctest::OpenPidfdCount(), pidfds);
    EXPECT_FALSE(Uninit());

    // The hosting thread has run: every later Init fails, in either mode.
    EXPECT_FALSE(Init(name, true));
    EXPECT_EQ(GetLPCLastError(), kErrorAlreadyInitialised);
    EXPECT_FALSE(Init(name, false));
    EXPECT_EQ(GetLPCLastError(), kErrorAlreadyInitialised);
    ExpectNotInitialised();
}

TEST(ApiOwnThread, WholeLifecycleOncePerProcess)
{
    // Run as a host thread that ends: Qt keeps per-thread data for every
    // thread that calls into it, released only when that thread exits.
    std::thread host(WholeLifecycle);
    host.join();
}
