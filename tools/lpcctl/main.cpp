// lpcctl: looks at the bus of a running host from another process, through
// the host's control socket (lpcserver::EnableControl; lpchost opens one
// for its buses). `lpcctl --help` tells the commands.
//
// One JSON object per line each way: a request, its reply; after a batch or
// "monitor" also event lines (reports of the server, routed packets).
#include "Commands.h"
#include "Output.h"
#include "Session.h"
#include "Signals.h"

#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"
#include "platform/platform.h"

#include <QByteArray>
#include <QFileInfo>
#include <QLocalSocket>
#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
using namespace lpchost;

// The exit statuses that kUsage promises to scripts; change both together.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoBus = 3;
constexpr int kAttachMs = 3000;
// Limits one wait for data, not the whole call: each piece that arrives, and each event that comes
// before the reply, starts it anew.
constexpr int kReplyMs = 30000;
// Waits for events are cut into slices this long, to notice Ctrl-C.
constexpr int kSliceMs = 100;
// A batch's last report comes within its entries' time-outs and this: a
// cancelled batch makes none, and the wait for it must end.
constexpr long long kBatchMarginMs = 5000;

using Clock = std::chrono::steady_clock;

// What names the temporary folder that the control socket's path starts in.
#if defined(_WIN32)
const char kTempVariable[] = "TMP or TEMP";
#else
// Only used in the error text of Attach: a host started with another temporary folder has its
// socket at another path, which looks just like no host.
const char kTempVariable[] = "TMPDIR";
#endif

// Goes to stdout for --help and to stderr when the bus or the command is missing.
const char kUsage[] = R"(Usage: lpcctl --bus NAME COMMAND [ARG]...

Attaches to the bus NAME of a running host (lpchost, or any host that called
lpcserver::EnableControl) from another process of the same user, and:

  info                    the host's process id and what it allows
  list                    each component: id, pid, state
  status                  the same with uptime, CPU, memory and traffic
  top [-n COUNT] [-d MS]  status every MS (default 1000) until Ctrl-C, or
                          COUNT times (default: once when not on a terminal)
  monitor [-b BYTES] [ID...]
                          every packet the bus routes (only those from or to
                          an ID, when given), with up to BYTES (default 64)
                          of its body, and every report of the server, until
                          Ctrl-C or the host ends
  load [-t MS] COMPONENT...
                          one batch: COMPONENT is ID=PATH[,ARG...] or a
                          manifest file; waits for the batch's last report
  unload [-t MS] ID...    unloads these components, waits for the last report
  unload-all [-t MS]      unloads every component
  cancel                  cancels the running batches

A batch's wait lasts at most its entries' time-outs and 5 s (a cancelled
batch makes no last report). load, unload, unload-all and cancel need a host
that allows changes. Reports
print as one JSON line each; "@ ..." lines are packets, as lpchost's monitor
writes them.

Exit status: 0 done; 1 the command failed (a batch's last report has an
error code, or the host refused); 2 bad usage; 3 no bus NAME of this user to
attach to.
)";

void Error(const std::string& text)
{
    std::fprintf(stderr, "lpcctl: %s\n", text.c_str());
}

// A missing key, a value that is no string and an `object` that is no object all give an empty
// string, so replies can be read without checking their shape first.
std::string Text(const Json& object, const char* key)
{
    const auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : ", ") + word;
    }
    return text;
}

// A whole number from 0 to 86400000 (24 hours in ms), or nullopt. "10x" fails because strtol stops
// at the x. The empty text needs its own check: strtol gives 0 for it and stops at the terminating
// zero, as if all had been read. A number too large for long comes back as LONG_MAX, which is
// above the limit.
std::optional<int> Count(const std::string& text)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 24L * 3600 * 1000) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// The client side of the control socket, for one thread. Attach comes first, then Call for each
// request and NextEvent for what the host sends unasked. Both read through ReadLine, and no event
// loop runs: data only moves inside these calls.
class CControlClient {
public:
    // The watcher is borrowed and must outlive the client, as NextEvent asks it on every turn.
    explicit CControlClient(const CSignalWatcher* watcher) : ptr_signals_(watcher) { }

