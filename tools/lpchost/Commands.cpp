#include "Commands.h"

#include "Output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace lpchost {

using namespace lpcserver;
using Json = nlohmann::json;

// Splits a command line into words, and hands out the rest of the line
// verbatim, for bodies with spaces. A word is a run of non-space bytes, or
// quoted: "..." (in which \" and \\ stand for " and \) or '...' (taken as
// it is), so that an id with spaces can be named. A quoted word is never an
// option, and "--" ends the options, for ids that start with '-'. A quote
// that isn't closed is part of the word, as it was before quoting existed.
class CLexer {
public:
    // Only a reference to the line is stored, so the string must outlive the lexer; a temporary
    // would leave it dangling.
    explicit CLexer(const std::string& line) : line_(line) { }

    std::optional<std::string> Next()
    {
        last_quoted_ = false;
        SkipSpace();
        if (pos_ >= line_.size()) {
            return std::nullopt;
        }
        if (std::optional<std::string> quoted = Quoted()) {
            last_quoted_ = true;
            return quoted;
        }
        const size_t start = pos_;
        while (pos_ < line_.size() && !std::isspace(static_cast<unsigned char>(line_[pos_]))) {
            ++pos_;
        }
        return line_.substr(start, pos_ - start);
    }

    // The next word when it is an option; "--" is taken and ends them.
    std::optional<std::string> PeekOption()
    {
        if (options_ended_) {
            return std::nullopt;
        }
        const size_t saved = pos_;
        std::optional<std::string> word = Next();
        if (word && *word == "--" && !last_quoted_) {
            options_ended_ = true;
            return std::nullopt;
        }
        pos_ = saved;
        return word && !last_quoted_ && word->size() > 1 && (*word)[0] == '-' ? word : std::nullopt;
    }

    // Trims blanks at both ends and keeps the inner spacing, so `  a  b ` gives `a  b`. It also
    // uses up the line: after it Next returns nothing, so a handler must read its words before
    // asking for the rest.
    std::string Rest()
    {
        SkipSpace();
        size_t end = line_.size();
        // The bound is pos_ rather than 0, so a line with nothing left gives an empty string and
        // end - pos_ can't wrap around.
        while (end > pos_ && std::isspace(static_cast<unsigned char>(line_[end - 1]))) {
            --end;
        }
        std::string rest = line_.substr(pos_, end - pos_);
        pos_ = line_.size();
        return rest;
    }

private:
    void SkipSpace()
    {
        while (pos_ < line_.size() && std::isspace(static_cast<unsigned char>(line_[pos_]))) {
            ++pos_;
        }
    }

    // A quoted word at pos_, taken; nothing when there is none or it isn't
    // closed.
    std::optional<std::string> Quoted()
    {
        const char quote = line_[pos_];
        if (quote != '"' && quote != '\'') {
            return std::nullopt;
        }
        std::string word;
        for (size_t at = pos_ + 1; at < line_.size(); ++at) {
            const char c = line_[at];
            if (c == quote) {
                pos_ = at + 1;
                return word;
            }
            if (quote == '"' && c == '\\' && at + 1 < line_.size() &&
                (line_[at + 1] == '"' || line_[at + 1] == '\\')) {
                ++at;
            }
            word += line_[at];
        }
        return std::nullopt;
    }

    const std::string& line_;
    size_t pos_ = 0;
    bool last_quoted_ = false;  // the word Next returned last was quoted
    bool options_ended_ = false;  // "--" was seen
};

