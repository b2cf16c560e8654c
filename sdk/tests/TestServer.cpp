// The system-neutral part of the test host; TestServer_posix.cpp and
// TestServer_win.cpp hold the socket, the pipe and the child processes.
#include "TestServer.h"

#include "Codec.h"
#include "Socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace lpcsdktest {

using lpccomponent::Packet;

int TimeoutMs(int base_ms)
{
    const char* text = std::getenv("LPC_TEST_TIMEOUT_SCALE");
    const double scale = text != nullptr ? std::atof(text) : 0.0;
    return scale > 0 ? static_cast<int>(base_ms * scale) : base_ms;
}

Packet MakePacket(const std::string& source, const std::string& destination,
    std::uint64_t message_id, bool need_response, bool is_response, const std::string& body,
    const lpccomponent::Headers& headers)
{
    Packet packet;
    packet.source_id = source;
    packet.destination_id = destination;
    packet.message_id = message_id;
    packet.need_response = need_response;
    packet.is_response = is_response;
    packet.body = body;
    packet.extra_headers = headers;
    return packet;
}

std::string FakeComponentPath()
{
    const char* path = std::getenv("LPC_FAKE_COMPONENT");
    return path != nullptr ? path : "";
}

std::string UniqueName()
{
    static std::atomic<int> counter{0};
    return "lpc-sdk-test-" + std::to_string(lpccomponent::detail::ProcessId()) + "-" +
        std::to_string(counter++);
}

// ---- CTestConnection -------------------------------------------------------

void CTestConnection::ReadLoop()
{
    lpccomponent::detail::CFramer framer(std::size_t{64} << 20);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !paused_; });
        }
        const auto span = framer.Prepare();
        const long got = ReadSome(span.data, span.size);
        if (got <= 0) {
            break;
        }
        const bool ok = framer.Commit(static_cast<std::size_t>(got));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Packet packet;
            while (framer.Pop(&packet)) {
                packets_.push_back(std::move(packet));
            }
            if (!ok) {
                framing_error_ = framer.Error();
            }
        }
        changed_.notify_all();
        if (!ok) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // At the component's end of stream the host ends its own, which
        // the component's close waits for.
        if (!stay_open_) {
            EndWriting();
        }
        ended_ = true;
    }
    changed_.notify_all();
}

bool CTestConnection::NextPacket(Packet* packet, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
        [this] { return !packets_.empty() || ended_; });
    if (packets_.empty()) {
        return false;
    }
    *packet = std::move(packets_.front());
    packets_.pop_front();
    return true;
}

bool CTestConnection::WaitEnded(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(
        lock, std::chrono::milliseconds(timeout_ms), [this] { return ended_; });
}

std::string CTestConnection::FramingError()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return framing_error_;
}

bool CTestConnection::Send(const Packet& packet)
{
    return SendBytes(
        lpccomponent::detail::SerializeHeader(packet, packet.body.size()) + packet.body);
}

bool CTestConnection::SendBytes(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(write_mutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long n = WriteSome(bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void CTestConnection::PauseReading()
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
}

void CTestConnection::ResumeReading()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
    }
    changed_.notify_all();
}

void CTestConnection::StayOpenAtEnd()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stay_open_ = true;
}

// ---- CHostEnd --------------------------------------------------------------

void CHostEnd::ConnectAs(lpccomponent::Component* component, const std::string& id)
{
    std::string error;
    ASSERT_TRUE(component->Connect(server_.Path(), id, TimeoutMs(), &error)) << error;
    connection_ = server_.Accept(TimeoutMs());
    ASSERT_NE(connection_, nullptr);
}

lpccomponent::Packet CHostEnd::Next()
{
    lpccomponent::Packet packet;
    EXPECT_TRUE(connection_->NextPacket(&packet, TimeoutMs())) << "no packet came";
    return packet;
}

}  // namespace lpcsdktest
