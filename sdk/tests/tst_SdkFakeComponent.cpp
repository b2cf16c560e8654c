// tests/helpers/fake_component, the child the host's tests launch, run here
// against the in-test socket: each mode and x-cmd command does what its
// comment promises, and the process that connects is the one started.
#include "TestServer.h"

#include <lpccomponent/lpccomponent.h>

#include <gtest/gtest.h>

namespace {

using lpccomponent::Headers;
using lpccomponent::kNoMessageId;
using lpccomponent::Packet;
using lpcsdktest::CChildProcess;
using lpcsdktest::CTestConnection;
using lpcsdktest::CTestServer;
using lpcsdktest::MakePacket;
using lpcsdktest::TimeoutMs;

// Runs the fake component as a real child process and plays the host towards it over a local
// socket. A test starts the child with a mode, takes its connection, sends packets as the host or
// as another component, and checks what comes back and how the process ends. The fixture holds one
// server and one child, so the child must be started before a connection is accepted or an end
// awaited. Packets are read strictly in order, and several tests rely on this to show that nothing
// was sent in between. Parameter tables cover the modes and commands that differ only in input and
// outcome.
const std::string kUninitBody = R"({"method":"componentUninit"})";

class FakeComponentTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // listening server and a path to launch.
        ASSERT_TRUE(server_.IsListening());
        ASSERT_FALSE(lpcsdktest::FakeComponentPath().empty()) << "LPC_FAKE_COMPONENT unset";
    }

    // Puts the socket path and id before the mode: Start({"exit", "7"}) launches the program with
    // path, c1, exit, 7. The default id is the one the tests address their packets to. A failed
    // ASSERT leaves only this helper, not the calling test.
    void Start(const std::vector<std::string>& mode_args, const std::string& id = "c1")
    {
        std::vector<std::string> args = {server_.Path(), id};
        args.insert(args.end(), mode_args.begin(), mode_args.end());
        ASSERT_TRUE(child_.Start(lpcsdktest::FakeComponentPath(), args));
    }

    // The child's next connection; the peer must be the child itself.
    std::unique_ptr<CTestConnection> AcceptChild()
    {
        auto connection = server_.Accept(TimeoutMs());
        // Fatal assertions need a void function, so a missing connection is only recorded here and
        // null is returned. Callers must check for null before using the result.
        EXPECT_NE(connection, nullptr) << "the child did not connect";
        if (connection) {
            EXPECT_EQ(connection->PeerPid(), child_.Pid());
        }
        return connection;
    }

    // Takes one packet off the connection per call. On a timeout the failure is recorded and a
    // default Packet comes back, so the caller carries on and its own checks run against empty
    // fields.
    static Packet Next(CTestConnection* connection)
    {
        Packet packet;
        EXPECT_TRUE(connection->NextPacket(&packet, TimeoutMs())) << "no packet came";
        return packet;
    }

    // Waits for the child to end by itself or by a signal; the half that does not apply is -1. A
    // normal exit is (0, -1), a crash (-1, kCrashSignal).
    void ExpectEnd(int exit_code, int signal)
    {
        // No test expects -2, so a value that WaitEnded left unset cannot pass as a real outcome.
        int code = -2;
        int sig = -2;
        ASSERT_TRUE(child_.WaitEnded(TimeoutMs(), &code, &sig)) << "still running";
        EXPECT_EQ(code, exit_code);
        EXPECT_EQ(sig, signal);
    }

    // Members are destroyed in reverse order, so child_ goes before the server it was told to
    // connect to. Keep this order.
    CTestServer server_;
    CChildProcess child_;
};

