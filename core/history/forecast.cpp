#include "core/history/forecast.hpp"

#include "core/history/local_time.hpp"
#include "core/history/window_history.hpp"
#include "core/json/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace vornatil {

namespace {

constexpr double look_back_seconds = 7689600.0; // 89 days
constexpr double min_bucket_seconds = 2880.0;
constexpr double max_bucket_seconds = 3601.0;
constexpr double whole_day_horizon = 21600.0;
constexpr int hours_for_long_horizon = 18;
constexpr double needed_hour_share = 0.75;
constexpr std::size_t weekday_profiles_needed = 14;
constexpr unsigned min_same_weekday = 3;
constexpr double weekday_weight_cap = 0.95;
constexpr double recency_decay = 2419200.0; // 28 days
constexpr double similarity_floor = 0.1;
constexpr double similarity_cap = 8.0;

constexpr double longest_horizon = 2764800.0; // 32 days
constexpr unsigned fewest_runs = 32;
constexpr double blend_time = 1800.0;
constexpr std::uint64_t gamma = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t day_choice_constant = 0x517CC1B727220A95ull;
constexpr double smallest_uniform = 0.000001;
constexpr int bisection_steps = 30;
constexpr double inf = std::numeric_limits<double>::infinity();

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    int year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {static_cast<int>(y + (m <= 2 ? 1 : 0)), m, d};
}

// IEEE 754 total order as a signed integer key.
std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

