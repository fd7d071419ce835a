// The state snapshot as the pages get it: snapshot_state (the whole build runs under the Engine
// lock, forecasts included) and serialize_state, with a typical and the largest history.
#include "bench/pinned_time.hpp"
#include "core/history/local_time.hpp"
#include "desktop/state/snapshot.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>

namespace vornatil {
namespace {

using bench::day;
using bench::hour;
using bench::pinned_now;

// Describes one window to build. The horizon is the number of seconds from the pinned now to the
// reset, and it goes into both the stored series and the live window, so the two agree on the
// reset time.
struct WindowSpec {
    const char* provider;
    std::string id;
    std::int64_t minutes;
    double horizon;
};

// 90 days of hourly buckets and `samples` observations up to now, the newest a minute old.
Series full_series(const WindowSpec& w, double now, int samples) {
    Series series;
    series.provider = w.provider;
    series.windowId = w.id;
    series.accountDigest = std::string(64, 'a');
    series.durationMinutes = w.minutes;
    series.resetsAt = now + w.horizon;
    series.timeZone = local_time_zone_name();
    const double today = local_day_start(now);
    for (int age = 89; age >= 1; --age) {
        // The extra twelve hours aim at the middle of the day before rounding down. Where the
        // clocks change, stepping back in 86,400-second days misses local midnight by an hour, and
        // noon still falls on the intended date.
        const double start = local_day_start(today - age * day + 12 * hour);
        // Use varies by day and hour but stays below 5: age 89 at hour 1 gives 151.3 + 0.9 =
        // 152.2, which leaves 2.2.
        for (int h = 0; h < 24; ++h)
            series.hours.push_back(
                {start + h * hour, std::fmod(age * 1.7 + h * 0.9, 5.0), 3599.123456789});
    }
    // Only hours that have ended get a bucket. At 14:20 the last one starts at 13:00, which makes
    // 14 for today.
    for (double t = today; t + hour <= now; t += hour)
        series.hours.push_back({t, 2.0, 3600.0});
    // Counting down puts the oldest sample first, and that one alone starts a segment. Use climbs
    // to exactly 50 at the newest. With 12,000 samples the oldest is about 604,794 seconds old,
    // just inside seven days.
    for (int i = samples - 1; i >= 0; --i)
        series.samples.push_back(
            {now - 60.0 - 50.39871234567 * i, 30.0 + 20.0 * (samples - i) / samples,
             i == samples - 1, i % 1500 == 0 ? std::optional<std::string>("reset") : std::nullopt});
    return series;
}

std::shared_ptr<Engine> engine_for(const std::vector<WindowSpec>& windows, int samples) {
    // Must come first: it also sets the time zone that the local day starts in full_series depend
    // on.
    const double now = pinned_now();
    auto engine = std::make_shared<Engine>();
    // A fixed clock keeps the engine's time equal to the moment the series and reset times were
    // built from.
    engine->clock = [now] { return now; };
    engine->state.preferences = default_preferences();
    for (const char* name : {"Antigravity", "Claude", "Codex", "Cursor", "Kimi"}) {
        // The usage is created here, empty but present, so the lines below and the window loop can
        // write through it.
        ProviderState state{name, true, ProviderUsage{}, std::nullopt, false};
        state.usage->provider = name;
        state.usage->email = "user@example.com";
        state.usage->plan = "Pro";
        state.usage->updatedAt = now - 30.0;
        engine->state.providers.emplace(name, std::move(state));
    }
    for (const auto& w : windows) {
        // A repeated provider and id would keep the first series, so ids must differ within a
        // provider.
        engine->state.history.series.emplace(series_key(w.provider, w.id),
                                             full_series(w, now, samples));
        // at() throws for a provider without an entry in the loop above.
        engine->state.providers.at(w.provider)
            .usage->windows.push_back({w.id, "Окно", 40.0, w.minutes, now + w.horizon});
    }
    return engine;
}

// Claude (5 h and three weekly windows), Codex (5 h, 7 days), Cursor (three of about 30 days),
// Kimi (5 h, 7 days), Antigravity (four of 5 h); a week of samples each.
std::vector<WindowSpec> typical_windows() {
    // No horizon exceeds its window's length: 3 hours left of 300 minutes means the window began
    // two hours ago.
    return {{"Claude", "claude-session", 300, 3 * hour},
            {"Claude", "claude-week", 10080, 4 * day},
            {"Claude", "claude-week-opus", 10080, 4 * day},
            {"Claude", "claude-week-sonnet", 10080, 4 * day},
            {"Codex", "codex-session", 300, 2 * hour},
            {"Codex", "codex-week", 10080, 6 * day},
            {"Cursor", "cursor-total", 43200, 29 * day},
            {"Cursor", "cursor-auto", 43200, 29 * day},
            {"Cursor", "cursor-api", 43200, 29 * day},
            {"Kimi", "kimi-session", 300, 4 * hour},
            {"Kimi", "kimi-week", 10080, 5 * day},
            {"Antigravity", "ag-a", 300, 5 * hour},
            {"Antigravity", "ag-b", 300, 5 * hour},
            {"Antigravity", "ag-c", 300, 5 * hour},
            {"Antigravity", "ag-d", 300, 5 * hour}};
}

// Four windows per service, all live: 20 forecasts.
std::vector<WindowSpec> worst_windows() {
    std::vector<WindowSpec> out;
    // Even windows last five hours with four left, odd ones a week with five days left, so ten of
    // each.
    for (const char* provider : {"Antigravity", "Claude", "Codex", "Cursor", "Kimi"})
        for (int w = 0; w < 4; ++w)
            out.push_back({provider, std::string(provider) + "-window-" + std::to_string(w),
                           w % 2 ? 10080 : 300, w % 2 ? 5 * day : 4 * hour});
    return out;
}

void run(benchmark::State& state, const std::shared_ptr<Engine>& engine, bool history) {
    using clock = std::chrono::steady_clock;
    double locked = 0.0, written = 0.0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        const StateSnapshot snapshot = snapshot_state(*engine, history); // under the lock
        const auto t1 = clock::now();
        std::string out;
        // Growth beyond these 128 bytes happens inside the serialize timing.
        out.reserve(128);
        serialize_state(out, snapshot);
        const auto t2 = clock::now();
        locked += std::chrono::duration<double, std::milli>(t1 - t0).count();
        written += std::chrono::duration<double, std::milli>(t2 - t1).count();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    // The times are means per iteration, while the byte count is that of the last one.
    const auto n = static_cast<double>(state.iterations());
    state.counters["locked_ms"] = locked / n;
    state.counters["serialize_ms"] = written / n;
    state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_SnapshotTypical(benchmark::State& state) {
    // The engine is built before the timed loop starts, so its cost stays out of the figures.
    run(state, engine_for(typical_windows(), 2016), state.range(0) != 0);
}
BENCHMARK(BM_SnapshotTypical)->Arg(1)->Arg(0)->ArgNames({"history"})->Unit(benchmark::kMillisecond);

void BM_SnapshotWorstCase(benchmark::State& state) {
    run(state, engine_for(worst_windows(), 12000), state.range(0) != 0);
}
BENCHMARK(BM_SnapshotWorstCase)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"history"})
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vornatil
