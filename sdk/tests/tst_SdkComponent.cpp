// Component against an in-test stand-in for the host's socket: request and
// response matching, handlers and their threads, uninit, lost connections,
// big bodies, and how Connect finds the socket.
#include "TestServer.h"

#include "Codec.h"

#include <lpccomponent/json.h>
#include <lpccomponent/lpccomponent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

namespace {

using lpccomponent::CloseReason;
using lpccomponent::Component;
using lpccomponent::ComponentOptions;
using lpccomponent::Headers;
using lpccomponent::kNoMessageId;
using lpccomponent::Packet;
using lpccomponent::Result;
using lpcsdktest::CAsync;
using lpcsdktest::CEventLog;
using lpcsdktest::CTestConnection;
using lpcsdktest::CTestServer;
using lpcsdktest::MakePacket;
using lpcsdktest::TimeoutMs;

// The listening server, the accepted connection and the helpers ConnectAs and Next come from the
// host end; each test plays the host through them. A failed ASSERT in SetUp keeps the test body
// from running against a server that isn't there.
class ComponentTest : public testing::Test, protected lpcsdktest::CHostEnd {
protected:
    void SetUp() override { ASSERT_TRUE(server_.IsListening()); }
};

// ---- exchanges with the host and with other components ---------------------

TEST_F(ComponentTest, RequestToHostGetsItsResponse)
{
    Component component;
    ConnectAs(&component);
    Packet response;
    // Request blocks until its answer comes, so it runs on a second thread while this one plays
    // the host. response belongs to that thread until Get has joined it.
    CAsync<Result> call([&] {
        return component.Request("0", "ping", {{"x-k", "v"}}, TimeoutMs(), &response);
    });

    const Packet request = Next();
    EXPECT_EQ(request.source_id, "c1");
    EXPECT_EQ(request.destination_id, "0");
    EXPECT_TRUE(request.need_response);
    EXPECT_FALSE(request.is_response);
    EXPECT_NE(request.message_id, kNoMessageId);
    EXPECT_EQ(request.body, "ping");
    EXPECT_EQ(request.extra_headers, (Headers{{"x-k", "v"}}));

    // To complete the call, the answer repeats the request's id and comes from the id the request
    // was sent to, here "0".
    connection_->Send(
        MakePacket("0", "c1", request.message_id, false, true, "pong", {{"x-r", "1"}}));
    ASSERT_EQ(call.Get(), Result::kOk);
    EXPECT_EQ(response.source_id, "0");
    EXPECT_TRUE(response.is_response);
    EXPECT_EQ(response.message_id, request.message_id);
    EXPECT_EQ(response.body, "pong");
    EXPECT_EQ(response.extra_headers, (Headers{{"x-r", "1"}}));
}

TEST_F(ComponentTest, JsonBodiesBothWays)
{
    Component component;
    ConnectAs(&component);
    nlohmann::json answer;
    CAsync<Result> call([&] {
        return component.RequestJson("calc", {{"op", "add"}, {"a", 2}}, TimeoutMs(), &answer);
    });
    const Packet request = Next();
    // The keys arrive sorted, not in the order written above: nlohmann::json keeps object members
    // in a map ordered by key, so "a" comes before "op".
    EXPECT_EQ(request.body, R"({"a":2,"op":"add"})");
    EXPECT_EQ(request.BodyJson()["op"], "add");
    connection_->Send(MakePacket("calc", "c1", request.message_id, false, true, R"({"result":5})"));
    ASSERT_EQ(call.Get(), Result::kOk);
    EXPECT_EQ(answer, (nlohmann::json{{"result", 5}}));

    // Not JSON: a discarded value, never an exception.
    CAsync<Result> text_call(
        [&] { return component.RequestJson("calc", nullptr, TimeoutMs(), &answer); });
    const Packet second = Next();
    // A nullptr argument becomes the JSON value null, so the body is the four characters "null"
    // and not an empty body.
    EXPECT_EQ(second.body, "null");
    connection_->Send(MakePacket("calc", "c1", second.message_id, false, true, "not json"));
    ASSERT_EQ(text_call.Get(), Result::kOk);
    EXPECT_TRUE(answer.is_discarded());

    // Strings that aren't UTF-8 are sent with replacement characters.
    ASSERT_EQ(component.NotifyJson("0", {{"name", std::string("a\xff")}}), Result::kOk);
    // The byte 0xFF can't occur in UTF-8. It goes out as U+FFFD, whose encoding is the three bytes
    // EF BF BD, and the "a" before it is kept.
    EXPECT_EQ(Next().body, "{\"name\":\"a\xef\xbf\xbd\"}");
    // The braces hold two plain numbers, so they build the array [1,2]. Braces whose elements are
    // all pairs starting with a string, as in the NotifyJson call, build an object.
    ASSERT_EQ(component.ReplyJson(MakePacket("0", "c1", 9, true, false), {1, 2}), Result::kOk);
    const Packet reply = Next();
    EXPECT_TRUE(reply.is_response);
    EXPECT_EQ(reply.message_id, 9u);
    EXPECT_EQ(reply.body, "[1,2]");
}

TEST_F(ComponentTest, NotifyCarriesOwnSourceAndFreshIds)
{
    Component component;
    ConnectAs(&component);
    std::uint64_t first_id = 0;
    std::uint64_t second_id = 0;
    // The id handed back through the last argument must be the one on the wire, so a caller can
    // relate a later packet to this call.
    ASSERT_EQ(component.Notify("c2", "one", {{"k", "v"}}, &first_id), Result::kOk);
    ASSERT_EQ(component.Notify("0", "two", {}, &second_id), Result::kOk);

    const Packet first = Next();
    const Packet second = Next();
    EXPECT_EQ(first.source_id, "c1");
    EXPECT_EQ(first.destination_id, "c2");
    EXPECT_FALSE(first.need_response);
    EXPECT_FALSE(first.is_response);
    EXPECT_EQ(first.body, "one");
    EXPECT_EQ(first.extra_headers, (Headers{{"k", "v"}}));
    EXPECT_EQ(first.message_id, first_id);
    EXPECT_EQ(second.message_id, second_id);
    EXPECT_NE(first_id, second_id);
    EXPECT_NE(first_id, kNoMessageId);
}

TEST_F(ComponentTest, NotifyReadyTellsTheServer)
{
    Component component;
    ConnectAs(&component);
    ASSERT_EQ(component.NotifyReady(), Result::kOk);
    const Packet ready = Next();
    EXPECT_EQ(ready.source_id, "c1");
    EXPECT_EQ(ready.destination_id, "0");
    EXPECT_FALSE(ready.need_response);
    EXPECT_FALSE(ready.is_response);
    EXPECT_EQ(ready.body, "{\"method\":\"componentReady\"}");
}

// The parameter is the id of the requester: "0" for the host, or another component's.
class ReplyTest : public ComponentTest, public testing::WithParamInterface<std::string> { };

TEST_P(ReplyTest, ReplyGoesBackToTheRequester)
{
    const std::string requester = GetParam();
    Component component;
    // Set before ConnectAs, since packets can arrive as soon as the connection is up. Reply takes
    // the destination and the message id from the request; only the body and the extra headers are
    // the handler's own.
    component.OnRequest([&component](const Packet& request) {
        component.Reply(request, "re:" + request.body, {{"x-seen", request.source_id}});
    });
    ConnectAs(&component);
    // The test picks 99 itself, so finding it in the reply shows that Reply kept the id and didn't
    // draw a fresh one as Notify does.
    connection_->Send(MakePacket(requester, "c1", 99, true, false, "hi", {{"a", "b"}}));

    const Packet reply = Next();
    EXPECT_EQ(reply.source_id, "c1");
    EXPECT_EQ(reply.destination_id, requester);
    EXPECT_EQ(reply.message_id, 99u);
    EXPECT_TRUE(reply.is_response);
    EXPECT_FALSE(reply.need_response);
    EXPECT_EQ(reply.body, "re:hi");
    EXPECT_EQ(reply.extra_headers, (Headers{{"x-seen", requester}}));
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within a suite.
INSTANTIATE_TEST_SUITE_P(Requesters, ReplyTest, testing::Values("0", "c2"),
    [](const testing::TestParamInfo<std::string>& row) {
        return row.param == "0" ? "host" : "other_component";
    });

TEST_F(ComponentTest, EachKindReachesItsOwnHandler)
{
    CEventLog log;
    Component component;
    log.Watch(&component);
    ConnectAs(&component);
    // The two flags decide the kind: need_response makes a request, is_response a response, and
    // neither a notification. A response goes to its handler only because no Request is waiting
    // for that id.
    connection_->Send(MakePacket("0", "c1", 5, true, false, "request"));
    connection_->Send(MakePacket("c2", "c1", 6, false, false, "notification"));
    // Nobody waits for message id 7.
    connection_->Send(MakePacket("c2", "c1", 7, false, true, "response"));

    ASSERT_TRUE(log.WaitFor(3, TimeoutMs()));
    const auto entries = log.Entries();
    // Asserted before the indexing below, which would run past the end of a shorter list.
    ASSERT_EQ(entries.size(), 3u);
    // One handler thread: arrival order is kept.
    EXPECT_EQ(entries[0].kind, "request");
    EXPECT_EQ(entries[0].packet.body, "request");
    EXPECT_EQ(entries[1].kind, "notification");
    EXPECT_EQ(entries[1].packet.body, "notification");
    EXPECT_EQ(entries[2].kind, "response");
    EXPECT_EQ(entries[2].packet.body, "response");
    EXPECT_EQ(entries[2].packet.message_id, 7u);
}

TEST_F(ComponentTest, ConcurrentRequestsMatchedById)
{
    Component component;
    ConnectAs(&component);
    // 8 threads times 25 rounds make 200 requests. The host loop below expects exactly that many,
    // so a thread must go through all its rounds even after a wrong answer.
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Bodies up to 256 KiB: writes from several threads go out in
                // pieces, and must still not interleave.
                const std::size_t size = static_cast<std::size_t>((t * 37 + round * 101) % 7) *
                    (std::size_t{1} << (t % 3 == 0 ? 15 : 4));
                // The tag names thread and round, and the fill letter differs by thread, so thread
                // 3 sends "3/1/ddd...". An answer given to the wrong call, or bytes mixed from two
                // writers, can't equal the expected body.
                const std::string tag = std::to_string(t) + "/" + std::to_string(round) + "/";
                const std::string body = tag + std::string(size, static_cast<char>('a' + t));
                Packet response;
                const Result result = component.Request("c2", body, TimeoutMs(), &response);
                // Counted and not asserted: a fatal assertion would leave only this thread's
                // function, and the host loop would then wait for requests that never come.
                if (result != Result::kOk || response.body != "re:" + body ||
                    response.source_id != "c2") {
                    ++wrong;
                }
            }
        });
    }
    // Each round every thread waits for one answer; answer them last first.
    bool complete = true;
    for (int round = 0; round < kRounds && complete; ++round) {
        // Nothing is answered until the batch is full, and a thread sends its next request only
        // after its answer. The eight packets therefore come from eight different threads.
        std::vector<Packet> batch;
        for (int t = 0; t < kThreads && complete; ++t) {
            Packet request;
            complete = connection_->NextPacket(&request, TimeoutMs());
            EXPECT_TRUE(complete) << "round " << round << ": " << connection_->FramingError();
            batch.push_back(std::move(request));
        }
        if (!complete) {
            component.Close();  // lets the threads return
            break;
        }
        // A set drops duplicates, so an id used twice within the batch leaves it smaller than the
        // batch.
        std::set<std::uint64_t> ids;
        // Answering in reverse means that matching responses to calls by arrival order, and not by
        // id, would give the calls each other's bodies.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            ids.insert(it->message_id);
            connection_->Send(
                MakePacket("c2", "c1", it->message_id, false, true, "re:" + it->body));
        }
        EXPECT_EQ(ids.size(), batch.size()) << "message ids repeat";
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(connection_->FramingError(), "");
}

