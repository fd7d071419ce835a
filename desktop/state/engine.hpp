// The application's one shared mutable state. EngineData sits behind Engine::mutex (not
// recursive: functions that take it are never called while it is held); the lock is never held
// across a fetch, a Shell call, an event emission, a sleep or the wait for a refresh. Any thread
// unless a function says otherwise.
#pragma once

#include "core/history/archive.hpp"
#include "core/history/record.hpp"
#include "core/providers/usage.hpp"
#include "desktop/state/preferences.hpp"
#include "desktop/state/shell.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace vornatil {

inline constexpr const char* history_unreadable_text =
    "Не удалось прочитать историю. Новые наблюдения начнутся с текущего значения.";

struct ProviderState {
    std::string provider;
    bool enabled = false;
    std::optional<ProviderUsage> usage;
    std::optional<std::string> error;
    bool stale = true; // worked out afresh by every snapshot; this stored value is never shown
};

struct EngineData {
    Preferences preferences;
    std::string panel_signature;
    // What the pages show; the latest failure still standing of the two below.
    std::optional<std::string> persistence_error;
    std::map<std::string, ProviderState> providers; // the five services, byte order
    Archive history;
    // Counts the changes of `history`, so that a publish need not compare a week of samples
    // with the pieces made from them at every look: whatever changes `history` counts it.
    std::uint64_t history_changes = 0;
    // What the refreshes have seen of a wall clock behind the history's newest samples.
    ClockBehindEvidence clock_behind;
    double last_refresh = 0.0;
    double last_panel_write = 0.0;

    // A save clears only its own kind of failure: a good history save must not hide a
    // preferences file that still cannot be written, and the other way round.
    std::optional<std::string> preferences_error;
    std::optional<std::string> history_error; // also the start-up read failure
    // The history file on disk was refused at start; it is set aside before the first save
    // would overwrite it.
    bool history_refused = false;

    // Publishing bookkeeping: overlapping publishes are ordered by the snapshot they were built
    // from, so an older panel content never replaces a newer one.
    std::uint64_t snapshot_generation = 0;
    std::uint64_t panel_decided_generation = 0;
};

// Sets or clears one kind of save failure and keeps persistence_error in step.
void set_preferences_error(EngineData& data, std::optional<std::string> text);
void set_history_error(EngineData& data, std::optional<std::string> text);

// One fetch: the service name and a stop token that is requested when the application exits.
using Fetcher = std::function<Result<ProviderUsage>(std::string_view service, std::stop_token)>;
// Wall clock as Unix seconds with fraction, 0 before 1970.
using WallClock = std::function<double()>;
// Monotonic seconds of the program's running time.
using RunningClock = std::function<double()>;

Fetcher default_fetcher(); // fetch_provider_with_timeout under the 45 s limit

// Panel outputs decided by publishes but not yet carried out. Overlapping publishes hand their
// outputs over here and one of them at a time carries out the newest, so the file is never
// written twice at once and an older content never lands after a newer one.
struct PanelOutput {
    struct Tray {
        std::string tooltip;
        TrayImage image;
    };
    std::uint64_t file_generation = 0; // of the newest file content handed over
    std::optional<std::string> file;   // pending content
    std::uint64_t tray_generation = 0;
    std::optional<Tray> tray;
    bool applying = false; // some publish is carrying outputs out
};

// Blocks from this size up are mapped on their own and given back when freed: the application
// sets it at start (and so does a benchmark that measures as it runs).
inline constexpr int malloc_mmap_threshold = 256 << 10;

// A run of a series' samples as a piece of event text, written by the history file's own
// sample writer whenever it is handed on. The run is the history's own, which never changes it
// once handed out, so the piece is read without the Engine lock.
class SamplePiece final : public EventPiece {
  public:
    SamplePiece(std::uint64_t piece_id, SampleRuns::Run run);
    void append_json(std::string& out) const override;
    std::size_t size_bound() const override { return bound_; }

    const SampleRun& samples() const { return *run_; }

  private:
    SampleRuns::Run run_;
    std::size_t bound_ = 0;
};

// The samples of the last snapshots with history as pieces, one per run of a series, so that a
// snapshot makes again only the runs that changed (the newest hour, the oldest after pruning)
// and a page is handed only those. A piece is reused when it holds the very run, or one bit for
// bit the same (then under its id again), or, for a publish, when the history has not changed
// since the series was last compared.
struct SampleChunkCache {
    struct Chunk {
        std::int64_t hour = 0;
        std::shared_ptr<const SamplePiece> piece;
    };
    struct Runs {
        std::vector<Chunk> chunks;
        // The samples they were last checked against, and the count of history changes then.
        const SampleRuns* checked = nullptr;
        std::size_t checked_size = 0;
        std::uint64_t checked_changes = 0;
    };
    std::map<std::string, Runs, std::less<>> series;
    std::uint64_t next_id = 1;
    // Loading a week leaves megabytes of freed blocks among the kept ones, and making or
    // dropping its pieces a few hundred kilobytes more; the snapshot after that gives their
    // pages back to the system.
    bool trim_due = false;
    bool started = false;
};

struct Engine {
    std::mutex mutex;
    EngineData state;               // guarded by mutex
    SampleChunkCache sample_chunks; // guarded by mutex

    std::atomic<bool> refreshing{false}; // set and cleared without the mutex
    bool smoke_test = false;             // fixed before the Engine is shared

    // Fixed before the Engine is shared; tests replace them.
    Fetcher fetch = default_fetcher();
    WallClock clock = &platform::now_seconds;
    RunningClock running = &platform::running_seconds;

    // Taken for short sections only, never together with the Engine lock and never across a
    // Shell call or a file write.
    std::mutex panel_output_mutex;
    PanelOutput panel_output; // guarded by panel_output_mutex

    double now() const { return clock(); }
    double running_time() const { return running(); }
};

// Builds the Engine from the data directory's two files and the process arguments (program path
// first). Never fails. Main thread, before anything else can reach the Engine.
std::shared_ptr<Engine> load_engine(std::span<const std::string> args);

// Writes the preferences to preferences.json under the Engine lock (the caller must not hold
// it). A failure is also stored as the persistence error; a success clears an earlier
// preferences failure only.
Result<void> save_preferences(Engine& engine);

bool is_known_service(std::string_view name);
bool has_window_id(const std::vector<UsageWindow>& windows, std::string_view id);

} // namespace vornatil
