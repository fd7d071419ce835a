// The CPU of whole process trees sampled every 10 ms and grouped into bursts, for
// bench/popup_week.sh: a publish costs a few tens of ms, below the 10-ms ticks of
// /proc/<pid>/stat, so each thread's run time is read in ns from its schedstat.
//
//   tree_sampler [--list] [--seconds S] NAME=PID...
//
// Samples for S seconds, or until SIGTERM or SIGINT, then prints.
//
// Counted: every thread of each root and of its descendants, from the first sample on (a thread
// or process that starts later, from its start). What ends unseen (a thread's run time after
// its last sample, threads and children that start and end between two samples) is taken from
// the process's own totals in /proc/<pid>/stat (utime, stime, cutime, cstime: its ended threads
// and reaped children), which count whole ticks and may run ahead of the thread's own figure
// while it runs: so it is counted only as far as those totals exceed what the samples saw by two
// ticks, and with the process that outlived it. Not counted: a descendant adopted outside the tree
// when its parent ends, and what ended unseen below that margin.
//
// Wakeups: each thread's context switches (voluntary and not), the third field of the same
// schedstat, counted while it lives: from the first sample on for a thread alive then, whole for
// one first seen later, and up to its last reading for one that ends. Not counted: the switches of
// a thread or child that starts and ends between two samples, since no total of the process
// keeps them (a reaped child's CPU reaches its parent's cutime and cstime, its switches do not).
//
// A burst is activity apart from the next by at least 300 ms during which the tree used less
// than 0.3 ms per 10 ms (on the whole: a short tick inside them does not count as activity);
// its CPU includes the quiet samples inside it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Ns = std::uint64_t;

constexpr double quiet_share = 0.03; // 0.3 ms per 10 ms
constexpr double burst_gap = 0.3;    // seconds

Ns ns_per_tick = 10'000'000;

volatile std::sig_atomic_t stopped = 0;

void stop(int) {
    stopped = 1;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

Dir open_dir(int at, const char* path) {
    const int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) close(fd);
    return Dir(dir);
}

// A /proc file read again whole through a kept descriptor: empty once its task is gone.
std::string_view read_again(const Fd& fd, std::span<char> buffer) {
    const ssize_t n = pread(fd.get(), buffer.data(), buffer.size(), 0);
    return n > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(n))
                 : std::string_view();
}

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::optional<int> pid_name(const char* name) {
    const auto value = number(name);
    if (!value || *value <= 0) return std::nullopt;
    return static_cast<int>(*value);
}

struct Stat {
    int parent = 0;
    std::string name;
    Ns totals = 0; // own and reaped children's CPU, whole ticks
};

std::optional<Stat> parse_stat(std::string_view text) {
    // The name may hold spaces and parentheses: it ends at the last ")".
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == text.npos || close == text.npos || close < open) return std::nullopt;
    Stat stat;
    stat.name = std::string(text.substr(open + 1, close - open - 1));
    std::vector<std::string_view> fields; // fields[0] is field 3 (state)
    for (std::size_t at = close + 2; at < text.size() && fields.size() < 15;) {
        const auto end = std::min(text.find(' ', at), text.size());
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 15) return std::nullopt;
    const auto parent = number(fields[1]); // field 4: ppid
    if (!parent) return std::nullopt;
    stat.parent = static_cast<int>(*parent);
    for (std::size_t i = 11; i <= 14; ++i) { // fields 14-17: utime, stime, cutime, cstime
        const auto ticks = number(fields[i]);
        if (!ticks) return std::nullopt;
        stat.totals += static_cast<Ns>(std::max<std::int64_t>(0, *ticks)) * ns_per_tick;
    }
    return stat;
}

struct Thread {
    Fd schedstat;
    Fd comm;
    std::string name; // read again whenever it switched: a new thread names itself soon after
    Ns last = 0;
    std::uint64_t switches_base = 0;
    std::uint64_t switches = 0;
    std::uint64_t round = 0;
};

struct Process {
    int parent = 0;
    std::size_t name = 0;
    Fd dir;
    Fd stat;
    Dir tasks;
    std::map<int, Thread> threads;
    Ns ended_threads = 0; // their run time as last seen
    std::uint64_t ended_switches = 0;
    std::uint64_t threads_seen = 0;
    std::uint64_t threads_new = 0; // first seen after the first sample
    Ns reaped = 0;                 // the lives of its children seen to end
    Ns credit = 0;                 // what ended unseen, as far as its totals show it
    Ns totals = 0;
    Ns base = 0; // what it had used before the first sample
    Ns counted_before = 0;
    bool ended = false;