TEST_F(ComponentTest, RequestTimesOutAndLateResponseGoesToHandler)
{
    CEventLog log;
    Component component;
    log.Watch(&component);
    ConnectAs(&component);
    const int timeout_ms = 200;
    const auto started = std::chrono::steady_clock::now();
    Packet response;
    response.body = "untouched";
    EXPECT_EQ(component.Request("c2", "anyone?", timeout_ms, &response), Result::kTimeout);
    EXPECT_EQ(lpccomponent::LastErrorText(), "no response from c2 within 200 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(timeout_ms));
    EXPECT_EQ(response.body, "untouched");

    const Packet request = Next();
    connection_->Send(MakePacket("c2", "c1", request.message_id, false, true, "late"));
    ASSERT_TRUE(log.WaitFor(1, TimeoutMs()));
    EXPECT_EQ(log.Entries()[0].kind, "response");
    EXPECT_EQ(log.Entries()[0].packet.body, "late");
}

// Each case is answered by "0". What differs is whom the request was for, and that decides whether
// the answer counts as an error report or as the normal response.
struct ErrorResponseCase {
    const char* name;
    std::string destination;
    std::string error_body;
    Result result;
};

class ErrorResponseTest : public ComponentTest,
                          public testing::WithParamInterface<ErrorResponseCase> { };

TEST_P(ErrorResponseTest, HostAnswerForUnreachableDestination)
{
    const ErrorResponseCase& c = GetParam();
    Component component;
    ConnectAs(&component);
    Packet response;
    CAsync<Result> call(
        [&] { return component.Request(c.destination, "x", TimeoutMs(), &response); });
    const Packet request = Next();
    // What the host sends back when it can't deliver: is-response, need-response
    // 0, source "0", the request's id and headers.
    connection_->Send(MakePacket("0", "c1", request.message_id, false, true, c.error_body));
    // The packet is filled in for kErrorResponse too, so a caller can read the error code from its
    // body.
    ASSERT_EQ(call.Get(), c.result);
    EXPECT_EQ(response.body, c.error_body);
    EXPECT_EQ(response.source_id, "0");
}

INSTANTIATE_TEST_SUITE_P(Errors, ErrorResponseTest,
    testing::Values(ErrorResponseCase{"no_connection", "c2",
                        R"({"errorCode":"1007","errorModule":"0"})", Result::kErrorResponse},
        ErrorResponseCase{"not_writable", "c2", R"({"errorCode":"1009","errorModule":"0"})",
            Result::kErrorResponse},
        // From the host to a request for the host, that is the host's answer.
        ErrorResponseCase{
            "host_answer", "0", R"({"errorCode":"1500","errorModule":"0"})", Result::kOk}),
    [](const testing::TestParamInfo<ErrorResponseCase>& row) { return row.param.name; });

TEST_F(ComponentTest, ResponseFromAnotherSourceDoesNotComplete)
{
    CEventLog log;
    Component component;
    log.Watch(&component);
    ConnectAs(&component);
    Packet response;
    CAsync<Result> call([&] { return component.Request("c2", "x", TimeoutMs(), &response); });
    const Packet request = Next();
    // The id is right but the source isn't: the request went to "c2" and this comes from "c3".
    // Matching by id alone would complete the call here.
    connection_->Send(MakePacket("c3", "c1", request.message_id, false, true, "impostor"));
    // The impostor reaching the handler shows it was seen and not taken.
    ASSERT_TRUE(log.WaitFor(1, TimeoutMs()));
    EXPECT_EQ(log.Entries()[0].packet.body, "impostor");
    // The call must still be waiting after the impostor, so the same id with the right source
    // completes it now.
    connection_->Send(MakePacket("c2", "c1", request.message_id, false, true, "real"));
    ASSERT_EQ(call.Get(), Result::kOk);
    EXPECT_EQ(response.body, "real");
}

TEST_F(ComponentTest, HandlerCanRequestWithoutDeadlock)
{
    ComponentOptions options;
    // With a single handler thread, the one that would run the next handler is itself blocked in
    // Request. The call can only return if the reader matches the response without going through
    // that thread.
    options.handler_threads = 1;
    Component component(options);
    component.OnRequest([&component](const Packet& request) {
        Packet inner;
        const Result result = component.Request("0", "inner", TimeoutMs(), &inner);
        // The result's name goes into the reply so the host side can check it: "ok" and the inner
        // body "answer" give "ok:answer".
        component.Reply(request, std::string(lpccomponent::ResultName(result)) + ":" + inner.body);
    });
    ConnectAs(&component);
    connection_->Send(MakePacket("0", "c1", 11, true, false, "outer"));

    // The order of the two Next calls is fixed by the handler: it replies to the outer request
    // only after the inner one has been answered.
    const Packet inner_request = Next();
    EXPECT_EQ(inner_request.body, "inner");
    connection_->Send(MakePacket("0", "c1", inner_request.message_id, false, true, "answer"));
    const Packet reply = Next();
    EXPECT_EQ(reply.message_id, 11u);
    EXPECT_EQ(reply.body, "ok:answer");
}

TEST_F(ComponentTest, BigBodyRoundTrip)
{
    Component component;
    component.OnRequest(
        [&component](const Packet& request) { component.Reply(request, request.body); });
    ConnectAs(&component);
    // 200 << 20 is 209715200 bytes, or 51200 pages of 4096. The size is a whole number of pages,
    // so writing i + 1 below stays inside the body.
    std::string body(std::size_t{200} << 20, '\0');
    for (std::size_t i = 0; i < body.size(); i += 4096) {
        // A different mark every page: a lost, doubled or moved chunk shows.
        body[i] = static_cast<char>(i >> 12);
        // One byte repeats after 256 pages, so this second one counts those rounds. Page 44 is
        // marked 44, 0 and page 300 is marked 44, 1. Two bytes tell 65536 pages apart, more than
        // the 51200 here.
        body[i + 1] = static_cast<char>(i >> 20);
    }
    // Marks the very end, which the marks at the page starts don't cover.
    body.back() = 'z';
    connection_->Send(MakePacket("0", "c1", 1, true, false, body));

    Packet reply;
    ASSERT_TRUE(connection_->NextPacket(&reply, TimeoutMs(60000)));
    EXPECT_EQ(reply.message_id, 1u);
    // Checked on its own and first, so a wrong length is reported as two numbers.
    ASSERT_EQ(reply.body.size(), body.size());
    // Compared with == inside EXPECT_TRUE, since a failing EXPECT_EQ would print both 200 MiB
    // strings.
    EXPECT_TRUE(reply.body == body);
}

// True runs the handlers on the reader, false leaves run_on_reader unset so that they run on the
// handler thread.
class LargeBodiesTest : public ComponentTest, public testing::WithParamInterface<bool> { };

TEST_P(LargeBodiesTest, EachReachesTheHandlerWhole)
{
    // Large bodies in a row, each received into the memory of one handled
    // before it where it fits: on the reader, or handed back by the handler
    // thread.
    CEventLog log;
    ComponentOptions options;
    if (GetParam()) {
        options.run_on_reader = [](const Packet&) { return true; };
    }
    Component component(options);
    log.Watch(&component);
    ConnectAs(&component);
    // The order matters: smaller after larger, larger after smaller, and the same size twice.
    // Reused memory has to shrink, grow and fit exactly, and a length or bytes left over from the
    // body before would show. The last body has only 10 bytes.
    const std::size_t sizes[] = {std::size_t{1} << 20, 300 * 1024, (std::size_t{2} << 20) + 5,
        (std::size_t{2} << 20) + 5, 700 * 1024, std::size_t{5} << 20, 10};
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        // Each body has its own fill letter, 'a' to 'g', so bytes left from an earlier one differ
        // from what is expected. The page marks inside it show a chunk that moved.
        std::string body(sizes[i], static_cast<char>('a' + i));
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            body[at] = static_cast<char>(at >> 12);
        }
        connection_->Send(MakePacket("0", "c1", i + 1, false, false, body));
        sent.push_back(std::move(body));
    }
    ASSERT_TRUE(log.WaitFor(sent.size(), TimeoutMs()));
    const std::vector<CEventLog::Entry> entries = log.Entries();
    ASSERT_EQ(entries.size(), sent.size());
    // Comparing by position relies on the arrival order being kept, which holds on the reader and
    // with one handler thread.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(entries[i].packet.body == sent[i])
            << "body " << i + 1 << " of " << sent[i].size();
    }
}

