#include "Commands.h"

#include "JsonText.h"
#include "Output.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace lpchost {

using namespace lpcserver;

// Splits a command line into words, and hands out the rest of the line
// verbatim, for bodies with spaces.
class CLexer {
public:
    explicit CLexer(const std::string& line) : line_(line) { }

    std::optional<std::string> Next()
    {
        SkipSpace();
        if (pos_ >= line_.size()) {
            return std::nullopt;
        }
        const size_t start = pos_;
        while (pos_ < line_.size() && !std::isspace(static_cast<unsigned char>(line_[pos_]))) {
            ++pos_;
        }
        return line_.substr(start, pos_ - start);
    }

    std::optional<std::string> PeekOption()
    {
        const size_t saved = pos_;
        std::optional<std::string> word = Next();
        pos_ = saved;
        return word && word->size() > 1 && (*word)[0] == '-' ? word : std::nullopt;
    }

    std::string Rest()
    {
        SkipSpace();
        size_t end = line_.size();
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

    const std::string& line_;
    size_t pos_ = 0;
};

namespace {

std::optional<int> ParseMs(const std::string& text)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < -1 || value > 24L * 3600 * 1000) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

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
            *error = "bad option " + *option + (value ? " " + *value : std::string());
            return false;
        }
    }
    return true;
}

std::string Join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

bool Contains(const QJsonValue& list, const std::string& id)
{
    const QJsonArray array = list.toArray();
    return std::any_of(array.begin(), array.end(),
        [&id](const QJsonValue& value) { return value.toString().toStdString() == id; });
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
    QJsonParseError parse_error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(content.str()), &parse_error);
    if (!document.isObject()) {
        *error = path + ": not a JSON object: " + parse_error.errorString().toStdString();
        return false;
    }
    QJsonObject data = document.object();
    if (data.contains(QStringLiteral("method"))) {
        if (data.value(QStringLiteral("method")).toString() != QLatin1String("loadComponents")) {
            *error = path + ": \"method\" must be \"loadComponents\"";
            return false;
        }
        data = data.value(QStringLiteral("data")).toObject();
    }
    const QJsonArray list = data.value(QStringLiteral("componentList")).toArray();
    if (list.isEmpty()) {
        *error = path + ": no \"componentList\" entries";
        return false;
    }
    const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    for (const QJsonValue& value : list) {
        const QJsonObject item = value.toObject();
        ComponentEntry entry;
        entry.id = item.value(QStringLiteral("id")).toString().toStdString();
        entry.file_path = item.value(QStringLiteral("filePath")).toString().toStdString();
        if (entry.id.empty() || entry.file_path.empty()) {
            *error = path + ": every entry needs a non-empty \"id\" and \"filePath\"";
            return false;
        }
        if (std::filesystem::path(entry.file_path).is_relative()) {
            entry.file_path = (folder / entry.file_path).lexically_normal().string();
        }
        const QJsonValue arguments = item.value(QStringLiteral("arguments"));
        if (!arguments.isUndefined() && !arguments.isArray()) {
            *error = path + ": \"arguments\" of " + entry.id + " must be an array of strings";
            return false;
        }
        for (const QJsonValue& argument : arguments.toArray()) {
            if (!argument.isString()) {
                *error = path + ": \"arguments\" of " + entry.id + " must be an array of strings";
                return false;
            }
            entry.arguments.push_back(argument.toString().toStdString());
        }
        entries->push_back(entry);
    }
    const QJsonValue timeout = data.value(QStringLiteral("timeOut"));
    if (timeout.isDouble()) {
        *timeout_ms = timeout.toInt();
    }
    return true;
}

