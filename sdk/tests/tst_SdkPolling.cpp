// The reader's and Request's waits, polling or sleeping: whatever the
// setting and the CPU count, every packet and every response arrives, a
// body that comes in pieces stays whole, and a close ends a poll as it ends
// a sleep. The record that decides when to poll backs off and recovers.
#include "TestServer.h"

#include "Codec.h"
#include "Polling.h"

#include <lpccomponent/lpccomponent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using lpccomponent::CloseReason;
using lpccomponent::Component;
using lpccomponent::ComponentOptions;
using lpccomponent::Packet;
using lpccomponent::Result;
using lpcsdktest::CTestConnection;
using lpcsdktest::CTestServer;
using lpcsdktest::MakePacket;
using lpcsdktest::TimeoutMs;

struct PollCase {
    const char* name;
    int spin_us;
    int cpus;  // as the polling rules count them
};

class PollingTest : public testing::TestWithParam<PollCase>, protected lpcsdktest::CHostEnd {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.IsListening());
        lpccomponent::detail::SetPollCpusForTesting(GetParam().cpus);
        ComponentOptions options;
        options.spin_us = GetParam().spin_us;
        component_ = std::make_unique<Component>(options);
        component_->OnRequest(
            [this](const Packet& request) { component_->Reply(request, "re:" + request.body); });
        ConnectAs(component_.get());
    }
    void TearDown() override
    {
        component_.reset();
        lpccomponent::detail::SetPollCpusForTesting(0);
    }

    std::unique_ptr<Component> component_;
};

// Answers at once land while the waiter may still poll, late ones after any
// poll has given up and the thread sleeps: both must complete.
TEST_P(PollingTest, RequestsGetTheirResponsesEarlyOrLate)
{
    for (const int delay_ms : {0, 0, 30, 0, 30}) {
        Packet response;
        Result result = Result::kClosed;
        std::thread caller([&] { result = component_->Request("0", "q", TimeoutMs(), &response); });
        const Packet request = Next();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        connection_->Send(MakePacket(
            "0", "c1", request.message_id, false, true, "answer " + std::to_string(delay_ms)));
        caller.join();
        ASSERT_EQ(result, Result::kOk);
        EXPECT_EQ(response.body, "answer " + std::to_string(delay_ms));
    }
}

