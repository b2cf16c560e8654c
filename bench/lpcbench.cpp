// The bus measured side by side with its floors: a raw Unix stream socket
// between two processes, a raw relay through a broker process, and D-Bus
// through a private dbus-daemon. This process is the host (own-thread mode,
// linked against the shared library like any host); components run the SDK.
//
// Every figure is taken once per round, the rounds interleave all paths, and
// the table shows medians of the per-round ratios: on a shared machine only
// the ratios carry from run to run. Every loop is bounded by a count and by
// a deadline.
//
//   lpcbench [--rounds N] [--smoke] [--log FILE] [--only GROUP[,GROUP...]]
//            [--spin-us N]
//
// --log sends everything the library and the children write to stderr into
// FILE, so that only the table and our own progress lines remain. --only
// runs some groups (rtt, c2c, oneway, bulk, threads, batch), for a profiler.
// --spin-us sets how long the host's and the components' waiting threads
// poll before they sleep (SetSpinWait, ComponentOptions::spin_us; 0: never),
// to weigh what polling costs against what it gains.
// --smoke runs one round with tiny counts: it only proves that every path
// still works.
#include "BenchIo.h"

#include <lpcserver/lpcmonitor.h>
#include <lpcserver/lpcserver.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef LPCBENCH_HAVE_DBUS
#include <dbus/dbus.h>
#endif

