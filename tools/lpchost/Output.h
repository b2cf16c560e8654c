// Everything the tool writes. Any thread may call every method; one lock
// keeps lines whole and in one order.
//
// On a terminal a running batch shows as a progress bar kept below the
// scrolling lines; otherwise each report is a plain "# load ..." line.
#pragma once

#include <mutex>
#include <string>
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

class COutput {
public:
    explicit COutput(bool progress_bar);

    // A line on stdout.
    void Line(const std::string& text);
    // "lpchost: <text>" on stderr.
    void Error(const std::string& text);
    void Progress(const ProgressReport& report);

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
    std::recursive_mutex mutex_;
    std::string bar_;  // the running batch's bar, empty when none; guarded by mutex_
    bool bar_drawn_ = false;  // guarded by mutex_
    bool broken_ = false;  // guarded by mutex_
};

}  // namespace lpchost
