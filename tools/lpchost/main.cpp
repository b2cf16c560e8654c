// lpchost: a host for trying components. Starts the bus in own-thread mode,
// loads components, prints every callback record as one JSON line and runs
// commands from stdin or a script. `lpchost --help` tells the rest.
//
// A plain program: the library brings its own Qt thread and application
// object, so nothing here touches Qt's application before lpcserver::Init.
#include "Commands.h"
#include "Output.h"
#include "Session.h"
#include "Signals.h"

#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#if !defined(LPC_LOG_STDERR)
#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
// Defined here so that Run can use one name on both platforms; 0 is standard input's descriptor in
// the Windows C runtime as well.
#define STDIN_FILENO 0
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace {

using namespace lpchost;

// These numbers are also spelled out under "Exit status" in kUsage, so both change together. The
// status for a signal, 128+N, is worked out at the end of Run.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoBus = 3;

// ParseOptions prints this, followed by CommandHelp(). The default time-outs quoted here are only
// text: the ones in force are the initial values of CommandSettings, which have to agree with
// them.
const char kUsage[] = R"(Usage: lpchost [OPTION]...

Makes this process the hub of a local message bus, loads components, prints
every message the host receives as one JSON line, and runs commands from
stdin (or a script). At the end (quit, end of input, Ctrl-C) it unloads every
component.

Options:
  --name NAME             the bus name (default lpchost-<pid>); a name without
                          '/' is a socket in $TMPDIR, or /tmp
  --manifest FILE         load the components of a manifest at start; it has
                          the form of a loadComponents request:
                            {"method":"loadComponents","data":{"componentList":
                             [{"id":"calc","filePath":"/abs/prog","arguments":[]}],
                             "timeOut":10000}}
                          relative file paths are taken from FILE's folder
  --component ID=PATH[,ARG...]
                          load one component at start; it is started as
                          PATH <bus name> ID ARG...   (both options repeat;
                          all go into one batch)
  --script FILE           read commands from FILE instead of stdin
  --demo                  the example session: the example components'
                          manifest, then demo-session.txt next to it
                          (--script runs another session on them)
  --load-timeout MS       each component's time to connect (default 10000;
                          a manifest's "timeOut" comes first)
  --unload-timeout MS     each component's time to exit when unloaded
                          (default 5000)
  --wait-timeout MS       time-out of wait and call without -t (default 10000)
  --keep-going            a script carries on after a failed command (the
                          exit status still reports it)
  --no-control            refuse lpcctl: open no control socket (by default
                          lpcctl of the same user may look and change)
  --control-read-only     lpcctl may look (list, status, top, monitor) but
                          not load or unload
  --pretty                print each record over several lines, with a JSON
                          body shown as JSON (for reading on a terminal)
  --verbose               also show the library's progress log and its
                          developer traces (Qt category lpcserver.trace)
  --version               the version, and exit
  --help                  this text

Output. stdout: each callback record is one line of JSON, fields in this order:
  {"message_id":3,"is_response":true,"need_response":false,"source_id":"calculator",
   "destination_id":"0","extra_headers":{},"body":"{\"result\":5}"}
The body is a JSON string. Server reports (source_id "0") include load and
unload progress, shown also as a bar on a terminal or as "# load ..." lines
otherwise, and "componentClosed" when a component's process ends on its own.
Other lines are for people: "# ..." notes, "> command" for each command
that did not come from a terminal, the tables of list, status and top, and
"@ ..." lines of monitor. Errors go to stderr as "lpchost: ...", and so do
the library's warnings and errors ("lpcserver: ERROR Component calc: no such
file: ..."), which say why a component failed; components' own output goes
where the host's goes.

Exit status: 0 all went well; 1 a load or a command failed (a script, or
commands piped in, stop at the first failure unless --keep-going; a command
typed on a terminal may fail without consequence); 2 bad usage or manifest;
3 the bus did not start; 128+N ended by signal N (130 for Ctrl-C).

)";