namespace {

// Accepts a whole decimal number from -1 to 86400000 (24 hours in ms): "1500" gives 1500, while
// "1500ms" gives nothing because parsing stops at the 'm'. Other handlers also use it for counts
// and byte sizes; those that have no use for -1 refuse negative values themselves.
std::optional<int> ParseMs(const std::string& text)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test, since strtol then leaves end on the terminator and *end
    // alone looks fine. A number too big for long is clamped by strtol to its maximum, which the
    // upper bound refuses.
    if (text.empty() || *end != '\0' || value < -1 || value > 24L * 3600 * 1000) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// What ReadOptions collected. An empty timeout_ms means that no -t was given, which lets each
// handler pick its own fallback with value_or.
struct CommandOptions {
    std::map<std::string, std::string> headers;
    std::optional<int> timeout_ms;
};

// -H KEY=VALUE (if allow_headers) and -t MS, right after the command word.
bool ReadOptions(CLexer& lexer, bool allow_headers, CommandOptions* options, std::string* error)
{
    while (const std::optional<std::string> option = lexer.PeekOption()) {
        lexer.Next();
        const std::optional<std::string> value = lexer.Next();
        if (*option == "-t" && value && ParseMs(*value)) {
            options->timeout_ms = ParseMs(*value);
        } else if (*option == "-H" && allow_headers && value && value->find('=') != 0 &&
            value->find('=') != std::string::npos) {
            const size_t equals = value->find('=');
            options->headers[value->substr(0, equals)] = value->substr(equals + 1);
        } else {
            *error = "bad option " + *option + (value ? " " + *value : std::string()) +
                " (an id that starts with '-' goes after \"--\")";
            return false;
        }
    }
    return true;
}

// Anything but an array counts as not containing the id, and elements that aren't strings are
// passed over, since get<std::string> would throw on them.
bool Contains(const Json& list, const std::string& id)
{
    return list.is_array() && std::any_of(list.begin(), list.end(), [&id](const Json& value) {
        return value.is_string() && value.get<std::string>() == id;
    });
}

// Returns a copy of the member, or null when the key is missing or the value isn't an object. That
// lets lookups be chained without checks in between, as in Member(Member(x, "data"), "pid"); a
// stored null can't be told from a missing key.
Json Member(const Json& object, const char* key)
{
    if (!object.is_object()) {
        return Json();
    }
    const auto it = object.find(key);
    return it != object.end() ? *it : Json();
}

// A missing member, one of another type and an empty string all come back as "", so callers test
// only for empty.
std::string Text(const Json& object, const char* key)
{
    const Json value = Member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Columns padded to their widest cell, two spaces apart.
std::string Table(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; taking the maximum keeps a short row from cutting off widths
        // that a longer one has already set.
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell of a row gets no padding, so lines don't end in blanks.
            if (i + 1 < row.size()) {
                // With a column 5 wide and a cell of 2 characters this adds 5 - 2 + 2 = 5 blanks,
                // and the next column starts at offset 7. Widths are counted in bytes, so a
                // multi-byte UTF-8 character counts for more than one.
                line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
        }
        text += line + "\n";
    }
    return text;
}

// Integers are printed in full, other numbers with one decimal (12.34 gives "12.3"), and anything
// that isn't a number, null from Member included, gives "-" as a placeholder for the table.
std::string Number(const Json& value)
{
    if (value.is_number_integer()) {
        return std::to_string(value.get<long long>());
    }
    if (value.is_number()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", value.get<double>());
        return text;
    }
    return "-";
}

// What a wait took, for its "# matched" note.
std::string Describe(const Event& event)
{
    const tag_LPCCallBackData& record = event.record;
    // Tested first, so that a response from the server "0" is described as a response; past this
    // point a record from "0" is treated as one of its reports.
    if (record.is_response) {
        return "the response " + std::to_string(record.message_id) + " from " + record.source_id;
    }
    if (record.source_id == "0") {
        // Reports are named by method and, where they carry one, by id, for example
        // "componentClosed calculator". A report without an id shows the method alone.
        const std::string id = Text(Member(event.body, "data"), "id");
        return Text(event.body, "method") + (id.empty() ? std::string() : " " + id);
    }
    if (record.need_response) {
        return "the request " + std::to_string(record.message_id) + " from " + record.source_id;
    }
    return "a notification from " + record.source_id;
}

const char* const kBatchMethods[] = {"loadComponents", "unloadComponents", "unloadAllComponents"};

Json ParseBody(const std::string& body)
{
    return Json::parse(ValidUtf8(body), nullptr, false);
}

bool IsBatch(const std::string& body)
{
    const std::string method = Text(ParseBody(body), "method");
    return std::find(std::begin(kBatchMethods), std::end(kBatchMethods), method) !=
        std::end(kBatchMethods);
}

// The ids a batch request names: loadComponents entries' "id", or
// unloadComponents' strings.
std::vector<std::string> BatchIds(const std::string& body)
{
    std::vector<std::string> ids;
    const Json request = ParseBody(body);
    const Json list = Member(Member(request, "data"), "componentList");
    if (list.is_array()) {
        for (const Json& item : list) {
            const std::string id = item.is_string() ? item.get<std::string>() : Text(item, "id");
            if (!id.empty()) {
                ids.push_back(id);
            }
        }
    }
    return ids;
}

bool IsLoadWithoutEntries(const std::string& body)
{
    const Json request = ParseBody(body);
    const Json data = Member(request, "data");
    const Json list = Member(data, "componentList");
    return Text(request, "method") == "loadComponents" && data.is_object() &&
        (!list.is_array() || list.empty());
}

}  // namespace