    bool Attach(const std::string& bus, std::string* error)
    {
        // Both sides work out the path from the bus name, so nothing but the name has to be passed
        // to lpcctl.
        const std::string path = lpcserver::ControlSocketPath(bus);
        const std::string missing = "no bus \"" + bus +
            "\" of this user to attach to (no control socket " + path +
            ": is the host running, with control on, and the same " + kTempVariable + "?)";
#if defined(_WIN32)
        // The name is a pipe's: no file shows it, only a connection does.
        const bool exists = true;
#else
        // Checked ahead of the connection to tell "no such bus" from a socket that is there but
        // doesn't answer; the two get different messages.
        const bool exists = QFileInfo::exists(QString::fromStdString(path));
#endif
        if (!exists) {
            *error = missing;
            return false;
        }
        socket_.connectToServer(QString::fromStdString(path));
        if (!socket_.waitForConnected(kAttachMs)) {
#if defined(_WIN32)
            // The pipe's counterpart of the file check above: only the failed connection shows
            // that there is no such bus.
            if (socket_.error() == QLocalSocket::ServerNotFoundError) {
                *error = missing;
                return false;
            }
#endif
            *error = "no bus \"" + bus + "\" to attach to at " + path + " (" +
                socket_.errorString().toStdString() + ")";
            return false;
        }
        // The host must be of our user too: a socket someone else put there
        // would be given our commands.
        const std::optional<uint32_t> user =
            lpcserver::platform::PeerUserId(socket_.socketDescriptor());
        // An unknown user is refused like a wrong one. This must stay ahead of the first Call, so
        // that nothing has been written to the socket when it fails.
        if (!user || *user != lpcserver::platform::CurrentUserId()) {
            *error = "the control socket " + path + " is not held by a process of this user";
            return false;
        }
        return true;
    }

    // The reply to `request`; events that come first are kept for NextEvent.
    std::optional<Json> Call(const Json& request)
    {
        // dump() without an indent writes no line breaks and escapes those inside strings, so the
        // added one ends the request. It throws on text that isn't UTF-8, which is why Unload
        // passes its ids through ValidUtf8 first.
        socket_.write(QByteArray::fromStdString(request.dump() + "\n"));
        socket_.flush();
        while (true) {
            bool ended = false;
            std::optional<Json> line = ReadLine(kReplyMs, &ended);
            if (!line) {
                Error(ended ? "the host ended the connection" : "no reply from the host");
                return std::nullopt;
            }
            // Only the "event" key tells an event from a reply. A line that was no JSON object
            // arrives here as an empty object, counts as the reply and then fails in Succeeded for
            // want of an errorCode.
            if (!line->contains("event")) {
                return line;
            }
            // Kept, not dropped: a batch's report may come before the reply to its request, and
            // Batch would otherwise wait for it in vain.
            events_.push_back(std::move(*line));
        }
    }

    // The next event; nullopt when the host went (*ended), on Ctrl-C or
    // once `deadline` has passed.
    std::optional<Json> NextEvent(
        bool* ended, Clock::time_point deadline = Clock::time_point::max())
    {
        // Kept events go first, which keeps the order of arrival. They are handed out even after
        // Ctrl-C or past the deadline.
        if (!events_.empty()) {
            Json event = std::move(events_.front());
            events_.pop_front();
            return event;
        }
        // A slice that brings no line leads back to this check, so Ctrl-C and the deadline are
        // noticed within about kSliceMs. `ended` is written only when a read fails, so the caller
        // must set it to false beforehand.
        while (ptr_signals_->Received() == 0 && Clock::now() < deadline) {
            std::optional<Json> line = ReadLine(kSliceMs, ended);
            if (line || *ended) {
                return line;
            }
        }
        return std::nullopt;
    }

private:
    // Gives one line without its line break, at once if the buffer already holds one. On a
    // time-out the part received so far stays in buffer_ and the next call goes on from there, so
    // short slices lose nothing.
    std::optional<Json> ReadLine(int timeout_ms, bool* ended)
    {
        int end = -1;
        while ((end = buffer_.indexOf('\n')) < 0) {
            // False means a time-out or a lost connection; the socket's state tells which, and
            // only the second sets *ended.
            if (!socket_.waitForReadyRead(timeout_ms)) {
                *ended = socket_.state() != QLocalSocket::ConnectedState;
                return std::nullopt;
            }
            buffer_ += socket_.readAll();
        }
        const std::string line = buffer_.left(end).toStdString();
        buffer_.remove(0, end + 1);
        // The last argument turns exceptions off: bad text gives a discarded value, which is no
        // object and so becomes an empty one. Callers can rely on getting an object.
        Json parsed = Json::parse(line, nullptr, false);
        return parsed.is_object() ? parsed : Json::object();
    }

