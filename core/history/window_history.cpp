/*
 * Matches a reported usage window to its recorded series and condenses that series into a recent
 * burn rate and a forecast. build_window_history runs the whole path: lookup, summary, then the
 * samples on top; the first two steps can also be called alone. The rate taken from the samples
 * goes both into the result and into compute_forecast. The writers at the end turn the result into
 * one JSON object.
 */
#include "core/history/window_history.hpp"

#include "core/json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vornatil {

namespace {

constexpr double reset_tolerance = 60.0;
constexpr double freshness_limit = 900.0;
constexpr double look_back = 3600.0;
// With less covered time no rate is given, since a small step would be blown up: 1 point in 10 s
// would read as 360 points per hour.
constexpr double shortest_look_back = 120.0;

// Reset times must be absent on both sides or lie at most 60 s apart; a NaN difference fails the
// comparison and so counts as no match.
bool series_matches(const Series& series, const UsageWindow& window) {
    if (series.durationMinutes != window.durationMinutes) return false;
    if (!series.resetsAt) return !window.resetsAt;
    return window.resetsAt && std::abs(*series.resetsAt - *window.resetsAt) <= reset_tolerance;
}

struct RecentRate {
    double rate;
    double used;
    double seconds;
};

// The burn rate over the last hour before the newest sample, walking back only while the
// samples form one unbroken, non-falling run.
std::optional<RecentRate> recent_rate(const SampleRuns& samples) {
    if (samples.size() < 2) return std::nullopt;
    const double cutoff = samples.back().date - look_back;
    double used = 0.0;
    double seconds = 0.0;
    for (auto at = std::prev(samples.end()); at != samples.begin(); --at) {
        const Sample& later = *at;
        const Sample& earlier = *std::prev(at);
        // The flag sits on the later sample of a pair, so the step into a new segment is left out
        // while the steps after it have already been counted.
        if (later.startsSegment) break;
        const double dt = later.date - earlier.date;
        if (dt <= 0.0) break;
        if (later.date <= cutoff) break;
        if (later.transition) break;
        if (earlier.usedPercent > later.usedPercent) break;
        const double from = std::isnan(earlier.date) ? cutoff : std::max(earlier.date, cutoff);
        const double span = later.date - from;
        // A pair straddling the cutoff counts in proportion: a rise of 6 points over 600 s with
        // 200 s inside the hour adds 2 points.
        used += (later.usedPercent - earlier.usedPercent) * span / dt;
        seconds += span;
    }
    // Written as a negation so that a NaN sum also gives no rate.
    if (!(seconds >= shortest_look_back)) return std::nullopt;
    return RecentRate{used / seconds * 3600.0, used, seconds};
}

} // namespace

const Series* window_series(const Archive& archive, std::string_view provider,
                            const UsageWindow& window) {
    // The result points into the archive and is valid only as long as that series stays there;
    // record_observation and prune_archive may erase it.
    const auto found = archive.series.find(series_key(provider, window.id));
    if (found == archive.series.end() || !series_matches(found->second, window)) return nullptr;
    return &found->second;
}

WindowHistory summarize_window(const Series& series, const UsageWindow& window, bool stale,
                               double now) {
    WindowHistory history;
    // The reset instant itself already counts as closed.
    const bool closed = stale || (window.resetsAt && now >= *window.resetsAt);
    if (closed) return history;
    if (series.samples.empty() || now - series.samples.back().date > freshness_limit)
        return history;

    const std::optional<RecentRate> recent = recent_rate(series.samples);
    if (recent) {
        history.recentRate = recent->rate;
        history.recentUsed = recent->used;
        history.recentSeconds = recent->seconds;
    }
    // NaN stays NaN here so that the forecast refuses it.
    const double left = 100.0 - window.usedPercent;
    // std::max(0.0, NaN) would return 0.0 and make an unknown value look like an exhausted window.
    const double remaining = std::isnan(left) ? left : std::min(100.0, std::max(0.0, left));
    history.forecast = compute_forecast(series, window.resetsAt, now, remaining, history.recentRate,
                                        forecast_runs);
    return history;
}

WindowHistory build_window_history(const Archive& archive, std::string_view provider,
                                   const UsageWindow& window, bool stale, double now) {
    const Series* series = window_series(archive, provider, window);
    if (!series) return {};
    WindowHistory history = summarize_window(*series, window, stale, now);
    // Set after the summary, so the samples are present even when summarize_window returned early
    // with nothing else filled in.
    history.samples = series->samples;
    return history;
}

void write_window_history(json::Writer& writer, const WindowHistory& history) {
    writer.begin_object();
    serialize_samples(writer, history.samples);
    write_window_history_rest(writer, history);
    writer.end_object();
}

// Needs an object already open on the writer and leaves it open.
void write_window_history_rest(json::Writer& writer, const WindowHistory& history) {
    writer.key("recentRate").number(history.recentRate);
    writer.key("recentUsed").number(history.recentUsed);
    writer.key("recentSeconds").number(history.recentSeconds);
    writer.key("forecast");
    write_forecast(writer, history.forecast);
}

} // namespace vornatil