INSTANTIATE_TEST_SUITE_P(Handlers, LargeBodiesTest, testing::Values(false, true),
    [](const testing::TestParamInfo<bool>& param_info) {
        return param_info.param ? "on_reader" : "on_handler_thread";
    });

// ---- uninit ----------------------------------------------------------------

TEST_F(ComponentTest, UninitWithoutHandlerClosesComponent)
{
    Component component;
    ConnectAs(&component);
    connection_->Send(
        MakePacket("0", "c1", kNoMessageId, false, false, R"({"method":"componentUninit"})"));
    // Starts as a value other than the expected one, so the check also fails if WaitUntilClosed
    // doesn't write it.
    CloseReason reason = CloseReason::kClosed;
    ASSERT_TRUE(component.WaitUntilClosed(TimeoutMs(), &reason));
    EXPECT_EQ(reason, CloseReason::kUninit);
    EXPECT_FALSE(component.IsConnected());
    EXPECT_TRUE(connection_->WaitEnded(TimeoutMs()));
    // Called after the end, it must return at once and give the same reason.
    EXPECT_EQ(component.RunUntilClosed(), CloseReason::kUninit);
}

TEST_F(ComponentTest, UninitHandlerRunsAndConnectionStays)
{
    CEventLog log;
    Component component;
    log.Watch(&component);
    // Setting this handler replaces the default: the component no longer closes by itself, and
    // what to do is up to the handler.
    component.OnUninit([&log](const Packet& p) { log.Add("uninit", p); });
    ConnectAs(&component);
    const std::string uninit = R"({"method":"componentUninit"})";
    // Only the host can ask for it; from a component it is a notification.
    connection_->Send(MakePacket("c2", "c1", kNoMessageId, false, false, uninit));
    connection_->Send(MakePacket("0", "c1", kNoMessageId, false, false, uninit));
    // The reader only parses what starts like a JSON object, after a BOM and
    // blanks, as the parser would.
    connection_->Send(
        MakePacket("0", "c1", kNoMessageId, false, false, "\xEF\xBB\xBF \r\n\t" + uninit));
    connection_->Send(MakePacket("0", "c1", kNoMessageId, false, false, "componentUninit"));
    // A request sent last shows that the component still reads and still calls handlers after two
    // uninit packets.
    connection_->Send(MakePacket("0", "c1", 3, true, false, "still there?"));

    ASSERT_TRUE(log.WaitFor(5, TimeoutMs()));
    // The five entries follow the five sends: from "c2" a notification, from "0" an uninit, with
    // BOM and blanks an uninit, plain text a notification, and then the request.
    const auto entries = log.Entries();
    EXPECT_EQ(entries[0].kind, "notification");
    EXPECT_EQ(entries[1].kind, "uninit");
    EXPECT_EQ(entries[2].kind, "uninit");
    EXPECT_EQ(entries[3].kind, "notification");
    EXPECT_EQ(entries[4].kind, "request");
    EXPECT_TRUE(component.IsConnected());
    // With a time-out of 0 this only asks for the state, and false means the component is still
    // open.
    EXPECT_FALSE(component.WaitUntilClosed(0));
}