    const CSignalWatcher* ptr_signals_;
    QLocalSocket socket_;
    // Bytes received but not yet given out: possibly several lines, the last one perhaps
    // incomplete.
    QByteArray buffer_;
    // Events that came while Call waited for its reply, oldest first.
    std::deque<Json> events_;
};

// A reply's "errorCode" as a failure, or true for "0".
bool Succeeded(const Json& reply)
{
    // The code travels as a string. A reply without one gives "", which counts as a refusal.
    const std::string code = Text(reply, "errorCode");
    if (code == "0") {
        return true;
    }
    Error(Text(reply, "method") + " refused: error " + CodeText(std::atoi(code.c_str())));
    return false;
}

// One round of getComponentStatus, shared by list, status and top. Returns 0 or the exit status to
// end with; `delay_ms` only appears in the heading that is printed when `screen` is set.
int ShowStatus(CControlClient* client, bool figures, COutput* output, bool screen, int delay_ms)
{
    const std::optional<Json> reply = client->Call({{"method", "getComponentStatus"}});
    if (!reply || !Succeeded(*reply)) {
        return kExitFailed;
    }
    const Json list = reply->value("data", Json::object()).value("components", Json::array());
    const std::string table = list.empty() ? std::string("# no components loaded")
                                           : CCommandRunner::StatusTable(list, figures);
    if (screen) {
        output->Screen("lpcctl top: every " + std::to_string(delay_ms) + " ms, Ctrl-C to end\n\n" +
            table + "\n");
    } else {
        output->Line(table);
    }
    return 0;
}

int Top(CControlClient* client, const std::vector<std::string>& args, COutput* output,
    const CSignalWatcher& watcher)
{
    const bool screen = StdoutIsTerminal();
    // 0 stands for no limit. Off a terminal the default is one round, so that a pipe or a script
    // gets an end.
    int count = screen ? 0 : 1;
    int delay_ms = 1000;
    // The options come in pairs of name and number. A name without a number, a bad number and an
    // unknown name all end in the usage text; of two equal options the later one counts.
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::optional<int> number = i + 1 < args.size() ? Count(args[i + 1]) : std::nullopt;
        if (!number || (args[i] != "-n" && args[i] != "-d")) {
            Error("usage: top [-n COUNT] [-d MS]");
            return kExitUsage;
        }
        (args[i] == "-n" ? count : delay_ms) = *number;
    }
    for (int i = 0; count == 0 || i < count; ++i) {
        // Waits before every round but the first, in slices so that Ctrl-C is noticed. The last
        // slice is cut to what remains: with -d 250 the sleeps are 100, 100 and 50 ms.
        for (int waited = 0; i > 0 && waited < delay_ms; waited += kSliceMs) {
            // Ctrl-C is the normal way to end top, hence status 0.
            if (watcher.Received() != 0) {
                return 0;
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min(kSliceMs, delay_ms - waited)));
        }
        if (const int status = ShowStatus(client, true, output, screen, delay_ms)) {
            return status;
        }
    }
    return 0;
}

