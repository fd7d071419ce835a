#include "desktop/state/refresh.hpp"

#include "core/history/record.hpp"
#include "core/platform/files.hpp"
#include "core/platform/threads.hpp"
#include "desktop/state/publish.hpp"
#include "desktop/state/snapshot.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vornatil {

namespace {

constexpr double visible_interval = 60.0;
constexpr double hidden_interval = 300.0;
constexpr double show_refresh_after = 60.0;

// Clears the refreshing flag on every way out of the job.
class RefreshingFlag {
  public:
    explicit RefreshingFlag(std::atomic<bool>& flag) : flag_(&flag) {}
    ~RefreshingFlag() { release(); }
    RefreshingFlag(const RefreshingFlag&) = delete;
    RefreshingFlag& operator=(const RefreshingFlag&) = delete;
    void release() {
        if (flag_) flag_->store(false);
        flag_ = nullptr;
    }

  private:
    std::atomic<bool>* flag_;
};

void apply_result(Engine& engine, const std::string& name, Result<ProviderUsage> result) {
    const double running = engine.running_time();
    std::lock_guard lock(engine.mutex);
    EngineData& data = engine.state;
    // The user may have switched the service off while it was fetched.
    auto on = data.preferences.enabled.find(name);
    if (on == data.preferences.enabled.end() || !on->second) return;
    auto state = data.providers.find(name);
    if (result) {
        recover_from_clock_ahead(data.history, data.clock_behind, *result, running);
        record_observation(data.history, *result);
        ++data.history_changes;
        if (state != data.providers.end()) {
            state->second.usage = std::move(*result);
            state->second.error.reset();
        }
    } else if (state != data.providers.end()) {
        state->second.error = std::move(result.error());
    }
}

// The history in parts, so the text is never held whole. Caller holds the lock.
Result<void> write_history(Engine& engine, const platform::ContentSink& sink) {
    ArchiveSink archive_sink;
    archive_sink.flush = [&](std::string& out) {
        const bool written = sink(out);
        out.clear();
        return written;
    };
    // A part that could not be written is the sink's to report.
    std::string out;
    if (serialize_archive(out, engine.state.history, archive_sink)) (void)sink(out);
    return {};
}

void save_history(Engine& engine) {
    std::lock_guard lock(engine.mutex);
    EngineData& data = engine.state;
    const std::string path = platform::data_file("usage-history-v2.json");
    if (data.history_refused) {
        // Set the refused file aside before it is overwritten; without that copy, no save.
        if (auto kept = preserve_refused_history(path); !kept) {
            set_history_error(data, kept.error());
            return;
        }
        data.history_refused = false;
    }
    auto written = platform::write_file_streamed(
        path, [&](const platform::ContentSink& sink) { return write_history(engine, sink); });
    set_history_error(data, written ? std::nullopt : std::optional(written.error()));
}

// `visible`: what the caller has just learnt of "main", spared asking again for the first
// publish; the last one asks afresh, a fetch later.
void refresh(Shell& shell, const std::shared_ptr<Engine>& engine, std::stop_token stop,
             std::optional<bool> visible) {
    if (engine->refreshing.exchange(true)) return;
    RefreshingFlag flag(engine->refreshing);

    std::vector<std::string> names;
    {
        std::lock_guard lock(engine->mutex);
        engine->state.last_refresh = engine->now();
        for (const auto& [name, on] : engine->state.preferences.enabled)
            if (on) names.push_back(name);
    }
    if (visible)
        publish_state(shell, *engine, *visible);
    else
        publish_state(shell, *engine);

    {
        std::vector<std::jthread> fetches;
        fetches.reserve(names.size());
        for (const auto& name : names) {
            try {
                fetches.emplace_back([&engine, name, token = stop] {
                    platform::name_this_thread("fetch " + name);
                    // A fetch that throws ends abnormally: its service keeps what it had.
                    try {
                        auto result = engine->fetch(name, token);
                        apply_result(*engine, name, std::move(result));
                    } catch (...) {
                    }
                });
            } catch (const std::system_error&) {
                // No thread for this service: skipped like a fetch that ended abnormally.
            }
        }
    } // joins every fetch

    save_history(*engine);
    flag.release();
    publish_state(shell, *engine);
}

} // namespace

void refresh_providers(Shell& shell, const std::shared_ptr<Engine>& engine, std::stop_token stop) {
    refresh(shell, engine, std::move(stop), std::nullopt);
}

void start_refresh(Shell& shell, const std::shared_ptr<Engine>& engine) {
    shell.spawn([&shell, engine](std::stop_token stop) { refresh_providers(shell, engine, stop); });
}

void show_main_window(Shell& shell, const std::shared_ptr<Engine>& engine) {
    (void)shell.show_window(main_window);
    (void)shell.focus_window(main_window);
    double last = 0.0;
    double now = 0.0;
    {
        std::lock_guard lock(engine->mutex);
        last = engine->state.last_refresh;
        now = engine->now();
    }
    if (now - last > show_refresh_after) start_refresh(shell, engine);
}

bool wants_main_at_start(std::span<const std::string> args) {
    for (const auto& arg : args)
        if (arg == "--smoke-test" || arg == "--show") return true;
    return false;
}

LoopStep refresh_loop_step(bool main_visible, double now, double last_refresh) {
    const double interval = main_visible ? visible_interval : hidden_interval;
    return now - last_refresh >= interval ? LoopStep::refresh : LoopStep::publish;
}

bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing notifies this variable: only the stop or the timeout ends the wait.
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

void refresh_loop(Shell& shell, const std::shared_ptr<Engine>& engine, std::stop_token stop,
                  LoopTiming timing) {
    platform::name_this_thread("refresh loop");
    refresh_providers(shell, engine, stop);
    while (timing.sleep(stop, timing.pass)) {
        const bool visible = main_window_visible(shell);
        double now = 0.0;
        double last = 0.0;
        {
            std::lock_guard lock(engine->mutex);
            now = engine->now();
            last = engine->state.last_refresh;
        }
        if (refresh_loop_step(visible, now, last) == LoopStep::refresh)
            refresh(shell, engine, stop, visible);
        else
            publish_state(shell, *engine, visible);
    }
}

void smoke_watchdog(Shell& shell, std::stop_token stop, std::chrono::milliseconds delay) {
    if (sleep_for(stop, delay)) shell.request_exit(smoke_timeout_exit_code);
}

} // namespace vornatil
