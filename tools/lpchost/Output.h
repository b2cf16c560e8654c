// Everything the tool writes. Any thread may call every method; one lock
// keeps lines whole and in one order.
//
// On a terminal a running batch shows as a progress bar kept below the
// scrolling lines; otherwise each report is a plain "# load ..." line. A
// report that says just what the one before it said is shown once.
#pragma once

#include "lpcserver/lpcmonitor.h"
#include "lpcserver/lpcserver.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lpchost {

struct ProgressReport {
    std::string kind;  // "load" or "unload"
    int percent = 0;
    bool complete = false;
    std::string error_code;  // final reports only
    std::vector<std::string> done;
    std::vector<std::string> pending;  // load reports only
};

// `text` with every byte that isn't part of valid UTF-8 taken as the
// character of that number (0xff becomes U+00FF), so it can go into JSON.
std::string ValidUtf8(std::string_view text);

// Whether standard output is a terminal (a console on Windows).
bool StdoutIsTerminal();

// Ids separated by spaces, each as a command reads it back: one that is
// empty, holds white space or starts with a quote or '-' is written
// "quoted", with \" and \\ inside.
std::string IdList(const std::vector<std::string>& ids);

// One callback record as one line of JSON, without the newline. Fields in
// this order: message_id, is_response, need_response, source_id,
// destination_id, extra_headers (an object), body (a string).
std::string RecordLine(const lpcserver::tag_LPCCallBackData& record);
// The same fields indented over several lines, with a body that is JSON
// shown as JSON rather than as a string.
std::string PrettyRecord(const lpcserver::tag_LPCCallBackData& record);

// One routed packet as one line, for `monitor`:
//   @ request 0 -> calculator id=1 size=24 [x-trace=on] "{\"op\":\"add\",..."
// The kind is request, response, notification or error (the server's
// answer to a packet that had no taker); the body, as much of it as the tap
// gave, is a JSON string, followed by "..." when it was cut.
std::string MonitorLine(const lpcserver::tag_LPCTrafficRecord& record);

class COutput {
public:
    COutput(bool progress_bar, bool pretty);

    // A line on stdout.
    void Line(const std::string& text);
    // A callback record: RecordLine, or PrettyRecord with --pretty.
    void Record(const lpcserver::tag_LPCCallBackData& record);
    // "lpchost: <text>" on stderr.
    void Error(const std::string& text);
    void Progress(const ProgressReport& report);
    // Replaces the whole terminal screen with `text` (lpchost top).
    void Screen(const std::string& text);

    // While held, other threads' output waits: a caller that prints about
    // something it just sent keeps its line ahead of the answer. The lock is
    // recursive, so the holder may still print.
    std::unique_lock<std::recursive_mutex> Hold() { return std::unique_lock(mutex_); }

    // Writing to stdout failed (a closed pipe): the session should end.
    bool Broken();

private:
    void WriteLocked(const std::string& text);
    void EraseBarLocked();
    void DrawBarLocked();
    std::string BarText(const ProgressReport& report) const;

    const bool progress_bar_;
    const bool pretty_;
    std::recursive_mutex mutex_;
    std::string bar_;  // the running batch's bar, empty when none; guarded by mutex_
    bool bar_drawn_ = false;  // guarded by mutex_
    bool broken_ = false;  // guarded by mutex_
};

}  // namespace lpchost
