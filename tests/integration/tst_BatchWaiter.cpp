// lpcbatch.h against the real server, as a plain host uses it: own-thread
// mode (once per process, so one bus for every case), the waiter fed from
// the callback, batches started and waited for on the test's thread.
#include "lpcserver/lpcbatch.h"
#include "lpcserver/lpcserver.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace lpcserver;

namespace {

// Set before the callback is installed and deleted only after Uninit, so OnMessage can use it
// without a null check.
BatchWaiter* g_waiter = nullptr;
std::atomic<int> g_other_records{0};

// Offers each record to the waiter first. Feed returns false for a record it doesn't take as a
// batch report, and only those are counted here. Load and Unload on the test's thread can finish
// only because this callback passes the final report on.
bool OnMessage(const tag_LPCCallBackData& data, void*)
{
    if (!g_waiter->Feed(data)) {
        ++g_other_records;
    }
    return true;
}

// The cases share one server and one waiter, so what one case leaves loaded is visible to the
// next. Each case therefore has to end with its components gone: the unload-all checks expect
// exact id lists, and a leftover component would show up in them.
class BatchWaiterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_waiter = new BatchWaiter;
        const std::string name = lpctest::UniqueServerName().toStdString();
        ASSERT_TRUE(Init(name, true));
        ASSERT_TRUE(SetInvokeCallBack(&OnMessage, nullptr));
        ASSERT_TRUE(StartListen());
    }
    static void TearDownTestSuite()
    {
        // The library goes first, since its threads may call OnMessage, and so use the waiter,
        // until Uninit is done.
        Uninit();
        delete g_waiter;
    }

    // Asks for a program path by id, because starting a component ends running processes of the
    // same program file: two components sharing one path would end each other. The mode is the
    // program's only extra argument.
    static ComponentSpec Fake(const std::string& id, const std::string& mode)
    {
        return {id, lpctest::ComponentProgram(QString::fromStdString(id)).toStdString(), {mode}};
    }
    static int Wait() { return lpctest::TimeoutMs(); }
};

// The source id "0" marks the record as the server's own. ParseBatchReport needs that as well as a
// fitting body.
tag_LPCCallBackData ServerRecord(const std::string& body)
{
    tag_LPCCallBackData data;
    data.source_id = "0";
    data.destination_id = "0";
    data.body = body;
    return data;
}

}  // namespace

TEST_F(BatchWaiterTest, LoadAndUnloadWaitForTheirOwnFinalReports)
{
    BatchReport loaded;
    // The first time-out goes to the server with the batch, the second bounds how long this call
    // waits for the final report.
    ASSERT_TRUE(g_waiter->Load({Fake("a", "echo"), Fake("b", "echo")}, Wait(), Wait(), &loaded));
    EXPECT_TRUE(loaded.Succeeded()) << loaded.body;
    EXPECT_EQ(loaded.method, "loadComponents");
    EXPECT_EQ(loaded.percent, 100);
    EXPECT_EQ(loaded.done, (std::vector<std::string>{"a", "b"}));

    // The components are there when Load returns.
    tag_LPCRequestData request;
    request.destination_id = "b";
    request.body = "ping";
    tag_LPCResponseData response;
    ASSERT_TRUE(Send(response, request, Wait()));
    EXPECT_EQ(response.body, "ping");

    BatchReport unloaded;
    ASSERT_TRUE(g_waiter->Unload({"a", "b"}, Wait(), Wait(), &unloaded));
    EXPECT_TRUE(unloaded.Succeeded()) << unloaded.body;
    EXPECT_EQ(unloaded.method, "unloadComponents");
    EXPECT_EQ(unloaded.done, (std::vector<std::string>{"a", "b"}));

    // Nothing left: UnloadAll still gets its one final report.
    BatchReport all;
    ASSERT_TRUE(g_waiter->UnloadAll(Wait(), Wait(), &all));
    EXPECT_TRUE(all.complete);
    EXPECT_TRUE(all.done.empty());
}

