// Component calls at their edges: the end of a connection while a handler is
// busy, requests that nobody handles, time-outs that cover the write, a
// fork()ed child, asynchronous requests, Flush, the log hook and what a
// thread keeps of its own.
#include "TestServer.h"

#include "Codec.h"
#include "ThreadValue.h"

#include <lpccomponent/lpccomponent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using lpccomponent::CloseReason;
using lpccomponent::Component;
using lpccomponent::ComponentOptions;
using lpccomponent::kNoMessageId;
using lpccomponent::Packet;
using lpccomponent::Response;
using lpccomponent::Result;
using lpcsdktest::CAsync;
using lpcsdktest::CEventLog;
using lpcsdktest::MakePacket;
using lpcsdktest::TimeoutMs;

// A handler that holds its thread until the test lets it go. Declare it
// before the Component, whose destructor waits for the handler.
class CGate {
public:
    void Hold()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool WaitEntered(int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(
            lock, std::chrono::milliseconds(timeout_ms), [this] { return entered_; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// The bytes of a ```text packet=NAME block of docs/PROTOCOL.md: each line a
// piece, with \r, \n and \\ escapes.
std::string DocPacket(const std::string& name)
{
    std::ifstream file(LPC_SOURCE_DIR "/docs/PROTOCOL.md");
    std::string line;
    bool inside = false;
    std::string bytes;
    while (std::getline(file, line)) {
        if (!inside) {
            inside = line == "```text packet=" + name;
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            return bytes;
        }
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char next = line[++i];
                bytes += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
            } else {
                bytes += line[i];
            }
        }
    }
    return std::string();
}

std::string Wire(const Packet& packet)
{
    return lpccomponent::detail::SerializeHeader(packet, packet.body.size()) + packet.body;
}

class CallsTest : public testing::Test, protected lpcsdktest::CHostEnd {
protected:
    void SetUp() override { ASSERT_TRUE(server_.IsListening()); }
};

// ---- the end of the connection never waits for a handler -------------------

struct EndCase {
    const char* name;
    bool uninit;  // else the host closes the connection
    CloseReason reason;
};

class BusyHandlerTest : public CallsTest, public testing::WithParamInterface<EndCase> { };

// The reader records the end itself: RunUntilClosed returns, and an
// unhandled componentUninit closes the connection, while a handler still
// holds the only handler thread. OnConnectionLost still runs, after it.
TEST_P(BusyHandlerTest, EndIsSeenWhileAHandlerRuns)
{
    CGate gate;
    CEventLog log;
    Component component;
    component.OnNotification([&gate](const Packet&) { gate.Hold(); });
    component.OnConnectionLost([&log](const std::string& why) { log.Add("lost", Packet(), why); });
    ConnectAs(&component);
    connection_->Send(MakePacket("0", "c1", 1, false, false, "busy"));
    ASSERT_TRUE(gate.WaitEntered(TimeoutMs()));
    if (GetParam().uninit) {
        connection_->Send(
            MakePacket("0", "c1", 2, false, false, R"({"method":"componentUninit"})"));
    } else {
        connection_->Close();
    }
    CloseReason reason = CloseReason::kClosed;
    const bool ended = component.WaitUntilClosed(TimeoutMs(2000), &reason);
    const bool closed_its_end = !GetParam().uninit || connection_->WaitEnded(TimeoutMs(2000));
    gate.Open();
    ASSERT_TRUE(ended) << "the end waited for the busy handler";
    EXPECT_EQ(reason, GetParam().reason);
    EXPECT_TRUE(closed_its_end) << "the uninit's close waited for the busy handler";
    if (!GetParam().uninit) {
        ASSERT_TRUE(log.WaitFor(1, TimeoutMs()));
        EXPECT_EQ(log.Entries()[0].kind, "lost");
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, BusyHandlerTest,
    testing::Values(EndCase{"uninit", true, CloseReason::kUninit},
        EndCase{"host_closes", false, CloseReason::kConnectionLost}),
    [](const testing::TestParamInfo<EndCase>& row) { return row.param.name; });

// ---- requests nobody handles -----------------------------------------------

struct UnhandledCase {
    const char* name;
    bool throwing_handler;  // else no handler at all
    const char* code;
};

class UnhandledRequestTest : public CallsTest,
                             public testing::WithParamInterface<UnhandledCase> { };

// Answered at once with the SDK's error response, byte for byte as
// docs/PROTOCOL.md shows it; a request without a message id gets nothing.
TEST_P(UnhandledRequestTest, AnsweredWithTheDocumentedErrorResponse)
{
    CEventLog log;
    Component component;
    component.OnLog([&log](const std::string& text) { log.Add("log", Packet(), text); });
    if (GetParam().throwing_handler) {
        component.OnRequest([](const Packet&) { throw std::runtime_error("no such method"); });
    }
    ConnectAs(&component, "compB");
    // compA's request, as the host passes it on.
    connection_->Send(MakePacket("compA", "compB", kNoMessageId, true, false, "no id"));
    connection_->Send(MakePacket("compA", "compB", 7, true, false, "sum"));

    std::string expected = DocPacket("sdk-error-response");
    ASSERT_FALSE(expected.empty()) << "no sdk-error-response block in docs/PROTOCOL.md";
    for (std::size_t at = expected.find("3001"); at != std::string::npos;
         at = expected.find("3001", at + 4)) {
        expected.replace(at, 4, GetParam().code);
    }
    EXPECT_EQ(Wire(Next()), expected);

    // A throwing handler ran for both; each throw is said, then the answer.
    ASSERT_TRUE(log.WaitFor(GetParam().throwing_handler ? 4 : 2, TimeoutMs()));
    std::string said;
    for (const CEventLog::Entry& entry : log.Entries()) {
        said += entry.reason + "\n";
    }
    EXPECT_NE(said.find("dropped a request from compA (message id 18446744073709551615)"),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("answered a request from compA (message id 7) with error " +
                  std::string(GetParam().code)),
        std::string::npos)
        << said;
    if (GetParam().throwing_handler) {
        EXPECT_NE(said.find("the OnRequest handler threw: no such method"), std::string::npos)
            << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, UnhandledRequestTest,
    testing::Values(
        UnhandledCase{"no_handler", false, "3001"}, UnhandledCase{"handler_throws", true, "3002"}),
    [](const testing::TestParamInfo<UnhandledCase>& row) { return row.param.name; });

// The requester's side: the header makes it an error, whoever sent it.
TEST_F(CallsTest, SdkErrorAnswerIsAnErrorResult)
{
    Component component;
    ConnectAs(&component);
    const std::string body = R"({"errorCode":"3001","errorModule":"c2"})";
    for (const bool marked : {true, false}) {
        Packet response;
        CAsync<Result> call([&] { return component.Request("c2", "sum", TimeoutMs(), &response); });
        const Packet request = Next();
        connection_->Send(MakePacket("c2", "c1", request.message_id, false, true, body,
            marked ? lpccomponent::Headers{{lpccomponent::kErrorHeaderKey, "3001"}}
                   : lpccomponent::Headers()));
        const Result result = call.Get();
        if (!marked) {
            // A handler may well answer with such a body itself.
            EXPECT_EQ(result, Result::kOk);
            continue;
        }
        ASSERT_EQ(result, Result::kErrorResponse);
        std::string code;
        std::string module;
        ASSERT_TRUE(lpccomponent::ParseErrorResponse(response.body, &code, &module));
        EXPECT_EQ(code, "3001");
        EXPECT_EQ(module, "c2");
    }
}

// ---- time-outs cover the write ---------------------------------------------

// Request(8 MiB, 200 ms) to a host that doesn't read returns with kTimeout;
// the rest of the request still goes out, whole, before the next packet,
// and its late answer reaches OnResponse. Flush reports on that rest.
TEST_F(CallsTest, RequestTimeOutCoversTheWrite)
{
    CEventLog log;
    Component component;
    log.Watch(&component);
    ConnectAs(&component);
    connection_->PauseReading();
    const std::string body(std::size_t{8} << 20, 'r');
    auto call = std::async(std::launch::async, [&] {
        const Result result = component.Request("0", body, 200, nullptr);
        return std::make_pair(result, lpccomponent::LastErrorText());
    });
    const bool returned =
        call.wait_for(std::chrono::milliseconds(TimeoutMs(3000))) == std::future_status::ready;
    if (!returned) {
        component.Close();  // frees the call, so that the test can end
    }
    ASSERT_TRUE(returned) << "the write held Request past its time-out";
    const auto [result, text] = call.get();
    EXPECT_EQ(result, Result::kTimeout);
    EXPECT_NE(text.find("time-out"), std::string::npos) << text;
    EXPECT_EQ(component.Flush(0), Result::kTimeout);

    connection_->ResumeReading();
    EXPECT_EQ(component.Flush(TimeoutMs()), Result::kOk);
    ASSERT_EQ(component.Notify("0", "after"), Result::kOk);
    const Packet request = Next();
    EXPECT_TRUE(request.need_response);
    EXPECT_TRUE(request.body == body);
    EXPECT_EQ(Next().body, "after");
    connection_->Send(MakePacket("0", "c1", request.message_id, false, true, "late"));
    ASSERT_TRUE(log.WaitFor(1, TimeoutMs()));
    EXPECT_EQ(log.Entries()[0].kind, "response");
    EXPECT_EQ(log.Entries()[0].packet.body, "late");
}

// What a write that timed out left for the writer thread is lost when the
// host goes: Flush says so.
TEST_F(CallsTest, FlushReportsWhatWasLost)
{
    Component component;
    ConnectAs(&component);
    EXPECT_EQ(component.Flush(0), Result::kOk);
    connection_->PauseReading();
    const std::string body(std::size_t{8} << 20, 'r');
    ASSERT_EQ(component.Request("0", body, 100, nullptr), Result::kTimeout);
    connection_->Close();
    EXPECT_EQ(component.Flush(TimeoutMs()), Result::kDisconnected);
}

// Without write_each_packet, a burst is queued; Flush returns once the
// socket has taken all of it.
TEST_F(CallsTest, FlushWaitsForTheQueue)
{
    ComponentOptions options;
    options.write_each_packet = false;
    Component component(options);
    ConnectAs(&component);
    const int kPackets = 2000;
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_EQ(component.Notify("0", std::to_string(i)), Result::kOk);
    }
    EXPECT_EQ(component.Flush(TimeoutMs()), Result::kOk);
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_EQ(Next().body, std::to_string(i));
    }
}

// ---- fork() ----------------------------------------------------------------

// A child's Close and destructor leave the parent's connection alone and
// don't crash; its sends are refused instead of mixing into the stream.
TEST_F(CallsTest, ForkedChildClosesOnlyItsCopy)
{
#ifdef _WIN32
    GTEST_SKIP() << "fork()";
#else
    auto component = std::make_unique<Component>();
    ConnectAs(component.get());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 42;
        if (component->Notify("0", "from the child") != Result::kNotConnected ||
            component->IsConnected()) {
            code = 1;
        }
        component->Close();
        component.reset();
        ::_exit(code);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs());
    pid_t reaped = 0;
    while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
        std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reaped == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(reaped, child) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42)
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit code " + std::to_string(WEXITSTATUS(status)));