namespace {

using namespace lpcbench;

// Stands for "no figure". It passes through arithmetic unchanged, Median leaves it out, Format
// prints it as n/a and Complete reports it, so a failed measurement never looks like a zero.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// BusThreads gives thread t the component WorkId(t), so its thread count must not exceed this. The
// "8 host threads" labels in PrintTable are fixed text and have to follow a change here.
constexpr int kWorkComponents = 8;

// The defaults are those of a full run. SmokeCounts lowers the counts but keeps the time budget.
struct Counts {
    int rounds = 5;
    int rtt = 4000;  // round trips per latency figure
    int oneway = 200000;  // 100-byte messages per rate figure
    int bulk_1m = 64;
    int bulk_30m = 6;
    int threads_calls = 4000;  // SendEx calls per thread
    int batch = 50;
    // Tested between calls, so a call already under way may run past it, and the closing request
    // for a count comes on top.
    int64_t case_budget_ns = int64_t{4} * 1000000000;  // deadline of one figure
};

Counts SmokeCounts()
{
    Counts c;
    c.rounds = 1;
    c.rtt = 20;
    c.oneway = 200;
    c.bulk_1m = 2;
    c.bulk_30m = 1;
    c.threads_calls = 20;
    c.batch = 3;
    return c;
}

Counts g_counts;
FILE* g_say = stderr;  // our own progress and errors; the library's logs may go elsewhere
std::string g_dir;  // private temporary directory
std::string g_bin_dir;  // where lpcbench_peer and lpcbench_component are
// Holds the children that Cleanup must kill. RawStarts keeps its own out of this list because it
// reaps them itself; a reaped pid left here could by then belong to another process.
std::vector<pid_t> g_children;
std::string g_spin_us;  // --spin-us, passed on to the work components; empty: their default

// Median of samples; NaN when there are none.
double Median(std::vector<double> v)
{
    // NaN goes first, since it has no place in an ordering and std::sort requires a consistent
    // one. A round without a figure thus drops out and the others still count.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) {
        return kNaN;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count averages the two middle values: 1, 2, 4, 9 gives 3.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A default-constructed Latency has NaN throughout and is what the measuring functions return on
// failure.
struct Latency {
    double median_us = kNaN;
    double p99_us = kNaN;
    double cpu_us = kNaN;  // per call, this process and the peers named
};

// CPU time of this process and of the given others, from one point on.
class CpuMeter {
public:
    explicit CpuMeter(std::vector<pid_t> others) : pids_(std::move(others))
    {
        // ProcessCpuNs takes pid 0 as the calling process, so this entry adds our own share. It
        // must be in the list before Total takes the starting value.
        pids_.insert(pids_.begin(), 0);
        start_ = Total();
    }
    double PerCallUs(double calls) const
    {
        const int64_t now = Total();
        // Nanoseconds to microseconds, then per call: 8000000 ns over 400 calls is 20 µs. An
        // unreadable clock at either end gives NaN.
        return start_ < 0 || now < 0 || calls <= 0 ? kNaN : (now - start_) / 1000.0 / calls;
    }

private:
    int64_t Total() const
    {
        int64_t sum = 0;
        for (pid_t pid : pids_) {
            const int64_t ns = ProcessCpuNs(pid);
            if (ns < 0) {
                // One unreadable process, such as a child that has ended and been reaped, voids
                // the sum; leaving it out would make the path look cheaper than it is.
                return -1;
            }
            sum += ns;
        }
        return sum;
    }
    std::vector<pid_t> pids_;
    int64_t start_ = -1;
};

// Runs one timed call up to count times, within the case budget; the CPU
// time per call counts this process and the peers that take part.
Latency MeasureLatency(
    int count, const std::function<bool()>& call, const std::vector<pid_t>& peers = {})
{
    std::vector<int64_t> samples;
    // Room for the samples is taken up front, so that the vector doesn't reallocate between timed
    // calls.
    samples.reserve(static_cast<std::size_t>(count));
    const CpuMeter cpu(peers);
    const int64_t deadline = NowNs() + g_counts.case_budget_ns;
    for (int i = 0; i < count && NowNs() < deadline; ++i) {
        const int64_t start = NowNs();
        // A single failure discards the whole figure, including the samples already taken; a
        // median over the calls that happened to succeed would not be comparable.
        if (!call()) {
            return Latency();
        }
        samples.push_back(NowNs() - start);
    }
    if (samples.empty()) {
        return Latency();
    }
    Latency l;
    // Read before the sort, so that sorting isn't charged to the calls. Division is by the samples
    // taken, which the deadline may have kept below count.
    l.cpu_us = cpu.PerCallUs(static_cast<double>(samples.size()));
    std::sort(samples.begin(), samples.end());
    l.median_us = samples[samples.size() / 2] / 1000.0;
    // With 4000 samples this is index 3960; with the 20 of a smoke run it is index 19, the slowest
    // call.
    l.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] / 1000.0;
    return l;
}

double PerSecond(double count, int64_t elapsed_ns)
{
    // 200000 messages in 0.5 s give 400000 per second. No messages or no elapsed time gives NaN
    // instead of 0 or infinity.
    return elapsed_ns > 0 && count > 0 ? count * 1e9 / static_cast<double>(elapsed_ns) : kNaN;
}

// The first byte is the command that lpcbench_component switches on: 'e' has a request echoed. The
// 'n' used for one-way traffic is mere filling, as notifications are counted without a look at the
// body.
std::string Payload(std::size_t size, char first)
{
    std::string s(size, 'x');
    if (!s.empty()) {
        s[0] = first;
    }
    return s;
}

pid_t StartChild(const std::string& program, const std::vector<std::string>& args)
{
    const pid_t pid = Spawn(program, args);
    if (pid > 0) {
        g_children.push_back(pid);
    }
    return pid;
}

// ---- raw socket and raw relay ----------------------------------------------

struct RawPeers {
    int echo = -1;
    int sink = -1;
    int relay_a = -1;
    std::vector<pid_t> echo_pids;  // the processes each path runs through
    std::vector<pid_t> relay_pids;
};

bool StartRawPeers(RawPeers* peers)
{
    const std::string peer = g_bin_dir + "/lpcbench_peer";
    // The children are started without waiting for them to listen; ConnectWithin below retries
    // until each socket is there.
    peers->echo_pids = {StartChild(peer, {"echo", g_dir + "/echo.sock"})};
    StartChild(peer, {"sink", g_dir + "/sink.sock"});
    peers->relay_pids = {StartChild(peer, {"relay", g_dir + "/relay.sock"})};
    peers->echo = ConnectWithin(g_dir + "/echo.sock", 10000);
    peers->sink = ConnectWithin(g_dir + "/sink.sock", 10000);
    peers->relay_a = ConnectWithin(g_dir + "/relay.sock", 10000);
    // The relay accepts exactly two connections. Ours is made first and the echo-client becomes
    // the second, so a frame travels from here to the relay, to the client and back the same way:
    // four socket hops per round trip. Both processes enter relay_pids so that their CPU time is
    // counted.
    if (peers->relay_a >= 0) {
        peers->relay_pids.push_back(StartChild(peer, {"echo-client", g_dir + "/relay.sock"}));
    }
    return peers->echo >= 0 && peers->sink >= 0 && peers->relay_a >= 0;
}

Latency RawRoundTrip(int fd, std::size_t size, const std::vector<pid_t>& peers)
{
    // Both strings live outside the timed call, so the outgoing payload is built once and the
    // incoming one can reuse its storage. Only the length of the echo is compared, not its bytes.
    const std::string out = Payload(size, 'e');
    std::string in;
    return MeasureLatency(
        g_counts.rtt,
        [&]() {
            return WriteFrame(fd, out.data(), static_cast<uint32_t>(out.size())) &&
                ReadFrame(fd, &in) && in.size() == out.size();
        },
        peers);
}

// Messages (or bytes) per second into the sink: per_write frames per write,
// then the empty frame that asks for the count.
double RawOneWay(int fd, int messages, std::size_t size, int per_write, bool bytes)
{
    const std::string payload = Payload(size, 'n');
    std::string batch;
    // The batch is laid out once, before the clock starts, as the same prefix and payload that
    // WriteFrame would send: 256 frames of 100 bytes make 256 * 104 = 26624 bytes.
    for (int i = 0; i < per_write; ++i) {
        const uint32_t n = static_cast<uint32_t>(size);
        batch.append(reinterpret_cast<const char*>(&n), sizeof(n));
        batch.append(payload);
    }
    const int64_t start = NowNs();
    const int64_t deadline = start + g_counts.case_budget_ns;
    int sent = 0;
    while (sent < messages && NowNs() < deadline) {
        // A per_write of 1 pays one system call per frame, the fair match for a sender that
        // doesn't batch; larger values show what batching alone gains.
        const bool ok = per_write == 1
            ? WriteFrame(fd, payload.data(), static_cast<uint32_t>(payload.size()))
            : WriteFull(fd, batch.data(), batch.size());
        if (!ok) {
            return kNaN;
        }
        // Batches are sent whole, so the total may exceed messages: 200000 in batches of 256 takes
        // 782 writes and sends 200192. The rate stays right because it uses the sink's count.
        sent += per_write;
    }
    uint64_t count = 0;
    // The stream keeps its order, so the answer to the empty frame proves that the sink has read
    // everything before it. The sink also resets its count then, which leaves the next figure
    // starting from zero.
    if (!WriteFrame(fd, nullptr, 0) || !ReadFull(fd, &count, sizeof(count))) {
        return kNaN;
    }
    const int64_t elapsed = NowNs() - start;
    // MB means 10^6 bytes: 64 bodies of 1 MiB are 67.1 MB, and 0.1 s for them gives about 671
    // MB/s.
    return bytes ? PerSecond(static_cast<double>(count) * static_cast<double>(size) / 1e6, elapsed)
                 : PerSecond(static_cast<double>(count), elapsed);
}

// Sequential starts of n processes that connect: the floor for a load batch.
double RawStarts(int n)
{
    const std::string path = g_dir + "/start.sock";
    const int listener = ListenAt(path);
    if (listener < 0) {
        return kNaN;
    }
    std::vector<pid_t> pids;
    std::vector<int> fds;
    const int64_t start = NowNs();
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        // Spawned directly and not through StartChild, because these processes are reaped below,
        // within the function.
        const pid_t pid = Spawn(g_bin_dir + "/lpcbench_peer", {"hello", path});
        pids.push_back(pid);
        const int fd = AcceptWithin(listener, 10000);
        char byte = 0;
        // The byte shows that the child got as far as running its own code and connecting; only
        // then does the next one start. A failure ends the loop through ok.
        ok = pid > 0 && fd >= 0 && ReadFull(fd, &byte, 1);
        fds.push_back(fd);
    }
    // Taken before the teardown, which is no part of a start.
    const int64_t elapsed = NowNs() - start;
    // The descriptors have to be closed before the wait: a "hello" child reads until the end of
    // its stream, so with them open each WaitChild would run its full 5 seconds. A failed accept
    // has left -1 in the list.
    for (int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    for (pid_t pid : pids) {
        if (pid > 0 && !WaitChild(pid, 5000)) {
            KillChild(pid);
        }
    }
    ::close(listener);
    return ok ? elapsed / 1e6 : kNaN;
}

// ---- D-Bus -----------------------------------------------------------------

#ifdef LPCBENCH_HAVE_DBUS
DBusConnection* g_dbus = nullptr;
std::vector<pid_t> g_dbus_pids;  // the daemon and the peer

DBusMessage* NewCall(const char* method)
{
    return dbus_message_new_method_call("lpc.bench.Peer", "/lpc/bench", "lpc.bench.Peer", method);
}

void AppendBytes(DBusMessage* message, const std::string& bytes)
{
    // For a fixed-type array libdbus wants the address of the pointer to the data, hence the local
    // variable.
    const char* data = bytes.data();
    dbus_message_append_args(message, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data,
        static_cast<int>(bytes.size()), DBUS_TYPE_INVALID);
}

// A call with a reply; the reply's uint64 in *value when asked for.
bool DBusCall(const char* method, const std::string* bytes, uint64_t* value, int timeout_ms)
{
    DBusMessage* call = NewCall(method);
    if (bytes) {
        AppendBytes(call, *bytes);
    }
    // Blocks until the reply, an error or the time-out; the last two both give null. The call's
    // reference is ours and is released in either case.
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(g_dbus, call, timeout_ms, nullptr);
    dbus_message_unref(call);
    if (!reply) {
        return false;
    }
    bool ok = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    if (ok && value) {
        dbus_uint64_t v = 0;
        ok = dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT64, &v, DBUS_TYPE_INVALID);
        *value = v;
    }
    dbus_message_unref(reply);
    return ok;
}