void sort_total_order(std::vector<double>& values) {
    std::sort(values.begin(), values.end(),
              [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

int hour_count(HourSet set) {
    return std::popcount(set);
}

double non_negative(double value) {
    return value > 0.0 ? value : 0.0;
}

} // namespace

std::int64_t day_key(double day_start) {
    if (std::isnan(day_start)) return 0;
    // 2^63 is exact as a double; anything at or past it saturates.
    if (day_start >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (day_start <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(day_start);
}

std::uint64_t saturating_unsigned(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::uint64_t splitmix_mix(std::uint64_t state) {
    std::uint64_t z = state + gamma;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double splitmix_draw(std::uint64_t state) {
    return (static_cast<double>(splitmix_mix(state) >> 11) + 0.5) * 0x1p-53;
}

std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001B3ull;
    }
    return hash;
}

LocalDayHour local_day_and_hour(LocalDayCache& cache, double t) {
    // Far from the present the platform may not know the date; the plain functions handle that.
    if (!(t >= 0.0 && t < 1e11)) return {local_day_start(t), local_hour_of_day(t)};
    const auto s = static_cast<std::int64_t>(t);
    if (s < cache.from || s > cache.to) {
        constexpr std::int64_t probe = 8 * 3600;
        if (cache.from <= cache.to && s > cache.to && s <= cache.to + probe &&
            local_utc_offset(cache.to + probe) == cache.offset) {
            cache.to += probe;
        } else {
            cache.offset = local_utc_offset(s);
            cache.from = s;
            cache.to = s;
        }
    }
    const std::int64_t local = s + cache.offset;
    const std::int64_t days = floor_div(local, 86400);
    const auto hour = static_cast<unsigned>((local - days * 86400) / 3600);
    if (cache.has_midnight && cache.days == days) return {cache.midnight, hour};
    const CivilDate date = civil_from_days(days);
    const std::vector<std::int64_t> midnights = local_midnights(date.year, date.month, date.day);
    if (midnights.empty()) return {t - hour * 3600.0, hour}; // depends on t: not remembered
    cache.days = days;
    cache.midnight = static_cast<double>(*std::min_element(midnights.begin(), midnights.end()));
    cache.has_midnight = true;
    return {cache.midnight, hour};
}

unsigned minimum_history_days(double horizon) {
    if (horizon <= 21600.0) return 3;
    if (horizon <= 86400.0) return 5;
    return 7;
}

std::vector<DayProfile> build_day_profiles(const std::vector<Hour>& hours, double today,
                                           double horizon, HourSet needed_hours) {
    struct Bucket {
        std::int64_t key;
        unsigned hour;
        double used;
        double seconds;
    };
    std::vector<Bucket> buckets;
    buckets.reserve(hours.size());
    LocalDayCache cache;
    const double earliest = today - look_back_seconds;
    for (const Hour& h : hours) {
        if (!(h.start >= earliest && h.start < today)) continue;
        if (!(h.seconds >= min_bucket_seconds && h.seconds <= max_bucket_seconds)) continue;
        if (!std::isfinite(h.used) || !(h.used >= 0.0)) continue;
        const LocalDayHour local = local_day_and_hour(cache, h.start);
        buckets.push_back({day_key(local.dayStart), local.hour, h.used, h.seconds});
    }
    // The stored order is chronological as a rule; a stable sort keeps the summing order of
    // buckets that share a day and hour when it is not.
    const auto before = [](const Bucket& a, const Bucket& b) {
        return a.key != b.key ? a.key < b.key : a.hour < b.hour;
    };
    if (!std::is_sorted(buckets.begin(), buckets.end(), before))
        std::stable_sort(buckets.begin(), buckets.end(), before);

    const double needed_share = needed_hour_share * hour_count(needed_hours);
    std::vector<DayProfile> profiles;
    std::size_t i = 0;
    while (i < buckets.size()) {
        const std::int64_t key = buckets[i].key;
        std::array<double, 24> used{};
        std::array<double, 24> seconds{};
        HourSet present = 0;
        for (; i < buckets.size() && buckets[i].key == key; ++i) {
            const Bucket& b = buckets[i];
            used[b.hour] += b.used;
            seconds[b.hour] += b.seconds;
            present |= HourSet{1} << b.hour;
        }
        const bool keep = horizon > whole_day_horizon
                              ? hour_count(present) >= hours_for_long_horizon
                              : hour_count(present & needed_hours) >= needed_share;
        if (!keep) continue;
        DayProfile profile;
        profile.dayStart = static_cast<double>(key);
        profile.weekday = local_weekday(profile.dayStart);
        profile.hours = present;
        for (unsigned h = 0; h < 24; ++h)
            if (hour_in(present, h)) profile.rates[h] = used[h] / seconds[h] * 3600.0;
        profiles.push_back(profile);
    }
    return profiles;
}

std::size_t active_day_count(const std::vector<DayProfile>& profiles) {
    return static_cast<std::size_t>(
        std::count_if(profiles.begin(), profiles.end(), [](const auto& p) {
            for (unsigned h = 0; h < 24; ++h)
                if (p.has(h) && p.rates[h] > 0.0) return true;
            return false;
        }));
}

bool hour_coverage_short(HourSet needed_hours, const std::vector<DayProfile>& profiles,
                         unsigned minimum_days) {
    for (unsigned h = 0; h < 24; ++h) {
        if (!hour_in(needed_hours, h)) continue;
        const auto count = std::count_if(profiles.begin(), profiles.end(),
                                         [h](const DayProfile& p) { return p.has(h); });
        if (static_cast<std::size_t>(count) < minimum_days) return true;
    }
    return false;
}

WeekdayWeights weekday_weights(const std::vector<FutureDay>& future_days,
                               const std::vector<DayProfile>& profiles) {
    const bool enough = profiles.size() >= weekday_profiles_needed;
    // Profiles per weekday and hour, counted once for all days.
    std::array<std::array<unsigned, 24>, 7> counts{};
    if (enough)
        for (const DayProfile& p : profiles)
            for (unsigned h = 0; h < 24; ++h)
                if (p.has(h)) ++counts[p.weekday % 7][h];
    WeekdayWeights weights;
    for (const FutureDay& day : future_days) {
        if (weights.contains(day.key)) continue;
        double f = 0.0;
        if (enough && day.hours != 0) {
            const unsigned wd = local_weekday(static_cast<double>(day.key)) % 7;
            unsigned k = std::numeric_limits<unsigned>::max();
            for (unsigned h = 0; h < 24; ++h)
                if (hour_in(day.hours, h)) k = std::min(k, counts[wd][h]);
            if (k >= min_same_weekday)
                f = std::min(static_cast<double>(k) / static_cast<double>(k + 1),
                             weekday_weight_cap);
        }
        weights.emplace(day.key, f);
    }
    return weights;
}

bool any_weekday_weight(const WeekdayWeights& weights) {
    return std::any_of(weights.begin(), weights.end(),
                       [](const auto& e) { return e.second > 0.0; });
}

std::vector<Hour> todays_complete_hours(const std::vector<Hour>& hours, double today, double now) {
    std::vector<Hour> result;
    for (const Hour& h : hours) {
        if (!(h.start >= today && h.start + 3600.0 <= now)) continue;
        if (!(h.seconds >= min_bucket_seconds && h.seconds <= max_bucket_seconds)) continue;
        if (!std::isfinite(h.used) || !(h.used >= 0.0)) continue;
        result.push_back(h);
    }
    return result;
}

std::vector<double> similarity_weights(const std::vector<DayProfile>& profiles,
                                       const std::vector<Hour>& todays_hours) {
    struct Today {
        unsigned hour;
        double rate;
    };
    std::vector<Today> today;
    today.reserve(todays_hours.size());
    for (const Hour& b : todays_hours)
        today.push_back({local_hour_of_day(b.start), b.used / b.seconds * 3600.0});

    std::vector<double> weights;
    weights.reserve(profiles.size());
    for (const DayProfile& p : profiles) {
        std::size_t pairs = 0;
        double positive_sum = 0.0;
        std::size_t positive_count = 0;
        for (const Today& b : today) {
            if (b.hour >= 24 || !p.has(b.hour)) continue;
            ++pairs;
            const double a = p.rates[b.hour];
            if (a > 0.0) positive_sum += a, ++positive_count;
            if (b.rate > 0.0) positive_sum += b.rate, ++positive_count;
        }
        if (pairs < 2) {
            weights.push_back(1.0);
            continue;
        }
        const double mean =
            positive_count ? positive_sum / static_cast<double>(positive_count) : 0.0;
        const double scale = std::max(mean, similarity_floor);
        double distance = 0.0;
        for (const Today& b : today)
            if (b.hour < 24 && p.has(b.hour))
                distance += std::abs(p.rates[b.hour] - b.rate) / scale;
        weights.push_back(std::exp(-std::min(distance, similarity_cap)));
    }
    return weights;
}

std::vector<double> recency_weights(const std::vector<DayProfile>& profiles, double today) {
    std::vector<double> weights;
    weights.reserve(profiles.size());
    for (const DayProfile& p : profiles)
        weights.push_back(std::exp(-(today - p.dayStart) / recency_decay));
    return weights;
}

namespace {

struct Slice {
    double start;
    double length;
    double blendWeight;
    double decayAtStart;   // exp(-(start - now) / 1800)
    std::uint64_t dayBits; // unsigned(dayStart), mixed into the draws
    std::int64_t key;
    unsigned hour;
    bool today;           // dayStart == today
    unsigned variant = 0; // the day-choice weights in force when a day starts here
};

// A day's choice weights depend only on its weekday, its weekday weight and whether it is today.
struct Variant {
    unsigned weekday;
    double f;
    bool today;
};

// The first profile after whose weight the target is used up, subtracting in order.
std::size_t walk(const double* p, std::size_t n, double target) {
    for (std::size_t j = 0; j < n; ++j) {
        target -= p[j];
        if (target <= 0.0) return j;
    }
    return n - 1;
}

// The same pick found by bisection over the running sums. The subtraction walk only leaves
// the target non-increasing, off the exact difference by less than `margin`; so when the
// running sums clear the target by more than that on both sides of the crossing, the walk
// would stop at the same profile. Otherwise the walk decides.
std::size_t pick(const double* p, const double* sums, std::size_t n, double target, double margin) {
    const std::size_t j = static_cast<std::size_t>(std::lower_bound(sums, sums + n, target) - sums);
    if (j < n && sums[j] - target > margin && (j == 0 || target - sums[j - 1] > margin)) return j;
    return walk(p, n, target);
}

} // namespace

std::optional<Forecast> compute_forecast(const Series& series, std::optional<double> resets_at,
                                         double now, double remaining,
                                         std::optional<double> recent_rate, unsigned runs) {
    if (!resets_at) return std::nullopt;
    if (series.timeZone != local_time_zone_name()) return std::nullopt;
    if (!std::isfinite(remaining)) return std::nullopt;
    const double reset = *resets_at;
    const double horizon = reset - now;
    if (!(horizon > 0.0 && horizon <= longest_horizon)) return std::nullopt;
    if (remaining < 0.0 || remaining > 100.0 || runs < fewest_runs) return std::nullopt;

    const unsigned m = minimum_history_days(horizon);
    const double today = local_day_start(now);

    std::vector<Slice> slices;
    slices.reserve(static_cast<std::size_t>(horizon / 3600.0) + 2);
    std::vector<FutureDay> future_days;
    HourSet needed_hours = 0;
    {
        LocalDayCache cache;
        double t = now;
        double decay_t = 1.0; // exp(-(t - now) / 1800) at t = now
        while (t < reset) {
            const double end = std::min(local_hour_start(t) + 3600.0, reset);
            const double length = end - t;
            if (!(length > 0.0)) return std::nullopt;
            const double decay_end = std::exp(-(end - now) / blend_time);
            const LocalDayHour local = local_day_and_hour(cache, t);
            Slice slice{};
            slice.start = t;
            slice.length = length;
            slice.blendWeight = 900.0 * (decay_t - decay_end) / length;
            slice.decayAtStart = decay_t;
            slice.dayBits = saturating_unsigned(local.dayStart);
            slice.key = day_key(local.dayStart);
            slice.hour = local.hour % 24;
            slice.today = local.dayStart == today;
            slices.push_back(slice);
            const HourSet bit = HourSet{1} << slice.hour;
            needed_hours |= bit;
            auto day = std::find_if(future_days.rbegin(), future_days.rend(),
                                    [&](const FutureDay& d) { return d.key == slice.key; });
            if (day != future_days.rend())
                day->hours |= bit;
            else
                future_days.push_back({slice.key, bit});
            t = end;
            decay_t = decay_end;
        }
    }

    const std::vector<DayProfile> profiles =
        build_day_profiles(series.hours, today, horizon, needed_hours);
    if (profiles.size() < m) return std::nullopt;
    if (active_day_count(profiles) < 2) return std::nullopt;
    if (hour_coverage_short(needed_hours, profiles, m)) return std::nullopt;

    const WeekdayWeights weekday = weekday_weights(future_days, profiles);
    const std::vector<double> similarity =
        similarity_weights(profiles, todays_complete_hours(series.hours, today, now));
    const std::vector<double> recency = recency_weights(profiles, today);

    // Where a new day starts, and which choice weights apply there.
    std::vector<std::size_t> day_starts;
    std::vector<Variant> variants;
    {
        std::vector<std::pair<std::int64_t, unsigned>> weekdays; // day key, its weekday
        for (std::size_t k = 0; k < slices.size(); ++k) {
            Slice& slice = slices[k];
            if (k > 0 && slices[k - 1].key == slice.key) continue;
            day_starts.push_back(k);
            auto known = std::find_if(weekdays.begin(), weekdays.end(),
                                      [&](const auto& e) { return e.first == slice.key; });
            if (known == weekdays.end())
                known = weekdays.insert(
                    known, {slice.key, local_weekday(static_cast<double>(slice.key)) % 7});
            const Variant v{known->second, weekday.at(slice.key), slice.today};
            auto same = std::find_if(variants.begin(), variants.end(), [&](const Variant& o) {
                return o.weekday == v.weekday && o.today == v.today &&
                       std::bit_cast<std::uint64_t>(o.f) == std::bit_cast<std::uint64_t>(v.f);
            });
            if (same == variants.end()) same = variants.insert(same, v);
            slice.variant = static_cast<unsigned>(same - variants.begin());
        }
    }
    day_starts.push_back(slices.size());
    const std::size_t day_count = day_starts.size() - 1;

    std::string seed_text = series.accountDigest;
    seed_text += ':';
    seed_text += std::to_string(series.durationMinutes.value_or(0));
    seed_text += ':';
    seed_text += series.timeZone;
    const std::uint64_t base = saturating_unsigned(today) ^ fnv1a64(seed_text);

    const bool rate_usable = recent_rate && std::isfinite(*recent_rate) && *recent_rate >= 0.0;
    const double rr = rate_usable ? *recent_rate : 0.0;
    const bool starts_exhausted = remaining == 0.0;

    const std::size_t n = profiles.size();
    std::vector<unsigned> profile_weekday(n);
    for (std::size_t j = 0; j < n; ++j)
        profile_weekday[j] = profiles[j].weekday % 7;

    // Run i draws profile j's uniform from state base + (i + j) x gamma, so the runs share one
    // list of exponential variates.
    std::vector<double> variates(runs + n - 1);
    for (std::size_t k = 0; k < variates.size(); ++k)
        variates[k] = -std::log(std::max(
            splitmix_draw(base + static_cast<std::uint64_t>(k) * gamma), smallest_uniform));

    std::vector<double> w(n);
    std::vector<double> p(variants.size() * n);
    std::vector<double> sums(variants.size() * n);
    std::vector<double> margins(variants.size());
    std::vector<std::size_t> chosen(day_count);

    std::vector<double> demands;
    demands.reserve(runs);
    std::vector<double> times;
    times.reserve(runs);

    for (unsigned i = 0; i < runs; ++i) {
        const std::uint64_t s = base + static_cast<std::uint64_t>(i) * gamma;
        double total = 0.0;
        std::array<double, 7> weekday_total{};
        for (std::size_t j = 0; j < n; ++j) {
            w[j] = variates[i + j] * recency[j];
            total += w[j];
            weekday_total[profile_weekday[j]] += w[j];
        }
        for (std::size_t v = 0; v < variants.size(); ++v) {
            const Variant& variant = variants[v];
            const double same_total = weekday_total[variant.weekday];
            const double a = same_total > 0.0 ? variant.f / same_total : 0.0;
            const double rest = (1.0 - variant.f) / total;
            double* pv = &p[v * n];
            double* sv = &sums[v * n];
            double sum = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                double pj = w[j] * ((profile_weekday[j] == variant.weekday ? a : 0.0) + rest);
                if (variant.today) pj *= similarity[j];
                pv[j] = pj;
                sum += pj;
                sv[j] = sum;
            }
            // Twice the rounding a walk over n weights can gather, or no shortcut at all.
            margins[v] = std::isfinite(sum) ? static_cast<double>(n + 2) * sum * 0x1p-50 : inf;
        }
        for (std::size_t d = 0; d < day_count; ++d) {
            const Slice& first = slices[day_starts[d]];
            const std::size_t v = first.variant;
            const double target =
                splitmix_draw(first.dayBits ^ s ^ day_choice_constant) * sums[v * n + n - 1];
            chosen[d] = pick(&p[v * n], &sums[v * n], n, target, margins[v]);
        }

        double demand = 0.0;
        bool exhausted = starts_exhausted;
        double exhausted_at = now;
        for (std::size_t d = 0; d < day_count; ++d) {
            const DayProfile& day_profile = profiles[chosen[d]];
            const double* pv = &p[slices[day_starts[d]].variant * n];
            for (std::size_t k = day_starts[d]; k < day_starts[d + 1]; ++k) {
                const Slice& slice = slices[k];
                const unsigned h = slice.hour;
                double r;
                if (day_profile.has(h)) {
                    r = day_profile.rates[h];
                } else {
                    // This hour only: borrow from another past day that has it, drawing
                    // against the weights of those days alone.
                    std::size_t pick_j = n;
                    double candidates = 0.0;
                    for (std::size_t j = 0; j < n; ++j)
                        if (profiles[j].has(h)) candidates += pv[j], pick_j = j;
                    double target =
                        splitmix_draw(std::uint64_t{h} ^ s ^ slice.dayBits) * candidates;
                    for (std::size_t j = 0; j < n; ++j) {
                        if (!profiles[j].has(h)) continue;
                        target -= pv[j];
                        if (target <= 0.0) {
                            pick_j = j;
                            break;
                        }
                    }
                    // The coverage test guarantees a candidate; none would mean no demand.
                    r = pick_j < n ? profiles[pick_j].rates[h] : 0.0;
                }
                const double blended =
                    rate_usable ? slice.blendWeight * rr + (1.0 - slice.blendWeight) * r : r;
                const double used = blended * slice.length / 3600.0;
                const double before = demand;
                demand += used;
                if (exhausted || !(used > 0.0) || !(demand >= remaining)) continue;
                const double need = remaining - before;
                double tau;
                if (rate_usable) {
                    // Bisection on the exact demand of the decaying blend within the slice.
                    const double b = (rr - r) * 0.5 * blend_time * slice.decayAtStart;
                    double lo = 0.0;
                    double hi = slice.length;
                    for (int step = 0; step < bisection_steps; ++step) {
                        const double mid = (lo + hi) * 0.5;
                        const double f = (r * mid - b * std::expm1(-mid / blend_time)) / 3600.0;
                        if (f < need)
                            lo = mid;
                        else
                            hi = mid;
                    }
                    tau = hi;
                } else {
                    tau = need / r * 3600.0;
                }
                const double at = slice.start + tau;
                if (at < reset) {
                    exhausted = true;
                    exhausted_at = at;
                }
            }
        }
        demands.push_back(demand);
        if (exhausted) times.push_back(exhausted_at);
    }

    sort_total_order(demands);
    sort_total_order(times);
    const auto index = [&](double q) {
        return static_cast<std::size_t>(q * static_cast<double>(runs - 1));
    };
    Forecast forecast;
    forecast.medianDemand = demands[index(0.5)];
    forecast.medianRemaining = non_negative(remaining - demands[index(0.5)]);
    forecast.lowerRemaining = non_negative(remaining - demands[index(0.9)]);
    forecast.upperRemaining = non_negative(remaining - demands[index(0.1)]);
    forecast.exhaustionFraction = static_cast<double>(times.size()) / static_cast<double>(runs);
    if (times.size() > runs / 2) forecast.exhaustionAt = times[runs / 2];
    forecast.historyDays = n;
    forecast.usesWeekday = any_weekday_weight(weekday);
    return forecast;
}

void write_forecast(json::Writer& writer, const std::optional<Forecast>& forecast) {
    if (!forecast) {
        writer.null();
        return;
    }
    writer.begin_object();
    writer.key("medianRemaining").number(forecast->medianRemaining);
    writer.key("lowerRemaining").number(forecast->lowerRemaining);
    writer.key("upperRemaining").number(forecast->upperRemaining);
    writer.key("medianDemand").number(forecast->medianDemand);
    writer.key("exhaustionFraction").number(forecast->exhaustionFraction);
    writer.key("exhaustionAt").number(forecast->exhaustionAt);
    writer.key("historyDays").unsigned_integer(forecast->historyDays);
    writer.key("usesWeekday").boolean(forecast->usesWeekday);
    writer.end_object();
}

} // namespace vornatil