bool ReadManifest(const std::string& path, std::vector<ComponentEntry>* entries,
    std::optional<int>* timeout_ms, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        *error = path + ": cannot open it";
        return false;
    }
    std::stringstream content;
    content << file.rdbuf();
    Json data;
    try {
        data = Json::parse(content.str());
    } catch (const Json::parse_error& parse_error) {
        *error = path + ": not a JSON object: " + parse_error.what();
        return false;
    }
    if (!data.is_object()) {
        *error = path + ": not a JSON object";
        return false;
    }
    if (data.contains("method")) {
        if (Text(data, "method") != "loadComponents") {
            *error = path + ": \"method\" must be \"loadComponents\"";
            return false;
        }
        data = Member(data, "data");
    }
    const Json list = Member(data, "componentList");
    if (!list.is_array() || list.empty()) {
        *error = path + ": no \"componentList\" entries";
        return false;
    }
    const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    for (const Json& item : list) {
        ComponentEntry entry;
        entry.id = Text(item, "id");
        entry.file_path = Text(item, "filePath");
        if (entry.id.empty() || entry.file_path.empty()) {
            *error = path + ": every entry needs a non-empty \"id\" and \"filePath\"";
            return false;
        }
        if (std::filesystem::path(entry.file_path).is_relative()) {
            entry.file_path = (folder / entry.file_path).lexically_normal().string();
        }
        const Json arguments = Member(item, "arguments");
        const bool all_strings = arguments.is_array() &&
            std::all_of(arguments.begin(), arguments.end(),
                [](const Json& argument) { return argument.is_string(); });
        if (!arguments.is_null() && !all_strings) {
            *error = path + ": \"arguments\" of " + entry.id + " must be an array of strings";
            return false;
        }
        if (all_strings) {
            for (const Json& argument : arguments) {
                entry.arguments.push_back(argument.get<std::string>());
            }
        }
        // The entry's other keys (environment, workingDirectory, waitFor,
        // restart) go to the server as they are; it checks them.
        for (auto it = item.begin(); it != item.end(); ++it) {
            if (it.key() != "id" && it.key() != "filePath" && it.key() != "arguments") {
                entry.options[it.key()] = it.value();
            }
        }
        const Json folder_option = Member(item, "workingDirectory");
        if (folder_option.is_string() && !folder_option.get<std::string>().empty() &&
            std::filesystem::path(folder_option.get<std::string>()).is_relative()) {
            entry.options["workingDirectory"] =
                (folder / folder_option.get<std::string>()).lexically_normal().string();
        }
        entries->push_back(entry);
    }
    const Json timeout = Member(data, "timeOut");
    if (timeout.is_number()) {
        *timeout_ms = timeout.get<int>();
    }
    return true;
}

// Takes ID=PATH[,ARG...] apart. In /work, `calc=bin/calc,-v,a=b` gives the id calc, the file
// /work/bin/calc and the arguments "-v" and "a=b". Arguments are appended, so the entry should
// come in fresh.
bool ParseComponentArg(const std::string& text, ComponentEntry* entry, std::string* error)
{
    const size_t equals = text.find('=');
    // In order: an empty id, no '=' at all, and nothing after the '='. Only the first '=' counts,
    // which leaves later ones free for the path and the arguments.
    if (equals == 0 || equals == std::string::npos || equals + 1 == text.size()) {
        *error = "\"" + text + "\" is not ID=PATH[,ARG...]";
        return false;
    }
    entry->id = text.substr(0, equals);
    std::stringstream rest(text.substr(equals + 1));
    std::string part;
    // A comma ends the path, so neither a path nor an argument can contain one.
    std::getline(rest, part, ',');
    // Unlike a path in a manifest, a relative one here counts from the working directory.
    entry->file_path = std::filesystem::absolute(part).lexically_normal().string();
    // `p,,a` yields an empty argument before "a", but a single trailing comma adds none, because
    // getline finds nothing after it and fails.
    while (std::getline(rest, part, ',')) {
        entry->arguments.push_back(part);
    }
    return true;
}

// Builds one batch: the manifests' entries come first, in the order given, then the ID=PATH ones,
// however the two were mixed on the command line. Since the batch has a single timeout, the
// largest from the manifests wins: 5000 and 20000 give 20000. It stays empty when no manifest sets
// one.
bool GatherEntries(const std::vector<std::string>& manifests,
    const std::vector<std::string>& component_args, std::vector<ComponentEntry>* entries,
    std::optional<int>* manifest_timeout_ms, std::string* error)
{
    for (const std::string& manifest : manifests) {
        std::optional<int> timeout;
        // timeout is declared anew for each manifest, so a value from one file isn't counted again
        // for a file that has none.
        if (!ReadManifest(manifest, entries, &timeout, error)) {
            return false;
        }
        if (timeout) {
            *manifest_timeout_ms = std::max(manifest_timeout_ms->value_or(-1), *timeout);
        }
    }
    for (const std::string& text : component_args) {
        ComponentEntry entry;
        if (!ParseComponentArg(text, &entry, error)) {
            return false;
        }
        entries->push_back(entry);
    }
    if (entries->empty()) {
        *error = "nothing to load";
        return false;
    }
    return true;
}