bool StartDBus()
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
        std::fprintf(g_say, "lpcbench: no /usr/bin/dbus-daemon: D-Bus columns stay empty\n");
        return false;
    }
    const std::string socket = g_dir + "/dbus.sock";
    const std::string config = g_dir + "/dbus.conf";
    {
        // The inner scope closes the stream, so the configuration is on disk before the daemon is
        // started to read it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n"
            << "  <listen>unix:path=" << socket << "</listen>\n"
            << "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
               "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
               "  <limit name=\"max_message_size\">100000000</limit>\n"
               "  <limit name=\"reply_timeout\">60000</limit>\n"
               "</busconfig>\n";
    }
    // With --nofork the daemon keeps the pid returned here, which both the CPU figures and the
    // kill in Cleanup depend on.
    g_dbus_pids.push_back(
        StartChild("/usr/bin/dbus-daemon", {"--nofork", "--config-file=" + config}));
    const std::string address = "unix:path=" + socket;
    const int64_t deadline = NowNs() + int64_t{10} * 1000000000;
    while (!g_dbus && NowNs() < deadline) {
        // The socket file can appear before the daemon answers, so a failed open or registration
        // is just tried again until the deadline.
        if (::access(socket.c_str(), F_OK) == 0) {
            DBusError error;
            dbus_error_init(&error);
            DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
            if (c && dbus_bus_register(c, &error)) {
                g_dbus = c;
            } else if (c) {
                // libdbus requires a private connection to be closed before its last reference is
                // released.
                dbus_connection_close(c);
                dbus_connection_unref(c);
            }
            dbus_error_free(&error);
        }
        if (!g_dbus) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!g_dbus) {
        return false;
    }
    // Sending and receiving ends both need room for the 30 MiB bodies; the peer sets the same two
    // limits on its connection.
    dbus_connection_set_max_message_size(g_dbus, 256L << 20);
    dbus_connection_set_max_received_size(g_dbus, 1024L << 20);
    // Started only once we are registered ourselves, because the peer opens the bus a single time
    // and exits if that fails.
    g_dbus_pids.push_back(StartChild(g_bin_dir + "/lpcbench_peer", {"dbus", address}));
    // Ready once the peer owns its name and answers.
    while (NowNs() < deadline) {
        // Besides proving that the peer answers, Count sets its counter to zero. The loop shares
        // the 10-second deadline with the daemon's start.
        if (DBusCall("Count", nullptr, nullptr, 1000)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

Latency DBusRoundTrip(std::size_t size)
{
    if (!g_dbus) {
        return Latency();
    }
    const std::string out = Payload(size, 'e');
    return MeasureLatency(
        g_counts.rtt, [&]() { return DBusCall("Echo", &out, nullptr, 10000); }, g_dbus_pids);
}

// No-reply calls, then a Count call that comes after all of them.
double DBusOneWay(int messages, std::size_t size, bool bytes)
{
    if (!g_dbus) {
        return kNaN;
    }
    const std::string payload = Payload(size, 'n');
    const int64_t start = NowNs();
    const int64_t deadline = start + g_counts.case_budget_ns;
    for (int i = 0; i < messages && NowNs() < deadline; ++i) {
        DBusMessage* call = NewCall("Sink");
        AppendBytes(call, payload);
        // The peer's Sink checks this flag and sends nothing back, which leaves one-way traffic.
        dbus_message_set_no_reply(call, TRUE);
        dbus_connection_send(g_dbus, call, nullptr);
        dbus_message_unref(call);
        // Small messages are flushed after every 256th (i = 255, 511 and so on), so that they can
        // go out together; bulk bodies are flushed one by one, since 256 of 1 MiB would pile up
        // 256 MiB in the queue.
        if (bytes || i % 256 == 255) {
            dbus_connection_flush(g_dbus);  // don't let the queue grow without bound
        }
    }
    uint64_t count = 0;
    // The time-out is long because the call waits for whatever is still queued ahead of it. The
    // peer's reset makes the count belong to this figure alone.
    if (!DBusCall("Count", nullptr, &count, 60000)) {
        return kNaN;
    }
    const int64_t elapsed = NowNs() - start;
    return bytes ? PerSecond(static_cast<double>(count) * static_cast<double>(size) / 1e6, elapsed)
                 : PerSecond(static_cast<double>(count), elapsed);
}
#else
bool StartDBus()
{
    std::fprintf(g_say, "lpcbench: built without libdbus: D-Bus columns stay empty\n");
    return false;
}
Latency DBusRoundTrip(std::size_t)
{
    return Latency();
}
double DBusOneWay(int, std::size_t, bool)
{
    return kNaN;
}
#endif

// ---- the bus -----------------------------------------------------------------

// What reaches the host callback.
struct HostInbox {
    // Guards no data, as the counters are atomic. It exists for the condition variable: the
    // callback takes it before notifying, so a wake-up can't fall between a waiter's check and its
    // sleep.
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<long> packets{0};  // from components
    // The packet number from which the callback starts to notify. LONG_MAX means that nobody waits
    // for packets.
    std::atomic<long> wanted{LONG_MAX};
    std::atomic<int> loads_complete{0};
    std::atomic<int> unloads_complete{0};
};
HostInbox g_inbox;

bool OnHostCallback(const lpcserver::tag_LPCCallBackData& data, void*)
{
    if (data.source_id != "0") {
        // fetch_add returns the value before the addition, hence the + 1: with 200000 wanted, the
        // first 199999 packets pass without touching the mutex, which would otherwise slow down
        // what is being measured.
        if (g_inbox.packets.fetch_add(1) + 1 >= g_inbox.wanted.load()) {
            std::lock_guard<std::mutex> lock(g_inbox.mutex);
            g_inbox.cv.notify_all();
        }
        return true;
    }
    // Messages from "0" are the bus's own reports. Only a batch's final one moves a counter; the
    // body is searched as plain text, so the match depends on this exact spelling without blanks.
    if (data.body.find("\"complete\":true") == std::string::npos) {
        return true;
    }
    if (data.body.find("\"method\":\"loadComponents\"") != std::string::npos) {
        g_inbox.loads_complete.fetch_add(1);
    } else if (data.body.find("\"method\":\"unloadComponents\"") != std::string::npos) {
        g_inbox.unloads_complete.fetch_add(1);
    }
    // The counter was raised before the lock is taken, so a waiter either sees the new value in
    // its check or is already asleep and gets the notification.
    std::lock_guard<std::mutex> lock(g_inbox.mutex);
    g_inbox.cv.notify_all();
    return true;
}

template <class Predicate> bool WaitInbox(int timeout_ms, Predicate done)
{
    std::unique_lock<std::mutex> lock(g_inbox.mutex);
    // The predicate is tested before sleeping and once more at the time-out, so a condition that
    // already holds returns at once and the result is its final state.
    return g_inbox.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

// A private program file per component: loading a component ends the other
// running instances of its program.
std::string ComponentProgram(const std::string& id)
{
    const std::string source = g_bin_dir + "/lpcbench_component";
    const std::string target = g_dir + "/component-" + id;
    // A hard link costs no copy, but it can't cross file systems, which a temporary directory may
    // well do; then the program is copied. A file that is already there is reused.
    if (::access(target.c_str(), X_OK) != 0 && ::link(source.c_str(), target.c_str()) != 0) {
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(target, std::ios::binary);
        out << in.rdbuf();
        // Closed before the file is run: Linux refuses to execute a file that is still open for
        // writing.
        out.close();
        ::chmod(target.c_str(), 0755);
    }
    return target;
}

// Loads the components and waits for the batch's last report.
bool LoadComponents(const std::vector<std::string>& ids, const char* mode, int timeout_ms)
{
    std::string list;
    for (const std::string& id : ids) {
        // One entry reads {"id":"w0","filePath":"<g_dir>/component-w0","arguments":["work"]}; with
        // --spin-us 50 the arguments become ["work","50"], the order in which the component
        // expects them after its server and id.
        list += std::string(list.empty() ? "" : ",") + "{\"id\":\"" + id + "\",\"filePath\":\"" +
            ComponentProgram(id) + "\",\"arguments\":[\"" + mode + "\"" +
            (g_spin_us.empty() ? "" : ",\"" + g_spin_us + "\"") + "]}";
    }
    lpcserver::tag_LPCNotifyData load;
    load.destination_id = "0";
    load.body = "{\"method\":\"loadComponents\",\"data\":{\"componentList\":[" + list + "]}}";
    // Read before the request goes out, so that a report arriving at once still counts as new. Any
    // finished load satisfies the wait, so batches must be loaded one after the other.
    const int before = g_inbox.loads_complete.load();
    return lpcserver::Notify(load) &&
        WaitInbox(timeout_ms, [before]() { return g_inbox.loads_complete.load() > before; });
}

bool UnloadComponents(const std::vector<std::string>& ids, int timeout_ms)
{
    std::string list;
    for (const std::string& id : ids) {
        list += std::string(list.empty() ? "" : ",") + "\"" + id + "\"";
    }
    lpcserver::tag_LPCNotifyData unload;
    unload.destination_id = "0";
    unload.body = "{\"method\":\"unloadComponents\",\"data\":{\"componentList\":[" + list + "]}}";
    // Same scheme as in LoadComponents: remember the count, send, then wait for it to grow. Only
    // one unload may be under way.
    const int before = g_inbox.unloads_complete.load();
    return lpcserver::Notify(unload) &&
        WaitInbox(timeout_ms, [before]() { return g_inbox.unloads_complete.load() > before; });
}

std::string WorkId(int i)
{
    // w0 serves the round trips and the one-way figures, w1 sends requests to w2 for component to
    // component, and the threads figure uses w0 up to its thread count.
    return "w" + std::to_string(i);
}

// SendEx that waits out a connection over its write limit (1009), which a
// burst of large bodies leaves behind, for at most timeout_ms.
bool SendExPatiently(lpcserver::tag_LPCResponseData& response,
    const lpcserver::tag_LPCRequestData& request, int timeout_ms)
{
    const int64_t deadline = NowNs() + int64_t{timeout_ms} * 1000000;
    for (;;) {
        unsigned long long id = 0;
        if (lpcserver::SendEx(response, request, id, timeout_ms)) {
            return true;
        }
        // Only a full connection is worth another attempt, since it drains by itself; any other
        // error ends the call at once. The deadline is looked at after a failed attempt, so there
        // is at least one.
        if (lpcserver::GetLPCLastError() != lpcserver::kErrorNotWritable || NowNs() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
}

bool Request(const std::string& to, const std::string& body, std::string* answer, int timeout_ms)
{
    lpcserver::tag_LPCRequestData request;
    request.destination_id = to;
    request.body = body;
    lpcserver::tag_LPCResponseData response;
    if (!SendExPatiently(response, request, timeout_ms)) {
        return false;
    }
    // A null answer is for callers that only need to know that a reply came, like the first echo
    // in main.
    if (answer) {
        *answer = std::move(response.body);
    }
    return true;
}

// The process id of a loaded component, or -1.
pid_t ComponentPid(const std::string& id)
{
    std::string answer;
    if (!Request("0", "{\"method\":\"getComponentProcessID\",\"data\":{\"id\":\"" + id + "\"}}",
            &answer, 10000)) {
        return -1;
    }
    const std::size_t at = answer.find("\"pid\":");
    // The number starts 6 characters after the match, the length of "pid": with its quotes and
    // colon, and atol stops at the first character that isn't a digit.
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(answer.c_str() + at + 6));
}

Latency BusRoundTrip(const std::string& to, std::size_t size)
{
    // Request and response are set up once and reused, so the timed call holds only the sending,
    // the wait and a comparison of lengths. The pid lookup is an argument of MeasureLatency and is
    // done before its clocks start.
    lpcserver::tag_LPCRequestData request;
    request.destination_id = to;
    request.body = Payload(size, 'e');
    lpcserver::tag_LPCResponseData response;
    return MeasureLatency(g_counts.rtt,
        [&]() {
            return SendExPatiently(response, request, 5000) &&
                response.body.size() == request.body.size();
        },
        {ComponentPid(to)});
}

// Component to component through the bus, timed inside the requesting
// component.
Latency BusComponentRoundTrip(std::size_t size)
{
    std::string answer;
    // With the default counts this reads "r w2 4000 100": w1 sends w2 that many echo requests and
    // times them itself, which keeps the host's own round trip out of the samples.
    const std::string command =
        "r " + WorkId(2) + " " + std::to_string(g_counts.rtt) + " " + std::to_string(size);
    // Created after the two pid lookups, so their cost isn't included. It covers the host, through
    // which the packets pass, and both components.
    const CpuMeter cpu({ComponentPid(WorkId(1)), ComponentPid(WorkId(2))});
    // 60 seconds leave ample room for the component, which starts no new request after 10 seconds
    // and allows 5 for one.
    if (!Request(WorkId(1), command, &answer, 60000)) {
        return Latency();
    }
    Latency l;
    std::istringstream in(answer);
    double median_ns = kNaN;
    double p99_ns = kNaN;
    double calls = kNaN;
    // The component answers with median, 99th percentile and number of calls, or with "failed", on
    // which the extraction fails and the figures stay NaN. The CPU time is divided by the calls
    // really made.
    if (in >> median_ns >> p99_ns >> calls) {
        l.median_us = median_ns / 1000.0;
        l.p99_us = p99_ns / 1000.0;
        l.cpu_us = cpu.PerCallUs(calls);
    }
    return l;
}

// Notify the component, then ask it how many arrived.
double BusHostToComponent(int messages, std::size_t size, bool bytes)
{
    lpcserver::tag_LPCNotifyData notify;
    notify.destination_id = WorkId(0);
    notify.body = Payload(size, 'n');
    const int64_t start = NowNs();
    const int64_t deadline = start + g_counts.case_budget_ns;
    // The index advances only when Notify accepted the message, so one refused for a full
    // connection is sent again and not lost. Retries fall under the same deadline.
    for (int i = 0; i < messages && NowNs() < deadline;) {
        if (lpcserver::Notify(notify)) {
            ++i;
        } else if (lpcserver::GetLPCLastError() == lpcserver::kErrorNotWritable) {
            std::this_thread::yield();  // over the connection's limit: let it drain
        } else {
            return kNaN;
        }
    }
    std::string answer;
    // The request follows the notifications, so its answer marks the end of the measurement. The
    // component resets its counter on "c", which gives the next figure a clean start.
    if (!Request(WorkId(0), "c", &answer, 60000)) {
        return kNaN;
    }
    // The rate rests on what the component says it received, which also suits a loop that the
    // deadline cut short.
    const double count = std::atof(answer.c_str());
    const int64_t elapsed = NowNs() - start;
    return bytes ? PerSecond(count * static_cast<double>(size) / 1e6, elapsed)
                 : PerSecond(count, elapsed);
}

// The component notifies the host; timed until the callback saw them all.
double BusComponentToHost(int messages, std::size_t size, bool bytes)
{
    // The threshold is lifted before the counter is cleared and set only afterwards, so that a
    // late packet from an earlier figure isn't compared with a threshold that doesn't apply to it.
    g_inbox.wanted.store(LONG_MAX);
    g_inbox.packets.store(0);
    g_inbox.wanted.store(messages);
    const int64_t start = NowNs();
    std::string answer;
    // "f 200000 100" makes w0 notify the host that many times and then answer "ok". The answer
    // alone says nothing about the callback's progress, hence the wait for the counter. Here the
    // time-outs set the bound, not the case budget.
    const bool ok = Request(WorkId(0), "f " + std::to_string(messages) + " " + std::to_string(size),
                        &answer, 60000) &&
        answer == "ok" &&
        WaitInbox(60000, [messages]() { return g_inbox.packets.load() >= messages; });
    const int64_t elapsed = NowNs() - start;
    // Restored on failure as well, so that later packets don't take the mutex and wake people for
    // nothing.
    g_inbox.wanted.store(LONG_MAX);
    if (!ok) {
        return kNaN;
    }
    return bytes ? PerSecond(messages * static_cast<double>(size) / 1e6, elapsed)
                 : PerSecond(messages, elapsed);
}

// SendEx calls per second from `threads` host threads, each to its own
// component, and the CPU time per call of this process and those
// components. Each thread counts its own calls, so the threads share
// nothing of ours while they run.
struct ThreadsFigures {
    double calls_per_second = kNaN;
    double cpu_us = kNaN;
};

ThreadsFigures BusThreads(int threads)
{
    std::vector<pid_t> components;
    // The lookups are requests themselves, so they are finished before the CPU meter and the clock
    // start.
    for (int t = 0; t < threads; ++t) {
        components.push_back(ComponentPid(WorkId(t)));
    }
    // Sized before the threads start, so no reallocation can move an element that a thread writes
    // to. A thread counts in a local variable and stores its total once at the end, which keeps
    // shared cache lines out of the loop.
    std::vector<long> calls(static_cast<std::size_t>(threads), 0);
    std::atomic<bool> failed{false};
    const CpuMeter cpu(components);
    const int64_t start = NowNs();
    const int64_t deadline = start + g_counts.case_budget_ns;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, deadline, &calls, &failed]() {
            lpcserver::tag_LPCRequestData request;
            request.destination_id = WorkId(t);
            request.body = Payload(100, 'e');
            lpcserver::tag_LPCResponseData response;
            long done = 0;
            for (int i = 0; i < g_counts.threads_calls && NowNs() < deadline; ++i) {
                if (!SendExPatiently(response, request, 5000)) {
                    // One failing thread voids the figure for all of them. The others still run to
                    // their count or deadline.
                    failed.store(true);
                    return;
                }
                ++done;
            }
            calls[static_cast<std::size_t>(t)] = done;
        });
    }
    // The lambdas refer to calls and failed on this stack frame, so the threads must be joined
    // before the function returns; joining also makes their totals visible here.
    for (std::thread& thread : pool) {
        thread.join();
    }
    const int64_t elapsed = NowNs() - start;
    if (failed.load()) {
        return ThreadsFigures();
    }
    const double total = static_cast<double>(std::accumulate(calls.begin(), calls.end(), 0L));
    ThreadsFigures figures;
    // Elapsed time is that of the whole pool, so this is the joint rate: 8 threads with 4000 calls
    // each in 0.2 s give 160000 per second.
    figures.calls_per_second = PerSecond(total, elapsed);
    figures.cpu_us = cpu.PerCallUs(total);
    return figures;
}

struct BatchFigures {
    double load_ms = kNaN;
    double kib_per_component = kNaN;
    double threads_per_component = kNaN;
};

BatchFigures BusBatch(int n)
{
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        ids.push_back("i" + std::to_string(i));
        // Creates the program files ahead of the clock; LoadComponents asks for them again and
        // then finds them in place.
        ComponentProgram(ids.back());
    }
    BatchFigures figures;
    uint64_t rss_before = 0;
    uint64_t rss_after = 0;
    int threads_before = 0;
    int threads_after = 0;
    // The baseline is this process's own, taken before the load, so the figures show what a
    // component costs the host and not how large the component's process is.
    ReadOwnMemoryAndThreads(&rss_before, &threads_before);
    const int64_t start = NowNs();
    const bool loaded = LoadComponents(ids, "idle", 120000);
    const int64_t elapsed = NowNs() - start;
    // The batch's own thread sends its last report and then ends: give it
    // a moment, so that it isn't counted against the components.
    const int64_t settle_until = NowNs() + int64_t{2} * 1000000000;
    // With n = 50 this waits while more than 50 threads have been added, for 2 seconds at most.
    // Should a component really need two threads, the wait runs out and the table reports 2.
    while (loaded && ReadOwnMemoryAndThreads(&rss_after, &threads_after) &&
        threads_after - threads_before > n && NowNs() < settle_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (loaded && ReadOwnMemoryAndThreads(&rss_after, &threads_after)) {
        figures.load_ms = elapsed / 1e6;
        // Computed as double, so memory that shrank gives a negative figure and no unsigned wrap.
        // Growth of 12800 KiB over 50 components is 256 KiB each.
        figures.kib_per_component = (static_cast<double>(rss_after) - rss_before) / 1024.0 / n;
        figures.threads_per_component = static_cast<double>(threads_after - threads_before) / n;
    }
    // Done even after a failed load, because some components may be running and the next round
    // uses the same ids.
    if (!UnloadComponents(ids, 120000)) {
        std::fprintf(g_say, "lpcbench: the batch did not unload\n");
    }
    return figures;
}

// ---- the table ---------------------------------------------------------------

using Series = std::map<std::string, std::vector<double>>;

void Record(Series& s, const std::string& key, double value)
{
    // NaN is stored too: the position in a series is the round number, and RatioMedian pairs
    // series by position.
    s[key].push_back(value);
}

void Record(Series& s, const std::string& key, const Latency& l)
{
    // One measurement feeds three series; PrintTable looks them up by these suffixes.
    s[key + ".med"].push_back(l.median_us);
    s[key + ".p99"].push_back(l.p99_us);
    s[key + ".cpu"].push_back(l.cpu_us);
}

// Median over rounds of the per-round ratio a/b.
double RatioMedian(const Series& s, const std::string& a, const std::string& b)
{
    const auto ia = s.find(a);
    const auto ib = s.find(b);
    if (ia == s.end() || ib == s.end()) {
        return kNaN;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(ia->second.size(), ib->second.size()); ++i) {
        // Pairs figures of the same round, so a slow phase of the machine weighs on both sides:
        // 10/4, 12/6 and 9/3 give 2.5, 2 and 3, hence 2.5. A NaN on either side makes the ratio
        // NaN, and Median drops it.
        ratios.push_back(ia->second[i] / ib->second[i]);
    }
    return Median(ratios);
}

double ValueMedian(const Series& s, const std::string& key)
{
    const auto it = s.find(key);
    // A series that was never recorded, as when --only left its group out, counts as having no
    // figure.
    return it == s.end() ? kNaN : Median(it->second);
}

std::string Format(double v, int digits = 2)
{
    if (std::isnan(v) || std::isinf(v)) {
        return "n/a";
    }
    char buffer[64];
    // Large rates lose their decimals, which would only be noise: 123456.7 prints as 123457, while
    // 3.14159 prints as 3.14.
    if (std::fabs(v) >= 10000) {
        std::snprintf(buffer, sizeof(buffer), "%.0f", v);
    } else {
        std::snprintf(buffer, sizeof(buffer), "%.*f", digits, v);
    }
    return buffer;
}

struct Row {
    const char* what;
    const char* unit;
    std::string bus;
    std::string base;  // raw socket or relay
    std::string dbus;
    // target: "max" ratio <= limit, "min" ratio >= limit; limit <= 0: none
    const char* base_kind;
    double base_limit;
    const char* dbus_kind;
    double dbus_limit;
};

std::string Verdict(double ratio, const char* kind, double limit)
{
    if (limit <= 0) {
        return "";
    }
    // Tested before the comparison: NaN compares false with everything, so a figure that wasn't
    // taken would otherwise be reported as missed.
    if (std::isnan(ratio)) {
        return " (?)";
    }
    // For "max" a ratio of 2.4 meets a limit of 2.5; a kind other than "max" is read as a minimum.
    const bool met = std::strcmp(kind, "max") == 0 ? ratio <= limit : ratio >= limit;
    return met ? " (met)" : " (missed)";
}

void PrintTable(const Series& s, int rounds)
{
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("\nlpcbench: %s, %ld cores, %d rounds; medians of per-round figures and ratios\n\n",
        date, ::sysconf(_SC_NPROCESSORS_ONLN), rounds);
    std::printf(
        "| path | unit | bus | raw or relay | bus × raw | D-Bus | bus × D-Bus | target |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    const auto row = [&s](const char* what, const char* unit, const std::string& bus,
                         const std::string& base, const std::string& dbus, const char* base_kind,
                         double base_limit, const char* dbus_kind, double dbus_limit) {
        // This is the median of the per-round ratios, so it needn't equal the quotient of the two
        // medians printed next to it. An empty series name leaves the cells blank, whereas a named
        // series without figures prints n/a.
        const double rb = base.empty() ? kNaN : RatioMedian(s, bus, base);
        const double rd = dbus.empty() ? kNaN : RatioMedian(s, bus, dbus);
        std::string target;
        // A limit of 0 means that the row has no target for this comparison; the kind string then
        // goes unread.
        if (base_limit > 0) {
            target += std::string(std::strcmp(base_kind, "max") == 0 ? "≤ " : "≥ ") +
                Format(base_limit, 2) + " × base" + Verdict(rb, base_kind, base_limit);
        }
        if (dbus_limit > 0) {
            target += std::string(target.empty() ? "" : "; ") +
                (std::strcmp(dbus_kind, "max") == 0 ? "≤ " : "≥ ") + Format(dbus_limit, 2) +
                " × D-Bus" + Verdict(rd, dbus_kind, dbus_limit);
        }
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", what, unit,
            Format(ValueMedian(s, bus)).c_str(),
            base.empty() ? "" : Format(ValueMedian(s, base)).c_str(),
            base.empty() ? "" : Format(rb).c_str(),
            dbus.empty() ? "" : Format(ValueMedian(s, dbus)).c_str(),
            dbus.empty() ? "" : Format(rd).c_str(), target.c_str());
    };
    // Times get a "max" target and rates a "min" one, since the ratio is bus over base in both
    // cases.
    row("`SendEx` round trip 100 B, median", "µs", "bus.rtt100.med", "raw.rtt100.med",
        "dbus.rtt100.med", "max", 2.5, "max", 0.35);
    row("`SendEx` round trip 100 B, p99", "µs", "bus.rtt100.p99", "raw.rtt100.p99",
        "dbus.rtt100.p99", "max", 3.0, "", 0);
    row("`SendEx` round trip 4 KiB, median", "µs", "bus.rtt4k.med", "raw.rtt4k.med",
        "dbus.rtt4k.med", "", 0, "", 0);
    // The D-Bus side is the plain round trip, which already passes through a daemon as this path
    // does. That series belongs to the rtt group, so --only c2c leaves the column at n/a.
    row("component → component round trip 100 B (raw: relay)", "µs", "bus.c2c.med",
        "relay.rtt100.med", "dbus.rtt100.med", "max", 1.5, "max", 0.5);
    row("CPU time per `SendEx` round trip 100 B, all processes", "µs", "bus.rtt100.cpu",
        "raw.rtt100.cpu", "dbus.rtt100.cpu", "", 0, "", 0);
    row("CPU time per component → component round trip, all processes", "µs", "bus.c2c.cpu",
        "relay.rtt100.cpu", "dbus.rtt100.cpu", "", 0, "", 0);
    row("one-way 100 B host → component (raw: one write each)", "msg/s", "bus.h2c", "raw.each",
        "dbus.oneway", "", 0, "min", 15);
    // The same bus figure as in the row above, set against batched raw writes, to show how far the
    // bus is from the faster floor.
    row("one-way 100 B host → component (raw: batched writes)", "msg/s", "bus.h2c", "raw.batch", "",
        "", 0, "", 0);
    row("one-way 100 B component → host callback", "msg/s", "bus.c2h", "raw.each", "dbus.oneway",
        "", 0, "min", 15);
    row("1 MiB bodies host → component", "MB/s", "bus.h2c.1m", "raw.1m", "dbus.1m", "min", 0.7, "",
        0);
    row("30 MiB bodies host → component", "MB/s", "bus.h2c.30m", "raw.30m", "dbus.30m", "min", 0.7,
        "", 0);
    row("1 MiB bodies component → host", "MB/s", "bus.c2h.1m", "raw.1m", "dbus.1m", "min", 0.7, "",
        0);
    row("30 MiB bodies component → host", "MB/s", "bus.c2h.30m", "raw.30m", "dbus.30m", "min", 0.7,
        "", 0);
    // With fewer than 8 cores the threads can't all run at once, so the scaling target is dropped
    // while the ratio is still printed.
    const bool many_cores = ::sysconf(_SC_NPROCESSORS_ONLN) >= 8;
    row("8 host threads `SendEx` (base: 1 thread)", "calls/s", "bus.t8", "bus.t1", "", "min",
        many_cores ? 5.0 : 0, "", 0);
    row("CPU time per `SendEx` call, 8 threads (base: 1 thread), all processes", "µs", "bus.t8.cpu",
        "bus.t1.cpu", "", "", 0, "", 0);
    row("\"loadComponents\" batch (base: raw starts and connects)", "ms", "bus.batch", "raw.starts",
        "", "max", 1.5, "", 0);
    // These two have absolute limits and no base to divide by, so they are printed directly
    // instead of through row.
    const double kib = ValueMedian(s, "bus.kib_per_component");
    const double threads = ValueMedian(s, "bus.threads_per_component");
    std::printf("| host memory per idle component | KiB | %s | | | | | ≤ 256%s |\n",
        Format(kib, 1).c_str(),
        std::isnan(kib)  ? " (?)"
            : kib <= 256 ? " (met)"
                         : " (missed)");
    std::printf("| host threads per idle component | threads | %s | | | | | ≤ 1%s |\n",
        Format(threads, 2).c_str(),
        std::isnan(threads)  ? " (?)"
            : threads <= 1.0 ? " (met)"
                             : " (missed)");
    // Output to a pipe or file is buffered in full; the flush puts the table out before the
    // teardown begins.
    std::fflush(stdout);
}

