/*
 * Reads process entries and CPU counters from a procfs tree and turns two readings into CPU
 * percentages. A full reading records the machine's tick total and the cumulative ticks of the
 * processes it could read. A later refresh subtracts those stored values from new ones, so the
 * table itself carries the baseline from one call to the next and must come from a full reading
 * first. The text parsers work on plain strings and return an empty optional for content that does
 * not fit, while file and directory descriptors are held by a small owner that closes them on
 * every return path.
 */
#include "core/platform/proc_table.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>
#include <unordered_map>

namespace vornatil::platform {

namespace {

// Owns one descriptor and closes it on scope exit. A negative value stands for a failed open and
// is left alone, so callers test get() after construction. Copying is deleted because two owners
// would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads until read() returns 0, since procfs files generally report no useful size in advance. Any
// read error discards what was gathered, so callers never parse half a file.
std::optional<std::string> read_small_at(int dir_fd, const char* name) {
    Fd fd(openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after the append: exactly 1 MiB still passes, and the text can overshoot by at
        // most one 4096-byte buffer before it is refused.
        if (text.size() > (1 << 20)) return std::nullopt;
    }
    return text;
}

std::optional<std::string> read_link_at(int dir_fd, const char* name) {
    char buffer[PATH_MAX + 1];
    // readlinkat adds no terminator and cuts long targets silently. A result that fills the whole
    // buffer may therefore be truncated and is refused, and the length is passed on explicitly.
    const ssize_t n = readlinkat(dir_fd, name, buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    std::string target(buffer, static_cast<std::size_t>(n));
    // A deleted executable still runs; the kernel marks its link target.
    if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
    return target;
}

// Accepts the text only if all of it is digits that fit T. Empty text, a sign, a blank, a trailing
// newline or an overflow gives false, so callers strip or split first.
template <class T> bool parse_uint(std::string_view text, T& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// The words are views into the caller's text, which must outlive them. Runs of blanks yield no
// empty words, so the double space after "cpu" does not shift the columns.
std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n')
            ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

struct Machine {
    std::uint64_t boot_time = 0;
    std::uint64_t total_ticks = 0;
    unsigned cpu_count = 1;
    // Turns start ticks into seconds: at 100 per second, 12345 ticks give 123 whole seconds after
    // boot.
    long ticks_per_second = 100;
    long page_size = 4096;
};

Machine read_machine(const std::string& proc_root) {
    Machine machine;
    // sysconf returns -1 on failure. The floor of 1 keeps the later division by ticks_per_second
    // from hitting zero and the page size from turning negative.
    machine.ticks_per_second = std::max(1L, sysconf(_SC_CLK_TCK));
    machine.page_size = std::max(1L, sysconf(_SC_PAGESIZE));
    Fd root(open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return machine;
    if (auto stat = read_small_at(root.get(), "stat")) {
        machine.boot_time = parse_boot_time(*stat).value_or(0);
        machine.total_ticks = parse_total_cpu_ticks(*stat, &machine.cpu_count).value_or(0);
    }
    return machine;
}

// Reads one process; false when it vanished or is unreadable.
bool read_entry(int proc_fd, std::uint32_t pid, const Machine& machine, bool full,
                ProcEntry& entry) {
    const std::string name = std::to_string(pid);
    // Every file of the process is opened relative to this one directory descriptor. If the
    // process ends and its id is reused midway, later reads fail instead of mixing in data of the
    // new process.
    Fd dir(openat(proc_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
    auto stat_text = read_small_at(dir.get(), "stat");
    if (!stat_text) return false;
    auto stat = parse_proc_stat(*stat_text);
    if (!stat) return false;
    entry.pid = pid;
    entry.name = std::move(stat->name);
    entry.cpu_ticks = stat->utime + stat->stime;
    // A negative page count is raised to 0 before the cast, which would otherwise make it
    // enormous. 2500 pages of 4096 bytes give 10240000.
    entry.resident_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(stat->rss_pages, 0)) *
                           static_cast<std::uint64_t>(machine.page_size);
    // Boot time plus whole seconds of start ticks: the same value at every reading.
    entry.start_time =
        machine.boot_time + stat->starttime / static_cast<std::uint64_t>(machine.ticks_per_second);
    // An entry carried over from an earlier reading keeps its path. Failure to read this link, the
    // working directory or the status file does not reject the entry; only "stat" is required.
    if (!entry.executable) entry.executable = read_link_at(dir.get(), "exe");
    if (full) {
        entry.working_directory = read_link_at(dir.get(), "cwd");
        if (auto status = read_small_at(dir.get(), "status"))
            entry.real_uid = parse_status_real_uid(*status);
    }
    return true;
}

std::vector<std::uint32_t> list_pids(int proc_fd) {
    std::vector<std::uint32_t> pids;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and the caller's stays open. Both share one read position: a second listing from
    // the same descriptor would continue at the end, which is why each reading opens the directory
    // anew.
    const int dup_fd = dup(proc_fd);
    if (dup_fd < 0) return pids;
    DIR* dir = fdopendir(dup_fd);
    if (!dir) {
        // Ownership passes only when fdopendir succeeds, so the duplicate is closed here by hand.
        close(dup_fd);
        return pids;
    }
    while (dirent* item = readdir(dir)) {
        std::uint32_t pid = 0;
        // Names that are not wholly numeric, such as "self", are skipped here.
        if (parse_uint(std::string_view(item->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    closedir(dir);
    return pids;
}

} // namespace

// Takes the name from the first "(" to the last ")": "7 (a (b) c) S 1" gives "a (b) c". Splitting
// the whole line on blanks would shift every later field for such a name.
std::optional<StatFields> parse_proc_stat(std::string_view text) {
    const auto open = text.find('(');
    const auto close_paren = text.rfind(')');
    if (open == std::string_view::npos || close_paren == std::string_view::npos ||
        close_paren < open)
        return std::nullopt;
    StatFields fields;
    fields.name = std::string(text.substr(open + 1, close_paren - open - 1));
    // After ") " comes field 3 (state); field k is at index k - 3.
    const auto rest = split_blanks(text.substr(close_paren + 1));
    // Fields 3 to 24 make 22 words, the last one used being field 24 at index 21.
    if (rest.size() < 22) return std::nullopt;
    if (!parse_uint(rest[14 - 3], fields.utime) || !parse_uint(rest[15 - 3], fields.stime) ||
        !parse_uint(rest[22 - 3], fields.starttime))
        return std::nullopt;
    auto [ptr, ec] = std::from_chars(rest[24 - 3].data(), rest[24 - 3].data() + rest[24 - 3].size(),
                                     fields.rss_pages);
    if (ec != std::errc()) return std::nullopt;
    return fields;
}

// The first line that begins with "Uid:" decides: "Uid:\t1000\t1001" gives 1000, and a malformed
// one ends the search with no value.
std::optional<std::uint32_t> parse_status_real_uid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const auto line = text.substr(pos, end - pos);
        if (line.starts_with("Uid:")) {
            const auto words = split_blanks(line.substr(4));
            std::uint32_t uid = 0;
            if (words.empty() || !parse_uint(words[0], uid)) return std::nullopt;
            return uid;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
    // The leading newline ties the match to the start of a line. The second form covers text whose
    // very first line is the wanted one, hence its check for position 0.
    for (const auto& line_start : {std::string_view("\nbtime "), std::string_view("btime ")}) {
        auto pos = proc_stat.find(line_start);
        if (pos == std::string_view::npos) continue;
        if (line_start[0] != '\n' && pos != 0) continue;
        pos += line_start.size();
        auto end = proc_stat.find('\n', pos);
        if (end == std::string_view::npos) end = proc_stat.size();
        std::uint64_t value = 0;
        if (parse_uint(proc_stat.substr(pos, end - pos), value)) return value;
    }
    return std::nullopt;
}

// The blank in "cpu " tells the aggregate line from "cpu0". Only its first eight columns are
// added: "cpu  10 20 30 40 5 0 0 0 7 0" gives 105, without the 7. A bad number returns before
// cpu_count is written, leaving the caller's value as it was.
std::optional<std::uint64_t> parse_total_cpu_ticks(std::string_view proc_stat,
                                                   unsigned* cpu_count) {
    std::optional<std::uint64_t> total;
    unsigned count = 0;
    std::size_t pos = 0;
    while (pos < proc_stat.size()) {
        auto end = proc_stat.find('\n', pos);
        if (end == std::string_view::npos) end = proc_stat.size();
        const auto line = proc_stat.substr(pos, end - pos);
        if (line.starts_with("cpu ")) {
            std::uint64_t sum = 0;
            const auto words = split_blanks(line.substr(4));
            // guest and guest_nice are already counted in user and nice.
            for (std::size_t i = 0; i < words.size() && i < 8; ++i) {
                std::uint64_t value = 0;
                if (!parse_uint(words[i], value)) return std::nullopt;
                sum += value;
            }
            total = sum;
        } else if (line.starts_with("cpu") && line.size() > 3 && line[3] >= '0' && line[3] <= '9') {
            ++count;
        }
        pos = end + 1;
    }
    if (cpu_count) *cpu_count = std::max(1u, count);
    return total;
}

// With 4 CPUs and 400 total ticks, each CPU accounts for 100, so 50 process ticks give 50 and 300
// give 300. A zero total gives infinity, which the cap handles, or NaN for 0 / 0, which needs its
// own test because std::min would pass it through.
float cpu_share(std::uint64_t process_ticks, std::uint64_t total_ticks, unsigned cpu_count) {
    const double n = std::max(1u, cpu_count);
    const double per_cpu = static_cast<double>(total_ticks) / n;
    double share = 100.0 * static_cast<double>(process_ticks) / per_cpu;
    if (std::isnan(share)) share = 100.0 * n;
    return static_cast<float>(std::min(share, 100.0 * n));
}

ProcTable read_process_table(const std::string& proc_root) {
    ProcTable table;
    const Machine machine = read_machine(proc_root);
    table.total_cpu_ticks = machine.total_ticks;
    table.cpu_count = machine.cpu_count;
    Fd proc(open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return table;
    for (std::uint32_t pid : list_pids(proc.get())) {
        ProcEntry entry;
        if (!read_entry(proc.get(), pid, machine, true, entry)) continue;
        // Set only in a full reading. A process first seen by a refresh keeps false, and its
        // cpu_percent stays 0 in later refreshes too.
        entry.had_cpu_at_first = entry.cpu_ticks > 0;
        table.entries.push_back(std::move(entry));
    }
    return table;
}

void refresh_process_table(ProcTable& table, const std::string& proc_root) {
    const Machine machine = read_machine(proc_root);
    Fd proc(open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) {
        table.entries.clear();
        return;
    }
    // A total that went backwards counts as one tick, so shares stay finite.
    const std::uint64_t elapsed = machine.total_ticks > table.total_cpu_ticks
                                      ? machine.total_ticks - table.total_cpu_ticks
                                      : 1;
    std::unordered_map<std::uint32_t, ProcEntry> previous;
    for (auto& entry : table.entries)
        previous.emplace(entry.pid, std::move(entry));
    std::vector<ProcEntry> fresh;
    for (std::uint32_t pid : list_pids(proc.get())) {
        auto it = previous.find(pid);
        if (it == previous.end()) {
            ProcEntry entry;
            if (read_entry(proc.get(), pid, machine, false, entry))
                fresh.push_back(std::move(entry));
            continue;
        }
        // The old entry is reused so that its working directory, user id and executable survive a
        // reading that does not fetch them. Its ticks and start time are saved first because
        // read_entry overwrites both.
        ProcEntry entry = std::move(it->second);
        const std::uint64_t before = entry.cpu_ticks;
        const std::uint64_t start_before = entry.start_time;
        if (!read_entry(proc.get(), pid, machine, false, entry)) continue;
        // Those kept attributes would belong to the former process, so the entry is dropped. The
        // next refresh finds no previous entry for the id and adds it as new.
        if (entry.start_time != start_before) continue; // the id now names another process
        // A counter that fell counts as no use; the unsigned difference would otherwise wrap.
        // Going from 500 to 550 ticks while the total grows by 400 on 4 CPUs gives 50 percent.
        const std::uint64_t used = entry.cpu_ticks > before ? entry.cpu_ticks - before : 0;
        entry.cpu_percent =
            entry.had_cpu_at_first ? cpu_share(used, elapsed, machine.cpu_count) : 0.0f;
        fresh.push_back(std::move(entry));
    }
    table.entries = std::move(fresh);
    table.total_cpu_ticks = machine.total_ticks;
    table.cpu_count = machine.cpu_count;
}

// The pointer refers into table.entries and is null for an unknown id. A refresh replaces the
// entries, so look the process up again afterwards.
const ProcEntry* find_process(const ProcTable& table, std::uint32_t pid) {
    for (const auto& entry : table.entries)
        if (entry.pid == pid) return &entry;
    return nullptr;
}

std::uint32_t max_pid() {
    Fd fd(open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC));
    char buffer[32];
    const ssize_t n = fd.get() >= 0 ? read(fd.get(), buffer, sizeof buffer - 1) : -1;
    std::uint32_t value = 0;
    if (n > 0) {
        std::string_view text(buffer, static_cast<std::size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.remove_suffix(1);
        // pid_max is one above the largest id, so "32768" gives 32767. Zero is excluded because
        // the subtraction would wrap.
        if (parse_uint(text, value) && value > 0) return value - 1;
    }
    return 4'194'303; // the kernel's ceiling for pid_max is 2^22
}

} // namespace vornatil::platform