bool ParseComponentArg(const std::string& text, ComponentEntry* entry, std::string* error)
{
    const size_t equals = text.find('=');
    if (equals == 0 || equals == std::string::npos || equals + 1 == text.size()) {
        *error = "\"" + text + "\" is not ID=PATH[,ARG...]";
        return false;
    }
    entry->id = text.substr(0, equals);
    std::stringstream rest(text.substr(equals + 1));
    std::string part;
    std::getline(rest, part, ',');
    entry->file_path = std::filesystem::absolute(part).lexically_normal().string();
    while (std::getline(rest, part, ',')) {
        entry->arguments.push_back(part);
    }
    return true;
}

bool GatherEntries(const std::vector<std::string>& manifests,
    const std::vector<std::string>& component_args, std::vector<ComponentEntry>* entries,
    std::optional<int>* manifest_timeout_ms, std::string* error)
{
    for (const std::string& manifest : manifests) {
        std::optional<int> timeout;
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
start with '#' are skipped):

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
      The response is printed as a record line.
  load [-t MS] COMPONENT...
      One batch: COMPONENT is ID=PATH[,ARG...] or a manifest file. Shows the
      progress and waits for the final report; MS is each component's time
      to connect.
  unload [-t MS] ID...
  unload-all [-t MS]
      Unload and wait for the final report; MS per component.
  ids                  list the loaded components
  pid ID               print a component's process id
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
      A wait sees the records that arrived since the previous command began
      and that no earlier wait took; "wait response" sees all of them.
  sleep MS             pause
  echo TEXT            print TEXT
  help                 this text
  quit                 unload everything and exit; so does the end of input

Without -t, wait and call give up after --wait-timeout ms. Ctrl-C ends a
load, unload, wait or sleep at once, then unloads everything and exits.
)";
}

CCommandRunner::CCommandRunner(CSession* session, COutput* output, CommandSettings settings)
    : ptr_session_(session), ptr_output_(output), settings_(settings)
{
}

StepResult CCommandRunner::Fail(const std::string& message)
{
    ptr_output_->Error(message);
    return StepResult::kFailed;
}

StepResult CCommandRunner::Run(const std::string& line)
{
    CLexer lexer(line);
    const std::optional<std::string> command = lexer.Next();
    if (!command || (*command)[0] == '#') {
        return StepResult::kOk;
    }
    previous_mark_ = current_mark_;
    current_mark_ = ptr_session_->LastSeq();
    if (settings_.echo && *command != "echo") {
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
    if (*command == "quit" || *command == "exit") {
        return StepResult::kQuit;
    }
    return Fail("unknown command \"" + *command + "\"; \"help\" lists them");
}

void CCommandRunner::PrintResponse(unsigned long long message_id, const tag_LPCResponseData& data)
{
    tag_LPCCallBackData record;
    record.message_id = message_id;
    record.is_response = true;
    record.source_id = data.source_id;
    record.destination_id = "0";
    record.extra_headers = data.extra_headers;
    record.body = data.body;
    ptr_output_->Line(RecordLine(record));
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
            return Fail("call " + request.destination_id + " failed: error " +
                ErrorText(GetLPCLastError()));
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
            ErrorText(GetLPCLastError()));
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
    if (!lpcserver::Notify(notify)) {
        return Fail(
            "notify " + notify.destination_id + " failed: error " + ErrorText(GetLPCLastError()));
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
            "reply to " + reply.destination_id + " failed: error " + ErrorText(GetLPCLastError()));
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
        return Fail("server request failed: error " + ErrorText(GetLPCLastError()));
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
    ptr_output_->Line("# loading " + Join(ids));
    return ptr_session_->Load(entries, timeout_ms) ? StepResult::kOk : StepResult::kFailed;
}

StepResult CCommandRunner::Load(CLexer& lexer)
{
    CommandOptions options;
    std::string error;
    if (!ReadOptions(lexer, false, &options, &error)) {
        return Fail(error);
    }
    std::vector<std::string> manifests;
    std::vector<std::string> component_args;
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
    const int timeout = options.timeout_ms.value_or(settings_.unload_timeout_ms);
    return ptr_session_->Unload(ids, timeout, true) ? StepResult::kOk : StepResult::kFailed;
}

