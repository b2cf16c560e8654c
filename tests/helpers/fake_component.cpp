// A component for the tests, built on the SDK like any real one. Quiet on
// stdout and stderr except for fatal errors: the host forwards its children's
// output into its own.
//
//   fake_component <server> <id> <mode> [mode args...]
//
// Modes:
//   echo                      answers every request with its body and extra
//                             headers; exits 0 on componentUninit
//   silent                    answers nothing; exits 0 on componentUninit
//   ready                     echo, and NotifyReady() right after connecting
//   ignore-uninit             echo, but componentUninit changes nothing
//   never-connect             never connects; blocks until killed
//   crash-after-connect       connects, then abort()
//   exit <code>               exits with code at once, without connecting
//   wrong-id                  connects; notifies "0" with body "wrong-source"
//                             under source-id "<id>-wrong", then with body
//                             "right-source" under its own id; then echo
//   disconnect-after-connect  connects, closes the connection, stays alive
//   reconnect                 connects, opens a second connection, then echo
//                             on the second (the first is left to the host)
//   orphan                    echo, but componentUninit and the end of the
//                             connection change nothing, and it doesn't
//                             ask to die with its parent: it lives until
//                             killed (by the host's own doing, or the test)
//   ready-flood               notifies "0" {"method":"componentReady"} over
//                             and over until that fails, then exits 0
//   last-words <count> <bytes> <each|queued> <close|exit>
//                             notifies "0" count times, with bodies "<i>."
//                             padded with '.' to bytes, written each by its
//                             own call (each) or in bursts (queued); then
//                             calls Close() and returns from main at once
//                             (close), or leaves with _exit(0) (exit)
//   cleanup <file> <delay_ms> runs until componentUninit (which closes the
//                             connection) or a notification "close" from
//                             "0" (closes it), lets its Component go, then
//                             after delay_ms writes 1000 lines
//                             "cleaned up <n>" to file and exits 0
//
// Commands, in every connected mode, carried by a request or a notification
// with the extra header x-cmd:
//   x-cmd:request x-to:<id>   requests <id> with the same body, waiting up to
//                             5 s, and replies with the response's body and
//                             x-result:ok|timeout|error
//   x-cmd:notify x-to:<id>    notifies <id> with the same body; a request is
//                             answered "ok"
//   x-cmd:crash               abort()
//   x-cmd:exit                exits with the code in the body (default 0)
//   x-cmd:disconnect          closes the connection, stays alive
//   x-cmd:ready               NotifyReady(); a request is answered "ok"
//   x-cmd:env                 answers the value of the environment variable
//                             the body names, x-result:unset when it has none
//   x-cmd:cwd                 answers the current folder
//   x-cmd:raw                 writes one packet exactly as given with
//                             SendPacket: its own id as source, the body as
//                             body, and from the headers x-to (destination;
//                             absent or empty: none), x-message-id (decimal;
//                             absent: no message id), x-is-response and
//                             x-need-response (0 or 1). A request then waits
//                             up to 5 s for a response from "0" with that
//                             message id and is answered with its body,
//                             x-result:ok and x-need-response:0|1 (the
//                             response's flag), or x-result:timeout
//   x-cmd:burst x-to:<id>     notifies <id> as many times as the body says,
//                             one after the other, with bodies "0", "1", ...;
//                             a request is answered "ok" once all are out;
//                             with x-then:close it closes the connection
//                             right after the last one instead
// For raw and burst, every header x-fwd-<key>:<value> goes out on the sent
// packets as <key>:<value>. Any x-cmd that fails is answered
// x-result:error.
// In silent mode commands are carried out but nothing is ever answered.
//
// Exit codes: 0 componentUninit or x-cmd:exit without a code, 2 bad command
// line, 3 Connect failed, 4 connection lost (closed or refused by the host),
// 5 a last-words notify failed or the cleanup file could not be written.
// "Stays alive" means until killed; PR_SET_PDEATHSIG makes that happen when
// the process that started it ends.
#include <lpccomponent/lpccomponent.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thread>

