// A component's end while the host callback, on the library's work thread,
// waits for the bus's own thread (own-thread mode: StopListen from the
// callback): the bus doesn't wait for that callback meanwhile, and
// "componentClosed" still comes after the component's last packets.
#include "components/ComponentManager.h"
#include "lpcserver/lpcbatch.h"
#include "lpcserver/lpcserver.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

using namespace lpcserver;

namespace {

constexpr long kCount = 500;

std::mutex g_mutex;
long g_received = 0;  // guarded by g_mutex, like the rest
long g_before_closed = -1;
bool g_stopped = false;

bool OnMessage(const tag_LPCCallBackData& data, void*)
{
    if (data.source_id == "lw") {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            first = g_received++ == 0;
        }
        if (first) {
            // Once the component has left the table its end is under way:
            // the bus's thread then wants this callback's deliveries.
            QDeadlineTimer deadline(lpctest::TimeoutMs());
            while (CComponentManager::Instance()->GetLoadedComponentIDs().contains("lw") &&
                !deadline.hasExpired()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            StopListen();
            std::lock_guard<std::mutex> lock(g_mutex);
            g_stopped = true;
        }
    } else if (lpctest::MethodOf(data.body) == "componentClosed" &&
        data.body.find("\"lw\"") != std::string::npos) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_before_closed = g_received;
    }
    return true;
}

}  // namespace

TEST(ComponentEndOwnThread, ACallbackWaitingForTheBusThreadDoesNotHoldComponentClosedBack)
{
    ASSERT_TRUE(Init(lpctest::UniqueServerName().toStdString(), true));
    ASSERT_TRUE(SetInvokeCallBack(&OnMessage, nullptr));
    ASSERT_TRUE(StartListen());
    const ComponentSpec entry{"lw", lpctest::ComponentProgram("lw").toStdString(),
        {"last-words", std::to_string(kCount), "1024", "queued", "close"}};
    tag_LPCNotifyData load;
    load.destination_id = "0";
    load.body = LoadComponentsRequest({entry}, lpctest::TimeoutMs());
    ASSERT_TRUE(Notify(load));
    QDeadlineTimer deadline(2 * lpctest::TimeoutMs());
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_before_closed >= 0 || deadline.hasExpired()) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_TRUE(g_stopped);
        EXPECT_EQ(g_received, kCount);
        EXPECT_EQ(g_before_closed, kCount);
    }
    Uninit();
}