// ParseOptions fills this from the command line, and Run completes it: a missing name is made up,
// echo is set in `settings`, and --demo adds its manifest and, unless one was named, its script.
struct Options {
    std::string name;
    std::vector<std::string> manifests;
    std::vector<std::string> components;
    std::string script;
    bool demo = false;
    bool keep_going = false;
    bool verbose = false;
    bool pretty = false;
    bool control = true;  // lpcctl may attach
    bool control_changes = true;  // and load and unload
    CommandSettings settings;
};

// Takes a whole decimal number from -1 to 86400000 (24 hours); a negative time-out means no limit
// to the waits in CSession. "12s" is refused because strtol stops at the 's', and "" by the first
// test, since there the end of the text is reached without a digit. A number too big for long
// comes back as the largest one and fails the upper bound. On failure *value keeps its default.
bool ParseMs(const char* text, int* value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || parsed < -1 || parsed > 24L * 3600 * 1000) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

// 0 to go on, else the exit status.
int ParseOptions(const std::vector<std::string>& arguments, Options* options)
{
    const size_t argc = arguments.size();
    for (size_t i = 1; i < argc; ++i) {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(CommandHelp(), stdout);
            // Negative means there is nothing left to do; Main turns it into exit status 0.
            return -1;
        }
        if (option == "--demo") {
            options->demo = true;
            continue;
        }
        if (option == "--keep-going") {
            options->keep_going = true;
            continue;
        }
        if (option == "--verbose" || option == "-v") {
            options->verbose = true;
            continue;
        }
        if (option == "--pretty") {
            options->pretty = true;
            continue;
        }
        if (option == "--no-control") {
            options->control = false;
            continue;
        }
        if (option == "--control-read-only") {
            options->control_changes = false;
            continue;
        }
        if (option == "--version") {
            std::printf("lpchost %s\n", LPCHOST_VERSION);
            return -1;
        }
        // From here on each option takes a value, so a new flag without one has to be handled
        // above. An unknown option ends up here when it is the last argument, and in the final
        // else below when something follows it.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "lpchost: unknown option or missing value: %s\n", option.c_str());
            return kExitUsage;
        }
        // The next argument is taken as it stands, even if it begins with "--". The extra step of
        // `i` keeps the loop from reading it as an option.
        const std::string& value = arguments[++i];
        bool ok = true;
        if (option == "--name") {
            options->name = value;
        } else if (option == "--manifest") {
            options->manifests.push_back(value);
        } else if (option == "--component") {
            options->components.push_back(value);
        } else if (option == "--script") {
            options->script = value;
        } else if (option == "--load-timeout") {
            ok = ParseMs(value.c_str(), &options->settings.load_timeout_ms);
        } else if (option == "--unload-timeout") {
            ok = ParseMs(value.c_str(), &options->settings.unload_timeout_ms);
        } else if (option == "--wait-timeout") {
            ok = ParseMs(value.c_str(), &options->settings.wait_timeout_ms);
        } else {
            std::fprintf(stderr, "lpchost: unknown option %s; see --help\n", option.c_str());
            return kExitUsage;
        }
        if (!ok) {
            std::fprintf(stderr, "lpchost: %s wants milliseconds, not \"%s\"\n", option.c_str(),
                value.c_str());
            return kExitUsage;
        }
    }
    return 0;
}

// The example files: installed next to the installed tool, or in the build
// tree this tool was built in. Asks the application object for the tool's
// folder, so only once the bus runs.
std::string FindExamplesDir()
{
#if defined(_WIN32)
    const std::string self = QCoreApplication::applicationDirPath().toStdString();
#else
    // On POSIX systems a file name is bytes: encodeName gives them in the form the file calls
    // take, where toStdString on the QString would always give UTF-8.
    const std::string self =
        QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
#endif
    std::vector<std::filesystem::path> candidates;
    if (!self.empty()) {
        candidates.push_back(PathOf(self) / LPCHOST_EXAMPLES_FROM_BINDIR);
    }
    candidates.push_back(PathOf(LPCHOST_BUILD_EXAMPLES_DIR));
    std::error_code error;
    for (const std::filesystem::path& dir : candidates) {
        // Tried in order, so an installed copy comes before the build tree. With the error
        // argument, a folder that can't be looked into counts as absent instead of throwing.
        if (std::filesystem::exists(dir / "manifest.json", error)) {
            return TextOf(dir.lexically_normal());
        }
    }
    return std::string();
}