// ---- ending ----------------------------------------------------------------

struct LostCase {
    const char* name;
    bool request_waiting;
};

class ConnectionLostTest : public ComponentTest, public testing::WithParamInterface<LostCase> { };

TEST_P(ConnectionLostTest, HostClosingIsReported)
{
    CEventLog log;
    Component component;
    log.Watch(&component);
    ConnectAs(&component);
    // Held by pointer since only one of the cases makes the call, and constructing a CAsync starts
    // it at once. It is declared after the component, so it is joined before the component is
    // destroyed.
    std::unique_ptr<CAsync<Result>> call;
    if (GetParam().request_waiting) {
        // The -1 keeps a time-out from ending the call, so what it returns is due to the lost
        // connection.
        call = std::make_unique<CAsync<Result>>(
            [&] { return component.Request("0", "x", -1, nullptr); });
        // The packet itself isn't needed. Having it shows the request is out, so the connection is
        // lost under a waiting call and not before it.
        Next();
    }
    // Also what a refused connection looks like: closed right after accept.
    connection_->Close();

    ASSERT_TRUE(log.WaitFor(1, TimeoutMs()));
    EXPECT_EQ(log.Entries()[0].kind, "lost");
    EXPECT_FALSE(log.Entries()[0].reason.empty());
    if (call) {
        EXPECT_EQ(call->Get(), Result::kDisconnected);
    }
    CloseReason reason = CloseReason::kClosed;
    ASSERT_TRUE(component.WaitUntilClosed(TimeoutMs(), &reason));
    EXPECT_EQ(reason, CloseReason::kConnectionLost);
    EXPECT_FALSE(component.IsConnected());
    // Calls after a loss give kDisconnected, which tells them from kClosed after Close and
    // kNotConnected before the first Connect.
    EXPECT_EQ(component.Notify("0", "after"), Result::kDisconnected);
    EXPECT_EQ(component.Request("0", "after", TimeoutMs(), nullptr), Result::kDisconnected);
    // The loss is reported once; the two refused calls above must not report it again.
    EXPECT_EQ(log.Entries().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lost, ConnectionLostTest,
    testing::Values(LostCase{"idle", false}, LostCase{"request_waiting", true}),
    [](const testing::TestParamInfo<LostCase>& row) { return row.param.name; });

// bytes goes onto the connection as it is, right after a well-formed packet.
struct BadStreamCase {
    const char* name;
    std::string bytes;
};

class BadStreamTest : public ComponentTest, public testing::WithParamInterface<BadStreamCase> { };

TEST_P(BadStreamTest, ComponentDropsTheConnection)
{
    CEventLog log;
    Component component;
    log.Watch(&component);
    ConnectAs(&component);
    // A whole packet ahead of the bad bytes must still reach its handler, and before the loss is
    // reported.
    connection_->Send(MakePacket("0", "c1", 1, false, false, "before"));
    connection_->SendBytes(GetParam().bytes);

    ASSERT_TRUE(log.WaitFor(2, TimeoutMs()));
    const auto entries = log.Entries();
    EXPECT_EQ(entries[0].packet.body, "before");
    EXPECT_EQ(entries[1].kind, "lost");
    EXPECT_NE(entries[1].reason.find("bad data"), std::string::npos) << entries[1].reason;
    EXPECT_TRUE(connection_->WaitEnded(TimeoutMs()));
}

// No body bytes follow any of these headers, so each case has to be refused from the header alone
// and not after waiting for a body. The first one has no blank line either: it is only longer than
// the header limit.
INSTANTIATE_TEST_SUITE_P(Bad, BadStreamTest,
    testing::Values(BadStreamCase{"header_never_ends",
                        std::string(lpccomponent::kDefaultMaxHeaderBytes + 10, 'h')},
        BadStreamCase{"body_size_not_a_number", "source-id:0\r\nbody-size:lots\r\n\r\n"},
        BadStreamCase{"body_size_too_large", "source-id:0\r\nbody-size:3000000000\r\n\r\n"}),
    [](const testing::TestParamInfo<BadStreamCase>& row) { return row.param.name; });

TEST_F(ComponentTest, CloseWakesWaitingRequest)
{
    CEventLog log;
    Component component;
    log.Watch(&component);
    ConnectAs(&component);
    // With -1 the call has no time-out to fall back on, so it returns only if Close wakes it.
    CAsync<Result> call([&] { return component.Request("0", "x", -1, nullptr); });
    Next();  // the request is out, so the call is waiting
    component.Close();
    // kClosed and not kDisconnected: a waiting call can tell its own side's Close from a lost
    // connection.
    EXPECT_EQ(call.Get(), Result::kClosed);
    EXPECT_EQ(component.RunUntilClosed(), CloseReason::kClosed);
    EXPECT_EQ(component.Notify("0", "after"), Result::kClosed);
    EXPECT_TRUE(connection_->WaitEnded(TimeoutMs()));
    // A requested close is not a lost connection.
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(ComponentTest, HandlerMayClose)
{
    Component component;
    // Close runs here on one of the component's own threads. If it waited for running handlers to
    // finish, it would wait for itself.
    component.OnNotification([&component](const Packet&) { component.Close(); });
    ConnectAs(&component);
    connection_->Send(MakePacket("0", "c1", 1, false, false, "bye"));
    // Preset to something other than kClosed, so the check below shows that the reason was
    // written.
    CloseReason reason = CloseReason::kUninit;
    ASSERT_TRUE(component.WaitUntilClosed(TimeoutMs(), &reason));
    EXPECT_EQ(reason, CloseReason::kClosed);
    EXPECT_TRUE(connection_->WaitEnded(TimeoutMs()));
}

// ---- writing ---------------------------------------------------------------

// The position of a packet in its writer's sequence, from the x-t (writer)
// and x-i (index) headers the tests below put on every packet.
struct Sequenced {
    // Both stay -1 for a packet that lacks either header, which no real position can be.
    int writer = -1;
    long index = -1;
};

// Takes the position only if both headers are there. Values that aren't numbers would make
// std::stoi or std::stol throw, so this is meant for packets built with SequenceHeaders.
Sequenced SequenceOf(const Packet& packet)
{
    Sequenced position;
    const auto writer = packet.extra_headers.find("x-t");
    const auto index = packet.extra_headers.find("x-i");
    if (writer != packet.extra_headers.end() && index != packet.extra_headers.end()) {
        position.writer = std::stoi(writer->second);
        position.index = std::stol(index->second);
    }
    return position;
}

Headers SequenceHeaders(int writer, long index)
{
    return Headers{{"x-i", std::to_string(index)}, {"x-t", std::to_string(writer)}};
}

// Waits until *counter has stopped growing for a while (the writer is
// blocked), within the usual time-out; returns its value then.
long WaitUntilStalled(const std::atomic<long>& counter)
{
    // On reaching this limit the function returns the latest count even if it is still growing, so
    // callers have to check that the value is plausible.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs());
    long last = -1;
    int unchanged = 0;
    // Five equal readings in a row, 40 ms apart, count as stalled. Readings of 10, 20, 20, 20, 20,
    // 20, 20 end the loop at the seventh, and one larger value in between starts the count again.
    while (unchanged < 5 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const long now = counter.load();
        // last starts at -1, which the counter never holds, so the first reading can't count as
        // unchanged.
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
    }
    return last;
}

// A thread that notifies "0" with sequenced bodies of body_size bytes until
// a call fails or `limit` went out; Last waits for that call's result.
class CNotifyLoop {
public:
    // Packet i carries index i, and only accepted ones are counted. When the count is n, the
    // accepted packets are therefore exactly 0 to n - 1, and the refused one would have been n.
    CNotifyLoop(Component* component, std::size_t body_size, long limit)
        : thread_([this, component, body_size, limit] {
              Result result = Result::kOk;
              for (long i = 0; i < limit && result == Result::kOk; ++i) {
                  result =
                      component->Notify("0", std::string(body_size, 'n'), SequenceHeaders(0, i));
                  if (result == Result::kOk) {
                      ++accepted_;
                  }
              }
              // Also reached when the limit went out without a failure; the value is then kOk. The
              // count is final by now, so whoever has the result can read it.
              last_.set_value(result);
          })
    {
    }
    // Blocks until the loop ends, so something has to make a call fail first unless the limit is
    // reached. The component has to live until then.
    ~CNotifyLoop() { thread_.join(); }

    // Gives the live counter and not a copy of its value, so that WaitUntilStalled can watch it.
    const std::atomic<long>& Accepted() const { return accepted_; }
    // The failed call's result; false when it didn't come in time.
    bool Last(Result* result)
    {
        // A promise hands out its future once, so a second call to Last would throw
        // std::future_error.
        std::future<Result> done = last_.get_future();
        if (done.wait_for(std::chrono::milliseconds(TimeoutMs())) != std::future_status::ready) {
            return false;
        }
        *result = done.get();
        return true;
    }

private:
    // This and last_ have to stay ahead of thread_, whose function uses both as soon as it starts.
    std::atomic<long> accepted_{0};
    std::promise<Result> last_;
    std::thread thread_;
};

// The parameter is write_each_packet: true for a write per packet, false for the queue.
class WriteOrderTest : public ComponentTest, public testing::WithParamInterface<bool> { };

// Packets from several threads, of every kind and of sizes on both sides of
// what may wait in the queue, arrive whole and each thread's in its call
// order; a Request comes after everything its thread wrote before it.
TEST_P(WriteOrderTest, EachThreadsPacketsInCallOrder)
{
    ComponentOptions options;
    options.write_each_packet = GetParam();
    Component component(options);
    ConnectAs(&component);
    const int kWriters = 4;
    const long kPackets = 400;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
            for (long i = 0; i < kPackets; ++i) {
                const Headers headers = SequenceHeaders(t, i);
                Result result = Result::kOk;
                // Tested first, so it wins where the rules overlap: 13 is big although 13 % 10 is
                // 3. Each thread sends four of these, at 13, 110, 207 and 304.
                if (i % 97 == 13) {
                    result = component.Notify("0", std::string(100 * 1024, 'b'), headers);
                } else if (i % 10 == 3) {
                    result =
                        component.Reply(MakePacket("0", "c1",
                                            static_cast<std::uint64_t>(t * 1000 + i), true, false),
                            "r", headers);
                } else if (i % 50 == 49) {
                    // Blocks until the loop below has read the request and answered it, so a
                    // thread can't go on to its next packet before then. That happens eight times
                    // a thread, at 49, 99 and so on up to 399.
                    result = component.Request("0", "q", headers, TimeoutMs(), nullptr);
                } else {
                    result = component.Notify(
                        "0", std::string(static_cast<std::size_t>(i % 200), 'n'), headers);
                }
                if (result != Result::kOk) {
                    ++failures;
                }
            }
        });
    }
    // next[t] is the index due from thread t. If it is 7 and that thread's packet 8 comes first,
    // the check fails; packets of different threads may mix in any way.
    std::vector<long> next(kWriters, 0);
    for (long received = 0; received < kWriters * kPackets; ++received) {
        Packet packet;
        ASSERT_TRUE(connection_->NextPacket(&packet, TimeoutMs())) << "after " << received;
        const Sequenced position = SequenceOf(packet);
        // Both bounds are checked before the position is used to index the vector. A packet
        // without the headers has writer -1 and stops here.
        ASSERT_GE(position.writer, 0);
        ASSERT_LT(position.writer, kWriters);
        ASSERT_EQ(position.index, next[static_cast<std::size_t>(position.writer)])
            << "writer " << position.writer;
        ++next[static_cast<std::size_t>(position.writer)];
        // Repeats the writers' choice in the same order, so the two must be changed together.
        // Index 13 gives 102400 bytes, 23 and 49 give 1, 250 gives 50, and 200 gives an empty
        // body.
        const std::size_t expected_size = position.index % 97 == 13 ? 100 * 1024
            : position.index % 10 == 3 || position.index % 50 == 49
            ? 1
            : static_cast<std::size_t>(position.index % 200);
        ASSERT_EQ(packet.body.size(), expected_size);
        // Only the packets from Request ask for a response, and their threads wait until this is
        // sent.
        if (packet.need_response) {
            connection_->Send(MakePacket("0", "c1", packet.message_id, false, true, "a"));
        }
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteOrderTest, testing::Bool(),
    [](const testing::TestParamInfo<bool>& row) { return row.param ? "each_packet" : "queued"; });

