// The per-window history summary and its forecast. Caller holds the Engine lock.
#pragma once

#include "core/history/archive.hpp"
#include "core/providers/usage.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vornatil {

struct Forecast {
    double medianRemaining = 0.0;
    double lowerRemaining = 0.0;
    double upperRemaining = 0.0;
    double medianDemand = 0.0;
    double exhaustionFraction = 0.0;
    std::optional<double> exhaustionAt;
    std::uint64_t historyDays = 0;
    bool usesWeekday = false;
};

struct WindowHistory {
    SampleRuns samples; // shares the series' runs
    std::optional<double> recentRate;
    std::optional<double> recentUsed;
    std::optional<double> recentSeconds;
    std::optional<Forecast> forecast;
};

inline constexpr unsigned forecast_runs = 512;

WindowHistory build_window_history(const Archive& archive, std::string_view provider,
                                   const UsageWindow& window, bool stale, double now);
// The two halves of it: the series recorded for the window (none when the history holds no
// series that matches it), and its summary without the samples.
const Series* window_series(const Archive& archive, std::string_view provider,
                            const UsageWindow& window);
WindowHistory summarize_window(const Series& series, const UsageWindow& window, bool stale,
                               double now);

std::optional<Forecast> compute_forecast(const Series& series, std::optional<double> resets_at,
                                         double now, double remaining,
                                         std::optional<double> recent_rate, unsigned runs);

// JSON forms in declared key order (null for absent or non-finite floats).
void write_forecast(json::Writer& writer, const std::optional<Forecast>& forecast);
void write_window_history(json::Writer& writer, const WindowHistory& history);
// The members after "samples", for a writer that puts the samples in itself.
void write_window_history_rest(json::Writer& writer, const WindowHistory& history);

} // namespace vornatil