#if defined(_WIN32)
#include <process.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif
#else
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace {

using lpccomponent::CloseReason;
using lpccomponent::Component;
using lpccomponent::Packet;
using lpccomponent::Result;

constexpr int kExitUsage = 2;
constexpr int kExitConnectFailed = 3;
constexpr int kExitConnectionLost = 4;
constexpr int kExitLastWorkFailed = 5;
constexpr int kConnectTimeoutMs = 10000;
constexpr int kForwardTimeoutMs = 5000;

// abort() on Linux (SIGABRT); on Windows abort() only exits with code 3, so
// a crash there is an illegal instruction (0xC000001D).
[[noreturn]] void Crash()
{
#if defined(_WIN32)
#if defined(_MSC_VER) && !defined(__clang__)
    __ud2();
#else
    __builtin_trap();
#endif
#else
    std::abort();
#endif
}

[[noreturn]] void StayAlive()
{
    for (;;) {
#if defined(_WIN32)
        std::this_thread::sleep_for(std::chrono::hours(1));
#else
        ::pause();
#endif
    }
}

int ExitCodeFrom(const std::string& text)
{
    char* end = nullptr;
    const long code = std::strtol(text.c_str(), &end, 10);
    return text.empty() || *end != '\0' ? 0 : static_cast<int>(code);
}

std::string HeaderOf(const Packet& packet, const std::string& key)
{
    const auto it = packet.extra_headers.find(key);
    return it == packet.extra_headers.end() ? std::string() : it->second;
}

// Strict decimal, the whole text.
bool ParseCount(const std::string& text, std::uint64_t* value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// The x-fwd-<key> headers of packet, as <key>.
lpccomponent::Headers ForwardedHeaders(const Packet& packet)
{
    static const std::string kPrefix = "x-fwd-";
    lpccomponent::Headers headers;
    for (const auto& [key, value] : packet.extra_headers) {
        if (key.size() > kPrefix.size() && key.compare(0, kPrefix.size(), kPrefix) == 0) {
            headers[key.substr(kPrefix.size())] = value;
        }
    }
    return headers;
}

// Runs on the component's handler threads.
class CBehaviour {
public:
    CBehaviour(Component* component, bool answers)
        : ptr_component_(component), answers_(answers) { }

    void Install(bool ignore_uninit)
    {
        ptr_component_->OnRequest([this](const Packet& packet) { OnPacket(packet); });
        ptr_component_->OnNotification([this](const Packet& packet) { OnPacket(packet); });
        ptr_component_->OnResponse([this](const Packet& packet) { OnResponse(packet); });
        if (ignore_uninit) {
            ptr_component_->OnUninit([](const Packet&) {});
        }
    }

private:
    // A raw request waiting for the host's response with its message id.
    struct RawWait {
        std::uint64_t message_id = lpccomponent::kNoMessageId;
        bool done = false;
        Packet response;
    };

    void Answer(
        const Packet& request, const std::string& body, const lpccomponent::Headers& headers)
    {
        if (answers_ && request.need_response) {
            ptr_component_->Reply(request, body, headers);
        }
    }

    void OnPacket(const Packet& packet)
    {
        const std::string command = HeaderOf(packet, "x-cmd");
        if (command.empty()) {
            Answer(packet, packet.body, packet.extra_headers);
        } else if (command == "request") {
            Packet response;
            const Result result = ptr_component_->Request(
                HeaderOf(packet, "x-to"), packet.body, kForwardTimeoutMs, &response);
            const char* text = result == Result::kOk ? "ok"
                : result == Result::kTimeout         ? "timeout"
                                                     : "error";
            const bool has_body = result == Result::kOk || result == Result::kErrorResponse;
            Answer(packet, has_body ? response.body : std::string(), {{"x-result", text}});
        } else if (command == "notify") {
            ptr_component_->Notify(HeaderOf(packet, "x-to"), packet.body);
            Answer(packet, "ok", {});
        } else if (command == "crash") {
            Crash();
        } else if (command == "exit") {
            // No destructors: other handler threads may still be running.
            ::_exit(ExitCodeFrom(packet.body));
        } else if (command == "disconnect") {
            ptr_component_->Close();
        } else if (command == "ready") {
            ptr_component_->NotifyReady();
            Answer(packet, "ok", {});
        } else if (command == "env") {
            const char* value = std::getenv(packet.body.c_str());
            Answer(packet, value ? value : "", {{"x-result", value ? "ok" : "unset"}});
        } else if (command == "cwd") {
            std::error_code error;
            const std::filesystem::path folder = std::filesystem::current_path(error);
            Answer(packet, error ? std::string() : folder.string(), {});
        } else if (command == "raw") {
            Raw(packet);
        } else if (command == "burst") {
            Burst(packet);
        } else {
            Answer(packet, "unknown x-cmd", {{"x-result", "error"}});
        }
    }

    // Responses no Request waited for: the SDK hands them here.
    void OnResponse(const Packet& packet)
    {
        if (packet.source_id != lpccomponent::kServerId) {
            return;
        }
        std::lock_guard<std::mutex> lock(raw_mutex_);
        for (RawWait* wait : raw_waits_) {
            if (!wait->done && wait->message_id == packet.message_id) {
                wait->response = packet;
                wait->done = true;
                raw_changed_.notify_all();
                return;
            }
        }
    }

    void Raw(const Packet& packet)
    {
        Packet raw;
        raw.source_id = ptr_component_->ComponentId();
        raw.destination_id = HeaderOf(packet, "x-to");
        const std::string message_id = HeaderOf(packet, "x-message-id");
        if (!message_id.empty() && !ParseCount(message_id, &raw.message_id)) {
            Answer(packet, "bad x-message-id", {{"x-result", "error"}});
            return;
        }
        raw.is_response = HeaderOf(packet, "x-is-response") == "1";
        raw.need_response = HeaderOf(packet, "x-need-response") == "1";
        raw.extra_headers = ForwardedHeaders(packet);
        raw.body = packet.body;

        RawWait wait;
        wait.message_id = raw.message_id;
        std::unique_lock<std::mutex> lock(raw_mutex_, std::defer_lock);
        if (packet.need_response) {
            // Registered before the write: the answer may come at once.
            lock.lock();
            raw_waits_.push_back(&wait);
            lock.unlock();
        }
        const Result sent = ptr_component_->SendPacket(raw);
        if (!packet.need_response) {
            return;
        }
        lock.lock();
        if (sent == Result::kOk) {
            raw_changed_.wait_for(
                lock, std::chrono::milliseconds(kForwardTimeoutMs), [&wait] { return wait.done; });
        }
        raw_waits_.remove(&wait);
        lock.unlock();
        if (sent != Result::kOk) {
            Answer(packet, lpccomponent::ResultName(sent), {{"x-result", "error"}});
        } else if (!wait.done) {
            Answer(packet, std::string(), {{"x-result", "timeout"}});
        } else {
            Answer(packet, wait.response.body,
                {{"x-result", "ok"}, {"x-need-response", wait.response.need_response ? "1" : "0"}});
        }
    }

    void Burst(const Packet& packet)
    {
        std::uint64_t count = 0;
        if (!ParseCount(packet.body, &count)) {
            Answer(packet, "bad count", {{"x-result", "error"}});
            return;
        }
        const std::string destination = HeaderOf(packet, "x-to");
        const lpccomponent::Headers headers = ForwardedHeaders(packet);
        for (std::uint64_t i = 0; i < count; ++i) {
            const Result sent = ptr_component_->Notify(destination, std::to_string(i), headers);
            if (sent != Result::kOk) {
                Answer(packet, lpccomponent::ResultName(sent), {{"x-result", "error"}});
                return;
            }
        }
        if (HeaderOf(packet, "x-then") == "close") {
            ptr_component_->Close();
            return;
        }
        Answer(packet, "ok", {});
    }

    Component* ptr_component_;
    bool answers_;
    std::mutex raw_mutex_;
    std::condition_variable raw_changed_;  // a RawWait became done
    std::list<RawWait*> raw_waits_;  // guarded by raw_mutex_; on the waiters' stacks
};

int Usage()
{
    std::fprintf(stderr,
        "usage: fake_component <server> <id> <mode> [args]\n"
        "modes: echo silent ignore-uninit never-connect crash-after-connect exit <code>\n"
        "       wrong-id disconnect-after-connect reconnect orphan\n"
        "       last-words <count> <bytes> <each|queued> <close|exit>\n"
        "       cleanup <file> <delay_ms>\n");
    return kExitUsage;
}

bool ConnectOrReport(Component* component, const std::string& server, const std::string& id)
{
    std::string error;
    if (component->Connect(server, id, kConnectTimeoutMs, &error)) {
        return true;
    }
    std::fprintf(stderr, "fake_component %s: %s\n", id.c_str(), error.c_str());
    return false;
}

int Finish(Component* component)
{
    switch (component->RunUntilClosed()) {
    case CloseReason::kUninit:
        return 0;
    case CloseReason::kConnectionLost:
        return kExitConnectionLost;
    case CloseReason::kClosed:
        break;
    }
    StayAlive();  // x-cmd:disconnect
}

int LastWords(
    const std::string& server, const std::string& id, const std::vector<std::string>& args)
{
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    if (args.size() != 5 || !ParseCount(args[1], &count) || !ParseCount(args[2], &bytes) ||
        (args[3] != "each" && args[3] != "queued") || (args[4] != "close" && args[4] != "exit")) {
        return Usage();
    }
    lpccomponent::ComponentOptions options;
    options.write_each_packet = args[3] == "each";
    Component component(options);
    if (!ConnectOrReport(&component, server, id)) {
        return kExitConnectFailed;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string body = std::to_string(i) + ".";
        if (body.size() < bytes) {
            body.resize(bytes, '.');
        }
        if (component.Notify(lpccomponent::kServerId, body) != Result::kOk) {
            return kExitLastWorkFailed;
        }
    }
    if (args[4] == "exit") {
        ::_exit(0);
    }
    component.Close();
    return 0;
}

int Cleanup(const std::string& server, const std::string& id, const std::vector<std::string>& args)
{
    std::uint64_t delay_ms = 0;
    if (args.size() != 3 || !ParseCount(args[2], &delay_ms)) {
        return Usage();
    }
    {
        Component component;
        component.OnNotification([&component](const Packet& packet) {
            if (packet.source_id == lpccomponent::kServerId && packet.body == "close") {
                component.Close();
            }
        });
        if (!ConnectOrReport(&component, server, id)) {
            return kExitConnectFailed;
        }
        component.RunUntilClosed();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::FILE* out = std::fopen(args[1].c_str(), "w");
    if (!out) {
        return kExitLastWorkFailed;
    }
    bool ok = true;
    for (int i = 0; i < 1000 && ok; ++i) {
        ok = std::fprintf(out, "cleaned up %d\n", i) > 0;
    }
    return std::fclose(out) == 0 && ok ? 0 : kExitLastWorkFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    // Dies with the process that started it, so no test leaves it behind;
    // an orphan relies on its host for that.
    // (On Windows the host's job object ends it.)
#if !defined(_WIN32)
    if (argc < 4 || std::strcmp(argv[3], "orphan") != 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
#endif

    std::string server;
    std::string id;
    std::vector<std::string> args;
    if (!Component::ParseCommandLine(argc, argv, &server, &id, &args) || args.empty()) {
        return Usage();
    }
    const std::string mode = args[0];
    if (mode == "exit") {
        return args.size() == 2 ? ExitCodeFrom(args[1]) : Usage();
    }
    if (mode == "never-connect") {
        StayAlive();
    }
    if (mode == "last-words") {
        return LastWords(server, id, args);
    }
    if (mode == "cleanup") {
        return Cleanup(server, id, args);
    }
    if (mode == "ready-flood") {
        Component component;
        if (!ConnectOrReport(&component, server, id)) {
            return kExitConnectFailed;
        }
        while (component.Notify(lpccomponent::kServerId, R"({"method":"componentReady"})") ==
            Result::kOk) { }
        return 0;
    }
    const bool known = mode == "echo" || mode == "silent" || mode == "ready" ||
        mode == "ignore-uninit" || mode == "crash-after-connect" || mode == "wrong-id" ||
        mode == "disconnect-after-connect" || mode == "reconnect" || mode == "orphan";
    if (!known || args.size() != 1) {
        return Usage();
    }

    lpccomponent::ComponentOptions options;
    // A handler waiting on another component must not hold up the next
    // command from the host.
    options.handler_threads = 4;
    // Bursts written together, so that the integration tests run the SDK's
    // queued writes, the path with more to go wrong.
    options.write_each_packet = false;
    Component component(options);
    CBehaviour behaviour(&component, mode != "silent");
    if (mode != "reconnect") {
        behaviour.Install(mode == "ignore-uninit" || mode == "orphan");
    } else {
        // The first connection answers nothing: without a handler the SDK
        // would answer a request with its error response.
        component.OnRequest([](const Packet&) {});
    }
    if (!ConnectOrReport(&component, server, id)) {
        return kExitConnectFailed;
    }

    if (mode == "crash-after-connect") {
        Crash();
    }
    if (mode == "ready") {
        component.NotifyReady();
    }
    if (mode == "disconnect-after-connect") {
        component.Close();
        StayAlive();
    }
    if (mode == "wrong-id") {
        Packet wrong;
        wrong.source_id = id + "-wrong";
        wrong.destination_id = lpccomponent::kServerId;
        wrong.body = "wrong-source";
        component.SendPacket(wrong);
        component.Notify(lpccomponent::kServerId, "right-source");
    }
    if (mode == "orphan") {
        component.RunUntilClosed();
        StayAlive();
    }
    if (mode == "reconnect") {
        // The host replaces the first connection with the second; the first
        // Component sees that as a lost connection, which changes nothing.
        Component second(options);
        CBehaviour second_behaviour(&second, true);
        second_behaviour.Install(false);
        if (!ConnectOrReport(&second, server, id)) {
            return kExitConnectFailed;
        }
        return Finish(&second);
    }
    return Finish(&component);
}