// Turns a packet event back into the record that MonitorLine prints. Fields that are missing
// become 0, false or empty. At most `body_bytes` bytes of the body are kept, while body_size stays
// the size that the host reported.
lpcserver::tag_LPCTrafficRecord PacketRecord(const Json& event, size_t body_bytes)
{
    lpcserver::tag_LPCTrafficRecord record;
    record.direction = event.value("direction", 0);
    // The id comes as decimal text, not as a JSON number; without one the record gets 0.
    record.message_id = std::strtoull(Text(event, "messageId").c_str(), nullptr, 10);
    record.is_response = event.value("isResponse", false);
    record.need_response = event.value("needResponse", false);
    record.source_id = Text(event, "sourceId");
    record.destination_id = Text(event, "destinationId");
    // Needs to be a named copy: items() only refers to its object, and a temporary would be gone
    // while the loop still runs.
    const Json headers = event.value("extraHeaders", Json::object());
    for (const auto& [key, value] : headers.items()) {
        record.extra_headers[key] = value.is_string() ? value.get<std::string>() : std::string();
    }
    record.body_size = event.value("bodySize", 0ULL);
    // Sent as Latin-1 characters, one per byte.
    for (const uint c : QString::fromStdString(Text(event, "body")).toUcs4()) {
        // Counts bytes of the original body, not of the JSON text: byte 0xE9 arrives as the
        // character U+00E9, two bytes in UTF-8, and is stored as one byte again.
        if (record.body.size() == body_bytes) {
            break;
        }
        record.body.push_back(static_cast<char>(c));
    }
    return record;
}

int Monitor(CControlClient* client, const std::vector<std::string>& args, COutput* output)
{
    size_t body_bytes = 64;
    std::vector<std::string> ids;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-b") {
            const std::optional<int> number =
                i + 1 < args.size() ? Count(args[i + 1]) : std::nullopt;
            if (!number) {
                Error("usage: monitor [-b BYTES] [ID...]");
                return kExitUsage;
            }
            body_bytes = static_cast<size_t>(*number);
            // Steps over the number, which would otherwise be taken for a component's id.
            ++i;
        } else {
            ids.push_back(ValidUtf8(args[i]));  // as the events name them
        }
    }
    // The request names no ids: the host sends every packet, and the choice is made here by
    // `wanted`.
    const std::optional<Json> reply = client->Call({{"method", "monitor"}});
    if (!reply || !Succeeded(*reply)) {
        return kExitFailed;
    }
    output->Line(ids.empty() ? std::string("# monitoring every packet")
                             : "# monitoring the packets of " + Join(ids));
    // Without ids everything is wanted. Otherwise the whole id must match, in upper and lower case
    // too.
    const auto wanted = [&ids](const std::string& id) {
        return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    bool ended = false;
    // No deadline is given, so this ends only on Ctrl-C or when the host goes. Both give status 0,
    // and the second also prints a line.
    while (const std::optional<Json> event = client->NextEvent(&ended)) {
        // Reports are printed whatever ids were given; the ids choose among packets only.
        if (Text(*event, "event") == "report") {
            output->Line(event->value("report", Json::object()).dump());
            continue;
        }
        const lpcserver::tag_LPCTrafficRecord record = PacketRecord(*event, body_bytes);
        if (wanted(record.source_id) || wanted(record.destination_id)) {
            output->Line(MonitorLine(record));
        }
    }
    if (ended) {
        output->Line("# the host ended the connection");
    }
    return 0;
}

