// The building blocks of the forecast: past days as hourly burn-rate profiles, the weights that
// pick among them, and the deterministic generator of the simulation. Pure functions; any thread.
#pragma once

#include "core/history/archive.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace vornatil {

// A set of local clock hours 0..23, bit h for hour h.
using HourSet = std::uint32_t;

inline constexpr bool hour_in(HourSet set, unsigned hour) {
    return (set >> hour) & 1u;
}

// One past local day. Hours without data are absent from `hours`; their `rates` entry is unused.
struct DayProfile {
    double dayStart = 0.0;
    std::array<double, 24> rates{}; // percentage points per hour
    HourSet hours = 0;
    unsigned weekday = 0; // 0 = Sunday

    bool has(unsigned hour) const { return hour_in(hours, hour); }
};

// One local day of the forecast period and the clock hours its slices touch.
struct FutureDay {
    std::int64_t key = 0;
    HourSet hours = 0;
};

// Day key to weekday weight in [0, 0.95].
using WeekdayWeights = std::map<std::int64_t, double>;

// Saturating conversions: NaN gives 0, out-of-range values the nearest limit.
std::int64_t day_key(double day_start);
std::uint64_t saturating_unsigned(double value);

// One SplitMix64 step from the state: the mixed 64-bit output, and that output as a double
// in (0, 1].
std::uint64_t splitmix_mix(std::uint64_t state);
double splitmix_draw(std::uint64_t state);
std::uint64_t fnv1a64(std::string_view text);

// tau after 30 bisection steps on [0, length] for (r x tau - b x expm1(-tau / 1800)) / 3600
// reaching need: the exhaustion instant within a slice under the decaying blend.
double blend_bisection(double r, double b, double need, double length);

unsigned minimum_history_days(double horizon);
std::vector<DayProfile> build_day_profiles(const std::vector<Hour>& hours, double today,
                                           double horizon, HourSet needed_hours);
std::size_t active_day_count(const std::vector<DayProfile>& profiles);
bool hour_coverage_short(HourSet needed_hours, const std::vector<DayProfile>& profiles,
                         unsigned minimum_days);
WeekdayWeights weekday_weights(const std::vector<FutureDay>& future_days,
                               const std::vector<DayProfile>& profiles);
bool any_weekday_weight(const WeekdayWeights& weights);
std::vector<Hour> todays_complete_hours(const std::vector<Hour>& hours, double today, double now);
std::vector<double> similarity_weights(const std::vector<DayProfile>& profiles,
                                       const std::vector<Hour>& todays_hours);
std::vector<double> recency_weights(const std::vector<DayProfile>& profiles, double today);

// Local midnight and clock hour of an instant, as local_day_start and local_hour_of_day give
// them, for walks over many instants of the same few days: the zone's offset is looked up once
// per 8 h (the local-time module already relies on zones never changing it twice within 8 h)
// and the midnight once per local date.
struct LocalDayCache {
    // The offset is `offset` throughout [from, to]; empty while from > to.
    std::int64_t from = 0;
    std::int64_t to = -1;
    std::int64_t offset = 0;
    std::int64_t days = 0; // local date, days since 1970-01-01, whose midnight is known
    double midnight = 0.0;
    bool has_midnight = false;
};
struct LocalDayHour {
    double dayStart = 0.0;
    unsigned hour = 0;
};
LocalDayHour local_day_and_hour(LocalDayCache& cache, double t);

} // namespace vornatil