    CAsync<Result> call(
        [&] { return component->Request("0", "still there?", TimeoutMs(), nullptr); });
    const Packet request = Next();
    EXPECT_EQ(request.body, "still there?");
    connection_->Send(MakePacket("0", "c1", request.message_id, false, true, "yes"));
    EXPECT_EQ(call.Get(), Result::kOk);
#endif
}

// ---- asynchronous requests -------------------------------------------------

// Each way one ends: answered, timed out, refused before it was sent (no
// callback), closed while waiting; and the future form.
TEST_F(CallsTest, AsyncRequestsEndEachWay)
{
    CEventLog done;
    Component component;
    ConnectAs(&component);
    const auto record = [&done](std::string tag) {
        return [&done, tag](Result result, const Packet& response) {
            done.Add(tag + ":" + lpccomponent::ResultName(result), response);
        };
    };
    std::uint64_t answered_id = 0;
    ASSERT_EQ(component.RequestAsync("c2", "answered", {}, TimeoutMs(), record("a"), &answered_id),
        Result::kOk);
    ASSERT_EQ(component.RequestAsync("c2", "times out", 50, record("b")), Result::kOk);
    std::future<Response> future = component.RequestAsync("c2", "future", TimeoutMs());
    EXPECT_EQ(Next().message_id, answered_id);
    Next();
    const Packet third = Next();
    connection_->Send(MakePacket("c2", "c1", third.message_id, false, true, "f-answer"));
    connection_->Send(MakePacket("c2", "c1", answered_id, false, true, "a-answer"));

    ASSERT_EQ(future.wait_for(std::chrono::milliseconds(TimeoutMs())), std::future_status::ready);
    const Response response = future.get();
    EXPECT_EQ(response.result, Result::kOk);
    EXPECT_EQ(response.packet.body, "f-answer");
    ASSERT_TRUE(done.WaitFor(2, TimeoutMs()));
    std::set<std::string> seen;
    for (const CEventLog::Entry& entry : done.Entries()) {
        seen.insert(entry.kind + "=" + entry.packet.body);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"a:ok=a-answer", "b:timeout="}));

    EXPECT_EQ(component.RequestAsync("", "x", 100, record("c")), Result::kInvalidArgument);
    std::future<Response> refused = component.RequestAsync("a:b", "x", 100);
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(refused.get().result, Result::kInvalidArgument);

    ASSERT_EQ(component.RequestAsync("c2", "never answered", -1, record("d")), Result::kOk);
    Next();
    component.Close();
    ASSERT_TRUE(done.WaitFor(3, TimeoutMs()));
    EXPECT_EQ(done.Entries().size(), 3u);
    EXPECT_EQ(done.Entries()[2].kind, "d:closed");
}

