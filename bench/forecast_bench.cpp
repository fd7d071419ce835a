// The per-window summary and forecast, which every state snapshot with history recomputes for
// every window while the Engine lock is held.
#include "bench/pinned_time.hpp"
#include "core/history/local_time.hpp"
#include "core/history/window_history.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <string>

namespace vornatil {
namespace {

using bench::day;
using bench::hour;
using bench::pinned_now;

// 89 complete past days of hourly buckets, today's hours so far, and `samples` observations
// one per minute up to now.
Series full_series(std::string window_id, std::int64_t minutes, double now, int samples) {
    Series series;
    series.provider = "Claude";
    series.windowId = std::move(window_id);
    series.accountDigest = "5d41402abc4b2a76b9719d911017c592ae1d4ad0ae1fbbd5e2c9b7e1a1b2c3d4";
    series.durationMinutes = minutes;
    series.timeZone = local_time_zone_name();
    const double today = local_day_start(now);
    for (int age = 89; age >= 1; --age) {
        const double start = local_day_start(today - age * day + 12 * hour);
        for (int h = 0; h < 24; ++h) {
            const double used =
                std::fmod(age * 1.7 + h * 0.9, 5.0) * (h >= 8 && h < 22 ? 1.0 : 0.1);
            series.hours.push_back({start + h * hour, used, 3600.0});
        }
    }
    for (double t = today; t + hour <= now; t += hour)
        series.hours.push_back({t, 2.0, 3600.0});
    for (int i = samples - 1; i >= 0; --i) {
        Sample s;
        s.date = now - 60.0 * i;
        s.usedPercent = 30.0 + 20.0 * (samples - i) / samples;
        s.startsSegment = i == samples - 1;
        series.samples.push_back(s);
    }
    return series;
}

void BM_ComputeForecast(benchmark::State& state) {
    const double now = pinned_now();
    const double horizon = static_cast<double>(state.range(0));
    const Series series = full_series("w", 300, now, 2);
    for (auto _ : state) {
        auto forecast = compute_forecast(series, now + horizon, now, 60.0, 4.0, forecast_runs);
        benchmark::DoNotOptimize(forecast);
    }
}
BENCHMARK(BM_ComputeForecast)
    ->Arg(5 * 3600)
    ->Arg(7 * 86400)
    ->Arg(32 * 86400)
    ->Unit(benchmark::kMicrosecond);

// The summary of a five-hour window with the most samples a series keeps.
void BM_BuildWindowHistory(benchmark::State& state) {
    const double now = pinned_now();
    Archive archive;
    Series series = full_series("w", 300, now, 12000);
    series.resetsAt = now + 5 * hour;
    archive.series.emplace("Claude|w", std::move(series));
    UsageWindow window;
    window.id = "w";
    window.usedPercent = 50.0;
    window.durationMinutes = 300;
    window.resetsAt = now + 5 * hour;
    const bool stale = state.range(0) != 0;
    for (auto _ : state) {
        auto history = build_window_history(archive, "Claude", window, stale, now);
        benchmark::DoNotOptimize(history);
    }
}
BENCHMARK(BM_BuildWindowHistory)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"stale"})
    ->Unit(benchmark::kMicrosecond);

// What one snapshot of a typical set of services costs: Claude (5 h and three weekly windows),
// Codex (5 h, 7 days), Cursor (three of about 30 days), Kimi (5 h, 7 days), Antigravity (four
// of 5 h), each with full history.
void BM_TypicalSnapshot(benchmark::State& state) {
    const double now = pinned_now();
    const struct {
        const char* provider;
        const char* id;
        std::int64_t minutes;
        double horizon;
    } windows[] = {
        // Each just after its reset: the longest horizon it can have.
        {"Claude", "claude-session", 300, 5 * hour},
        {"Claude", "claude-week", 10080, 7 * day},
        {"Claude", "claude-week-opus", 10080, 7 * day},
        {"Claude", "claude-week-sonnet", 10080, 7 * day},
        {"Codex", "codex-session", 300, 5 * hour},
        {"Codex", "codex-week", 10080, 7 * day},
        {"Cursor", "cursor-total", 43200, 30 * day},
        {"Cursor", "cursor-auto", 43200, 30 * day},
        {"Cursor", "cursor-api", 43200, 30 * day},
        {"Kimi", "kimi-session", 300, 5 * hour},
        {"Kimi", "kimi-week", 10080, 7 * day},
        {"Antigravity", "ag-a", 300, 5 * hour},
        {"Antigravity", "ag-b", 300, 5 * hour},
        {"Antigravity", "ag-c", 300, 5 * hour},
        {"Antigravity", "ag-d", 300, 5 * hour},
    };
    Archive archive;
    std::vector<std::pair<std::string, UsageWindow>> live;
    for (const auto& w : windows) {
        Series series = full_series(w.id, w.minutes, now, 2016);
        series.provider = w.provider;
        series.resetsAt = now + w.horizon;
        archive.series.emplace(series_key(w.provider, w.id), std::move(series));
        UsageWindow window;
        window.id = w.id;
        window.usedPercent = 40.0;
        window.durationMinutes = w.minutes;
        window.resetsAt = now + w.horizon;
        live.emplace_back(w.provider, window);
    }
    for (auto _ : state) {
        for (const auto& [provider, window] : live) {
            auto history = build_window_history(archive, provider, window, false, now);
            benchmark::DoNotOptimize(history);
        }
    }
}
BENCHMARK(BM_TypicalSnapshot)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vornatil