// True closes first and then destroys; false leaves the whole ending to the destructor.
class BurstEndTest : public ComponentTest, public testing::WithParamInterface<bool> { };

// Everything accepted before Close (or before the destructor alone) goes
// out, in order, before the connection ends.
TEST_P(BurstEndTest, BurstThenEndWritesItAllFirst)
{
    const bool close_first = GetParam();
    auto component = std::make_unique<Component>();
    ConnectAs(component.get());
    const long kPackets = 5000;
    for (long i = 0; i < kPackets; ++i) {
        ASSERT_EQ(
            component->Notify("0", std::string(100, 'n'), SequenceHeaders(0, i)), Result::kOk);
    }
    if (close_first) {
        component->Close();
        // Refused right after Close, so it must not be added behind the accepted packets. The
        // search for an extra packet at the end would find it.
        EXPECT_EQ(component->Notify("0", "late"), Result::kClosed);
        EXPECT_EQ(component->RunUntilClosed(), CloseReason::kClosed);
    }
    // The component is gone before the first packet is checked, so nothing can be sent later to
    // make up for a missing one.
    component.reset();
    for (long i = 0; i < kPackets; ++i) {
        Packet packet;
        ASSERT_TRUE(connection_->NextPacket(&packet, TimeoutMs())) << "after " << i;
        ASSERT_EQ(SequenceOf(packet).index, i);
    }
    EXPECT_TRUE(connection_->WaitEnded(TimeoutMs()));
    Packet extra;
    // The connection has ended by now, so there is nothing to wait for and a time-out of 0 is
    // enough.
    EXPECT_FALSE(connection_->NextPacket(&extra, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, BurstEndTest, testing::Bool(), [](const testing::TestParamInfo<bool>& row) {
        return row.param ? "close_then_destroy" : "destroy_only";
    });

class CloseHalfTest : public ComponentTest, public testing::WithParamInterface<bool> { };

// Close ends only the component's writing half: the host may go on writing
// after it, and what it writes is read and dropped, not refused (a refused
// write would make a host stop reading what came before the end). The
// component's end follows everything it had accepted.
TEST_P(CloseHalfTest, HostWritesAfterCloseAndReadsEverything)
{
    CEventLog log;
    ComponentOptions options;
    options.write_each_packet = GetParam();
    auto component = std::make_unique<Component>(options);
    log.Watch(component.get());
    ConnectAs(component.get());
    connection_->StayOpenAtEnd();
    const long kPackets = 2000;
    for (long i = 0; i < kPackets; ++i) {
        ASSERT_EQ(
            component->Notify("0", std::string(200, 'n'), SequenceHeaders(0, i)), Result::kOk);
    }
    component->Close();
    // More than the socket buffers hold: only a component that reads lets
    // all of it in.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(connection_->Send(
            MakePacket("0", "c1", kNoMessageId, false, false, std::string(32 * 1024, 'h'))))
            << "host write " << i << " refused";
    }
    for (long i = 0; i < kPackets; ++i) {
        Packet packet;
        ASSERT_TRUE(connection_->NextPacket(&packet, TimeoutMs())) << "after " << i;
        ASSERT_EQ(SequenceOf(packet).index, i);
    }
    EXPECT_TRUE(connection_->WaitEnded(TimeoutMs()));
    // The host's end: the destructor's wait for it is over.
    connection_->Close();
    component.reset();
    EXPECT_TRUE(log.Entries().empty());
}