TEST_F(FakeComponentTest, EchoAnswersEveryRequester)
{
    Start({"echo"});
    auto connection = AcceptChild();
    ASSERT_NE(connection, nullptr);
    // Both requesters use the same connection: the reply must go to the packet's source id, not to
    // a fixed peer.
    for (const std::string requester : {"0", "c2"}) {
        SCOPED_TRACE(requester);
        // The two flags are need_response, then is_response: true, false is a request, false, true
        // a response, and false, false a notification.
        connection->Send(MakePacket(requester, "c1", 5, true, false, "hello", {{"x-a", "1"}}));
        const Packet reply = Next(connection.get());
        EXPECT_EQ(reply.source_id, "c1");
        EXPECT_EQ(reply.destination_id, requester);
        EXPECT_EQ(reply.message_id, 5u);
        EXPECT_TRUE(reply.is_response);
        EXPECT_FALSE(reply.need_response);
        EXPECT_EQ(reply.body, "hello");
        EXPECT_EQ(reply.extra_headers, (Headers{{"x-a", "1"}}));
    }
    // Uninit is a notification, so no reply is read; the proof that it worked is the exit with
    // code 0.
    connection->Send(MakePacket("0", "c1", kNoMessageId, false, false, kUninitBody));
    ExpectEnd(0, -1);
}

// What the test does once the child is connected. kNothing serves both children that never connect
// and those that end unprompted.
enum class HostAction { kNothing, kUninit, kClose, kCommand };

// One row of the end table. A row with connects false must use kNothing, since the other actions
// dereference a connection that is then null.
struct EndCase {
    const char* name;
    std::vector<std::string> args;
    bool connects;
    HostAction action;
    Headers command;  // kCommand: headers of the notification
    // Sent only with kCommand. For the exit command it holds the exit code: "5" ends the child
    // with 5, an empty body with 0.
    std::string body;
    int exit_code;
    int signal;
};

// Gtest builds a new fixture for each row, so every row has its own server and child.
class FakeComponentEndTest : public FakeComponentTest,
                             public testing::WithParamInterface<EndCase> { };

TEST_P(FakeComponentEndTest, EndsAsPromised)
{
    const EndCase& c = GetParam();
    Start(c.args);
    std::unique_ptr<CTestConnection> connection;
    // Children that exit at once are not waited for here, because AcceptChild would run into its
    // timeout and fail the test.
    if (c.connects) {
        connection = AcceptChild();
        ASSERT_NE(connection, nullptr);
    }
    switch (c.action) {
    case HostAction::kNothing:
        break;
    case HostAction::kUninit:
        connection->Send(MakePacket("0", "c1", kNoMessageId, false, false, kUninitBody));
        break;
    case HostAction::kClose:
        // Closing without an uninit first must give exit code 4, which sets a lost host apart from
        // an ordered end with 0.
        connection->Close();
        break;
    case HostAction::kCommand:
        connection->Send(MakePacket("0", "c1", 1, false, false, c.body, c.command));
        break;
    }
    ExpectEnd(c.exit_code, c.signal);
    if (connection) {
        // The end of the process must also show on the socket.
        EXPECT_TRUE(connection->WaitEnded(TimeoutMs()));
    }
}

// Exit code 2 stands for a missing or unknown mode. The row name becomes part of the test name,
// where gtest does not allow dashes, hence wrong_id beside the mode wrong-id.
INSTANTIATE_TEST_SUITE_P(Modes, FakeComponentEndTest,
    testing::Values(EndCase{"echo_uninit", {"echo"}, true, HostAction::kUninit, {}, "", 0, -1},
        EndCase{"silent_uninit", {"silent"}, true, HostAction::kUninit, {}, "", 0, -1},
        EndCase{"wrong_id_uninit", {"wrong-id"}, true, HostAction::kUninit, {}, "", 0, -1},
        EndCase{"echo_host_closes", {"echo"}, true, HostAction::kClose, {}, "", 4, -1},
        EndCase{"crash_after_connect", {"crash-after-connect"}, true, HostAction::kNothing, {}, "",
            -1, lpcsdktest::kCrashSignal},
        EndCase{"exit_code", {"exit", "7"}, false, HostAction::kNothing, {}, "", 7, -1},
        EndCase{"exit_zero", {"exit", "0"}, false, HostAction::kNothing, {}, "", 0, -1},
        EndCase{"no_mode", {}, false, HostAction::kNothing, {}, "", 2, -1},
        EndCase{"unknown_mode", {"dance"}, false, HostAction::kNothing, {}, "", 2, -1},
        EndCase{
            "cmd_exit_code", {"echo"}, true, HostAction::kCommand, {{"x-cmd", "exit"}}, "5", 5, -1},
        EndCase{"cmd_exit_default", {"echo"}, true, HostAction::kCommand, {{"x-cmd", "exit"}}, "",
            0, -1},
        EndCase{"cmd_exit_silent", {"silent"}, true, HostAction::kCommand, {{"x-cmd", "exit"}}, "3",
            3, -1},
        EndCase{"cmd_crash", {"echo"}, true, HostAction::kCommand, {{"x-cmd", "crash"}}, "", -1,
            lpcsdktest::kCrashSignal}),
    [](const testing::TestParamInfo<EndCase>& row) { return row.param.name; });