struct AsyncHandlerCase {
    const char* name;
    bool on_reader;  // the callback form from the reader, else a future on a handler thread
};

class AsyncFromHandlerTest : public CallsTest,
                             public testing::WithParamInterface<AsyncHandlerCase> { };

// A handler asks and answers without blocking the thread that must read
// the answer: a callback from a handler on the reader, a future waited for
// on the only handler thread.
TEST_P(AsyncFromHandlerTest, AsksAndAnswersWithoutDeadlock)
{
    ComponentOptions options;
    if (GetParam().on_reader) {
        options.run_on_reader = [](const Packet&) { return true; };
    }
    Component component(options);
    const bool on_reader = GetParam().on_reader;
    component.OnRequest([&component, on_reader](const Packet& request) {
        if (!on_reader) {
            const Response inner = component.RequestAsync("0", "inner", TimeoutMs()).get();
            component.Reply(
                request, std::string(ResultName(inner.result)) + ":" + inner.packet.body);
            return;
        }
        const Result sent = component.RequestAsync(
            "0", "inner", TimeoutMs(), [&component, request](Result result, const Packet& inner) {
                component.Reply(request, std::string(ResultName(result)) + ":" + inner.body);
            });
        if (sent != Result::kOk) {
            component.Reply(request, ResultName(sent));
        }
    });
    ConnectAs(&component);
    connection_->Send(MakePacket("0", "c1", 3, true, false, "outer"));
    const Packet inner = Next();
    EXPECT_EQ(inner.body, "inner");
    connection_->Send(MakePacket("0", "c1", inner.message_id, false, true, "answer"));
    const Packet reply = Next();
    EXPECT_EQ(reply.message_id, 3u);
    EXPECT_EQ(reply.body, "ok:answer");
}