// A host that reads everything but never ends its side: the destructor
// gives up waiting for that end after its bound and returns, its packets
// out and its end sent.
TEST_P(CloseHalfTest, DestructorLetsGoOfAHostThatNeverEnds)
{
    ComponentOptions options;
    options.write_each_packet = GetParam();
    auto component = std::make_unique<Component>(options);
    ConnectAs(component.get());
    connection_->StayOpenAtEnd();
    ASSERT_EQ(component->Notify("0", "last"), Result::kOk);
    component.reset();
    Packet packet;
    ASSERT_TRUE(connection_->NextPacket(&packet, TimeoutMs()));
    EXPECT_EQ(packet.body, "last");
    EXPECT_TRUE(connection_->WaitEnded(TimeoutMs()));
}

INSTANTIATE_TEST_SUITE_P(Writes, CloseHalfTest, testing::Bool(),
    [](const testing::TestParamInfo<bool>& row) { return row.param ? "each_packet" : "queued"; });

class StalledPeerTest : public ComponentTest, public testing::WithParamInterface<bool> { };

// A host that stops reading holds writers back once the socket and the
// queue are full, instead of letting the queue grow. Close frees a blocked
// writer; what was accepted still goes out when the host reads again, and
// a destructor that can't wait for that any longer drops the rest and ends
// the connection.
TEST_P(StalledPeerTest, WritersBlockAndCloseReleasesThem)
{
    // Decides only when reading resumes: before the component is destroyed, or after.
    const bool host_reads_again = GetParam();
    auto component = std::make_unique<Component>();
    ConnectAs(component.get());
    // Has to come before the writer starts, or the host would take packets in the meantime and the
    // stall would come later.
    connection_->PauseReading();
    // Far more than any socket and the queue hold; bounded all the same.
    auto writer = std::make_unique<CNotifyLoop>(component.get(), 1000, 1000000);
    const long stalled_at = WaitUntilStalled(writer->Accepted());
    // The socket's buffers and the SDK's 256 KiB queue, in 1 KiB packets.
    EXPECT_GT(stalled_at, 0);
    // The bound is 8192 packets of about 1 KiB, some 8 MiB. An unbounded queue would run far past
    // it towards the limit of a million.
    EXPECT_LT(stalled_at, 8 * 1024) << "the writer was not held back";
    component->Close();
    Result last = Result::kOk;
    ASSERT_TRUE(writer->Last(&last));
    EXPECT_EQ(last, Result::kClosed);
    // Read once Last has delivered, when the count no longer changes, and before the reset below
    // destroys the counter.
    const long total = writer->Accepted().load();
    writer.reset();
    if (host_reads_again) {
        connection_->ResumeReading();
    }
    component.reset();  // waits for the writer thread (a while, if nobody reads)
    // When the host never read, this comes only after the destructor has given up. It lets the
    // test take what was already in the socket and then see the end.
    connection_->ResumeReading();
    long received = 0;
    Packet packet;
    while (connection_->NextPacket(&packet, TimeoutMs())) {
        // What arrives must run from 0 without a gap: packets may be missing at the tail but not
        // in the middle.
        ASSERT_EQ(SequenceOf(packet).index, received);
        ++received;
    }
    // The loop above has already waited until no packet came, so the end must be known by now.
    EXPECT_TRUE(connection_->WaitEnded(0));
    // The packet whose Notify returned kClosed wasn't accepted and must not arrive.
    EXPECT_LE(received, total);
    if (host_reads_again) {
        // All of it, unless the writer was blocked in its own write when
        // Close came: that write, cut short, held the queue (256 packets of
        // these) and its own packet.
        EXPECT_GE(received, total - 257);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, StalledPeerTest, testing::Bool(), [](const testing::TestParamInfo<bool>& row) {
        return row.param ? "host_reads_again" : "host_never_reads";
    });

class WriteFailureTest : public ComponentTest, public testing::WithParamInterface<bool> { };

// A write that fails in the middle of a burst ends the connection as a lost
// one: the writer and every later call see kDisconnected, OnConnectionLost
// says why, and nothing after the failure reaches the host.
TEST_P(WriteFailureTest, FailureMidBurstIsTheConnectionsEnd)
{
    CEventLog log;
    ComponentOptions options;
    options.write_each_packet = GetParam();
    Component component(options);
    log.Watch(&component);
    ConnectAs(&component);
    // The limit is set so high that the loop is expected to end through a failed call; reaching it
    // would leave kOk in last and fail the check below. The writer is declared last, so it is
    // joined before the component is destroyed.
    CNotifyLoop writer(&component, 100, 10000000);
    // Reading a hundred packets first shows that writing is under way, so the failure falls into a
    // running burst and not on the first write.
    for (int i = 0; i < 100; ++i) {
        Packet packet;
        ASSERT_TRUE(connection_->NextPacket(&packet, TimeoutMs()));
        ASSERT_EQ(SequenceOf(packet).index, i);
    }
    connection_->ShutdownReading();
    Result last = Result::kOk;
    ASSERT_TRUE(writer.Last(&last));
    EXPECT_EQ(last, Result::kDisconnected);

    CloseReason reason = CloseReason::kClosed;
    // The writer can see its failed call before the component has finished closing, so the state
    // is checked only after this wait.
    ASSERT_TRUE(component.WaitUntilClosed(TimeoutMs(), &reason));
    EXPECT_EQ(reason, CloseReason::kConnectionLost);
    EXPECT_FALSE(component.IsConnected());
    EXPECT_EQ(component.Notify("0", "after"), Result::kDisconnected);
    ASSERT_TRUE(log.WaitFor(1, TimeoutMs()));
    const auto entries = log.Entries();
    // The failed call, the end of the connection and the refused Notify above must together give
    // one report.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, "lost");
    // rfind with position 0 looks only at the start, so this is a test for the prefix. The reason
    // has to name the failed write.
    EXPECT_EQ(entries[0].reason.rfind("send failed: ", 0), 0u) << entries[0].reason;
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteFailureTest, testing::Bool(),
    [](const testing::TestParamInfo<bool>& row) { return row.param ? "each_packet" : "queued"; });

// ---- handlers on the reader -----------------------------------------------

// The wire form of packets, for several in one write (one read for the
// component).
std::string Wire(const std::vector<Packet>& packets)
{
    // Each packet is its header, which states the body's size, followed directly by the body.
    // Nothing separates the packets, so the sizes alone tell the reader where the next one starts.
    std::string bytes;
    for (const Packet& packet : packets) {
        bytes += lpccomponent::detail::SerializeHeader(packet, packet.body.size()) + packet.body;
    }
    return bytes;
}

// With one handler thread, handlers run one at a time and in arrival order
// even when some are chosen for the reader: it may take one only while no
// handler runs and nothing of its read is queued ahead of it.
TEST_F(ComponentTest, RunOnReaderKeepsOrderAndOneAtATime)
{
    CEventLog log;
    // Guards blocked, released and threads. running and overlapped are atomic instead, so that two
    // handlers at once are noticed before either has to take this mutex.
    std::mutex mutex;
    std::condition_variable changed;
    bool blocked = false;  // a "block" handler is waiting for release
    bool released = false;
    std::map<std::string, std::thread::id> threads;  // guarded by mutex
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

    ComponentOptions options;
    // Chosen by body: those that start with "inline" may run on the reader, the others may not.
    options.run_on_reader = [](const Packet& p) { return p.body.rfind("inline", 0) == 0; };
    Component component(options);
    const auto handle = [&](const std::string& kind, const Packet& p) {
        // fetch_add gives the value before the addition, so a handler that is alone sees 0. A
        // "block" handler stays counted while it waits, so one that starts meanwhile sees 1 and
        // sets the flag.
        if (running.fetch_add(1) != 0) {
            overlapped = true;
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            threads[p.body] = std::this_thread::get_id();
            if (p.body.rfind("block", 0) == 0) {
                blocked = true;
                changed.notify_all();
                // Waiting gives up the mutex, so the test can set released. Both flags are cleared
                // afterwards, ready for the next "block" packet, and the second notify tells
                // release that this one has been taken.
                changed.wait(lock, [&] { return released; });
                blocked = false;
                released = false;
                changed.notify_all();
            }
        }
        running.fetch_sub(1);
        // Logged only when the handler is done, so a packet that overtook a blocked one would
        // stand ahead of it in the log.
        log.Add(kind, p);
    };
    component.OnRequest([&](const Packet& p) { handle("request", p); });
    component.OnNotification([&](const Packet& p) { handle("notification", p); });
    ConnectAs(&component);

    // Sends packets in one write, followed by the response to a Request: once
    // that returns, the reader has dealt with every packet before it.
    const auto send_then_sync = [&](std::vector<Packet> packets) {
        // The Request goes first because its id is needed for the response that closes the batch.
        // The reader matches that response itself, so the call returns even while the handler
        // thread is blocked.
        CAsync<Result> call([&] { return component.Request("0", "sync", TimeoutMs(), nullptr); });
        const Packet sync = Next();
        packets.push_back(MakePacket("0", "c1", sync.message_id, false, true, "synced"));
        // A failed ASSERT in here leaves only the lambda, not the test. The same holds for release
        // below, and it is why both return nothing.
        ASSERT_TRUE(connection_->SendBytes(Wire(packets)));
        ASSERT_EQ(call.Get(), Result::kOk);
    };
    const auto release = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits until a handler is really blocked, so release can't be called too early.
        ASSERT_TRUE(changed.wait_for(
            lock, std::chrono::milliseconds(TimeoutMs()), [&] { return blocked; }));
        released = true;
        changed.notify_all();
        // Until the handler has taken it: a release still pending would let
        // the next one see the old handler as blocked and never free the new.
        ASSERT_TRUE(changed.wait_for(
            lock, std::chrono::milliseconds(TimeoutMs()), [&] { return !released; }));
    };

    // Nothing busy: on the reader.
    send_then_sync({MakePacket("0", "c1", kNoMessageId, false, false, "inline-1")});
    ASSERT_TRUE(log.WaitFor(1, TimeoutMs()));
    // A handler thread busy: queued behind it.
    connection_->Send(MakePacket("0", "c1", 5, true, false, "block-1"));
    {
        // Without this wait "block-1" might not have started when the next packet is read, and the
        // test wouldn't be sure to cover a busy handler thread.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(
            lock, std::chrono::milliseconds(TimeoutMs()), [&] { return blocked; }));
    }
    // When this returns, "block-1" is still blocked and the reader has already decided about
    // "inline-2". Only then may the handler be released.
    send_then_sync({MakePacket("0", "c1", 6, true, false, "inline-2")});
    release();
    // Queued ahead of it in the same read: queued too.
    send_then_sync({MakePacket("0", "c1", 7, true, false, "block-2"),
        MakePacket("0", "c1", kNoMessageId, false, false, "inline-3")});
    // Frees "block-2". "inline-3" came in the same write behind it and can run only after it.
    release();
    ASSERT_TRUE(log.WaitFor(5, TimeoutMs()));

    std::vector<std::string> order;
    for (const CEventLog::Entry& entry : log.Entries()) {
        order.push_back(entry.packet.body);
    }
    EXPECT_EQ(order,
        (std::vector<std::string>{"inline-1", "block-1", "inline-2", "block-2", "inline-3"}));
    EXPECT_FALSE(overlapped);
    // The map is guarded by the mutex, and the component's threads are still alive here.
    std::lock_guard<std::mutex> lock(mutex);
    // "inline-1" ran on the reader and "block-1" on the handler thread, so their ids differ.
    // "inline-2" had to queue, so it ran where "block-1" did.
    EXPECT_NE(threads["inline-1"], threads["block-1"]);
    EXPECT_EQ(threads["inline-2"], threads["block-1"]);
}