TEST_F(FakeComponentTest, SilentAnswersNothing)
{
    Start({"silent"});
    auto connection = AcceptChild();
    ASSERT_NE(connection, nullptr);
    connection->Send(MakePacket("0", "c1", 5, true, false, "hello?"));
    // Sent after the request on the same stream, so a child that exits on it has already been
    // given the request.
    connection->Send(MakePacket("0", "c1", kNoMessageId, false, false, kUninitBody));
    ExpectEnd(0, -1);
    // Its end came after the request, and nothing came before it.
    ASSERT_TRUE(connection->WaitEnded(TimeoutMs()));
    Packet packet;
    // No waiting is needed: the connection has ended, so nothing more can arrive.
    EXPECT_FALSE(connection->NextPacket(&packet, 0));
}

TEST_F(FakeComponentTest, IgnoreUninitKeepsAnswering)
{
    Start({"ignore-uninit"});
    auto connection = AcceptChild();
    ASSERT_NE(connection, nullptr);
    connection->Send(MakePacket("0", "c1", kNoMessageId, false, false, kUninitBody));
    // Follows the uninit on the same connection, so its echo shows that the child read the uninit
    // and went on.
    connection->Send(MakePacket("0", "c1", 6, true, false, "still?"));
    const Packet reply = Next(connection.get());
    EXPECT_EQ(reply.message_id, 6u);
    EXPECT_EQ(reply.body, "still?");
    EXPECT_TRUE(child_.IsRunning());
}

// send_disconnect is false for the mode that drops the connection unprompted; the other rows need
// the command.
struct AliveCase {
    const char* name;
    std::vector<std::string> args;
    bool send_disconnect;
};

class FakeComponentAliveTest : public FakeComponentTest,
                               public testing::WithParamInterface<AliveCase> { };

TEST_P(FakeComponentAliveTest, ClosesConnectionAndStaysAlive)
{
    Start(GetParam().args);
    auto connection = AcceptChild();
    ASSERT_NE(connection, nullptr);
    if (GetParam().send_disconnect) {
        connection->Send(MakePacket("0", "c1", 1, false, false, "", {{"x-cmd", "disconnect"}}));
    }
    ASSERT_TRUE(connection->WaitEnded(TimeoutMs()));
    // Checked only after the connection has ended. Here the child closes it and must live on,
    // unlike echo mode, which exits with 4 when the host closes.
    EXPECT_TRUE(child_.IsRunning());
    // With the connection gone no uninit can be sent. The kill signal in the result also shows
    // that the child had not exited before this.
    child_.Kill();
    ExpectEnd(-1, lpcsdktest::kKillSignal);
}

INSTANTIATE_TEST_SUITE_P(Modes, FakeComponentAliveTest,
    testing::Values(AliveCase{"disconnect_after_connect", {"disconnect-after-connect"}, false},
        AliveCase{"cmd_disconnect", {"echo"}, true},
        AliveCase{"cmd_disconnect_silent", {"silent"}, true}),
    [](const testing::TestParamInfo<AliveCase>& row) { return row.param.name; });