const char* CommandHelp()
{
    return R"(Commands, one a line, from stdin or a script (blank lines and lines that
start with '#' are skipped). An ID or other word may be quoted: "a b" (in
which \" and \\ stand for " and \) or 'a b'. A quoted word is never an
option, and -- ends the options: "call -- -x BODY" reaches the component
-x. BODY is the rest of the line as it is written.

  request [-H KEY=VALUE]... ID BODY
      Send BODY (the rest of the line) to component ID as a request. Prints
      "# request N sent to ID"; the response comes back as a record with
      "is_response":true and "message_id":N.
  call [-t MS] [-H KEY=VALUE]... ID BODY
      The same, but waits for the response and prints it as a record line.
  notify [-H KEY=VALUE]... ID BODY
      A one-way message. "notify 0 JSON" hands a batch to the server
      (loadComponents, unloadComponents, unloadAllComponents) without waiting.
  reply [-H KEY=VALUE]... ID MESSAGE_ID|last BODY
      Answer a request that component ID sent to the host; "last" is the
      newest one from ID.
  server JSON
      A request to the server "0", answered at once, e.g.
        server {"method":"getComponentProcessID","data":{"id":"calculator"}}
      The response is printed as a record line. Batches are not taken here
      (1500): they go through "notify 0" or "load".
  load [-t MS] COMPONENT...
      One batch: COMPONENT is ID=PATH[,ARG...] or a manifest file. Shows the
      progress and waits for the final report; MS is each component's time
      to connect.
  unload [-t MS] ID...
  unload-all [-t MS]
      Unload and wait for the final report; MS per component.
  ids                  list the loaded components
  pid ID               print a component's process id
  list                 the loaded components as a table: id, pid, state
                       (starting, connected, closing, restarting)
  status               the same with the time since each process started,
                       its CPU share (% of all processors) and private memory
                       (KiB), and the packets and bytes the bus sent to and
                       received from it. CPU and memory show "-" until the
                       library's monitor has two samples of a component,
                       within 0.7 s of its start (the tool starts the
                       monitor at the beginning of the session).
  top [-n COUNT] [-d MS]
                       status again every MS ms (default 1000), COUNT times;
                       on a terminal it redraws the screen until Ctrl-C
                       (which also ends the session), otherwise it prints the
                       table once by default
  monitor [-b BYTES] [ID...]
                       from now on print every packet the bus routes, one
                       line each, with up to BYTES of its body (default 64):
                         @ request 0 -> calculator id=3 size=24 "{\"op\":..."
                       kinds: request, response, notification, error (the
                       server's answer to a packet nobody took); with IDs,
                       only packets from or to one of them
  monitor off          stop printing them
  wait [-t MS] WHAT [ARG]
      Block until a record of this kind arrives:
        response [N|last]        the response to request N (default: the
                                 newest `request`)
        request [SOURCE]         a request from a component
        notification [SOURCE]    a notification from a component
        METHOD [ID]              a report of the server with this "method",
                                 e.g. "wait componentClosed calculator"; for
                                 loadComponents and unloadComponents only the
                                 final report, with ID among its components
      Waits take records from a queue: the oldest record of the session
      that matches and that no earlier wait took. So "notify calc ..."
      followed by "wait componentClosed calc" can't miss a quick answer, and
      two waits for a notification take the first and the second. A wait
      that succeeds prints "# matched record N: ...", N counting the
      records from 1.
  sleep MS             pause
  echo TEXT            print TEXT
  help                 this text
  quit                 unload everything and exit; so does the end of input

Without -t, wait and call give up after --wait-timeout ms. Ctrl-C ends a
load, unload, wait or sleep at once, then unloads everything and exits.
)";
}

// Both pointers are used by the handlers for as long as commands run, so the session and the
// output must outlive the runner.
CCommandRunner::CCommandRunner(CSession* session, COutput* output, CommandSettings settings)
    : ptr_session_(session), ptr_output_(output), settings_(settings)
{
}

void CCommandRunner::WarnRepeatedIds(const std::vector<std::string>& ids)
{
    std::set<std::string> seen;
    std::set<std::string> warned;
    for (const std::string& id : ids) {
        if (!seen.insert(id).second && warned.insert(id).second) {
            ptr_output_->Error("warning: the batch lists \"" + ValidUtf8(id) +
                "\" more than once; it is one component, loaded or unloaded once");
        }
    }
}

StepResult CCommandRunner::Fail(const std::string& message)
{
    ptr_output_->Error(message);
    return StepResult::kFailed;
}