TEST_F(BatchWaiterTest, AFailedLoadIsAFinalReportThatDidNotSucceed)
{
    BatchReport report;
    // "late" never connects, so the batch fails after 300 ms. A load stops at its first failing
    // entry, so "after" isn't started and both ids come back in not_done, in request order. The
    // much longer wait lets the server's report arrive before the call gives up.
    ASSERT_TRUE(g_waiter->Load(
        {Fake("late", "never-connect"), Fake("after", "echo")}, 300, Wait(), &report));
    EXPECT_TRUE(report.complete);
    EXPECT_FALSE(report.Succeeded());
    EXPECT_EQ(report.error_code, kErrorBatchLoadFailed);
    EXPECT_TRUE(report.done.empty());
    EXPECT_EQ(report.not_done, (std::vector<std::string>{"late", "after"}));
}

TEST_F(BatchWaiterTest, RefusedBatchesReturnAtOnce)
{
    EXPECT_FALSE(g_waiter->Load({}, 1000, Wait()));
    EXPECT_FALSE(g_waiter->Unload({}, 1000, Wait()));
    EXPECT_EQ(GetLPCLastError(), kErrorBadServerRequest);

    // An id held by a running batch: the second batch is refused with 1002,
    // while the first one still gets its own report.
    BatchReport first;
    // Load blocks until its final report, so the first batch needs its own thread. Its 1500 ms are
    // also the window in which the id must be seen listed and the second batch refused.
    std::thread loader(
        [&]() { g_waiter->Load({Fake("held", "never-connect")}, 1500, Wait(), &first); });
    // The first batch holds the id once the server lists it.
    bool listed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Wait());
    while (!listed && std::chrono::steady_clock::now() < deadline) {
        tag_LPCRequestData ids;
        ids.destination_id = "0";
        ids.body = R"({"method":"getLoadedComponentIDs"})";
        tag_LPCResponseData response;
        // The quotes are part of the search text, so only the whole id matches, not a longer one
        // containing it.
        listed = Send(response, ids, Wait()) && response.body.find("\"held\"") != std::string::npos;
        if (!listed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(listed);
    EXPECT_FALSE(g_waiter->Load({Fake("held", "echo")}, 1000, Wait()));
    EXPECT_EQ(GetLPCLastError(), kErrorComponentBusy);
    // The loader thread writes first, so it may be read only after the join.
    loader.join();
    EXPECT_EQ(first.error_code, kErrorBatchLoadFailed) << first.body;
}

// The old report names the same id and method but carries error code 1003 and lists "stale" as not
// loaded. Had Load taken it, Succeeded would be false.
TEST_F(BatchWaiterTest, AnOldFinalReportOfTheSameIdsIsNotTaken)
{
    // A report of an earlier batch of "stale" that nobody claimed.
    ASSERT_TRUE(g_waiter->Feed(ServerRecord(
        R"({"data":{"complete":true,"componentLoaded":[],"componentUnloaded":["stale"],)"
        R"("componentsLoadingPercent":0},"errorCode":"1003","errorModule":"0","method":"loadComponents"})")));
    BatchReport report;
    ASSERT_TRUE(g_waiter->Load({Fake("stale", "echo")}, Wait(), Wait(), &report));
    EXPECT_TRUE(report.Succeeded()) << report.body;
    ASSERT_TRUE(g_waiter->Unload({"stale"}, Wait(), Wait()));
}

TEST_F(BatchWaiterTest, AWaitThatRunsOutReturnsFalse)
{
    // The component never connects and may take 60 s: the wait gives up first.
    EXPECT_FALSE(g_waiter->Load({Fake("slow", "never-connect")}, 60000, 200));
    // Giving up the wait doesn't end the batch on the server. Without this cancel it would hold
    // "slow" for up to 60 s, and UnloadAll would be refused as busy. The cancel leaves the
    // component loaded, so UnloadAll still finds it.
    tag_LPCRequestData cancel;
    cancel.destination_id = "0";
    cancel.body = R"({"method":"cancelLoadWorker"})";
    tag_LPCResponseData response;
    EXPECT_TRUE(Send(response, cancel, Wait()));
    // It never connected, so it can't hear "componentUninit": killed after 300 ms.
    BatchReport all;
    EXPECT_TRUE(g_waiter->UnloadAll(300, Wait(), &all));
    EXPECT_EQ(all.done, (std::vector<std::string>{"slow"}));
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct ReportCase {
    const char* name;
    tag_LPCCallBackData record;
    bool is_report;
};

class ParseBatchReportTest : public ::testing::TestWithParam<ReportCase> { };

TEST_P(ParseBatchReportTest, TellsReportsFromOtherRecords)
{
    BatchReport report;
    // A marker value: a rejected record must leave the caller's report as it was.
    report.method = "untouched";
    EXPECT_EQ(ParseBatchReport(GetParam().record, &report), GetParam().is_report);
    if (!GetParam().is_report) {
        EXPECT_EQ(report.method, "untouched");
    }
}

// Changes only the source, so a rejection can't be due to the body.
tag_LPCCallBackData FromComponent(const std::string& body)
{
    tag_LPCCallBackData data = ServerRecord(body);
    data.source_id = "calc";
    return data;
}

// One of three components is loaded: 100 / 3 gives 33 percent. In a load report
// "componentUnloaded" lists the ids not loaded yet and is read into not_done; in an unload report
// the same key lists the finished ones.
const char* const kLoadReport =
    R"({"data":{"complete":false,"componentLoaded":["a"],"componentUnloaded":["b","c"],)"
    R"("componentsLoadingPercent":33},"errorCode":"0","errorModule":"0","method":"loadComponents"})";

INSTANTIATE_TEST_SUITE_P(Records, ParseBatchReportTest,
    ::testing::Values(ReportCase{"load_progress", ServerRecord(kLoadReport), true},
        ReportCase{"unload_final",
            ServerRecord(R"({"data":{"complete":true,"componentUnloaded":["a"],)"
                         R"("componentUnloadingPercent":100},"errorCode":"0","errorModule":"0",)"
                         R"("method":"unloadComponents"})"),
            true},
        ReportCase{"same_body_from_a_component", FromComponent(kLoadReport), false},
        ReportCase{"component_closed",
            ServerRecord(R"({"data":{"id":"a"},"errorCode":"0","errorModule":"0",)"
                         R"("method":"componentClosed"})"),
            false},
        ReportCase{"not_json", ServerRecord("{\"method\":\"loadComponents\""), false},
        ReportCase{"ids_not_strings",
            ServerRecord(
                R"({"data":{"complete":true,"componentLoaded":[1],"componentUnloaded":[],)"
                R"("componentsLoadingPercent":100},"errorCode":"0","method":"loadComponents"})"),
            false},
        ReportCase{"error_code_not_a_number",
            ServerRecord(
                R"({"data":{"complete":true,"componentLoaded":[],"componentUnloaded":[],)"
                R"("componentsLoadingPercent":100},"errorCode":"x","method":"loadComponents"})"),
            false}),
    [](const ::testing::TestParamInfo<ReportCase>& row) { return std::string(row.param.name); });

TEST(ParseBatchReport, ReadsEveryField)
{
    BatchReport report;
    ASSERT_TRUE(ParseBatchReport(ServerRecord(kLoadReport), &report));
    EXPECT_EQ(report.method, "loadComponents");
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(report.percent, 33);
    EXPECT_EQ(report.error_code, 0);
    EXPECT_EQ(report.done, (std::vector<std::string>{"a"}));
    EXPECT_EQ(report.not_done, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(report.body, kLoadReport);
}

// The requests are compared as exact text, so key order and spacing count too: "data" comes before
// "method", and "arguments" before "filePath" and "id".
TEST(BatchRequests, AreTheServersJson)
{
    EXPECT_EQ(LoadComponentsRequest({{"calc", "/opt/calc", {"-v"}}}, 100),
        R"({"data":{"componentList":[{"arguments":["-v"],"filePath":"/opt/calc","id":"calc"}],)"
        R"("timeOut":100},"method":"loadComponents"})");
    EXPECT_EQ(UnloadComponentsRequest({"a", "b"}, 5),
        R"({"data":{"componentList":["a","b"],"timeOut":5},"method":"unloadComponents"})");
    EXPECT_EQ(
        UnloadAllComponentsRequest(7), R"({"data":{"timeOut":7},"method":"unloadAllComponents"})");
}
