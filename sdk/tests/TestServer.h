// The host's end of the socket, played by the SDK's tests: a listener on a
// fresh path, and accepted connections that frame what the component sends
// and write whatever the test wants, well-formed or not.
#pragma once

#include "lpccomponent/lpccomponent.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lpcsdktest {

// Base time-out for waits on events, scaled by LPC_TEST_TIMEOUT_SCALE (for
// sanitizer runs).
int TimeoutMs(int base_ms = 10000);

// A packet as the tests write it.
lpccomponent::Packet MakePacket(const std::string& source, const std::string& destination,
    std::uint64_t message_id, bool need_response, bool is_response,
    const std::string& body = std::string(),
    const lpccomponent::Headers& headers = lpccomponent::Headers());

// One accepted connection. Its reader thread frames incoming bytes into a
// queue until the component's end closes; any thread may call every method.
class CTestConnection {
public:
    explicit CTestConnection(int fd);
    ~CTestConnection();
    CTestConnection(const CTestConnection&) = delete;
    CTestConnection& operator=(const CTestConnection&) = delete;

    // The next packet in arrival order; false when none came within
    // timeout_ms or the stream ended with none left.
    bool NextPacket(lpccomponent::Packet* packet, int timeout_ms);
    // True once the component's end has closed (end of stream).
    bool WaitEnded(int timeout_ms);
    // Set if the component sent bytes that don't frame.
    std::string FramingError();

    bool Send(const lpccomponent::Packet& packet);
    bool SendBytes(const std::string& bytes);
    // Ends both directions, as the host does when it refuses or drops.
    void Close();
    // Ends only the reading direction: the component's writes then fail,
    // and the writing half stays open.
    void ShutdownReading();
    // Stops taking bytes off the socket (after the read under way, if any),
    // as a host that no longer reads; ResumeReading carries on.
    void PauseReading();
    void ResumeReading();
    // At the component's end of stream this end ends its writing half, as
    // the host does; after this call it stays open for Send.
    void StayOpenAtEnd();
    // SO_PEERCRED pid of the connecting process.
    long PeerPid() const;

private:
    void ReadLoop();

    int fd_;
    std::mutex write_mutex_;  // one Send at a time
    std::mutex mutex_;  // guards the five below
    std::condition_variable changed_;
    std::deque<lpccomponent::Packet> packets_;
    bool ended_ = false;
    bool paused_ = false;
    bool stay_open_ = false;
    std::string framing_error_;
    std::thread reader_;
};

// Listens from construction until destruction; removes its socket file and
// folder afterwards.
class CTestServer {
public:
    // At <new folder under /tmp>/s.
    CTestServer();
    // At path; the caller picks a name nobody else uses.
    explicit CTestServer(std::string path);
    ~CTestServer();
    CTestServer(const CTestServer&) = delete;
    CTestServer& operator=(const CTestServer&) = delete;

    bool IsListening() const { return listen_fd_ >= 0; }
    const std::string& Path() const { return path_; }
    // The folder made for the socket; empty with an explicit path.
    const std::string& Dir() const { return dir_; }

    // The next connection, or null when none came within timeout_ms.
    std::unique_ptr<CTestConnection> Accept(int timeout_ms);

private:
    void Listen();

    std::string dir_;
    std::string path_;
    int listen_fd_ = -1;
};

// A child process started by a test, killed and reaped by the destructor.
class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Start(const std::string& program, const std::vector<std::string>& args);
    long Pid() const { return pid_; }
    // True once the process has ended (within timeout_ms); then exactly one of
    // *exit_code and *signal is >= 0, the other -1.
    bool WaitEnded(int timeout_ms, int* exit_code, int* signal);
    // Still running right now.
    bool IsRunning();
    void Kill();

private:
    long pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Path of the fake_component program (LPC_FAKE_COMPONENT), empty if unset.
std::string FakeComponentPath();

// A name nobody else uses: lpc-sdk-test-<pid>-<n>.
std::string UniqueName();

// What the handlers saw, in order; handlers run on the component's threads,
// the test waits here. Declare it before the Component it watches: handlers
// may run until the Component's destructor has joined them.
class CEventLog {
public:
    struct Entry {
        std::string kind;  // request, notification, response, uninit, lost
        lpccomponent::Packet packet;
        std::string reason;
    };

    void Add(
        std::string kind, const lpccomponent::Packet& packet, std::string reason = std::string())
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(Entry{std::move(kind), packet, std::move(reason)});
        }
        changed_.notify_all();
    }

    bool WaitFor(std::size_t count, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(
            lock, std::chrono::milliseconds(timeout_ms), [&] { return entries_.size() >= count; });
    }

    std::vector<Entry> Entries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

    // Sets every handler but OnUninit (that one has a default worth testing).
    void Watch(lpccomponent::Component* component)
    {
        component->OnRequest([this](const lpccomponent::Packet& p) { Add("request", p); });
        component->OnNotification(
            [this](const lpccomponent::Packet& p) { Add("notification", p); });
        component->OnResponse([this](const lpccomponent::Packet& p) { Add("response", p); });
        component->OnConnectionLost(
            [this](const std::string& why) { Add("lost", lpccomponent::Packet(), why); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// The result of a call made on another thread.
template <class T> class CAsync {
public:
    template <class F>
    explicit CAsync(F function) : thread_([this, function] { value_ = function(); })
    {
    }
    ~CAsync()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    T Get()
    {
        thread_.join();
        return value_;
    }

private:
    T value_{};
    std::thread thread_;
};

// The host's end as a fixture holds it: the listener, the accepted
// connection, and the two steps most exchanges start with. A failure is
// reported to the running test.
class CHostEnd {
protected:
    // Connects the component as id and accepts its connection.
    void ConnectAs(lpccomponent::Component* component, const std::string& id = "c1");
    // The next packet from the component.
    lpccomponent::Packet Next();

    CTestServer server_;
    std::unique_ptr<CTestConnection> connection_;
};

}  // namespace lpcsdktest