// Every figure has a value; a smoke run fails when one is missing.
bool Complete(const Series& s, bool with_dbus)
{
    for (const auto& entry : s) {
        // Without a working D-Bus its series hold NaN by design and must not fail the run. Series
        // of groups that weren't run don't exist in the map and so aren't missed.
        if (!with_dbus && entry.first.compare(0, 5, "dbus.") == 0) {
            continue;
        }
        for (double v : entry.second) {
            if (std::isnan(v)) {
                std::fprintf(g_say, "lpcbench: no figure for %s\n", entry.first.c_str());
                return false;
            }
        }
    }
    return true;
}

std::string OwnDirectory()
{
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the length goes into the string explicitly below. The link
    // names the real executable, which finds the helper programs next to it whatever the working
    // directory is.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

void Cleanup()
{
#ifdef LPCBENCH_HAVE_DBUS
    // Closed first, while the daemon is still alive, and reset to null so that the other functions
    // see no connection.
    if (g_dbus) {
        dbus_connection_close(g_dbus);
        dbus_connection_unref(g_dbus);
        g_dbus = nullptr;
    }
#endif
    // The children go before the directory whose sockets they use. Loaded components aren't in
    // this list, which is why main calls Uninit ahead of Cleanup.
    for (pid_t pid : g_children) {
        KillChild(pid);
    }
    g_children.clear();
    RemoveTempDir(g_dir);
}

}  // namespace