TEST_F(FakeComponentTest, WrongIdSendsBothNotificationsThenEchoes)
{
    Start({"wrong-id"});
    auto connection = AcceptChild();
    ASSERT_NE(connection, nullptr);
    // The order matters: the packet with the foreign source id comes first, the one with the
    // child's own id second, both on one connection.
    const Packet wrong = Next(connection.get());
    EXPECT_EQ(wrong.source_id, "c1-wrong");
    EXPECT_EQ(wrong.destination_id, "0");
    EXPECT_EQ(wrong.body, "wrong-source");
    EXPECT_FALSE(wrong.need_response);
    const Packet right = Next(connection.get());
    EXPECT_EQ(right.source_id, "c1");
    EXPECT_EQ(right.destination_id, "0");
    EXPECT_EQ(right.body, "right-source");
    EXPECT_FALSE(right.need_response);

    connection->Send(MakePacket("0", "c1", 8, true, false, "echo?"));
    EXPECT_EQ(Next(connection.get()).body, "echo?");
}

TEST_F(FakeComponentTest, ReconnectEchoesOnSecondConnection)
{
    Start({"reconnect"});
    auto first = AcceptChild();
    ASSERT_NE(first, nullptr);
    // The first connection is still open here, so the child opens the second without having lost
    // the first. AcceptChild checks that both come from the same process.
    auto second = AcceptChild();
    ASSERT_NE(second, nullptr);
    // What the host does with the older connection of an id.
    first->Close();
    second->Send(MakePacket("0", "c1", 4, true, false, "again"));
    const Packet reply = Next(second.get());
    EXPECT_EQ(reply.message_id, 4u);
    EXPECT_EQ(reply.body, "again");
    // Losing the older connection must not end the child, though losing its only one in echo mode
    // does.
    EXPECT_TRUE(child_.IsRunning());
    second->Send(MakePacket("0", "c1", kNoMessageId, false, false, kUninitBody));
    ExpectEnd(0, -1);
}

enum class TargetAnswer { kAnswer, kHostError, kNothing };

// result is the expected x-result. body is both what the test answers with and what the child must
// hand back; for kNothing nothing is sent and an empty body is expected.
struct ForwardCase {
    const char* name;
    TargetAnswer answer;
    std::string result;
    std::string body;
};

class FakeComponentForwardTest : public FakeComponentTest,
                                 public testing::WithParamInterface<ForwardCase> { };