StepResult CCommandRunner::Ids()
{
    const std::optional<std::vector<std::string>> ids = ptr_session_->LoadedIds();
    if (!ids) {
        return StepResult::kFailed;
    }
    ptr_output_->Line("# loaded: " + (ids->empty() ? std::string("(none)") : Join(*ids)));
    return StepResult::kOk;
}

StepResult CCommandRunner::Pid(CLexer& lexer)
{
    const std::optional<std::string> id = lexer.Next();
    if (!id) {
        return Fail("usage: pid ID");
    }
    QJsonObject data;
    data.insert(QStringLiteral("id"), QString::fromStdString(*id));
    QJsonObject body;
    body.insert(QStringLiteral("method"), QStringLiteral("getComponentProcessID"));
    body.insert(QStringLiteral("data"), data);
    const std::optional<std::string> response =
        ptr_session_->ServerCall(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
    if (!response) {
        return StepResult::kFailed;
    }
    const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(*response))
                                   .object()
                                   .value(QStringLiteral("data"))
                                   .toObject();
    const qint64 pid = answer.value(QStringLiteral("pid")).toVariant().toLongLong();
    if (pid <= 0) {
        return Fail(*id + " is not loaded");
    }
    ptr_output_->Line("# pid of " + *id + ": " + std::to_string(pid));
    return StepResult::kOk;
}

StepResult CCommandRunner::Wait(CLexer& lexer)
{
    CommandOptions options;
    std::string error;
    if (!ReadOptions(lexer, false, &options, &error)) {
        return Fail(error);
    }
    const std::optional<std::string> what = lexer.Next();
    const std::optional<std::string> arg = lexer.Next();
    if (!what || lexer.Next()) {
        return Fail("usage: wait [-t MS] response|request|notification|METHOD [ARG]");
    }
    std::function<bool(const Event&)> match;
    uint64_t after = previous_mark_;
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
        after = 0;
        match = [id](const Event& event) {
            return event.record.is_response && event.record.message_id == id;
        };
    } else if (*what == "request" || *what == "notification") {
        const bool request = *what == "request";
        match = [request, arg](const Event& event) {
            const tag_LPCCallBackData& record = event.record;
            return record.source_id != "0" && !record.is_response &&
                record.need_response == request && (!arg || record.source_id == *arg);
        };
    } else {
        const std::string method = *what;
        match = [method, arg](const Event& event) {
            const tag_LPCCallBackData& record = event.record;
            if (record.source_id != "0" || record.is_response ||
                event.body.value(QStringLiteral("method")).toString().toStdString() != method) {
                return false;
            }
            const QJsonObject data = event.body.value(QStringLiteral("data")).toObject();
            const bool batch = method == "loadComponents" || method == "unloadComponents";
            if (batch && !data.value(QStringLiteral("complete")).toBool()) {
                return false;
            }
            return !arg || data.value(QStringLiteral("id")).toString().toStdString() == *arg ||
                (batch && method == "loadComponents" &&
                    Contains(data.value(QStringLiteral("componentLoaded")), *arg)) ||
                (batch && method == "unloadComponents" &&
                    Contains(data.value(QStringLiteral("componentUnloaded")), *arg));
        };
    }
    const int timeout = options.timeout_ms.value_or(settings_.wait_timeout_ms);
    switch (ptr_session_->WaitFor(after, match, timeout, true, nullptr)) {
    case WaitResult::kMatched:
        return StepResult::kOk;
    case WaitResult::kInterrupted:
        return StepResult::kFailed;
    case WaitResult::kTimedOut:
        break;
    }
    std::string what_text = *what + (arg ? " " + *arg : std::string());
    return Fail(
        "wait " + what_text + ": nothing matched within " + std::to_string(timeout) + " ms");
}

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