// Sends a batch and prints its reports until the one that ends it: the last
// report whose ids are `ids` (any last report of its kind when ids is empty),
// for as long as `count` entries of `timeout_ms` each may take.
int Batch(CControlClient* client, const Json& request, const std::string& report_method,
    const std::multiset<std::string>& ids, size_t count, int timeout_ms, COutput* output)
{
    // Reports that arrive before this reply aren't lost: Call keeps them and the loop below gets
    // them first.
    const std::optional<Json> reply = client->Call(request);
    if (!reply || !Succeeded(*reply)) {
        return kExitFailed;
    }
    // Allows for entries that run one after another: three entries of 10000 ms give 3 * 10000 +
    // 5000 = 35000 ms. A count of 0 is taken as 1. The sum is made in long long, since 25 entries
    // of 24 hours would already be above INT_MAX, where it is capped.
    const long long bound_ms = std::min<long long>(
        INT_MAX, static_cast<long long>(std::max<size_t>(count, 1)) * timeout_ms + kBatchMarginMs);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    bool ended = false;
    while (const std::optional<Json> event = client->NextEvent(&ended, deadline)) {
        const Json report = event->value("report", Json::object());
        if (Text(*event, "event") != "report" || Text(report, "method") != report_method) {
            continue;
        }
        output->Line(report.dump());
        const Json data = report.value("data", Json::object());
        // Reports on the way are printed too, but only one marked complete can end the wait.
        if (!data.value("complete", false)) {
            continue;
        }
        // A multiset, so that the order of the ids doesn't matter but their number does: a, b
        // equals b, a, while a, a doesn't equal a.
        std::multiset<std::string> named;
        // Loads and unloads name their ids under different keys. Reading both lets one loop serve
        // the two kinds.
        for (const char* key : {"componentLoaded", "componentUnloaded"}) {
            for (const Json& id : data.value(key, Json::array())) {
                named.insert(id.is_string() ? id.get<std::string>() : std::string());
            }
        }
        if (!ids.empty() && named != ids) {
            continue;  // another batch's
        }
        const std::string code = Text(report, "errorCode");
        if (code != "0") {
            Error(report_method + " failed: errorCode " + CodeText(std::atoi(code.c_str())));
            return kExitFailed;
        }
        return 0;
    }
    // NextEvent gives nothing for three reasons, told apart here: the host went, the time is up,
    // or else Ctrl-C. After Ctrl-C the batch goes on in the host, as no cancel request is sent.
    if (ended) {
        Error("the host ended the connection before the batch did");
    } else if (Clock::now() >= deadline) {
        Error(report_method + ": no last report within " + std::to_string(bound_ms) +
            " ms (was the batch cancelled?)");
    } else {
        Error("interrupted");
    }
    return kExitFailed;
}

// Builds one batch from manifests and components given on the command line, and sends it only when
// all of them could be read.
int Load(CControlClient* client, const std::vector<std::string>& args, COutput* output)
{
    int timeout_ms = 10000;
    std::vector<std::string> manifests;
    std::vector<std::string> components;
    // An argument with "=" is a component, such as c1=/opt/c1, and one without is a manifest file.
    // A manifest's path therefore can't contain "=".
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-t" && i + 1 < args.size() && Count(args[i + 1])) {
            timeout_ms = *Count(args[++i]);
        } else {
            (args[i].find('=') == std::string::npos ? manifests : components).push_back(args[i]);
        }
    }
    std::vector<ComponentEntry> entries;
    std::optional<int> manifest_timeout;
    std::string error;
    if (entries.empty() && manifests.empty() && components.empty()) {
        Error("usage: load [-t MS] ID=PATH[,ARG...]|MANIFEST...");
        return kExitUsage;
    }
    // Nothing has been sent yet when this fails, so the host's components are unchanged.
    if (!GatherEntries(manifests, components, &entries, &manifest_timeout, &error)) {
        Error(error);
        return kExitUsage;
    }
    // As LoadRequest sends them, and the reports name them.
    std::multiset<std::string> ids;
    for (const ComponentEntry& entry : entries) {
        ids.insert(ValidUtf8(entry.id));
    }
    // A time-out from a manifest goes before the one from -t, which only fills in when no manifest
    // sets one. The same value goes into the request and into the bound for the wait, so that
    // lpcctl doesn't give up before the host does.
    const int batch_timeout_ms = manifest_timeout.value_or(timeout_ms);
    return Batch(client, LoadRequest(entries, batch_timeout_ms), "loadComponents", ids,
        entries.size(), batch_timeout_ms, output);
}