// Runs one line and reports whether to go on, whether it failed, or whether to quit. Each handler
// receives the lexer placed just after the command word and parses its own options and arguments
// from there.
StepResult CCommandRunner::Run(const std::string& line)
{
    CLexer lexer(line);
    const std::optional<std::string> command = lexer.Next();
    // Blank lines and comments succeed without being echoed. Indexing [0] is fine since Next never
    // returns an empty word.
    if (!command || (*command)[0] == '#') {
        return StepResult::kOk;
    }
    if (settings_.echo && *command != "echo") {
        // A second lexer over the same line gives the whole line trimmed, and leaves the first one
        // standing after the command word. `echo` is left out because its text gets printed
        // anyway.
        ptr_output_->Line("> " + CLexer(line).Rest());
    }

    if (*command == "request" || *command == "call") {
        return Send(lexer, *command == "call");
    }
    if (*command == "notify") {
        return NotifyCommand(lexer);
    }
    if (*command == "reply") {
        return ReplyCommand(lexer);
    }
    if (*command == "server") {
        return Server(lexer.Rest());
    }
    if (*command == "load") {
        return Load(lexer);
    }
    if (*command == "unload" || *command == "unload-all") {
        return Unload(lexer, *command == "unload-all");
    }
    if (*command == "ids") {
        return Ids();
    }
    if (*command == "pid") {
        return Pid(lexer);
    }
    if (*command == "list" || *command == "status") {
        return Status(*command == "status");
    }
    if (*command == "top") {
        return Top(lexer);
    }
    if (*command == "monitor") {
        return Monitor(lexer);
    }
    if (*command == "wait") {
        return Wait(lexer);
    }
    if (*command == "sleep") {
        return Sleep(lexer);
    }
    if (*command == "echo") {
        ptr_output_->Line(lexer.Rest());
        return StepResult::kOk;
    }
    if (*command == "help") {
        ptr_output_->Line(CommandHelp());
        return StepResult::kOk;
    }
    // "exit" is accepted as a second spelling that the help text doesn't list. Nothing is unloaded
    // here; the caller acts on kQuit.
    if (*command == "quit" || *command == "exit") {
        return StepResult::kQuit;
    }
    return Fail("unknown command \"" + *command + "\"; \"help\" lists them");
}

// SendEx returns its answer directly instead of as a callback record, so one is rebuilt here to
// give `call` and `server` the same record line as other responses. The destination is "0", the id
// that the help's monitor example shows as the sender of the host's requests.
void CCommandRunner::PrintResponse(unsigned long long message_id, const tag_LPCResponseData& data)
{
    tag_LPCCallBackData record;
    record.message_id = message_id;
    record.is_response = true;
    record.source_id = data.source_id;
    record.destination_id = "0";
    record.extra_headers = data.extra_headers;
    record.body = data.body;
    ptr_output_->Record(record);
}

StepResult CCommandRunner::Send(CLexer& lexer, bool wait_for_response)
{
    CommandOptions options;
    std::string error;
    if (!ReadOptions(lexer, true, &options, &error)) {
        return Fail(error);
    }
    tag_LPCRequestData request;
    const std::optional<std::string> destination = lexer.Next();
    if (!destination) {
        return Fail(wait_for_response ? "usage: call [-t MS] [-H KEY=VALUE]... ID BODY"
                                      : "usage: request [-H KEY=VALUE]... ID BODY");
    }
    request.destination_id = *destination;
    request.extra_headers = options.headers;
    request.body = lexer.Rest();

    if (wait_for_response) {
        tag_LPCResponseData response;
        unsigned long long message_id = kNoMessageId;
        if (!SendEx(response, request, message_id,
                options.timeout_ms.value_or(settings_.wait_timeout_ms))) {
            return Fail(
                "call " + request.destination_id + " failed: error " + CodeText(GetLPCLastError()));
        }
        PrintResponse(message_id, response);
        return StepResult::kOk;
    }
    // Held across Send, so that the response's record, printed from a
    // library thread, can't come out before this line.
    const auto hold = ptr_output_->Hold();
    const unsigned long long message_id = lpcserver::Send(request);
    if (message_id == kNoMessageId) {
        return Fail("request to " + request.destination_id + " failed: error " +
            CodeText(GetLPCLastError()));
    }
    last_request_id_ = message_id;
    ptr_output_->Line(
        "# request " + std::to_string(message_id) + " sent to " + request.destination_id);
    return StepResult::kOk;
}

StepResult CCommandRunner::NotifyCommand(CLexer& lexer)
{
    CommandOptions options;
    std::string error;
    if (!ReadOptions(lexer, true, &options, &error)) {
        return Fail(error);
    }
    tag_LPCNotifyData notify;
    const std::optional<std::string> destination = lexer.Next();
    if (!destination) {
        return Fail("usage: notify [-H KEY=VALUE]... ID BODY");
    }
    notify.destination_id = *destination;
    notify.extra_headers = options.headers;
    notify.body = lexer.Rest();
    if (notify.destination_id == "0" && IsBatch(notify.body)) {
        WarnRepeatedIds(BatchIds(notify.body));
    }
    if (!lpcserver::Notify(notify)) {
        // A load batch with no entry fails without a code of its own: the
        // thread's last code is an older call's.
        if (notify.destination_id == "0" && IsLoadWithoutEntries(notify.body)) {
            return Fail("notify 0 failed: the loadComponents request lists no component "
                        "(\"componentList\" is missing, empty or not an array)");
        }
        return Fail(
            "notify " + notify.destination_id + " failed: error " + CodeText(GetLPCLastError()));
    }
    return StepResult::kOk;
}