    Ns seen() const {
        Ns sum = ended_threads;
        for (const auto& [tid, thread] : threads)
            sum += thread.last;
        return sum;
    }
    Ns life() const { return seen() + reaped + credit; }
    Ns counted() const { return seen() + credit - base; }
    std::uint64_t switches() const {
        std::uint64_t sum = ended_switches;
        for (const auto& [tid, thread] : threads)
            sum += thread.switches - thread.switches_base;
        return sum;
    }
};

// What the processes of one name did, those that ended and those still running.
struct Wakeups {
    std::uint64_t switches = 0;
    std::uint64_t threads = 0;
    std::uint64_t threads_new = 0;
    std::uint64_t processes = 0;
};

struct Sample {
    double end = 0;
    double length = 0;
    Ns cpu = 0;
    std::vector<std::pair<std::size_t, Ns>> parts; // by process name
};

struct Tree {
    std::string label;
    int root = 0;
    std::map<int, Process> processes;
    std::vector<int> order; // parents before their children
    std::vector<std::string> names;
    std::vector<Sample> samples;
    std::map<std::size_t, Wakeups> ended_wakeups;               // by process name
    std::map<std::string, std::uint64_t> ended_thread_switches; // by "process/thread" name

    std::map<std::string, std::uint64_t> thread_switches() const {
        auto all = ended_thread_switches;
        for (const auto& [pid, process] : processes)
            for (const auto& [tid, thread] : process.threads)
                all[names[process.name] + "/" + thread.name] +=
                    thread.switches - thread.switches_base;
        return all;
    }

    std::map<std::size_t, Wakeups> wakeups() const {
        auto all = ended_wakeups;
        for (const auto& [pid, process] : processes)
            add(all[process.name], process);
        return all;
    }
    static void add(Wakeups& to, const Process& process) {
        to.switches += process.switches();
        to.threads += process.threads_seen;
        to.threads_new += process.threads_new;
        ++to.processes;
    }

    std::size_t name_index(const std::string& name) {
        const auto found = std::ranges::find(names, name);
        if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
        names.push_back(name);
        return names.size() - 1;
    }
};