int main(int argc, char** argv)
{
    bool smoke = false;
    // Stays -1 when not given. It is applied after the counts are chosen, so --smoke and --rounds
    // combine in either order.
    int rounds = -1;
    std::string log_path;
    std::string only;  // one group of figures, for profiling
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            smoke = true;
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--spin-us" && i + 1 < argc) {
            // Converted to a number and back, so that the text passed to the components is a plain
            // non-negative integer; something that isn't a number becomes 0.
            g_spin_us = std::to_string(std::max(0, std::atoi(argv[++i])));
            lpcserver::SetSpinWait(static_cast<unsigned int>(std::stoi(g_spin_us)));
        } else if (arg == "--log" && i + 1 < argc) {
            log_path = argv[++i];
        } else {
            // An option that lacks its value also ends up here, since the tests above ask for a
            // following argument.
            std::fprintf(g_say,
                "usage: lpcbench [--rounds N] [--smoke] [--log FILE] [--only GROUP,...] "
                "[--spin-us N]\n");
            return 2;
        }
    }
    if (!log_path.empty()) {
        // The original stderr is duplicated before descriptor 2 is pointed at the log, and g_say
        // writes to that duplicate. The log is opened close-on-exec, but the copy dup2 makes on
        // descriptor 2 doesn't inherit the flag, so the children write there too.
        const int saved = ::dup(STDERR_FILENO);
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (saved < 0 || log < 0 || !(g_say = ::fdopen(saved, "w"))) {
            std::fprintf(stderr, "lpcbench: cannot write %s\n", log_path.c_str());
            return 1;
        }
        ::dup2(log, STDERR_FILENO);
        ::close(log);
        // A stream from fdopen may be fully buffered; by lines, the progress appears as it
        // happens.
        std::setvbuf(g_say, nullptr, _IOLBF, 0);
    }
    g_counts = smoke ? SmokeCounts() : Counts();
    if (rounds > 0) {
        g_counts.rounds = rounds;
    }
    g_bin_dir = OwnDirectory();
    g_dir = MakeTempDir("lpcbench");
    if (g_dir.empty()) {
        std::fprintf(g_say, "lpcbench: no temporary directory\n");
        return 1;
    }

    RawPeers raw;
    const bool raw_ok = StartRawPeers(&raw);
    // A missing D-Bus isn't an error: dbus_ok only tells Complete to overlook its series, while
    // the raw peers and the bus are required.
    const bool dbus_ok = StartDBus();
    const std::string server = g_dir + "/bus";  // short, whatever TMPDIR is
    // The callback has to be in place before the first load, because LoadComponents waits for a
    // report that arrives through it.
    bool bus_ok = lpcserver::Init(server, true) && lpcserver::StartListen() &&
        lpcserver::SetInvokeCallBack(&OnHostCallback, nullptr);
    std::vector<std::string> work;
    for (int i = 0; i < kWorkComponents; ++i) {
        work.push_back(WorkId(i));
    }
    bus_ok = bus_ok && LoadComponents(work, "work", 60000);
    for (int i = 0; bus_ok && i < kWorkComponents; ++i) {
        // One echo per component shows that its request handler works before anything is timed.
        bus_ok = Request(WorkId(i), "e", nullptr, 10000);
    }
    if (!raw_ok || !bus_ok) {
        std::fprintf(g_say, "lpcbench: could not set up (%s)\n", raw_ok ? "bus" : "raw peers");
        lpcserver::Uninit();
        Cleanup();
        return 1;
    }

    Series s;
    const Counts& c = g_counts;
    for (int round = 0; round < c.rounds; ++round) {
        std::fprintf(g_say, "lpcbench: round %d of %d\n", round + 1, c.rounds);
        const auto run = [&only](const std::string& group) {
            // The commas on both sides make it match whole names only: "thread" doesn't select
            // "threads". An unknown name selects nothing.
            return only.empty() || ("," + only + ",").find("," + group + ",") != std::string::npos;
        };
        if (run("rtt")) {
            // The keys recorded here and those in PrintTable must be spelled the same; a mismatch
            // shows up only as n/a. The three paths run right after each other so that they meet
            // similar conditions.
            Record(s, "raw.rtt100", RawRoundTrip(raw.echo, 100, raw.echo_pids));
            Record(s, "dbus.rtt100", DBusRoundTrip(100));
            Record(s, "bus.rtt100", BusRoundTrip(WorkId(0), 100));
            Record(s, "raw.rtt4k", RawRoundTrip(raw.echo, 4096, raw.echo_pids));
            Record(s, "dbus.rtt4k", DBusRoundTrip(4096));
            Record(s, "bus.rtt4k", BusRoundTrip(WorkId(0), 4096));
        }
        if (run("c2c")) {
            Record(s, "relay.rtt100", RawRoundTrip(raw.relay_a, 100, raw.relay_pids));
            Record(s, "bus.c2c", BusComponentRoundTrip(100));
        }
        if (run("oneway")) {

            Record(s, "raw.each", RawOneWay(raw.sink, c.oneway, 100, 1, false));
            Record(s, "raw.batch", RawOneWay(raw.sink, c.oneway, 100, 256, false));
            Record(s, "dbus.oneway", DBusOneWay(c.oneway, 100, false));
            Record(s, "bus.h2c", BusHostToComponent(c.oneway, 100, false));
            Record(s, "bus.c2h", BusComponentToHost(c.oneway, 100, false));
        }
        if (run("bulk")) {

            Record(s, "raw.1m", RawOneWay(raw.sink, c.bulk_1m, 1 << 20, 1, true));
            Record(s, "dbus.1m", DBusOneWay(c.bulk_1m, 1 << 20, true));
            Record(s, "bus.h2c.1m", BusHostToComponent(c.bulk_1m, 1 << 20, true));
            Record(s, "bus.c2h.1m", BusComponentToHost(c.bulk_1m, 1 << 20, true));
            // 30 << 20 is 31457280, well within an int. The last argument asks for MB per second
            // instead of messages.
            Record(s, "raw.30m", RawOneWay(raw.sink, c.bulk_30m, 30 << 20, 1, true));
            Record(s, "dbus.30m", DBusOneWay(c.bulk_30m, 30 << 20, true));
            Record(s, "bus.h2c.30m", BusHostToComponent(c.bulk_30m, 30 << 20, true));
            Record(s, "bus.c2h.30m", BusComponentToHost(c.bulk_30m, 30 << 20, true));
        }
        if (run("threads")) {

            // Both thread counts run in the same round, because the table divides one by the other
            // round by round.
            const ThreadsFigures one = BusThreads(1);
            const ThreadsFigures eight = BusThreads(kWorkComponents);
            Record(s, "bus.t1", one.calls_per_second);
            Record(s, "bus.t8", eight.calls_per_second);
            Record(s, "bus.t1.cpu", one.cpu_us);
            Record(s, "bus.t8.cpu", eight.cpu_us);
        }
        if (run("batch")) {

            // Uses the same number of processes as the batch below, so the two durations can be
            // divided directly.
            Record(s, "raw.starts", RawStarts(c.batch));
            const BatchFigures batch = BusBatch(c.batch);
            Record(s, "bus.batch", batch.load_ms);
            Record(s, "bus.kib_per_component", batch.kib_per_component);
            Record(s, "bus.threads_per_component", batch.threads_per_component);
        }
    }
    PrintTable(s, c.rounds);
    const bool complete = Complete(s, dbus_ok);
    // The server is shut down while the directory with its socket path and the component programs
    // still exists.
    lpcserver::Uninit();
    Cleanup();
    // Missed targets don't affect the exit code; only a smoke run with a missing figure fails.
    return smoke && !complete ? 1 : 0;
}
