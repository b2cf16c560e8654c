// Host <-> component through the whole bus: SendEx to an echo component
// (its response wakes the caller directly), and an async Send whose
// response reaches the host callback. Own-thread mode, as a plain host.
#include "TestSupport.h"
#include "lpcserver/lpcserver.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Raised by the host callback and read by the benchmark thread. It is never reset, so readers work
// with differences.
std::atomic<int64_t> g_responses{0};

bool CountResponses(const lpcserver::tag_LPCCallBackData& data, void*)
{
    if (data.is_response) {
        g_responses.fetch_add(1);
    }
    return true;
}

void SendExRoundTrip(benchmark::State& state)
{
    lpcserver::tag_LPCRequestData request;
    request.destination_id = "echo";
    request.body.assign(static_cast<size_t>(state.range(0)), 'x');
    lpcserver::tag_LPCResponseData response;
    for (auto _ : state) {
        unsigned long long id = 0;
        if (!lpcserver::SendEx(response, request, id, 5000)) {
            state.SkipWithError("SendEx failed");
            break;
        }
    }
    // The body counts twice, once on the way out and once on the way back: 16-byte bodies add 32
    // bytes per iteration.
    state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
// Real time is used because most of a round trip is spent waiting for another process, which this
// thread's CPU time wouldn't show.
BENCHMARK(SendExRoundTrip)->Arg(16)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void AsyncSendThroughput(benchmark::State& state)
{
    lpcserver::tag_LPCRequestData request;
    request.destination_id = "echo";
    request.body.assign(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        // The count is taken before the first Send, so a response that arrives while the batch is
        // still being sent is included.
        const int64_t before = g_responses.load();
        const int kBatch = 256;
        for (int i = 0; i < kBatch; ++i) {
            while (lpcserver::Send(request) == lpcserver::kNoMessageId) {
                std::this_thread::yield();  // over the write limit: let it drain
            }
        }
        while (g_responses.load() - before < kBatch) {
            std::this_thread::yield();
        }
    }
    // The 256 repeats kBatch, which is local to the loop; change both together.
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(AsyncSendThroughput)->Arg(16)->Arg(4096)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Initialize takes the benchmark library's own flags out of argv.
    benchmark::Initialize(&argc, argv);
    const std::string name = lpctest::UniqueServerName().toStdString();
    if (!lpcserver::Init(name, true) || !lpcserver::StartListen()) {
        std::fprintf(stderr, "the bus did not start\n");
        return 1;
    }
    // Set before the component is loaded, so the callback is in place for every response.
    lpcserver::SetInvokeCallBack(&CountResponses, nullptr);
    const std::string program = lpctest::ComponentProgram(QStringLiteral("echo")).toStdString();
    lpcserver::tag_LPCNotifyData load;
    load.destination_id = "0";
    load.body = R"({"method":"loadComponents","data":{"componentList":[{"id":"echo","filePath":")" +
        program + R"(","arguments":["echo"]}]}})";
    lpcserver::Notify(load);
    // Ready once it answers.
    lpcserver::tag_LPCRequestData ping;
    ping.destination_id = "echo";
    lpcserver::tag_LPCResponseData response;
    bool ready = false;
    // The pauses alone allow at least 10 seconds (500 times 20 ms) for the component to start.
    for (int i = 0; i < 500 && !ready; ++i) {
        ready = lpcserver::Send(response, ping, 50);
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (ready) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        std::fprintf(stderr, "the echo component did not come up\n");
    }
    lpcserver::Uninit();
    // The exit code tells a bus that ran from one whose component never answered.
    return ready ? 0 : 1;
}