// Two exchanges are nested: the host's request 9 makes the child send its own request to c2, and
// the outcome of that one becomes the reply to 9.
TEST_P(FakeComponentForwardTest, RequestCommandReportsOutcome)
{
    const ForwardCase& c = GetParam();
    Start({"echo"});
    auto connection = AcceptChild();
    ASSERT_NE(connection, nullptr);
    connection->Send(
        MakePacket("0", "c1", 9, true, false, "question", {{"x-cmd", "request"}, {"x-to", "c2"}}));

    const Packet forwarded = Next(connection.get());
    EXPECT_EQ(forwarded.source_id, "c1");
    EXPECT_EQ(forwarded.destination_id, "c2");
    EXPECT_TRUE(forwarded.need_response);
    EXPECT_EQ(forwarded.body, "question");
    switch (c.answer) {
    case TargetAnswer::kAnswer:
        // Answers with the id the forwarded request came with; 9 belongs to the outer request and
        // returns only in the final reply.
        connection->Send(MakePacket("c2", "c1", forwarded.message_id, false, true, c.body));
        break;
    case TargetAnswer::kHostError:
        // Comes from "0" although the request went to c2, and carries an error body; the child
        // must report error and pass that body on.
        connection->Send(MakePacket("0", "c1", forwarded.message_id, false, true, c.body));
        break;
    case TargetAnswer::kNothing:
        break;
    }
    // Read without Next in order to ask for a longer wait, well above the child's 5 s.
    Packet reply;
    // The component waits 5 s for an answer that never comes.
    ASSERT_TRUE(connection->NextPacket(&reply, TimeoutMs(20000)));
    EXPECT_EQ(reply.destination_id, "0");
    EXPECT_EQ(reply.message_id, 9u);
    EXPECT_TRUE(reply.is_response);
    // Compares the complete headers, so x-cmd and x-to must not come back in the reply.
    EXPECT_EQ(reply.extra_headers, (Headers{{"x-result", c.result}}));
    EXPECT_EQ(reply.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(Commands, FakeComponentForwardTest,
    testing::Values(ForwardCase{"ok", TargetAnswer::kAnswer, "ok", "answer"},
        ForwardCase{"error", TargetAnswer::kHostError, "error",
            R"({"errorCode":"1007","errorModule":"0"})"},
        ForwardCase{"timeout", TargetAnswer::kNothing, "timeout", ""}),
    [](const testing::TestParamInfo<ForwardCase>& row) { return row.param.name; });

TEST_F(FakeComponentTest, NotifyCommandAsRequestAndAsNotification)
{
    Start({"echo"});
    auto connection = AcceptChild();
    ASSERT_NE(connection, nullptr);
    connection->Send(
        MakePacket("0", "c1", 3, true, false, "n1", {{"x-cmd", "notify"}, {"x-to", "c2"}}));
    // The notification must go out before the "ok" that confirms it.
    const Packet first = Next(connection.get());
    EXPECT_EQ(first.destination_id, "c2");
    EXPECT_FALSE(first.need_response);
    EXPECT_FALSE(first.is_response);
    EXPECT_EQ(first.body, "n1");
    const Packet ok = Next(connection.get());
    EXPECT_EQ(ok.message_id, 3u);
    EXPECT_TRUE(ok.is_response);
    EXPECT_EQ(ok.body, "ok");

    // As a notification it gets no answer: the echo of a request sent after
    // the forwarded notification arrived is what follows it.
    connection->Send(MakePacket(
        "0", "c1", kNoMessageId, false, false, "n2", {{"x-cmd", "notify"}, {"x-to", "c3"}}));
    const Packet second = Next(connection.get());
    EXPECT_EQ(second.destination_id, "c3");
    EXPECT_EQ(second.body, "n2");
    connection->Send(MakePacket("0", "c1", 4, true, false, "marker"));
    EXPECT_EQ(Next(connection.get()).body, "marker");
}

TEST_F(FakeComponentTest, RawWritesThePacketAndReportsTheHostsAnswer)
{
    Start({"echo"});
    auto connection = AcceptChild();
    ASSERT_NE(connection, nullptr);
    // Each header sets one field of the written packet: x-message-id 77 becomes its id, the two
    // flags become true, and x-fwd-k arrives as k with the prefix removed.
    connection->Send(MakePacket("0", "c1", 9, true, false, "raw body",
        {{"x-cmd", "raw"}, {"x-to", "c2"}, {"x-message-id", "77"}, {"x-is-response", "1"},
            {"x-need-response", "1"}, {"x-fwd-k", "v"}}));
    const Packet raw = Next(connection.get());
    EXPECT_EQ(raw.source_id, "c1");
    EXPECT_EQ(raw.destination_id, "c2");
    EXPECT_EQ(raw.message_id, 77u);
    EXPECT_TRUE(raw.is_response);
    EXPECT_TRUE(raw.need_response);
    EXPECT_EQ(raw.extra_headers, (Headers{{"k", "v"}}));
    EXPECT_EQ(raw.body, "raw body");

    // Only a response from "0" with the packet's message id counts.
    connection->Send(MakePacket("c2", "c1", 77, false, true, "from c2"));
    // Each of the three decoys misses one condition: source c2, id 78, is_response false. They go
    // first, so a child that accepted one would report its body instead of "the answer".
    connection->Send(MakePacket("0", "c1", 78, false, true, "other id"));
    connection->Send(MakePacket("0", "c1", 77, false, false, "not a response"));
    connection->Send(MakePacket("0", "c1", 77, false, true, "the answer"));
    const Packet reply = Next(connection.get());
    EXPECT_EQ(reply.message_id, 9u);
    EXPECT_TRUE(reply.is_response);
    // An answered raw request carries x-need-response beside x-result; the one that times out in
    // the next test has x-result alone.
    EXPECT_EQ(reply.extra_headers, (Headers{{"x-result", "ok"}, {"x-need-response", "0"}}));
    EXPECT_EQ(reply.body, "the answer");
}

TEST_F(FakeComponentTest, RawWithoutDestinationOrAnswer)
{
    Start({"echo"});
    auto connection = AcceptChild();
    ASSERT_NE(connection, nullptr);
    // As a notification: the packet goes out and nothing is answered.
    connection->Send(MakePacket("0", "c1", kNoMessageId, false, false, "a", {{"x-cmd", "raw"}}));
    const Packet raw = Next(connection.get());
    // With no x- headers but the command, the fields fall back to an empty destination, no message
    // id and both flags false.
    EXPECT_EQ(raw.destination_id, "");
    EXPECT_EQ(raw.message_id, kNoMessageId);
    EXPECT_FALSE(raw.is_response);
    EXPECT_FALSE(raw.need_response);
    EXPECT_TRUE(raw.extra_headers.empty());
    connection->Send(MakePacket("0", "c1", 4, true, false, "marker"));
    EXPECT_EQ(Next(connection.get()).body, "marker");

    // As a request that nobody answers: timeout after 5 s.
    connection->Send(
        MakePacket("0", "c1", 5, true, false, "b", {{"x-cmd", "raw"}, {"x-message-id", "6"}}));
    // Takes the raw packet itself off the connection first, so that the next one read is the reply
    // to request 5.
    EXPECT_EQ(Next(connection.get()).message_id, 6u);
    Packet reply;
    ASSERT_TRUE(connection->NextPacket(&reply, TimeoutMs(20000)));
    EXPECT_EQ(reply.message_id, 5u);
    EXPECT_EQ(reply.extra_headers, (Headers{{"x-result", "timeout"}}));
    EXPECT_EQ(reply.body, "");

    // "12a" must be refused as a whole, not read as 12. The refusal is the next packet, so no raw
    // packet went out before it.
    connection->Send(
        MakePacket("0", "c1", 7, true, false, "", {{"x-cmd", "raw"}, {"x-message-id", "12a"}}));
    const Packet refused = Next(connection.get());
    EXPECT_EQ(refused.message_id, 7u);
    EXPECT_EQ(refused.extra_headers, (Headers{{"x-result", "error"}}));
}

TEST_F(FakeComponentTest, BurstNotifiesInOrderThenAnswers)
{
    Start({"echo"});
    auto connection = AcceptChild();
    ASSERT_NE(connection, nullptr);
    // The body is the count: "3" gives notifications with bodies 0, 1 and 2. Only the x-fwd-
    // prefix is removed, so x-fwd-x-cmd reaches c2 as x-cmd, apart from the burst command itself.
    connection->Send(MakePacket("0", "c1", 3, true, false, "3",
        {{"x-cmd", "burst"}, {"x-to", "c2"}, {"x-fwd-x-cmd", "notify"}}));
    for (const char* body : {"0", "1", "2"}) {
        const Packet packet = Next(connection.get());
        EXPECT_EQ(packet.destination_id, "c2");
        EXPECT_FALSE(packet.need_response);
        EXPECT_FALSE(packet.is_response);
        EXPECT_EQ(packet.extra_headers, (Headers{{"x-cmd", "notify"}}));
        EXPECT_EQ(packet.body, body);
    }
    const Packet ok = Next(connection.get());
    EXPECT_EQ(ok.message_id, 3u);
    EXPECT_EQ(ok.body, "ok");

    // A body that is no number gives an error, and as the refusal is the next packet, no
    // notification was sent first.
    connection->Send(MakePacket("0", "c1", 4, true, false, "many", {{"x-cmd", "burst"}}));
    const Packet refused = Next(connection.get());
    EXPECT_EQ(refused.message_id, 4u);
    EXPECT_EQ(refused.extra_headers, (Headers{{"x-result", "error"}}));
}

}  // namespace
