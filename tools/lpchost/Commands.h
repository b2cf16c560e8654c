// The command language of stdin and script files: one command a line.
// CommandHelp() is the reference; --help prints it.
#pragma once

#include "Session.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lpchost {

class CLexer;
class COutput;

enum class StepResult { kOk, kFailed, kQuit };

struct CommandSettings {
    int wait_timeout_ms = 10000;  // wait, call
    int load_timeout_ms = 10000;  // per component, unless a manifest says otherwise
    int unload_timeout_ms = 5000;  // per component
    bool echo = false;  // print each command as "> command" before running it
};

// A path from the tool's text, and back: the text is UTF-8 on Windows, where
// a path made from a narrow string would take it in the ANSI code page, and
// the file system's bytes elsewhere.
std::filesystem::path PathOf(const std::string& text);
std::string TextOf(const std::filesystem::path& path);

// Reads a manifest in the loadComponents format: the whole request
// {"method":"loadComponents","data":{...}} or just its data object. Relative
// file paths are taken from the manifest's folder. *timeout_ms is set when
// the manifest has a "timeOut".
bool ReadManifest(const std::string& path, std::vector<ComponentEntry>* entries,
    std::optional<int>* timeout_ms, std::string* error);

// ID=PATH[,ARG...]; a relative PATH is taken from the current folder.
bool ParseComponentArg(const std::string& text, ComponentEntry* entry, std::string* error);

// Every manifest's entries, then every ID=PATH text. *manifest_timeout_ms
// is the largest "timeOut" the manifests give, if any.
bool GatherEntries(const std::vector<std::string>& manifests,
    const std::vector<std::string>& component_args, std::vector<ComponentEntry>* entries,
    std::optional<int>* manifest_timeout_ms, std::string* error);

const char* CommandHelp();

// Runs commands; main thread only.
class CCommandRunner {
public:
    CCommandRunner(CSession* session, COutput* output, CommandSettings settings);

    // One line. Blank lines and lines starting with '#' do nothing.
    StepResult Run(const std::string& line);

    // One load batch; timeout_ms per component.
    StepResult LoadEntries(const std::vector<ComponentEntry>& entries, int timeout_ms);

    // The components of getComponentStatus as a table: id, pid and state,
    // and with `figures` uptime, CPU, memory and traffic (lpcctl too).
    static std::string StatusTable(const nlohmann::json& list, bool figures);

private:
    StepResult Send(CLexer& lexer, bool wait_for_response);
    StepResult NotifyCommand(CLexer& lexer);
    StepResult ReplyCommand(CLexer& lexer);
    StepResult Server(const std::string& body);
    StepResult Load(CLexer& lexer);
    StepResult Unload(CLexer& lexer, bool all);
    StepResult Ids();
    StepResult Pid(CLexer& lexer);
    // list (id, pid, state) or, with `figures`, status.
    StepResult Status(bool figures);
    StepResult Top(CLexer& lexer);
    StepResult Monitor(CLexer& lexer);
    StepResult Wait(CLexer& lexer);
    StepResult Sleep(CLexer& lexer);
    void PrintResponse(unsigned long long message_id, const lpcserver::tag_LPCResponseData& data);
    StepResult Fail(const std::string& message);
    // A warning for each id a batch names more than once.
    void WarnRepeatedIds(const std::vector<std::string>& ids);

    CSession* ptr_session_;
    COutput* ptr_output_;
    CommandSettings settings_;
    std::optional<unsigned long long> last_request_id_;  // of the newest `request`
};

}  // namespace lpchost