StepResult CCommandRunner::ReplyCommand(CLexer& lexer)
{
    CommandOptions options;
    std::string error;
    if (!ReadOptions(lexer, true, &options, &error)) {
        return Fail(error);
    }
    const std::optional<std::string> destination = lexer.Next();
    const std::optional<std::string> id_text = lexer.Next();
    if (!destination || !id_text) {
        return Fail("usage: reply [-H KEY=VALUE]... ID MESSAGE_ID|last BODY");
    }
    tag_LPCReplyData reply;
    reply.destination_id = *destination;
    reply.extra_headers = options.headers;
    reply.body = lexer.Rest();
    if (*id_text == "last") {
        const std::optional<uint64_t> last = ptr_session_->LastRequestFrom(*destination);
        if (!last) {
            return Fail("no request from " + *destination + " to answer");
        }
        reply.message_id = *last;
    } else {
        char* end = nullptr;
        reply.message_id = std::strtoull(id_text->c_str(), &end, 10);
        if (*end != '\0') {
            return Fail("\"" + *id_text + "\" is not a message id");
        }
    }
    if (!lpcserver::Reply(reply)) {
        return Fail(
            "reply to " + reply.destination_id + " failed: error " + CodeText(GetLPCLastError()));
    }
    return StepResult::kOk;
}

StepResult CCommandRunner::Server(const std::string& body)
{
    tag_LPCRequestData request;
    request.destination_id = "0";
    request.body = body;
    tag_LPCResponseData response;
    unsigned long long message_id = kNoMessageId;
    if (!SendEx(response, request, message_id, settings_.wait_timeout_ms)) {
        const int code = GetLPCLastError();
        std::string message = "server request failed: error " + CodeText(code);
        if (code == kErrorUnknownMethod && IsBatch(body)) {
            message += "; batches go through \"notify 0 JSON\" or \"load\"";
        }
        return Fail(message);
    }
    PrintResponse(message_id, response);
    return StepResult::kOk;
}

StepResult CCommandRunner::LoadEntries(const std::vector<ComponentEntry>& entries, int timeout_ms)
{
    std::vector<std::string> ids;
    for (const ComponentEntry& entry : entries) {
        ids.push_back(entry.id);
    }
    WarnRepeatedIds(ids);
    ptr_output_->Line("# loading " + IdList(ids));
    return ptr_session_->Load(entries, timeout_ms) ? StepResult::kOk : StepResult::kFailed;
}

StepResult CCommandRunner::Load(CLexer& lexer)
{
    CommandOptions options;
    std::string error;
    // Headers are turned off, as a load has no message of its own to carry them; "-H" is then
    // reported as a bad option.
    if (!ReadOptions(lexer, false, &options, &error)) {
        return Fail(error);
    }
    std::vector<std::string> manifests;
    std::vector<std::string> component_args;
    // A word with an '=' anywhere is taken as ID=PATH and any other word as a manifest, so `load
    // a.json calc=/bin/calc` gives one of each. A manifest whose path contains '=' can't be named
    // here.
    while (const std::optional<std::string> word = lexer.Next()) {
        (word->find('=') == std::string::npos ? manifests : component_args).push_back(*word);
    }
    if (manifests.empty() && component_args.empty()) {
        return Fail("usage: load [-t MS] ID=PATH[,ARG...]|MANIFEST...");
    }
    std::vector<ComponentEntry> entries;
    std::optional<int> manifest_timeout;
    if (!GatherEntries(manifests, component_args, &entries, &manifest_timeout, &error)) {
        return Fail(error);
    }
    // The order is -t, then the manifests' timeout, then the setting: with `-t 3000` and a
    // manifest that says 20000, the load uses 3000.
    return LoadEntries(
        entries, options.timeout_ms.value_or(manifest_timeout.value_or(settings_.load_timeout_ms)));
}

StepResult CCommandRunner::Unload(CLexer& lexer, bool all)
{
    CommandOptions options;
    std::string error;
    if (!ReadOptions(lexer, false, &options, &error)) {
        return Fail(error);
    }
    std::vector<std::string> ids;
    while (const std::optional<std::string> word = lexer.Next()) {
        ids.push_back(*word);
    }
    if (all != ids.empty()) {
        return Fail(all ? "usage: unload-all [-t MS]" : "usage: unload [-t MS] ID...");
    }
    WarnRepeatedIds(ids);
    const int timeout = options.timeout_ms.value_or(settings_.unload_timeout_ms);
    return ptr_session_->Unload(ids, timeout, true) ? StepResult::kOk : StepResult::kFailed;
}

StepResult CCommandRunner::Ids()
{
    const std::optional<std::vector<std::string>> ids = ptr_session_->LoadedIds();
    if (!ids) {
        return StepResult::kFailed;
    }
    ptr_output_->Line("# loaded: " + (ids->empty() ? std::string("(none)") : IdList(*ids)));
    return StepResult::kOk;
}

StepResult CCommandRunner::Pid(CLexer& lexer)
{
    const std::optional<std::string> id = lexer.Next();
    if (!id) {
        return Fail("usage: pid ID");
    }
    const Json body = {{"method", "getComponentProcessID"}, {"data", {{"id", ValidUtf8(*id)}}}};
    const std::optional<std::string> response = ptr_session_->ServerCall(body.dump());
    if (!response) {
        return StepResult::kFailed;
    }
    const Json pid = Member(Member(Json::parse(*response, nullptr, false), "data"), "pid");
    if (!pid.is_number_integer() || pid.get<long long>() <= 0) {
        return Fail(*id + " is not loaded");
    }
    ptr_output_->Line("# pid of " + IdList({*id}) + ": " + std::to_string(pid.get<long long>()));
    return StepResult::kOk;
}

