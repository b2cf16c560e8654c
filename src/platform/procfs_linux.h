// Parsers for the text of /proc files. Pure functions, so the awkward inputs
// (a comm with spaces and parentheses, missing lines) can be tested directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lpcserver {
namespace platform {

struct ProcStat {
    int64_t pid = 0;  // field 1
    char state = '?';  // field 3
    uint64_t utime_ticks = 0;  // field 14
    uint64_t stime_ticks = 0;  // field 15
    uint64_t start_time = 0;  // field 22, clock ticks after boot
};

// One line of /proc/PID/stat. Field 2 is "(comm)" and comm may hold any
// byte, ')' and ' ' included, so counting starts after the last ')'.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The number of a "Key:   123 kB" line of /proc/PID/status; nullopt when
// the key is absent (a process without an address space has no Vm/Rss lines).
std::optional<uint64_t> ParseStatusKb(std::string_view text, std::string_view key);

// The number of a "Key:   123" line of /proc/PID/status ("Tgid"); nullopt
// when the key is absent or the value is not one number.
std::optional<uint64_t> ParseStatusNumber(std::string_view text, std::string_view key);

// The "processes" line of /proc/stat: tasks created since boot, threads
// included.
std::optional<uint64_t> ParseForkCount(std::string_view proc_stat);

// The last field of /proc/loadavg: the pid most recently handed out in the
// reader's pid namespace.
std::optional<uint64_t> ParseLastPid(std::string_view loadavg);

// Clock ticks to 100 ns units without overflowing the intermediate product.
uint64_t TicksTo100ns(uint64_t ticks, uint64_t ticks_per_second);

}  // namespace platform
}  // namespace lpcserver
