// The first snapshot after start, cold: the Engine loaded from a history file the way the
// application loads it, the Codex usage the popup benchmark's stand-in reports for the same
// windows, then one snapshot with the history as a shown popup takes it, and one more after it.
// A fresh process measures one cold run; bench/first_snapshot.sh runs it many times.
//
//   first_snapshot HISTORY_FILE WINDOWS_FILE
//
// Prints one line: the load, each snapshot's whole time (the build and the text of the event) and
// the time the Engine lock was held for it, seen by a thread that takes the lock again and again
// meanwhile: every gap of more than 5 us between two of its turns counts as held (the longest
// and all together), so a turn it missed for being off the processor counts too, and the figure
// errs high. Then the text a fresh page is handed for the first event with that snapshot (its
// pieces written and escaped into the batches that go ahead of the event, which are dropped
// here), its time and bytes. Then malloc's bytes in use after the load, after the first snapshot
// and once that snapshot is dropped.
#include "core/platform/files.hpp"
#include "desktop/shell/page_events.hpp"
#include "desktop/state/engine.hpp"
#include "desktop/state/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace vornatil;

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double malloc_mib() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Takes and drops the lock as fast as it can while counting.
class LockWatch {
  public:
    explicit LockWatch(std::mutex& mutex) : mutex_(mutex), thread_([this] { run(); }) {
        while (!started_.load())
            std::this_thread::yield();
    }
    ~LockWatch() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    void start() {
        std::lock_guard lock(mutex_);
        longest_ = 0.0;
        total_ = 0.0;
        last_ = Clock::now();
        counting_ = true;
    }
    // The holds since start; the caller does not hold the lock.
    std::pair<double, double> finish() {
        std::lock_guard lock(mutex_);
        counting_ = false;
        return {longest_, total_};
    }

  private:
    void run() {
        started_.store(true);
        while (!stop_.load()) {
            std::lock_guard lock(mutex_);
            if (!counting_) continue;
            const auto now = Clock::now();
            const double gap = ms_between(last_, now);
            last_ = now;
            if (gap > 0.005) {
                longest_ = std::max(longest_, gap);
                total_ += gap;
            }
        }
    }

    std::mutex& mutex_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
    // Under mutex_:
    bool counting_ = false;
    Clock::time_point last_;
    double longest_ = 0.0;
    double total_ = 0.0;
    std::thread thread_;
};

struct Timed {
    double whole = 0.0;
    double held_longest = 0.0;
    double held_total = 0.0;
    std::size_t bytes = 0;
};

Timed snapshot_once(Engine& engine, LockWatch& watch, StateSnapshot& keep) {
    watch.start();
    const auto t0 = Clock::now();
    keep = snapshot_state(engine, true);
    const EventText text = serialize_state_text(keep);
    const auto t1 = Clock::now();
    Timed timed;
    timed.whole = ms_between(t0, t1);
    std::tie(timed.held_longest, timed.held_total) = watch.finish();
    std::string piece;
    for (const auto& part : text.parts) {
        if (const auto* literal = std::get_if<std::string>(&part)) {
            timed.bytes += literal->size();
        } else {
            piece.clear();
            std::get<std::shared_ptr<const EventPiece>>(part)->append_json(piece);
            timed.bytes += piece.size();
        }
    }
    return timed;
}

struct PageText {
    double ms = 0.0;
    std::size_t bytes = 0;
};

// What the main thread writes for a page that holds no pieces yet.
PageText page_text(const StateSnapshot& snapshot) {
    const EventText text = serialize_state_text(snapshot);
    PageText page;
    const auto t0 = Clock::now();
    std::vector<std::uint64_t> held;
    std::string script;
    append_pieced(script, held, text, [&](std::string batch) { page.bytes += batch.size(); });
    page.ms = ms_between(t0, Clock::now());
    page.bytes += script.size();
    return page;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: first_snapshot HISTORY_FILE WINDOWS_FILE\n");
        return 2;
    }
    // As the application sets it before its first thread.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, malloc_mmap_threshold);

    // A data folder of its own holding the file and preferences with Codex on.
    namespace fs = std::filesystem;
    const fs::path home =
        fs::temp_directory_path() / ("first_snapshot." + std::to_string(getpid()));
    fs::create_directories(home / "Vornatil");
    fs::copy_file(argv[1], home / "Vornatil" / "usage-history-v2.json");
    std::ofstream(home / "Vornatil" / "preferences.json")
        << R"({"enabled":{"Antigravity":false,"Claude":false,"Codex":true,"Cursor":false,)"
           R"("Kimi":false},"selectedProvider":"Codex","selectedWindows":{"Codex":)"
           R"("codex-secondary-10080"},"chart":"remaining","miniPanel":false,"autostart":false})";
    setenv("XDG_DATA_HOME", home.c_str(), 1);

    const auto t0 = Clock::now();
    const std::vector<std::string> args = {"vornatil"};
    const auto engine = load_engine(args);
    const auto t1 = Clock::now();
    const double loaded_mib = malloc_mib();
    fs::remove_all(home);

    // The windows as the stand-in reports them now.
    std::ifstream windows_file(argv[2]);
    const nlohmann::json specs = nlohmann::json::parse(windows_file);
    const double now = platform::now_seconds();
    ProviderUsage usage;
    usage.provider = "Codex";
    usage.email = "dev@example.com";
    usage.plan = "pro";
    usage.updatedAt = now;
    for (const auto& spec : specs) {
        const std::string limit = spec["limit"].get<std::string>();
        const auto minutes = spec["minutes"].get<std::int64_t>();
        UsageWindow w;
        w.id = limit + (spec["primary"].get<bool>() ? "-primary-" : "-secondary-") +
               std::to_string(minutes);
        w.name = limit;
        w.usedPercent = spec["usedAtNow"].get<double>();
        w.durationMinutes = minutes;
        w.resetsAt = spec["resetsAt"].get<double>();
        usage.windows.push_back(std::move(w));
    }
    {
        std::lock_guard lock(engine->mutex);
        ProviderState& codex = engine->state.providers.at("Codex");
        codex.usage = std::move(usage);
        codex.error.reset();
    }

    LockWatch watch(engine->mutex);
    StateSnapshot first, second;
    const Timed cold = snapshot_once(*engine, watch, first);
    const double first_mib = malloc_mib();
    const PageText page = page_text(first);
    first = {};
    const double cache_mib = malloc_mib();
    const Timed warm = snapshot_once(*engine, watch, second);
    watch.stop();
    std::printf("load %.1f ms | first %.2f ms, lock %.2f ms (longest %.2f) | next %.2f ms, lock "
                "%.2f ms | %zu bytes | page %.2f ms, %zu bytes | malloc MiB: loaded %.1f, first "
                "snapshot %.1f, kept %.1f\n",
                ms_between(t0, t1), cold.whole, cold.held_total, cold.held_longest, warm.whole,
                warm.held_total, cold.bytes, page.ms, page.bytes, loaded_mib, first_mib, cache_mib);
    return 0;
}