// Builds the table for `list`, `status` and `top`; figures adds the seven columns after STATE. The
// cells are pushed by position, so the header and the code that fills a row must change together.
std::string CCommandRunner::StatusTable(const Json& list, bool figures)
{
    std::vector<std::vector<std::string>> rows;
    if (figures) {
        // TX: what the bus sent the component; RX: what it received from it.
        rows.push_back(
            {"ID", "PID", "STATE", "UP", "CPU%", "MEM KiB", "TX", "TX BYTES", "RX", "RX BYTES"});
    } else {
        rows.push_back({"ID", "PID", "STATE"});
    }
    for (const Json& item : list) {
        std::vector<std::string> row = {
            Text(item, "id"), Number(Member(item, "pid")), Text(item, "state")};
        if (figures) {
            row.push_back(Number(Member(item, "uptimeSeconds")) + "s");
            const Json cpu = Member(item, "cpuPercent");
            // The conversion to double makes Number take its one-decimal branch, so a whole value
            // shows as "12.0" and the column looks alike whether the JSON held an integer or a
            // fraction.
            row.push_back(cpu.is_number() ? Number(Json(cpu.get<double>())) : "-");
            // The order of these keys is that of the last five headings, MEM KiB to RX BYTES.
            for (const char* key :
                {"memoryKiB", "packetsSent", "bytesSent", "packetsReceived", "bytesReceived"}) {
                row.push_back(Number(Member(item, key)));
            }
        }
        rows.push_back(row);
    }
    // The header row is there even for an empty list, so the text is never empty and ends in the
    // newline that is removed next.
    std::string text = Table(rows);
    text.pop_back();  // Line adds the newline
    return text;
}

// `list` and `status` make the same query and differ only in the columns shown. A failed query
// gives no value, while an empty list prints a note and counts as success.
StepResult CCommandRunner::Status(bool figures)
{
    const std::optional<Json> list = ptr_session_->ComponentStatus();
    if (!list) {
        return StepResult::kFailed;
    }
    ptr_output_->Line(
        list->empty() ? std::string("# no components loaded") : StatusTable(*list, figures));
    return StepResult::kOk;
}

StepResult CCommandRunner::Top(CLexer& lexer)
{
    int count = StdoutIsTerminal() ? 0 : 1;  // 0: until Ctrl-C
    int delay_ms = 1000;
    while (const std::optional<std::string> option = lexer.PeekOption()) {
        lexer.Next();
        const std::optional<std::string> value = lexer.Next();
        const std::optional<int> number = value ? ParseMs(*value) : std::nullopt;
        if (!number || *number < 0 || (*option != "-n" && *option != "-d")) {
            return Fail("usage: top [-n COUNT] [-d MS]");
        }
        (*option == "-n" ? count : delay_ms) = *number;
    }
    const bool screen = StdoutIsTerminal();
    const auto never = [](const Event&) { return false; };
    for (int i = 0; count == 0 || i < count; ++i) {
        if (i > 0 &&
            ptr_session_->WaitFor(ptr_session_->LastSeq(), never, delay_ms, true, nullptr) ==
                WaitResult::kInterrupted) {
            return StepResult::kOk;  // Ctrl-C ends top, and with it the session
        }
        const std::optional<Json> list = ptr_session_->ComponentStatus();
        if (!list) {
            return StepResult::kFailed;
        }
        const std::string table =
            list->empty() ? std::string("# no components loaded") : StatusTable(*list, true);
        if (screen) {
            ptr_output_->Screen("lpchost top: every " + std::to_string(delay_ms) +
                " ms, Ctrl-C to end\n\n" + table + "\n");
        } else {
            ptr_output_->Line(table);
        }
    }
    return StepResult::kOk;
}

StepResult CCommandRunner::Monitor(CLexer& lexer)
{
    size_t body_bytes = 64;
    while (const std::optional<std::string> option = lexer.PeekOption()) {
        lexer.Next();
        const std::optional<std::string> value = lexer.Next();
        const std::optional<int> number = value ? ParseMs(*value) : std::nullopt;
        if (*option != "-b" || !number || *number < 0) {
            return Fail("usage: monitor [-b BYTES] [ID...] | monitor off");
        }
        body_bytes = static_cast<size_t>(*number);
    }
    std::vector<std::string> ids;
    while (const std::optional<std::string> word = lexer.Next()) {
        ids.push_back(*word);
    }
    if (ids.size() == 1 && ids[0] == "off") {
        ptr_session_->StopMonitor();
        ptr_output_->Line("# monitor off");
        return StepResult::kOk;
    }
    ptr_output_->Line(ids.empty() ? std::string("# monitoring every packet")
                                  : "# monitoring the packets of " + IdList(ids));
    ptr_session_->StartMonitor(ids, body_bytes);
    return StepResult::kOk;
}

