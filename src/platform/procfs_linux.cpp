/*
 * Turns text already read from /proc into numbers, without touching the file system itself. The
 * process stat line is walked field by field, while the "key, separator, value" files share one
 * line lookup whose result goes through a strict number parser. Bad or absent input comes back as
 * nullopt, so a caller can't mistake it for a real zero. Nothing is kept between calls, and the
 * string views used on the way point into the caller's text.
 */
#include "platform/procfs_linux.h"

#include <charconv>
#include <cstdint>

namespace lpcserver {
namespace platform {

namespace {

// The whole token must be decimal digits: from_chars takes no sign or leading blank for an
// unsigned type, and the end check rejects "12x". That case still stores 12 in *value, so the
// value counts only when true is returned. A number above 64 bits fails too.
bool ParseUnsigned(std::string_view token, uint64_t* value)
{
    if (token.empty()) {
        return false;
    }
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data(), end, *value);
    return result.ec == std::errc() && result.ptr == end;
}

// The text after "key<separator>" on the line that starts so, without the
// blanks around it; nullopt when no line does.
std::optional<std::string_view> LineValue(
    std::string_view text, std::string_view key, char separator)
{
    size_t line_begin = 0;
    while (line_begin < text.size()) {
        size_t line_end = text.find('\n', line_begin);
        if (line_end == std::string_view::npos) {
            line_end = text.size();
        }
        std::string_view line = text.substr(line_begin, line_end - line_begin);
        line_begin = line_end + 1;
        // The size test keeps line[key.size()] in bounds, and the separator test stops a key from
        // matching a longer one that starts with it, as "Vm" would "VmSwap:".
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != separator) {
            continue;
        }
        line = line.substr(key.size() + 1);
        const size_t begin = line.find_first_not_of(" \t");
        if (begin == std::string_view::npos) {
            // A key with a blank value yields an empty view, not nullopt; the number parsers then
            // reject it.
            return std::string_view();
        }
        line = line.substr(begin);
        return line.substr(0, line.find_last_not_of(" \t") + 1);
    }
    return std::nullopt;
}

std::optional<uint64_t> WholeNumber(std::optional<std::string_view> text)
{
    uint64_t value = 0;
    if (!text || !ParseUnsigned(*text, &value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text)
{
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    ProcStat stat;
    const size_t pid_end = text.find(' ');
    uint64_t pid = 0;
    if (pid_end == std::string_view::npos || pid_end > close ||
        !ParseUnsigned(text.substr(0, pid_end), &pid) || pid == 0 ||
        pid > static_cast<uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    stat.pid = static_cast<int64_t>(pid);

    std::string_view rest = text.substr(close + 1);
    // For "7 (a b) S 1", the first token after the ')' raises this to 3, so "S" is the state.
    int field = 2;  // the ')' ends field 2
    bool have_utime = false;
    bool have_stime = false;
    while (!rest.empty()) {
        const size_t begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) {
            break;
        }
        rest = rest.substr(begin);
        const size_t end = rest.find_first_of(" \n");
        const std::string_view token = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        ++field;
        if (field == 3) {
            if (token.size() != 1) {
                return std::nullopt;
            }
            stat.state = token[0];
        } else if (field == 14) {
            // A bad tick count is only noted here; the check at field 22 rejects the line.
            have_utime = ParseUnsigned(token, &stat.utime_ticks);
        } else if (field == 15) {
            have_stime = ParseUnsigned(token, &stat.stime_ticks);
        } else if (field == 22) {
            if (!have_utime || !have_stime || !ParseUnsigned(token, &stat.start_time)) {
                return std::nullopt;
            }
            return stat;
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> ParseStatusKb(std::string_view text, std::string_view key)
{
    std::optional<std::string_view> value = LineValue(text, key, ':');
    if (!value) {
        return std::nullopt;
    }
    // With "1234 kB", end is 4 and the remainder must be exactly " kB"; another unit or a bare
    // number is refused.
    const size_t end = value->find(' ');
    if (end == std::string_view::npos || value->substr(end) != " kB") {
        return std::nullopt;
    }
    uint64_t number = 0;
    if (!ParseUnsigned(value->substr(0, end), &number)) {
        return std::nullopt;
    }
    return number;
}

std::optional<uint64_t> ParseStatusNumber(std::string_view text, std::string_view key)
{
    return WholeNumber(LineValue(text, key, ':'));
}

std::optional<uint64_t> ParseForkCount(std::string_view proc_stat)
{
    return WholeNumber(LineValue(proc_stat, "processes", ' '));
}

std::optional<uint64_t> ParseLastPid(std::string_view loadavg)
{
    // The trailing newline has to go first, or it would stay attached to the last field and fail
    // the digit check.
    const size_t end = loadavg.find_last_not_of(" \n");
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    loadavg = loadavg.substr(0, end + 1);
    const size_t space = loadavg.rfind(' ');
    return WholeNumber(loadavg.substr(space == std::string_view::npos ? 0 : space + 1));
}

// 250 ticks at 100 per second give 2 * 10^7 + 50 * 10^7 / 100 = 25,000,000 units. A fraction of a
// unit is cut off, and a zero rate gives 0 rather than a division by zero.
uint64_t TicksTo100ns(uint64_t ticks, uint64_t ticks_per_second)
{
    constexpr uint64_t kUnitsPerSecond = 10'000'000;
    if (ticks_per_second == 0) {
        return 0;
    }
    // Whole seconds and the remainder apart: ticks * 10^7 would overflow for
    // counts above 2^64 / 10^7.
    return ticks / ticks_per_second * kUnitsPerSecond +
        ticks % ticks_per_second * kUnitsPerSecond / ticks_per_second;
}

}  // namespace platform
}  // namespace lpcserver