class Sampler {
  public:
    explicit Sampler(std::vector<Tree> trees) : trees_(std::move(trees)) {
        proc_fd_ = Fd(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        proc_ = open_dir(AT_FDCWD, "/proc");
        for (std::size_t t = 0; t < trees_.size(); ++t)
            adopt(t, trees_[t].root, 0);
    }

    bool all_roots_found() const {
        return std::ranges::all_of(
            trees_, [](const Tree& tree) { return tree.processes.contains(tree.root); });
    }

    void sample(double now, double length) {
        ++round_;
        discover();
        for (auto& tree : trees_) {
            for (const int pid : tree.order)
                read(tree, tree.processes.at(pid));
            Sample sample{now, length, 0, {}};
            const auto take = [&](Process& process) {
                const Ns counted = process.counted();
                if (counted > process.counted_before) {
                    sample.cpu += counted - process.counted_before;
                    sample.parts.emplace_back(process.name, counted - process.counted_before);
                }
                process.counted_before = counted;
            };
            // Children before parents, so a grandchild's life reaches the parent too.
            for (auto it = tree.order.rbegin(); it != tree.order.rend(); ++it) {
                auto found = tree.processes.find(*it);
                if (!found->second.ended) continue;
                Process& process = found->second;
                take(process);
                if (auto parent = tree.processes.find(process.parent);
                    parent != tree.processes.end())
                    parent->second.reaped += process.life();
                Tree::add(tree.ended_wakeups[process.name], process);
                member_.erase(*it);
                tree.processes.erase(found);
            }
            std::erase_if(tree.order, [&](int pid) { return !tree.processes.contains(pid); });
            for (auto& [pid, process] : tree.processes) {
                const Ns own = process.seen() + process.reaped + 2 * ns_per_tick;
                if (process.totals > own)
                    process.credit = std::max(process.credit, process.totals - own);
                if (first_) process.base = process.seen() + process.credit;
                take(process);
            }
            if (!first_) tree.samples.push_back(std::move(sample));
        }
        first_ = false;
    }

    std::vector<Tree>& trees() { return trees_; }

  private:
    void adopt(std::size_t t, int pid, int parent) {
        const std::string name = std::to_string(pid);
        Process process;
        process.parent = parent;
        process.dir = Fd(openat(proc_fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (process.dir.get() < 0) return;
        process.stat = Fd(openat(process.dir.get(), "stat", O_RDONLY | O_CLOEXEC));
        process.tasks = open_dir(process.dir.get(), "task");
        if (process.stat.get() < 0 || !process.tasks) return;
        trees_[t].processes.emplace(pid, std::move(process));
        trees_[t].order.push_back(pid);
        member_[pid] = t;
    }

    // New pids since the last sample: those whose parent is in a tree join it.
    void discover() {
        std::set<int> listed;
        std::vector<std::pair<int, int>> fresh; // pid, parent
        rewinddir(proc_.get());
        while (const dirent* entry = readdir(proc_.get())) {
            const auto pid = pid_name(entry->d_name);
            if (!pid) continue;
            listed.insert(*pid);
            if (member_.contains(*pid) || outside_.contains(*pid)) continue;
            char buffer[1024];
            const Fd stat(openat(proc_fd_.get(), (std::string(entry->d_name) + "/stat").c_str(),
                                 O_RDONLY | O_CLOEXEC));
            if (const auto parsed = parse_stat(read_again(stat, buffer)))
                fresh.emplace_back(*pid, parsed->parent);
        }
        // A pid gone from the list may come back as another process.
        std::erase_if(outside_, [&](int pid) { return !listed.contains(pid); });
        for (bool grew = true; grew;) {
            grew = false;
            for (auto& [pid, parent] : fresh) {
                const auto tree = member_.find(parent);
                if (pid == 0 || tree == member_.end()) continue;
                adopt(tree->second, pid, parent);
                pid = 0;
                grew = true;
            }
        }
        for (const auto& [pid, parent] : fresh)
            if (pid != 0 && !member_.contains(pid)) outside_.insert(pid);
    }

    // The process's totals first, then its threads: run times read later than the totals only
    // exceed them, so the totals never count a seen thread twice.
    void read(Tree& tree, Process& process) {
        char buffer[1024];
        const auto stat = parse_stat(read_again(process.stat, buffer));
        if (!stat) {
            process.ended = true;
            return;
        }
        // The name it has now: a child spawned by the application takes its own at exec.
        process.name = tree.name_index(stat->name);
        process.totals = std::max(process.totals, stat->totals);
        rewinddir(process.tasks.get());
        while (const dirent* entry = readdir(process.tasks.get())) {
            const auto tid = pid_name(entry->d_name);
            if (!tid) continue;
            auto found = process.threads.find(*tid);
            if (found == process.threads.end()) {
                Fd fd(openat(dirfd(process.tasks.get()),
                             (std::string(entry->d_name) + "/schedstat").c_str(),
                             O_RDONLY | O_CLOEXEC));
                if (fd.get() < 0) continue;
                Fd comm(openat(dirfd(process.tasks.get()),
                               (std::string(entry->d_name) + "/comm").c_str(),
                               O_RDONLY | O_CLOEXEC));
                found = process.threads
                            .emplace(*tid, Thread{std::move(fd), std::move(comm), {}, 0, 0, 0, 0})
                            .first;
                ++process.threads_seen;
                if (!first_) ++process.threads_new;
            }
            // schedstat: run time (ns), wait time, time slices (context switches)
            Thread& thread = found->second;
            const auto text = read_again(thread.schedstat, buffer);
            const auto space = text.find(' ');
            const auto slices_at = text.find(' ', space == text.npos ? text.npos : space + 1);
            const auto ns = number(text.substr(0, space));
            const std::int64_t slices =
                slices_at == text.npos ? -1 : number(text.substr(slices_at + 1)).value_or(-1);
            if (ns && *ns >= 0 && slices >= 0) {
                thread.last = std::max(thread.last, static_cast<Ns>(*ns));
                const auto count = static_cast<std::uint64_t>(slices);
                if (thread.round == 0 || count != thread.switches) {
                    char name[64];
                    auto text = read_again(thread.comm, name);
                    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
                    if (!text.empty()) thread.name = std::string(text);
                }
                // Alive at the first sample: from there on; started since: whole.
                if (thread.round == 0 && first_) thread.switches_base = count;
                thread.switches = std::max(thread.switches, count);
                thread.round = round_;
            }
        }
        for (auto it = process.threads.begin(); it != process.threads.end();) {
            if (it->second.round == round_) {
                ++it;
                continue;
            }
            process.ended_threads += it->second.last;
            process.ended_switches += it->second.switches - it->second.switches_base;
            tree.ended_thread_switches[tree.names[process.name] + "/" + it->second.name] +=
                it->second.switches - it->second.switches_base;
            it = process.threads.erase(it);
        }
    }

    std::vector<Tree> trees_;
    Fd proc_fd_;
    Dir proc_;
    std::map<int, std::size_t> member_;
    std::set<int> outside_;
    std::uint64_t round_ = 0;
    bool first_ = true;
};

struct Burst {
    double start = 0;
    double end = 0;
    Ns cpu = 0;
    std::map<std::size_t, Ns> parts;

    void add(const Sample& sample) {
        cpu += sample.cpu;
        for (const auto& [name, part] : sample.parts)
            parts[name] += part;
    }
};

bool quiet(Ns cpu, double length) {
    return static_cast<double>(cpu) < quiet_share * length * 1e9;
}

// A burst takes the active samples that follow it, and goes on to the next one after a quiet
// sample unless the 300 ms from that sample on are quiet on the whole: a page animating at a few
// frames a second while the application waits on a child does not glue the publishes before and
// after it into one burst.
std::vector<Burst> bursts_of(const std::vector<Sample>& samples) {
    std::vector<Burst> bursts;
    std::size_t i = 0;
    while (i < samples.size()) {
        if (quiet(samples[i].cpu, samples[i].length)) {
            ++i;
            continue;
        }
        Burst burst{samples[i].end - samples[i].length, samples[i].end, 0, {}};
        burst.add(samples[i]);
        for (;;) {
            for (; i + 1 < samples.size() && !quiet(samples[i + 1].cpu, samples[i + 1].length); ++i)
                burst.add(samples[i + 1]);
            burst.end = samples[i].end;
            Ns cpu = 0;
            double length = 0;
            std::optional<std::size_t> next;
            for (std::size_t j = i + 1; j < samples.size() && length < burst_gap; ++j) {
                cpu += samples[j].cpu;
                length += samples[j].length;
                if (!next && !quiet(samples[j].cpu, samples[j].length)) next = j;
            }
            if (!next || (length >= burst_gap && quiet(cpu, length))) break;
            for (std::size_t j = i + 1; j <= *next; ++j)
                burst.add(samples[j]);
            i = *next;
        }
        bursts.push_back(std::move(burst));
        ++i;
    }
    return bursts;
}

double ms(Ns ns) {
    return static_cast<double>(ns) / 1e6;
}

// Nearest rank.
Ns percentile(const std::vector<Ns>& sorted, double share) {
    if (sorted.empty()) return 0;
    const auto rank =
        static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int usage() {
    std::fputs("usage: tree_sampler [--list] [--seconds S] NAME=PID...\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool list = false;
    double seconds = 1e9;
    std::vector<Tree> trees;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--list") {
            list = true;
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (const auto equals = arg.find('='); equals != arg.npos) {
            const auto pid = number(arg.substr(equals + 1));
            if (!pid || *pid <= 0) return usage();
            Tree tree;
            tree.label = arg.substr(0, equals);
            tree.root = static_cast<int>(*pid);
            trees.push_back(std::move(tree));
        } else {
            return usage();
        }
    }
    if (trees.empty() || !(seconds > 0)) return usage();
    ns_per_tick = 1'000'000'000 / static_cast<Ns>(sysconf(_SC_CLK_TCK));

    Sampler sampler(std::move(trees));
    if (!sampler.all_roots_found()) {
        std::fputs("tree_sampler: a root process is not running\n", stderr);
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    constexpr double interval = 0.01;
    const double start = monotonic();
    double before = start;
    sampler.sample(0, 0);
    for (double next = start + interval; next < start + seconds && !stopped; next += interval) {
        const auto whole = static_cast<time_t>(next);
        const timespec at{whole, static_cast<long>((next - static_cast<double>(whole)) * 1e9)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0 && !stopped) {
        }
        const double now = monotonic();
        sampler.sample(now - start, now - before);
        before = now;
        // A late wake-up skips the samples it missed instead of catching up at once.
        if (now > next + interval) next = now;
    }

    std::printf(
        "per burst (%.0f-ms samples; a burst ends before %.0f ms under %.1f ms per 10 ms)\n",
        interval * 1000, burst_gap * 1000, quiet_share * 10);
    std::printf("%-7s %7s %10s %8s %8s %10s %10s\n", "run", "bursts", "median_ms", "p90_ms",
                "max_ms", "sum_ms", "tree_ms");
    for (auto& tree : sampler.trees()) {
        const auto bursts = bursts_of(tree.samples);
        std::vector<Ns> cpu;
        Ns sum = 0;
        for (const auto& burst : bursts) {
            cpu.push_back(burst.cpu);
            sum += burst.cpu;
        }
        std::ranges::sort(cpu);
        Ns total = 0;
        for (const auto& sample : tree.samples)
            total += sample.cpu;
        std::printf("%-7s %7zu %10.1f %8.1f %8.1f %10.1f %10.1f\n", tree.label.c_str(),
                    bursts.size(), ms(percentile(cpu, 0.5)), ms(percentile(cpu, 0.9)),
                    ms(cpu.empty() ? 0 : cpu.back()), ms(sum), ms(total));
        if (!list) continue;
        for (const auto& burst : bursts) {
            std::vector<std::pair<Ns, std::size_t>> parts;
            for (const auto& [name, part] : burst.parts)
                parts.emplace_back(part, name);
            std::ranges::sort(parts, std::greater{});
            std::printf("  %-7s +%8.3f s %6.0f ms %8.1f ms cpu:", tree.label.c_str(), burst.start,
                        (burst.end - burst.start) * 1000, ms(burst.cpu));
            for (std::size_t i = 0; i < std::min<std::size_t>(3, parts.size()); ++i)
                std::printf(" %s %.1f", tree.names[parts[i].second].c_str(), ms(parts[i].first));
            std::printf("\n");
        }
    }

    std::printf("wakeups (context switches of every thread while it lived)\n");
    std::printf("%-7s %9s %10s %8s %8s  %s\n", "run", "switches", "per_s", "threads", "new",
                "per process name: per_s (threads)");
    for (const auto& tree : sampler.trees()) {
        const double seconds = tree.samples.empty() ? 0.0 : tree.samples.back().end;
        const auto per_s = [&](std::uint64_t n) {
            return seconds > 0 ? static_cast<double>(n) / seconds : 0.0;
        };
        Wakeups total;
        std::vector<std::pair<std::uint64_t, std::size_t>> names;
        for (const auto& [name, part] : tree.wakeups()) {
            total.switches += part.switches;
            total.threads += part.threads;
            total.threads_new += part.threads_new;
            names.emplace_back(part.switches, name);
        }
        std::ranges::sort(names, std::greater{});
        std::printf("%-7s %9llu %10.2f %8llu %8llu ", tree.label.c_str(),
                    static_cast<unsigned long long>(total.switches), per_s(total.switches),
                    static_cast<unsigned long long>(total.threads),
                    static_cast<unsigned long long>(total.threads_new));
        const auto parts = tree.wakeups();
        for (std::size_t i = 0; i < std::min<std::size_t>(4, names.size()); ++i)
            std::printf(" %s %.2f (%llu)", tree.names[names[i].second].c_str(),
                        per_s(names[i].first),
                        static_cast<unsigned long long>(parts.at(names[i].second).threads));
        std::printf("\n");
        std::vector<std::pair<std::uint64_t, std::string>> threads;
        for (const auto& [name, switches] : tree.thread_switches())
            threads.emplace_back(switches, name);
        std::ranges::sort(threads, std::greater{});
        std::printf("  %-7s by thread name:", tree.label.c_str());
        for (std::size_t i = 0; i < std::min<std::size_t>(6, threads.size()); ++i)
            std::printf(" %s %.2f", threads[i].second.c_str(), per_s(threads[i].first));
        std::printf("\n");
    }
}
