// The process table read from /proc, processes only (no threads). Any thread; a table is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornatil::platform {

struct ProcEntry {
    std::uint32_t pid = 0;
    std::string name; // the kernel's short command name, raw bytes
    std::optional<std::string> executable;
    std::optional<std::string> working_directory;
    std::optional<std::uint32_t> real_uid;
    std::uint64_t start_time = 0; // whole Unix seconds
    std::uint64_t resident_bytes = 0;
    std::uint64_t cpu_ticks = 0;   // user + system, in clock ticks
    bool had_cpu_at_first = false; // used CPU time by the first reading
    float cpu_percent = 0.0f;      // set by refresh_process_table
};

struct ProcTable {
    std::vector<ProcEntry> entries; // in /proc's own order
    std::uint64_t total_cpu_ticks = 0;
    unsigned cpu_count = 1;
};

// Fields of /proc/<pid>/stat; the name ends at the last ")" since it may hold ") " itself.
struct StatFields {
    std::string name;
    std::uint64_t utime = 0;     // field 14
    std::uint64_t stime = 0;     // field 15
    std::uint64_t starttime = 0; // field 22, ticks after boot
    std::int64_t rss_pages = 0;  // field 24
};
std::optional<StatFields> parse_proc_stat(std::string_view text);
// First value of the "Uid:" line of /proc/<pid>/status: the real user id.
std::optional<std::uint32_t> parse_status_real_uid(std::string_view text);
// "btime" of /proc/stat.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);
// Sum of the aggregate "cpu " line of /proc/stat and the count of "cpuN" lines.
std::optional<std::uint64_t> parse_total_cpu_ticks(std::string_view proc_stat,
                                                   unsigned* cpu_count = nullptr);

// A full reading: every process with all its attributes, and the machine's CPU total.
ProcTable read_process_table(const std::string& proc_root = "/proc");
// Reads CPU times and memory again and sets cpu_percent over the interval since the table was
// read; executables are read only where missing; ended processes are dropped, new ones are
// added without user id and working directory.
void refresh_process_table(ProcTable& table, const std::string& proc_root = "/proc");
const ProcEntry* find_process(const ProcTable& table, std::uint32_t pid);

// CPU share of one entry: 100 * P / (T / n), capped at 100 * n, NaN as 100 * n.
float cpu_share(std::uint64_t process_ticks, std::uint64_t total_ticks, unsigned cpu_count);

// The largest process id the kernel hands out.
std::uint32_t max_pid();

} // namespace vornatil::platform