// Serves unload and unload-all. They differ in the request, in how the entries are counted and in
// whether the last report must name certain ids.
int Unload(CControlClient* client, const std::vector<std::string>& args, bool all, COutput* output)
{
    int timeout_ms = 5000;
    std::vector<std::string> ids;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-t" && i + 1 < args.size() && Count(args[i + 1])) {
            timeout_ms = *Count(args[++i]);
        } else {
            ids.push_back(ValidUtf8(args[i]));  // JSON text, as lpchost sends ids
        }
    }
    // Wrong in two cases: unload-all with ids (true != false) and unload without any (false !=
    // true).
    if (all != ids.empty()) {
        Error(all ? "usage: unload-all [-t MS]" : "usage: unload [-t MS] ID...");
        return kExitUsage;
    }
    Json request = {{"method", all ? "unloadAllComponents" : "unloadComponents"},
        {"data", {{"timeOut", timeout_ms}}}};
    // Only used to bound the wait. For unload-all it starts at 0, and the host is asked how many
    // components are loaded; if that call fails it stays 0, which Batch takes as 1.
    size_t count = ids.size();
    if (!all) {
        request["data"]["componentList"] = ids;
    } else if (const std::optional<Json> loaded =
                   client->Call({{"method", "getLoadedComponentIDs"}})) {
        const Json data = loaded->value("data", Json::object());
        count = data.is_object() ? data.value("ids", Json::array()).size() : 0;
    }
    // Both requests are reported under "unloadComponents". For unload-all the set of ids is empty,
    // so the first complete unload report ends the wait, whichever components it names.
    return Batch(client, request, "unloadComponents",
        std::multiset<std::string>(ids.begin(), ids.end()), count, timeout_ms, output);
}

}  // namespace

// Checks the command line as far as it can before attaching, so that a mistyped command gives
// status 2 even when no such bus exists. Then one command runs over one connection, and its result
// is the exit status.
int main(int argc, char** argv)
{
    // UTF-8 on Windows too, as the ids and paths travel in JSON.
    const std::vector<std::string> arguments = lpcserver::platform::ProgramArguments(argc, argv);
    std::string bus;
    std::vector<std::string> words;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--help" || word == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Taken only once and only before the command. Later on, "--bus" is an ordinary word and
        // goes to the command as an argument.
        if (word == "--bus" && i + 1 < arguments.size() && bus.empty() && words.empty()) {
            bus = arguments[++i];
        } else {
            words.push_back(word);
        }
    }
    if (bus.empty() || words.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = words.front();
    const std::vector<std::string> args(words.begin() + 1, words.end());
    // Must name every command handled below: the last line of main takes whatever is left for one
    // of the two unloads.
    static const std::set<std::string> kCommands = {
        "info", "list", "status", "top", "monitor", "load", "unload", "unload-all", "cancel"};
    if (!kCommands.count(command)) {
        Error("unknown command: " + command + " (see --help)");
        return kExitUsage;
    }

    CSignalWatcher watcher;
    // The callback does nothing: the loops ask Received() between slices and end in their own way.
    if (!watcher.Start([](int) {})) {
        return kExitFailed;
    }
    COutput output(false, false);
    // Declared after the watcher, so it is destroyed first and never holds a pointer to a watcher
    // that is gone.
    CControlClient client(&watcher);
    std::string error;
    if (!client.Attach(bus, &error)) {
        Error(error);
        return kExitNoBus;
    }
    if (command == "info") {
        const std::optional<Json> reply = client.Call({{"method", "getControlInfo"}});
        if (!reply || !Succeeded(*reply)) {
            return kExitFailed;
        }
        const Json data = reply->value("data", Json::object());
        output.Line("# bus \"" + Text(data, "server") + "\", host pid " +
            std::to_string(data.value("pid", 0LL)) +
            (data.value("allowChanges", false) ? ", lpcctl may look and change"
                                               : ", lpcctl may look only"));
        return 0;
    }
    if (command == "list" || command == "status") {
        // The comma expression prints the usage line and then yields kExitUsage as the result.
        return args.empty() ? ShowStatus(&client, command == "status", &output, false, 0)
                            : (Error("usage: " + command), kExitUsage);
    }
    if (command == "top") {
        return Top(&client, args, &output, watcher);
    }
    if (command == "monitor") {
        return Monitor(&client, args, &output);
    }
    if (command == "load") {
        return Load(&client, args, &output);
    }
    if (command == "cancel") {
        // Returns on the host's reply and waits for no report, unlike the batch commands.
        const std::optional<Json> reply = client.Call({{"method", "cancelLoadWorker"}});
        return reply && Succeeded(*reply) ? 0 : kExitFailed;
    }
    return Unload(&client, args, command == "unload-all", &output);
}