// The reader polls after a packet, or sleeps: requests that follow closely
// and ones that come after a pause are all answered, in order.
TEST_P(PollingTest, ReaderTakesPacketsThatFollowAtOnceOrLater)
{
    for (int i = 0; i < 6; ++i) {
        if (i % 3 == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        connection_->Send(MakePacket("0", "c1", 100 + i, true, false, std::to_string(i)));
        const Packet reply = Next();
        EXPECT_EQ(reply.message_id, static_cast<std::uint64_t>(100 + i));
        EXPECT_EQ(reply.body, "re:" + std::to_string(i));
    }
}

// A body that arrives in pieces, with pauses between them, is read to the
// end and arrives whole.
TEST_P(PollingTest, BodyInPiecesArrivesWhole)
{
    std::string body(3 * 100000 + 7, 'b');
    for (std::size_t i = 0; i < body.size(); i += 997) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    Packet fields = MakePacket("0", "c1", 7, true, false);
    const std::string bytes = lpccomponent::detail::SerializeHeader(fields, body.size()) + body;
    for (std::size_t at = 0; at < bytes.size(); at += 100000) {
        ASSERT_TRUE(connection_->SendBytes(bytes.substr(at, 100000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Packet reply;
    ASSERT_TRUE(connection_->NextPacket(&reply, TimeoutMs()));
    EXPECT_EQ(reply.message_id, 7u);
    EXPECT_TRUE(reply.body == "re:" + body);
}

// Close ends the reader's wait, polling or not, and a Request waiting too.
TEST_P(PollingTest, CloseEndsTheWaits)
{
    connection_->Send(MakePacket("0", "c1", 1, true, false, "x"));
    Next();  // the reader has just handled a packet: it polls now, if it does
    Result result = Result::kOk;
    std::thread caller([&] { result = component_->Request("0", "q", -1, nullptr); });
    Next();
    component_->Close();
    caller.join();
    EXPECT_EQ(result, Result::kClosed);
    CloseReason reason = CloseReason::kConnectionLost;
    ASSERT_TRUE(component_->WaitUntilClosed(TimeoutMs(), &reason));
    EXPECT_EQ(reason, CloseReason::kClosed);
    EXPECT_TRUE(connection_->WaitEnded(TimeoutMs()));
}

// The host going away is seen by a reader that polls as by one that sleeps.
TEST_P(PollingTest, HostClosingIsSeen)
{
    connection_->Send(MakePacket("0", "c1", 1, true, false, "x"));
    Next();
    connection_->Close();
    CloseReason reason = CloseReason::kClosed;
    ASSERT_TRUE(component_->WaitUntilClosed(TimeoutMs(), &reason));
    EXPECT_EQ(reason, CloseReason::kConnectionLost);
}

INSTANTIATE_TEST_SUITE_P(Waits, PollingTest,
    testing::Values(PollCase{"off", 0, 16}, PollCase{"polling", 1000, 16},
        PollCase{"bound_runs_out_then_sleeps", 1, 16}, PollCase{"too_few_cpus", 1000, 2}),
    [](const testing::TestParamInfo<PollCase>& param_info) {
        return std::string(param_info.param.name);
    });

// ---- the record of whether polling paid --------------------------------------

TEST(PollRecordTest, BacksOffAfterMissesAndRecoversWhenAWaitIsShort)
{
    lpccomponent::detail::SetPollCpusForTesting(16);
    lpccomponent::detail::PollRecord record;
    int looks = 0;
    const auto never = [&looks] {
        ++looks;
        return false;
    };
    const long long bound = 20000;
    // Polls, and each run of misses doubles the waits that don't: 1, then 3.
    const bool pattern[] = {true, false, true, false, false, false, true};
    for (const bool polls : pattern) {
        const int before = looks;
        EXPECT_FALSE(record.Poll(bound, 1, never));
        EXPECT_EQ(looks > before, polls);
    }
    // Skipping again; a wait that ended within the bound clears the record.
    EXPECT_FALSE(record.Poll(bound, 1, never));
    record.NoteUnpolled(bound / 2, bound);
    const int before = looks;
    EXPECT_TRUE(record.Poll(bound, 1, [&looks] { return ++looks > 0; }));
    EXPECT_GT(looks, before);
    lpccomponent::detail::SetPollCpusForTesting(0);
}

TEST(PollRecordTest, FewCpusOrNoSettingMeansNoPolling)
{
    lpccomponent::detail::SetPollCpusForTesting(3);
    EXPECT_EQ(lpccomponent::detail::PollBoundNs(100), 0);
    lpccomponent::detail::SetPollCpusForTesting(4);
    EXPECT_EQ(lpccomponent::detail::PollBoundNs(100), 100000);
    EXPECT_EQ(lpccomponent::detail::PollBoundNs(0), 0);
    EXPECT_EQ(lpccomponent::detail::PollBoundNs(5000), 1000000);  // at most a millisecond
    // One poller per 4 CPUs at a time.
    lpccomponent::detail::SetPollCpusForTesting(8);
    EXPECT_TRUE(lpccomponent::detail::EnterPoller());
    EXPECT_TRUE(lpccomponent::detail::EnterPoller());
    EXPECT_FALSE(lpccomponent::detail::EnterPoller());
    lpccomponent::detail::LeavePoller();
    EXPECT_TRUE(lpccomponent::detail::EnterPoller());
    lpccomponent::detail::LeavePoller();
    lpccomponent::detail::LeavePoller();
    lpccomponent::detail::SetPollCpusForTesting(0);
}

}  // namespace