INSTANTIATE_TEST_SUITE_P(Handlers, AsyncFromHandlerTest,
    testing::Values(AsyncHandlerCase{"callback_on_reader", true},
        AsyncHandlerCase{"future_on_handler_thread", false}),
    [](const testing::TestParamInfo<AsyncHandlerCase>& row) { return row.param.name; });

// ---- what the SDK drops ----------------------------------------------------

TEST_F(CallsTest, LogSaysWhatWasDroppedOrContained)
{
    CEventLog log;
    Component component;
    component.OnLog([&log](const std::string& text) { log.Add("log", Packet(), text); });
    component.OnNotification([](const Packet&) { throw std::runtime_error("bad note"); });
    ConnectAs(&component);
    connection_->Send(MakePacket("0", "c1", 1, false, false, "note"));
    connection_->Send(MakePacket("c2", "c1", 2, false, true, "late"));
    ASSERT_TRUE(log.WaitFor(2, TimeoutMs()));
    component.OnNotification(nullptr);
    connection_->Send(MakePacket("0", "c1", 3, false, false, "unheard"));
    ASSERT_TRUE(log.WaitFor(3, TimeoutMs()));
    const std::vector<CEventLog::Entry> said = log.Entries();
    EXPECT_EQ(said[0].reason, "the OnNotification handler threw: bad note");
    EXPECT_EQ(said[1].reason,
        "dropped a response from c2 (message id 2): no request waits for it and no OnResponse "
        "handler");
    EXPECT_EQ(said[2].reason,
        "dropped a notification from 0 (message id 3): no OnNotification "
        "handler");
    // Contained: the component reads on.
    EXPECT_TRUE(component.IsConnected());
}