// Turns the words into a predicate over events and lets the session look for the first record that
// fits. The three branches cover responses, messages from components, and reports of the server.
StepResult CCommandRunner::Wait(CLexer& lexer)
{
    CommandOptions options;
    std::string error;
    if (!ReadOptions(lexer, false, &options, &error)) {
        return Fail(error);
    }
    const std::optional<std::string> what = lexer.Next();
    const std::optional<std::string> arg = lexer.Next();
    // A third word is refused rather than ignored, so a misplaced option such as `wait response 3
    // -t 100` is an error.
    if (!what || lexer.Next()) {
        return Fail("usage: wait [-t MS] response|request|notification|METHOD [ARG]");
    }
    std::function<bool(const Event&)> match;
    if (*what == "response") {
        unsigned long long id = 0;
        if (!arg || *arg == "last") {
            if (!last_request_id_) {
                return Fail("wait response: no request sent yet");
            }
            id = *last_request_id_;
        } else {
            char* end = nullptr;
            id = std::strtoull(arg->c_str(), &end, 10);
            if (*end != '\0') {
                return Fail("\"" + *arg + "\" is not a message id");
            }
        }
        // Captured by value because id goes out of scope before WaitFor runs the predicate; the
        // other branches copy their captures for the same reason.
        match = [id](const Event& event) {
            return event.record.is_response && event.record.message_id == id;
        };
    } else if (*what == "request" || *what == "notification") {
        const bool request = *what == "request";
        match = [request, arg](const Event& event) {
            const tag_LPCCallBackData& record = event.record;
            // Records from "0" are left out, since the server's reports are waited for by METHOD.
            // need_response is what tells a request from a notification.
            return record.source_id != "0" && !record.is_response &&
                record.need_response == request && (!arg || record.source_id == *arg);
        };
    } else {
        // Any other word is taken as a method name without a check, so a misspelled one isn't
        // refused but runs into the timeout.
        const std::string method = *what;
        match = [method, arg](const Event& event) {
            const tag_LPCCallBackData& record = event.record;
            if (record.source_id != "0" || record.is_response ||
                Text(event.body, "method") != method) {
                return false;
            }
            const Json data = Member(event.body, "data");
            const bool batch = method == "loadComponents" || method == "unloadComponents";
            const Json complete = Member(data, "complete");
            // These two methods also report progress; only a report whose "complete" is the
            // boolean true counts, so a wait can't end halfway through a batch.
            if (batch && !(complete.is_boolean() && complete.get<bool>())) {
                return false;
            }
            // Batch reports name their components in a list instead of a single id: `wait
            // loadComponents calc` matches a final report whose "componentLoaded" is
            // ["calc","log"]. If calc isn't in the list, the report doesn't match and the wait
            // goes on.
            return !arg || Text(data, "id") == *arg ||
                (method == "loadComponents" && Contains(Member(data, "componentLoaded"), *arg)) ||
                (method == "unloadComponents" && Contains(Member(data, "componentUnloaded"), *arg));
        };
    }
    const int timeout = options.timeout_ms.value_or(settings_.wait_timeout_ms);
    Event found;
    // Starts from 0, so records that arrived before this command count too; a quick answer isn't
    // missed. Sleep and Top start from LastSeq instead, as they want no record.
    switch (ptr_session_->WaitFor(0, match, timeout, true, &found)) {
    case WaitResult::kMatched:
        ptr_output_->Line("# matched record " + std::to_string(found.seq) + ": " + Describe(found));
        return StepResult::kOk;
    case WaitResult::kInterrupted:
        // Ctrl-C ends the wait without an error line, unlike a timeout, which is reported below.
        return StepResult::kFailed;
    case WaitResult::kTimedOut:
        break;
    }
    std::string what_text = *what + (arg ? " " + *arg : std::string());
    return Fail(
        "wait " + what_text + ": nothing matched within " + std::to_string(timeout) + " ms");
}

// Pauses through the session's WaitFor with a predicate that matches nothing, so that Ctrl-C ends
// it at once. Running out of time is the normal end here and gives kOk; an interrupt gives
// kFailed, where Top returns kOk.
StepResult CCommandRunner::Sleep(CLexer& lexer)
{
    const std::optional<std::string> word = lexer.Next();
    const std::optional<int> ms = word ? ParseMs(*word) : std::nullopt;
    if (!ms || *ms < 0) {
        return Fail("usage: sleep MS");
    }
    const auto never = [](const Event&) { return false; };
    const WaitResult result =
        ptr_session_->WaitFor(ptr_session_->LastSeq(), never, *ms, true, nullptr);
    return result == WaitResult::kInterrupted ? StepResult::kFailed : StepResult::kOk;
}

}  // namespace lpchost
