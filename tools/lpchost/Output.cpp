#include "Output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace lpchost {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kBarWidth = 30;

std::string Join(const std::vector<std::string>& words)
{
    return words.empty() ? "(none)" : IdList(words);
}

bool NeedsQuotes(const std::string& id)
{
    // A leading '-' too: unquoted, a command would read it as an option.
    return id.empty() || id[0] == '"' || id[0] == '\'' || id[0] == '-' ||
        std::any_of(id.begin(), id.end(),
            [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

int TerminalColumns()
{
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) {
            return columns;
        }
    }
    return 80;
#else
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
#endif
}

}  // namespace

bool StdoutIsTerminal()
{
#if defined(_WIN32)
    return ::_isatty(1) != 0;
#else
    return ::isatty(STDOUT_FILENO) != 0;
#endif
}

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t Utf8SequenceLength(std::string_view text, size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned long code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0u) != 0x80u) {
            return 0;
        }
        // Each continuation byte adds its low six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        code = (code << 6) | (next & 0x3Fu);
    }
    // A value that a shorter sequence could hold, a UTF-16 surrogate or a number past U+10FFFF
    // makes the whole sequence invalid: F4 90 80 80 has a good lead byte but comes to 0x110000.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

Json RecordJson(const lpcserver::tag_LPCCallBackData& record, bool body_as_json)
{
    Json line = Json::object();
    line["message_id"] = record.message_id;
    line["is_response"] = record.is_response;
    line["need_response"] = record.need_response;
    // dump() throws on a string that is not valid UTF-8, so every string from the record is
    // converted on its way in.
    line["source_id"] = ValidUtf8(record.source_id);
    line["destination_id"] = ValidUtf8(record.destination_id);
    Json headers = Json::object();
    for (const auto& [key, value] : record.extra_headers) {
        headers[ValidUtf8(key)] = ValidUtf8(value);
    }
    line["extra_headers"] = headers;
    const std::string body = ValidUtf8(record.body);
    // The false turns a parse error into a discarded value instead of an exception. A null stands
    // for "not asked to parse", so a body that is the JSON text null is also shown as a string.
    Json parsed = body_as_json ? Json::parse(body, nullptr, false) : Json();
    line["body"] = parsed.is_discarded() || parsed.is_null() ? Json(body) : parsed;
    return line;
}

}  // namespace

std::string IdList(const std::vector<std::string>& ids)
{
    std::string text;
    for (const std::string& id : ids) {
        text += text.empty() ? "" : " ";
        if (!NeedsQuotes(id)) {
            text += id;
            continue;
        }
        text += '"';
        for (const char c : id) {
            if (c == '"' || c == '\\') {
                text += '\\';
            }
            text += c;
        }
        text += '"';
    }
    return text;
}

std::string ValidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const size_t length = byte < 0x80 ? 1 : Utf8SequenceLength(text, i);
        if (length == 0) {
            // Two-byte encoding of the byte's own number: 0xFF becomes C3 BF, and 0x80 becomes C2
            // 80.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string RecordLine(const lpcserver::tag_LPCCallBackData& record)
{
    return RecordJson(record, false).dump();
}

std::string PrettyRecord(const lpcserver::tag_LPCCallBackData& record)
{
    return RecordJson(record, true).dump(2);
}

std::string MonitorLine(const lpcserver::tag_LPCTrafficRecord& record)
{
    const char* kind = "notification";
    // The direction is tested first, so that the server's error answer is labelled error whatever
    // its is_response flag says.
    if (record.direction == lpcserver::kTrafficErrorResponse) {
        kind = "error";
    } else if (record.is_response) {
        kind = "response";
    } else if (record.need_response) {
        kind = "request";
    }
    std::string line = std::string("@ ") + kind + " " + ValidUtf8(record.source_id) + " -> " +
        ValidUtf8(record.destination_id);
    line += " id=" +
        (record.message_id == lpcserver::kNoMessageId ? std::string("-")
                                                      : std::to_string(record.message_id));
    line += " size=" + std::to_string(record.body_size);
    if (!record.extra_headers.empty()) {
        std::string headers;
        for (const auto& [key, value] : record.extra_headers) {
            headers += (headers.empty() ? "" : ",") + ValidUtf8(key) + "=" + ValidUtf8(value);
        }
        line += " [" + headers + "]";
    }
    if (!record.body.empty()) {
        line += " " + Json(ValidUtf8(record.body)).dump();
        // Compares the raw sizes, because ValidUtf8 can lengthen the printed text and would hide a
        // cut.
        if (record.body.size() < record.body_size) {
            line += "...";
        }
    }
    return line;
}

COutput::COutput(bool progress_bar, bool pretty) : progress_bar_(progress_bar), pretty_(pretty)
{
}

// Needs mutex_ held. The first failed write or flush sets broken_, and later calls then return
// without touching stdout. Flushing each time gets a line to a pipe's reader at once.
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
        // Back to column one and clear to the end of the line; this works because the bar is drawn
        // without a newline.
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

void COutput::Record(const lpcserver::tag_LPCCallBackData& record)
{
    Line(pretty_ ? PrettyRecord(record) : RecordLine(record));
}

void COutput::Screen(const std::string& text)
{
    std::lock_guard lock(mutex_);
    // Home, then clear to the end: the screen is redrawn in place.
    WriteLocked("\033[H\033[J" + text);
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
    // Rounds down: 45 percent gives 45 * 30 / 100 = 13 marks and 17 dots.
    const int filled = report.percent * kBarWidth / 100;
    std::string text = report.kind == "load" ? "load   [" : "unload [";
    text += std::string(static_cast<size_t>(filled), '#');
    text += std::string(static_cast<size_t>(kBarWidth - filled), '.');
    // Just large enough: "] 100% " is seven characters, and the closing null makes eight.
    char percent[8];
    std::snprintf(percent, sizeof percent, "] %3d%% ", report.percent);
    text += percent;
    text += Join(report.done);
    if (!report.pending.empty()) {
        text += " | pending: " + Join(report.pending);
    }
    return text;
}

void COutput::Progress(const ProgressReport& report)
{
    std::lock_guard lock(mutex_);
    const std::string outcome =
        report.error_code == "0" ? "complete" : "failed, errorCode " + report.error_code;
    std::string line = "# " + report.kind + " " + std::to_string(report.percent) + "%";
    if (report.complete) {
        line += " " + outcome;
    }
    line += report.kind == "load" ? ", loaded: " : ", unloaded: ";
    line += Join(report.done);
    if (!report.pending.empty()) {
        // Not yet loaded while the batch runs; never, once it is over.
        line += (report.complete ? ", not loaded: " : ", pending: ") + Join(report.pending);
    }
    if (progress_bar_) {
        EraseBarLocked();
        bar_ = BarText(report);
        if (report.complete) {
            // The last state stays on screen as an ordinary line.
            WriteLocked(bar_ + "  " + outcome + "\n");
            // With bar_ empty, DrawBarLocked does nothing, so later lines no longer bring the
            // finished bar back.
            bar_.clear();
        } else {
            DrawBarLocked();
        }
        return;
    }
    WriteLocked(line + "\n");
}

bool COutput::Broken()
{
    std::lock_guard lock(mutex_);
    return broken_;
}

}  // namespace lpchost