// Reads the whole script before its first command runs, so a file that can't be opened is found
// out early and later changes to it don't affect the session. Lines are added to what *lines
// already holds.
bool ReadScript(const std::string& path, std::vector<std::string>* lines)
{
    std::ifstream file(PathOf(path));
    if (!file.is_open()) {
        std::fprintf(stderr, "lpchost: cannot read the script %s\n", path.c_str());
        return false;
    }
    for (std::string line; std::getline(file, line);) {
        lines->push_back(line);
    }
    return true;
}

// --demo's manifest first, and its session unless --script names another.
bool PrepareDemo(Options* options, std::vector<std::string>* script)
{
    const std::string dir = FindExamplesDir();
    if (dir.empty()) {
        std::fprintf(stderr,
            "lpchost: --demo: the example files are neither installed next to "
            "this program nor in its build tree\n");
        return false;
    }
    // Put in front, so manifests given on the command line come after the example's own in the one
    // batch.
    options->manifests.insert(options->manifests.begin(), dir + "/manifest.json");
    // Filling in options->script also decides where commands come from: Run's loop reads `script`
    // when this name is set and stdin otherwise.
    if (options->script.empty()) {
        options->script = dir + "/demo-session.txt";
    }
    return ReadScript(options->script, script);
}

// Lines from a descriptor, given up as soon as wake_fd becomes readable.
class CLineReader {
public:
    // kEnd comes only after the last buffered line has been handed out. kWoken means that wake_fd
    // became readable, and may leave part of a line in the buffer.
    enum class Result { kLine, kEnd, kWoken };

    CLineReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) { }

    // Hands out one line per call from buffer_ and reads more only when no complete line is left
    // there. One read may bring several lines, so later calls can return without touching the
    // descriptor, and a line longer than a chunk grows over several reads.
    Result Next(std::string* line)
    {
        while (true) {
            const size_t newline = buffer_.find('\n');
            // A last line without a newline still counts once the input has ended; find then gives
            // npos, and substr(0, npos) is the whole buffer. Input "list\r\nquit" gives "list",
            // then "quit", then kEnd.
            if (newline != std::string::npos || (at_end_ && !buffer_.empty())) {
                *line = buffer_.substr(0, newline);
                buffer_.erase(0, newline == std::string::npos ? buffer_.size() : newline + 1);
                if (!line->empty() && line->back() == '\r') {
                    line->pop_back();
                }
                return Result::kLine;
            }
            if (at_end_) {
                return Result::kEnd;
            }
            char chunk[4096];
#if defined(_WIN32)
            // No wake descriptor: a console read returns on Ctrl+C anyway.
            const int got = ::_read(fd_, chunk, sizeof chunk);
#else
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // Treated like the end of input: going round again hands out what is buffered and
                // then returns kEnd.
                at_end_ = true;
                continue;
            }
            // Tested before stdin, so a signal wins over input that is waiting too. Lines already
            // buffered don't get this far; for those, Run's loop asks Interrupted() between
            // commands.
            if (fds[1].revents != 0) {
                return Result::kWoken;
            }
            // poll has returned with nothing on the wake descriptor, so stdin has data, has hung
            // up or has an error, and this read doesn't block on an idle terminal.
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
#endif
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                at_end_ = true;
            } else {
                buffer_.append(chunk, static_cast<size_t>(got));
            }
        }
    }

private:
    const int fd_;
    const int wake_fd_;
    std::string buffer_;
    bool at_end_ = false;
};

