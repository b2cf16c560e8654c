#include "Output.h"

#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace lpchost {

namespace {

constexpr int kBarWidth = 30;

std::string Join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text.empty() ? "(none)" : text;
}

int TerminalColumns()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

}  // namespace

COutput::COutput(bool progress_bar) : progress_bar_(progress_bar)
{
}

void COutput::WriteLocked(const std::string& text)
{
    if (broken_) {
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        broken_ = true;
    }
}

void COutput::EraseBarLocked()
{
    if (bar_drawn_) {
        WriteLocked("\r\033[K");
        bar_drawn_ = false;
    }
}

void COutput::DrawBarLocked()
{
    if (!bar_.empty()) {
        // One line shorter than the terminal, or "\r" would not get back to its start.
        const size_t columns = static_cast<size_t>(TerminalColumns());
        WriteLocked(bar_.size() < columns ? bar_ : bar_.substr(0, columns - 1));
        bar_drawn_ = true;
    }
}

void COutput::Line(const std::string& text)
{
    std::lock_guard lock(mutex_);
    EraseBarLocked();
    WriteLocked(text + "\n");
    DrawBarLocked();
}

void COutput::Error(const std::string& text)
{
    std::lock_guard lock(mutex_);
    EraseBarLocked();
    const std::string line = "lpchost: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    DrawBarLocked();
}

std::string COutput::BarText(const ProgressReport& report) const
{
    const int filled = report.percent * kBarWidth / 100;
    std::string text = report.kind == "load" ? "load   [" : "unload [";
    text += std::string(static_cast<size_t>(filled), '#');
    text += std::string(static_cast<size_t>(kBarWidth - filled), '.');
    char percent[8];
    std::snprintf(percent, sizeof percent, "] %3d%% ", report.percent);
    text += percent;
    text += Join(report.done);
    if (!report.pending.empty()) {
        text += " | " + Join(report.pending);
    }
    return text;
}

void COutput::Progress(const ProgressReport& report)
{
    std::lock_guard lock(mutex_);
    const std::string outcome =
        report.error_code == "0" ? "complete" : "failed, errorCode " + report.error_code;
    if (progress_bar_) {
        EraseBarLocked();
        bar_ = BarText(report);
        if (report.complete) {
            // The last state stays on screen as an ordinary line.
            WriteLocked(bar_ + "  " + outcome + "\n");
            bar_.clear();
        } else {
            DrawBarLocked();
        }
        return;
    }
    std::string line = "# " + report.kind + " " + std::to_string(report.percent) + "%";
    if (report.complete) {
        line += " " + outcome;
    }
    line += report.kind == "load" ? ", loaded: " : ", unloaded: ";
    line += Join(report.done);
    if (!report.pending.empty()) {
        line += ", not loaded: " + Join(report.pending);
    }
    WriteLocked(line + "\n");
}

bool COutput::Broken()
{
    std::lock_guard lock(mutex_);
    return broken_;
}

}  // namespace lpchost