// Its response would have to come through the reader that is waiting for it.
TEST_F(ComponentTest, RequestFromHandlerOnReaderIsRefused)
{
    ComponentOptions options;
    options.run_on_reader = [](const Packet&) { return true; };
    Component component(options);
    component.OnRequest([&component](const Packet& request) {
        // Must return at once with kInvalidArgument: waiting would block the only thread that can
        // read the answer. Reply waits for nothing and works from here.
        const Result result = component.Request("0", "inner", TimeoutMs(), nullptr);
        component.Reply(request, lpccomponent::ResultName(result));
    });
    ConnectAs(&component);
    connection_->Send(MakePacket("0", "c1", 3, true, false, "outer"));
    const Packet reply = Next();
    EXPECT_EQ(reply.message_id, 3u);
    EXPECT_EQ(reply.body, "invalid-argument");
}

// ---- argument checks -------------------------------------------------------

struct InvalidCallCase {
    const char* name;
    std::function<Result(Component*)> call;
    const char* why;  // in LastErrorText
};

class InvalidCallTest : public ComponentTest,
                        public testing::WithParamInterface<InvalidCallCase> { };

TEST_P(InvalidCallTest, RefusedAndNothingWritten)
{
    Component component;
    ConnectAs(&component);
    EXPECT_EQ(GetParam().call(&component), Result::kInvalidArgument);
    EXPECT_NE(lpccomponent::LastErrorText().find(GetParam().why), std::string::npos)
        << lpccomponent::LastErrorText();
    // Nothing went out: the next packet the host sees is the marker.
    ASSERT_EQ(component.Notify("0", "marker"), Result::kOk);
    EXPECT_EQ(Next().body, "marker");
}

INSTANTIATE_TEST_SUITE_P(Args, InvalidCallTest,
    testing::Values(InvalidCallCase{"empty_destination",
                        [](Component* c) { return c->Request("", "x", 100, nullptr); },
                        "destination id is empty"},
        InvalidCallCase{"colon_in_destination", [](Component* c) { return c->Notify("a:b", "x"); },
            "destination id is empty or holds ':'"},
        InvalidCallCase{"crlf_in_value",
            [](Component* c) {
                return c->Notify("0", "x", {{"k", "a\r\nb"}});
            },
            "extra header key or value is empty or holds ':', CR, LF or NUL: \"k\""},
        InvalidCallCase{"fixed_key",
            [](Component* c) {
                return c->Notify("0", "x", {{"body-size", "1"}});
            },
            "key of the fixed header: \"body-size\""},
        InvalidCallCase{"empty_value",
            [](Component* c) {
                return c->Notify("0", "x", {{"k", ""}});
            },
            ": \"k\""},
        InvalidCallCase{"reply_without_message_id",
            [](Component* c) {
                return c->Reply(MakePacket("0", "c1", kNoMessageId, true, false), "x");
            },
            "without a message id"},
        InvalidCallCase{"reply_without_source",
            [](Component* c) { return c->Reply(MakePacket("", "c1", 4, true, false), "x"); },
            "destination id is empty"}),
    [](const testing::TestParamInfo<InvalidCallCase>& row) { return row.param.name; });