#if defined(LPC_LOG_STDERR)
void ConfigureLogging(bool verbose)
{
    // The library's own writer puts its entries on stderr, warnings and
    // errors unless LPCSERVER_LOG says otherwise; --verbose adds the rest.
    if (verbose && !qEnvironmentVariableIsSet("LPCSERVER_LOG")) {
        // A value set by the user in the environment goes before --verbose.
        qputenv("LPCSERVER_LOG", "info");
    }
    if (verbose) {
        // The library's traces are off unless a rule turns them on.
        QLoggingCategory::setFilterRules(QStringLiteral("lpcserver.trace.debug=true"));
    }
}
#else
void ConfigureLogging(bool verbose)
{
    // Once the host gives log4cxx an appender, the library logs through it.
    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("lpcserver: %-5p %m%n"));
    // Sent to stderr because stdout carries the records, which a program may be reading. The
    // layout pads the level to five characters, so a warning "x" shows as "lpcserver: WARN  x".
    auto appender = std::make_shared<log4cxx::ConsoleAppender>(
        layout, log4cxx::ConsoleAppender::getSystemErr());
    const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->addAppender(appender);
    // Warnings and errors say why a component failed: always shown.
    root->setLevel(verbose ? log4cxx::Level::getInfo() : log4cxx::Level::getWarn());
    if (verbose) {
        // The library's traces are off unless a rule turns them on.
        QLoggingCategory::setFilterRules(QStringLiteral("lpcserver.trace.debug=true"));
    }
}
#endif

// Globals, since a Qt message handler is a plain function without user data. While this is null,
// OnQtMessage writes the message itself.
QtMessageHandler g_previous_qt_handler = nullptr;
bool g_verbose = false;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Warnings and anything graver pass in either mode; only debug and info messages depend on
    // --verbose.
    if (!g_verbose && (type == QtDebugMsg || type == QtInfoMsg)) {
        return;
    }