// ---- what a thread keeps of its own ----------------------------------------

// Says at its end whether its memory still held what it was made with.
class CCanary {
public:
    static constexpr std::uint64_t kMark = 0x5a5a5a5a5a5a5a5aULL;
    static std::atomic<int> intact_ends;
    static std::atomic<int> broken_ends;

    CCanary() { words_.fill(kMark); }
    ~CCanary()
    {
        const bool intact =
            std::all_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w == kMark; });
        ++(intact ? intact_ends : broken_ends);
    }

private:
    std::array<std::uint64_t, 8> words_;
};
std::atomic<int> CCanary::intact_ends{0};
std::atomic<int> CCanary::broken_ends{0};

struct FirstTag;
struct SecondTag;

// A thread's values (the last error's text, the header being written) end
// with the thread, each once and intact, and no thread sees another's. Under
// MinGW a thread_local with a destructor is destroyed after its memory was
// freed, and its own memory is then freed twice.
TEST(ThreadValueTest, EachEndsIntactWithItsThread)
{
    using lpccomponent::detail::ThisThreads;
    constexpr int kThreads = 4;
    CCanary::intact_ends = 0;
    CCanary::broken_ends = 0;
    std::vector<const void*> seen(kThreads * 2);
    // All live at once, so that no thread's value can take an ended one's place.
    std::mutex mutex;
    std::condition_variable all_there;
    int there = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            CCanary& first = ThisThreads<CCanary, FirstTag>();
            CCanary& second = ThisThreads<CCanary, SecondTag>();
            const bool same = &first == &ThisThreads<CCanary, FirstTag>();
            std::unique_lock<std::mutex> lock(mutex);
            seen[i * 2] = same ? &first : nullptr;
            seen[i * 2 + 1] = &second;
            ++there;
            all_there.notify_all();
            all_there.wait_for(lock, std::chrono::milliseconds(TimeoutMs()),
                [&there] { return there == kThreads; });
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(CCanary::broken_ends.load(), 0) << "destroyed on freed memory";
    EXPECT_EQ(CCanary::intact_ends.load(), kThreads * 2);
    ASSERT_EQ(there, kThreads);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), nullptr), 0) << "a new value for each use";
    EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), seen.size());
}

}  // namespace