TEST_F(ComponentTest, SendPacketKeepsFieldsAsGiven)
{
    Component component;
    ConnectAs(&component);
    // The source isn't the component's own id "c1" and both flags are set, which Request, Notify
    // and Reply don't produce. The raw call passes them on unchanged.
    ASSERT_EQ(component.SendPacket(MakePacket("other", "0", 77, true, true, "raw", {{"k", "v"}})),
        Result::kOk);
    const Packet packet = Next();
    EXPECT_EQ(packet.source_id, "other");
    EXPECT_EQ(packet.message_id, 77u);
    EXPECT_TRUE(packet.need_response);
    EXPECT_TRUE(packet.is_response);
    EXPECT_EQ(packet.body, "raw");
}

TEST_F(ComponentTest, SendPacketMayAddressNobody)
{
    Component component;
    ConnectAs(&component);
    ASSERT_EQ(component.SendPacket(MakePacket("c1", "", 5, false, false, "lost")), Result::kOk);
    const Packet packet = Next();
    EXPECT_EQ(packet.destination_id, "");
    EXPECT_EQ(packet.message_id, 5u);
    EXPECT_EQ(packet.body, "lost");
    // Only the raw call: the others still refuse it.
    EXPECT_EQ(component.Notify("", "x"), Result::kInvalidArgument);
}

// ---- connecting ------------------------------------------------------------

TEST_F(ComponentTest, CallsBeforeConnectAndBadConnects)
{
    Component component;
    EXPECT_EQ(component.Request("0", "x", 100, nullptr), Result::kNotConnected);
    EXPECT_EQ(component.Notify("0", "x"), Result::kNotConnected);
    EXPECT_FALSE(component.IsConnected());
    CloseReason reason = CloseReason::kUninit;
    // A component that never connected counts as closed, so the wait returns true at once and
    // doesn't block.
    EXPECT_TRUE(component.WaitUntilClosed(0, &reason)) << "never connected";
    EXPECT_EQ(reason, CloseReason::kClosed);

    std::string error;
    // These ids are refused although the server is listening: "0" is the host's own, "a:b"
    // contains the header separator, and the last one is empty.
    EXPECT_FALSE(component.Connect(server_.Path(), "0", 100, &error));
    EXPECT_FALSE(component.Connect(server_.Path(), "a:b", 100, &error));
    EXPECT_FALSE(component.Connect(server_.Path(), "", 100, &error));
    EXPECT_FALSE(component.Connect("", "c1", 100, &error));
    const std::string nowhere = server_.Dir() + "/nobody-listens";
    EXPECT_FALSE(component.Connect(nowhere, "c1", 100, &error));
    // The message has to name the path that was tried, so that a wrong name can be recognized.
    EXPECT_NE(error.find(nowhere), std::string::npos) << error;

    // Failed attempts leave the Component usable.
    ConnectAs(&component);
    // A second Connect on a connected component fails and must leave the id and the server name of
    // the first in place.
    EXPECT_FALSE(component.Connect(server_.Path(), "c1", 100, &error));
    EXPECT_EQ(component.ComponentId(), "c1");
    EXPECT_EQ(component.ServerName(), server_.Path());
}

TEST_F(ComponentTest, ConnectWaitsForTheListener)
{
    const std::string path = server_.Dir() + "/late";
    Component component;
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    // Connect runs on its own thread because it must keep trying while this one has yet to create
    // the listener.
    CAsync<bool> connect([&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
        }
        cv.notify_all();
        return component.Connect(path, "c1", TimeoutMs(), nullptr);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Shows only that the thread is running. Connect may not have made its first try when the
        // server appears, and it has to succeed either way.
        cv.wait(lock, [&] { return started; });
    }
    CTestServer late(path);
    ASSERT_TRUE(late.IsListening());
    auto connection = late.Accept(TimeoutMs());
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connect.Get());
}

// Restores TMPDIR when it goes. No other thread reads the environment
// meanwhile.
class CTmpdirGuard {
public:
    CTmpdirGuard()
    {
        // The value is copied into saved_ because a later setenv may invalidate the pointer. had_
        // keeps an unset variable apart from one set to an empty string, which saved_ alone
        // couldn't.
        const char* value = std::getenv("TMPDIR");
        had_ = value != nullptr;
        saved_ = had_ ? value : "";
    }
    ~CTmpdirGuard()
    {
        if (had_) {
            ::setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    bool had_;
    std::string saved_;
};

enum class NameKind { kAbsolute, kRelativeTmpdirSet, kRelativeTmpdirUnset, kRelativeTmpdirEmpty };

// Not based on ComponentTest, because each case needs its own server in a place that fits the
// name.
class ConnectByNameTest : public testing::TestWithParam<NameKind> { };

TEST_P(ConnectByNameTest, FindsTheSocketLikeTheHost)
{
    // Declared first so that it is destroyed last: the component and its threads are gone before
    // the environment is changed back.
    CTmpdirGuard guard;
    std::unique_ptr<CTestServer> server;
    std::string name;
    switch (GetParam()) {
    case NameKind::kAbsolute:
        server = std::make_unique<CTestServer>();
        // A full path is used as it stands, whatever TMPDIR holds.
        name = server->Path();
        break;
    case NameKind::kRelativeTmpdirSet:
        server = std::make_unique<CTestServer>();
        ::setenv("TMPDIR", (server->Dir() + "/").c_str(), 1);
        // Looked up below TMPDIR, this gives the server's own path. TMPDIR was set with a slash at
        // its end, so joining the two has to cope with that.
        name = "s";
        break;
    case NameKind::kRelativeTmpdirUnset:
    case NameKind::kRelativeTmpdirEmpty:
        // /tmp is shared by the whole machine, so the name must not clash with another test's.
        // TMPDIR unset and TMPDIR empty must both lead there.
        name = lpcsdktest::UniqueName();
        server = std::make_unique<CTestServer>("/tmp/" + name);
        if (GetParam() == NameKind::kRelativeTmpdirUnset) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", "", 1);
        }
        break;
    }
    ASSERT_TRUE(server->IsListening());
    Component component;
    std::string error;
    ASSERT_TRUE(component.Connect(name, "c1", TimeoutMs(), &error)) << error;
    auto connection = server->Accept(TimeoutMs());
    ASSERT_NE(connection, nullptr);
    // The connecting process is this one: what the host checks.
    EXPECT_EQ(connection->PeerPid(), static_cast<long>(::getpid()));
    // The name as the caller gave it, not the path it was resolved to.
    EXPECT_EQ(component.ServerName(), name);
}

INSTANTIATE_TEST_SUITE_P(Names, ConnectByNameTest,
    testing::Values(NameKind::kAbsolute, NameKind::kRelativeTmpdirSet,
        NameKind::kRelativeTmpdirUnset, NameKind::kRelativeTmpdirEmpty),
    [](const testing::TestParamInfo<NameKind>& row) {
        switch (row.param) {
        case NameKind::kAbsolute:
            return "absolute";
        case NameKind::kRelativeTmpdirSet:
            return "relative_tmpdir_set";
        case NameKind::kRelativeTmpdirUnset:
            return "relative_tmpdir_unset";
        case NameKind::kRelativeTmpdirEmpty:
            return "relative_tmpdir_empty";
        }
        return "unknown";
    });

}  // namespace