#if defined(_WIN32)
    // Qt's own handler writes to the debugger there unless a console is
    // attached: a tool whose stderr is a pipe or a file would show nothing.
    std::fprintf(
        stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
    return;
#endif
    if (g_previous_qt_handler) {
        g_previous_qt_handler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
}

// Runs the session from start to exit status. The signal watcher comes first, then logging, the
// bus, the demo's files, which need the running bus, the start batch and at last the command loop.
// Once session.Start has been called, a way out goes through session.Shutdown, which copes with a
// start that failed half-way.
int Run(Options& options)
{
    std::vector<std::string> script;
    // A demo's files are found once the bus runs (PrepareDemo).
    if (!options.demo && !options.script.empty() && !ReadScript(options.script, &script)) {
        // Nothing has been started yet, so there is nothing to undo.
        return kExitUsage;
    }
    const bool scripted = options.demo || !options.script.empty();
#if defined(_WIN32)
    const bool interactive = !scripted && ::_isatty(STDIN_FILENO);
#else
    const bool interactive = !scripted && ::isatty(STDIN_FILENO);
#endif
    // Someone typing can correct a mistake and go on; a script's later commands may depend on the
    // one that failed.
    const bool stop_on_failure = !interactive && !options.keep_going;
    options.settings.echo = !interactive;
    if (options.name.empty()) {
        // The process id keeps the default names of two hosts running at once apart.
        options.name = "lpchost-" + std::to_string(QCoreApplication::applicationPid());
    }

    // Declared in order of use: the session holds a pointer to the output, and the watcher's
    // callback a reference to the session. Destruction runs the other way, so neither outlives
    // what it uses.
    COutput output(StdoutIsTerminal(), options.pretty);
    CSession session(&output);
    CSignalWatcher watcher;
    // Started before the bus, so a signal during start-up is remembered in the session's flag and
    // the command loop is not entered.
    if (!watcher.Start([&session](int) { session.Interrupt(); })) {
        return kExitNoBus;
    }
    ConfigureLogging(options.verbose);
    // Before the bus starts, so that the traces of a failed start, and of
    // every later path, follow --verbose too.
    g_verbose = options.verbose;
    g_previous_qt_handler = qInstallMessageHandler(OnQtMessage);
    if (!session.Start(options.name)) {
        session.Shutdown(options.settings.unload_timeout_ms);
        qInstallMessageHandler(g_previous_qt_handler);
        return kExitNoBus;
    }
    if (options.demo && !PrepareDemo(&options, &script)) {
        session.Shutdown(options.settings.unload_timeout_ms);
        qInstallMessageHandler(g_previous_qt_handler);
        return kExitUsage;
    }
    // Not fatal: the bus works without it.
    if (options.control && !lpcserver::EnableControl(options.control_changes)) {
        output.Error("lpcctl can't attach: error " + CodeText(lpcserver::GetLPCLastError()));
    }
    // Starts the library's sampling, so that status has CPU and memory
    // figures by the time someone asks.
    session.ComponentStatus();
    output.Line("# bus \"" + options.name + "\" is listening" +
        (interactive ? "; type \"help\" for the commands" : ""));

    CCommandRunner runner(&session, &output, options.settings);
    bool failed = false;
    bool done = false;
    if (!options.manifests.empty() || !options.components.empty()) {
        std::vector<ComponentEntry> entries;
        std::optional<int> manifest_timeout;
        std::string error;
        if (!GatherEntries(
                options.manifests, options.components, &entries, &manifest_timeout, &error)) {
            output.Error(error);
            session.Shutdown(options.settings.unload_timeout_ms);
            return kExitUsage;
        }
        const int timeout = manifest_timeout.value_or(options.settings.load_timeout_ms);
        // A failed start batch counts towards the exit status even on a terminal, unlike a typed
        // command that fails. On a terminal, or with --keep-going, the session goes on all the
        // same.
        if (runner.LoadEntries(entries, timeout) != StepResult::kOk) {
            failed = true;
            done = !interactive && !options.keep_going;
        }
    }

    CLineReader reader(STDIN_FILENO, watcher.WakeFd());
    size_t next_script_line = 0;
    // Asked again before each line: a signal or a closed stdout ends the session between two
    // commands, also in the middle of a script.
    while (!done && !session.Interrupted() && !output.Broken()) {
        std::string line;
        if (!options.script.empty()) {
            if (next_script_line >= script.size()) {
                break;
            }
            line = script[next_script_line++];
        } else if (reader.Next(&line) != CLineReader::Result::kLine) {
            // End of input and a signal both end the loop here; watcher.Received() tells them
            // apart below.
            break;
        }
        switch (runner.Run(line)) {
        case StepResult::kOk:
            break;
        case StepResult::kQuit:
            done = true;
            break;
        case StepResult::kFailed:
            if (!interactive) {
                failed = true;
            }
            done = stop_on_failure;
            break;
        }
    }

    // Comes before watcher.Stop(), so that while components take their time to exit, a second
    // signal can still end the process at once.
    session.Shutdown(options.settings.unload_timeout_ms);
    // Put back only after Shutdown, so that what Qt reports while the bus closes still passes
    // through OnQtMessage.
    qInstallMessageHandler(g_previous_qt_handler);
    watcher.Stop();
    // A signal decides the status even if a command failed before it: SIGINT is 2 and gives 130,
    // SIGTERM is 15 and gives 143.
    if (const int signal_number = watcher.Received()) {
        return 128 + signal_number;
    }
    // Reads as (failed || Broken()) ? 1 : 0, so output lost to a closed pipe counts as a failure
    // even when each command went well.
    return failed || output.Broken() ? kExitFailed : 0;
}

int Main(const std::vector<std::string>& arguments)
{
    Options options;
    const int status = ParseOptions(arguments, &options);
    if (status != 0) {
        return status < 0 ? 0 : status;
    }
    return Run(options);
}

}  // namespace

#if defined(_WIN32)
// The wide entry point: main's argv there is in the ANSI code page, which
// turns a name or path outside it into '?'. The tool's text is UTF-8.
int wmain(int argc, wchar_t** argv)
{
    // Converted from UTF-16 to UTF-8 one by one, with the program's name staying at index 0, where
    // ParseOptions skips it.
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(QString::fromWCharArray(argv[i]).toStdString());
    }
    return Main(arguments);
}
#else
int main(int argc, char** argv)
{
    // The bytes are copied as the system gave them, without a conversion, so file names keep their
    // exact form.
    return Main(std::vector<std::string>(argv, argv + argc));
}
#endif
