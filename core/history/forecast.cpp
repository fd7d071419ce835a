#include "core/history/forecast.hpp"

#include "core/history/local_time.hpp"
#include "core/history/window_history.hpp"
#include "core/json/writer.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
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
// Runs simulated side by side.
constexpr unsigned lanes = 4;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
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
    constexpr std::int64_t probe = 8 * 3600;
    // An offset seen at both ends of 8 h holds in between.
    const auto extend = [&cache](std::int64_t until) {
        while (cache.to < until && local_utc_offset(cache.to + probe) == cache.offset)
            cache.to += probe;
        return cache.to >= until;
    };
    const auto s = static_cast<std::int64_t>(t);
    const bool known = cache.from <= cache.to && s >= cache.from &&
                       (s <= cache.to || (s <= cache.to + probe && extend(s)));
    if (!known) {
        cache.offset = local_utc_offset(s);
        cache.from = s;
        cache.to = s;
    }
    const std::int64_t local = s + cache.offset;
    const std::int64_t days = floor_div(local, 86400);
    const auto hour = static_cast<unsigned>((local - days * 86400) / 3600);
    if (cache.has_midnight && cache.days == days) return {cache.midnight, hour};
    // With one offset in force from 16 h before the date's midnight as UTC wall time to 16 h
    // after it, that offset alone puts the clock at 00:00 on the date, which is what the
    // local-time module's search would find.
    const std::int64_t wall = days * 86400;
    constexpr std::int64_t reach = 16 * 3600;
    double midnight = 0.0;
    if (std::abs(cache.offset) <= reach && cache.from <= wall - reach && extend(wall + reach)) {
        midnight = static_cast<double>(wall - cache.offset);
    } else {
        const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
        const std::vector<std::int64_t> midnights =
            local_midnights(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                            static_cast<unsigned>(date.day()));
        if (midnights.empty()) return {t - hour * 3600.0, hour}; // depends on t: not remembered
        midnight = static_cast<double>(*std::min_element(midnights.begin(), midnights.end()));
    }
    cache.days = days;
    cache.midnight = midnight;
    cache.has_midnight = true;
    return {midnight, hour};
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

// The exact demand of the decaying blend over the first x seconds of a slice, as the
// bisection evaluates it.
double blend_demand(double r, double b, double x) {
    return (r * x - b * std::expm1(-x / blend_time)) / 3600.0;
}

double plain_bisection(double r, double b, double need, double length) {
    double lo = 0.0;
    double hi = length;
    for (int step = 0; step < bisection_steps; ++step) {
        const double mid = (lo + hi) * 0.5;
        if (blend_demand(r, b, mid) < need)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

// The day each run borrows for each future day, and the hours it borrows from other days, depend
// on the past days, the weights and which hours fall on which future day, but not on where in
// its hour the present lies. Snapshots a few seconds apart ask for the same choices again; the
// recent ones are kept, under the exact inputs they were made from.
struct Choices {
    std::vector<std::uint64_t> inputs;
    std::vector<std::uint16_t> chosen;        // run-major, one per future day
    std::vector<std::uint32_t> borrowed_from; // per run: start of its rates in `borrowed`
    std::vector<double> borrowed;             // the rates of the slices of days that borrow hours
};

class ChoiceCache {
  public:
    std::shared_ptr<const Choices> find(const std::vector<std::uint64_t>& inputs) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kept_.size(); ++i) {
            if (kept_[i]->inputs != inputs) continue;
            std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(i),
                        kept_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return kept_.front();
        }
        return nullptr;
    }
    void keep(std::shared_ptr<const Choices> choices) {
        std::lock_guard lock(mutex_);
        kept_.insert(kept_.begin(), std::move(choices));
        if (kept_.size() > capacity) kept_.pop_back();
    }

  private:
    static constexpr std::size_t capacity = 48; // a few snapshots' windows
    std::mutex mutex_;
    std::vector<std::shared_ptr<const Choices>> kept_;
};

ChoiceCache& choice_cache() {
    static ChoiceCache cache;
    return cache;
}

} // namespace

double blend_bisection(double r, double b, double need, double length) {
    // The demand rises with at least `slope` per second over the slice. Around a precise root
    // found by Newton's method, a midpoint farther away than the evaluation's rounding `error`
    // (4 times its bound, with expm1 good to 4 ulp) can shift the value lies on the same side
    // in every evaluation, so only midpoints near the root are evaluated; the steps come out
    // as those of the plain bisection.
    constexpr double u = 0x1p-53;
    const double k = b / blend_time;
    const double slope =
        std::min(r + k, r + k * std::exp(-length / blend_time)) / 3600.0 * (1.0 - 0x1p-40);
    const double error =
        4.0 * u * (3.0 * r * length + std::abs(b) * (7.0 + length / blend_time)) / 3600.0 +
        0x1p-1000;
    if (!(slope > 0.0) || !std::isfinite(slope) || !std::isfinite(error) || !std::isfinite(need) ||
        !(length > 0.0) || !std::isfinite(length))
        return plain_bisection(r, b, need, length);

    double root = std::clamp(need / ((r + k) / 3600.0), 0.0, length);
    double residual = 0.0;
    for (int step = 0;; ++step) {
        const double e = std::expm1(-root / blend_time);
        residual = (r * root - b * e) / 3600.0 - need;
        if (step == 8) break;
        const double next =
            std::clamp(root - residual / ((r + k * (1.0 + e)) / 3600.0), 0.0, length);
        if (!std::isfinite(next)) return plain_bisection(r, b, need, length);
        const bool settled = std::abs(next - root) <= length * 0x1p-45;
        root = next;
        if (settled) {
            residual = blend_demand(r, b, root) - need;
            break;
        }
    }
    const double slack = 4.0 * u * length;
    const double below =
        root - (std::max(residual + 2.0 * error, 0.0) / slope * (1.0 + 0x1p-40) + slack);
    const double above =
        root + (std::max(2.0 * error - residual, 0.0) / slope * (1.0 + 0x1p-40) + slack);
    double lo = 0.0;
    double hi = length;
    for (int step = 0; step < bisection_steps; ++step) {
        const double mid = (lo + hi) * 0.5;
        if (mid < below || (mid <= above && blend_demand(r, b, mid) < need))
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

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
            // Without a weekday weight the weekday does not enter the weights at all.
            const double f = weekday.at(slice.key);
            const Variant v{f > 0.0 ? known->second : 0u, f, slice.today};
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
    const std::size_t slice_count = slices.size();
    const std::size_t variant_count = variants.size();
    std::vector<unsigned> profile_weekday(n);
    for (std::size_t j = 0; j < n; ++j)
        profile_weekday[j] = profiles[j].weekday % 7;

    // Run i draws profile j's uniform from state base + (i + j) x gamma, so the runs share one
    // list of exponential variates.
    std::vector<double> variates(runs + n - 1);
    for (std::size_t k = 0; k < variates.size(); ++k)
        variates[k] = -std::log(std::max(
            splitmix_draw(base + static_cast<std::uint64_t>(k) * gamma), smallest_uniform));

    const auto slice_use = [&](const Slice& slice, double r) {
        const double blended =
            rate_usable ? slice.blendWeight * rr + (1.0 - slice.blendWeight) * r : r;
        return blended * slice.length / 3600.0;
    };
    // What each slice adds to the demand under each past day, profile by profile; the runs
    // only look these up.
    std::vector<double> use_table(n * slice_count, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = 0; k < slice_count; ++k)
            if (profiles[j].has(slices[k].hour))
                use_table[j * slice_count + k] =
                    slice_use(slices[k], profiles[j].rates[slices[k].hour]);
    std::vector<HourSet> day_hours(day_count, 0);
    for (std::size_t d = 0; d < day_count; ++d)
        for (std::size_t k = day_starts[d]; k < day_starts[d + 1]; ++k)
            day_hours[d] |= HourSet{1} << slices[k].hour;
    const std::vector<double> idle(slice_count, 0.0);

    // A variant's weights are the run weights (times the similarities, today) scaled by one
    // factor for the profiles of its weekday and another for the rest, so their running sums
    // follow from those of the run weights. `latest` points each profile, for each weekday that
    // a weekday weight singles out, to the running sum of that weekday's weights so far (slot
    // 0: none).
    std::vector<std::uint32_t> no_weekday(n, 0);
    std::vector<std::vector<std::uint32_t>> latest(7);
    for (const Variant& variant : variants) {
        if (!(variant.f > 0.0) || !latest[variant.weekday].empty()) continue;
        std::vector<std::uint32_t>& to = latest[variant.weekday];
        to.resize(n);
        std::uint32_t last = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (profile_weekday[j] == variant.weekday) last = static_cast<std::uint32_t>(j + 1);
            to[j] = last;
        }
    }

    // A few runs go through the slices side by side, so that their demand sums do not wait on
    // each other.
    struct Lane {
        std::vector<double> w;         // run weights
        std::vector<double> w_sums;    // their running sum
        std::vector<double> own_sums;  // 1 + j: running sum over profile j's weekday so far
        std::vector<double> like_sums; // the same two for the weights times the similarities
        std::vector<double> like_own_sums;
        std::vector<double> share; // per variant: f / S, or 0
        std::vector<double> rest;  // per variant: (1 - f) / W
        std::vector<double> p;     // per variant, once needed: the choice weights
        std::vector<double> sums;  // and their running sums, as the walk adds them up
        std::vector<double> margins;
        std::vector<char> exact;         // whether p and sums hold the variant for this run
        std::vector<std::size_t> chosen; // day by day
        std::vector<char> borrowed;      // whether the day takes some hours from other days
        std::vector<const double*> use;  // day by day: slice demands, indexed by slice
        std::vector<double> own_use;     // for days with borrowed hours, indexed by slice
        std::vector<double> own_rate;
    };
    std::vector<Lane> lane(lanes);
    for (Lane& l : lane) {
        l.w.resize(n);
        l.w_sums.resize(n);
        l.own_sums.resize(n + 1);
        l.like_sums.resize(n);
        l.like_own_sums.resize(n + 1);
        l.share.resize(variant_count);
        l.rest.resize(variant_count);
        l.p.resize(variant_count * n);
        l.sums.resize(variant_count * n);
        l.margins.resize(variant_count);
        l.exact.resize(variant_count);
        l.chosen.resize(day_count);
        l.borrowed.resize(day_count);
        l.use.resize(day_count);
        l.own_use.resize(slice_count);
        l.own_rate.resize(slice_count);
    }

    // The choice weights of a variant exactly as the walk uses them.
    const auto make_exact = [&](Lane& l, std::size_t v) {
        const Variant& variant = variants[v];
        double* pv = &l.p[v * n];
        double* sv = &l.sums[v * n];
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            double pj =
                l.w[j] * ((profile_weekday[j] == variant.weekday ? l.share[v] : 0.0) + l.rest[v]);
            if (variant.today) pj *= similarity[j];
            pv[j] = pj;
            sum += pj;
            sv[j] = sum;
        }
        // Twice the rounding a walk over n weights can gather, or no shortcut at all.
        l.margins[v] = std::isfinite(sum) ? static_cast<double>(n + 2) * sum * 0x1p-50 : inf;
        l.exact[v] = 1;
    };
    // Day choice from the exact weights: the profile at which the walk uses up u x their sum.
    const auto choose_exactly = [&](Lane& l, std::size_t v, double u) {
        if (!l.exact[v]) make_exact(l, v);
        const double target = u * l.sums[v * n + n - 1];
        return pick(&l.p[v * n], &l.sums[v * n], n, target, l.margins[v]);
    };
    // Per day, for the choices made from the run weights' running sums.
    struct Estimate {
        const double* all;
        const double* own;
        double rest;
        double share;
        const std::uint32_t* latest;
        double target;
        double margin;
        std::size_t first;
    };
    std::vector<Estimate> estimates(day_count);
    std::vector<std::size_t> estimated(day_count);

    const auto prepare = [&](Lane& l, unsigned i) {
        const std::uint64_t s = base + static_cast<std::uint64_t>(i) * gamma;
        double total = 0.0;
        double like_total = 0.0;
        std::array<double, 7> weekday_total{};
        std::array<double, 7> like_weekday_total{};
        for (std::size_t j = 0; j < n; ++j) {
            const unsigned g = profile_weekday[j];
            const double wj = variates[i + j] * recency[j];
            l.w[j] = wj;
            total += wj;
            l.w_sums[j] = total;
            weekday_total[g] += wj;
            l.own_sums[j + 1] = weekday_total[g];
            const double like = wj * similarity[j];
            like_total += like;
            l.like_sums[j] = like_total;
            like_weekday_total[g] += like;
            l.like_own_sums[j + 1] = like_weekday_total[g];
        }
        for (std::size_t v = 0; v < variant_count; ++v) {
            const double same_total = weekday_total[variants[v].weekday];
            l.share[v] = same_total > 0.0 ? variants[v].f / same_total : 0.0;
            l.rest[v] = (1.0 - variants[v].f) / total;
            l.exact[v] = 0;
        }
        // Each crossing is found by bisection on the estimated running sums, off by a few
        // roundings per profile; it stands when it clears the target by more than four times
        // all the roundings on either side could add up to. The days' bisections run in step,
        // being independent.
        const auto estimate = [](const Estimate& e, std::size_t j) {
            return e.rest * e.all[j] + e.share * e.own[e.latest[j]];
        };
        std::size_t pending = 0;
        for (std::size_t d = 0; d < day_count; ++d) {
            const Slice& first = slices[day_starts[d]];
            const std::size_t v = first.variant;
            const double u = splitmix_draw(first.dayBits ^ s ^ day_choice_constant);
            const Variant& variant = variants[v];
            {
                Estimate& e = estimates[d];
                e.all = variant.today ? l.like_sums.data() : l.w_sums.data();
                e.own = variant.today ? l.like_own_sums.data() : l.own_sums.data();
                e.rest = l.rest[v];
                e.share = l.share[v];
                e.latest = variant.f > 0.0 ? latest[variant.weekday].data() : no_weekday.data();
                const double sum = estimate(e, n - 1);
                e.target = u * sum;
                e.margin = static_cast<double>(n + 4) * sum * 0x1p-49;
                e.first = 0;
                if (std::isfinite(e.margin)) {
                    estimated[pending++] = d;
                    continue;
                }
            }
            l.chosen[d] = choose_exactly(l, v, u);
        }
        for (std::size_t len = n; len > 1;) {
            const std::size_t half = len / 2;
            for (std::size_t q = 0; q < pending; ++q) {
                Estimate& e = estimates[estimated[q]];
                // Arithmetic, not a branch: the outcome is a coin toss.
                e.first += half * static_cast<std::size_t>(estimate(e, e.first + half) < e.target);
            }
            len -= half;
        }
        for (std::size_t q = 0; q < pending; ++q) {
            const std::size_t d = estimated[q];
            Estimate& e = estimates[d];
            const std::size_t j = e.first + (estimate(e, e.first) < e.target ? 1 : 0);
            if (j < n && estimate(e, j) - e.target > e.margin &&
                (j == 0 || e.target - estimate(e, j - 1) > e.margin)) {
                l.chosen[d] = j;
                continue;
            }
            const Slice& first = slices[day_starts[d]];
            l.chosen[d] = choose_exactly(l, first.variant,
                                         splitmix_draw(first.dayBits ^ s ^ day_choice_constant));
        }
        for (std::size_t d = 0; d < day_count; ++d) {
            const Slice& first = slices[day_starts[d]];
            const std::size_t v = first.variant;
            const std::size_t j = l.chosen[d];
            l.borrowed[d] = (day_hours[d] & ~profiles[j].hours) != 0;
            if (!l.borrowed[d]) {
                l.use[d] = &use_table[j * slice_count];
                continue;
            }
            if (!l.exact[v]) make_exact(l, v);
            const double* pv = &l.p[v * n];
            for (std::size_t k = day_starts[d]; k < day_starts[d + 1]; ++k) {
                const Slice& slice = slices[k];
                const unsigned h = slice.hour;
                double r;
                if (profiles[j].has(h)) {
                    r = profiles[j].rates[h];
                } else {
                    // This hour only: borrow from another past day that has it, drawing
                    // against the weights of those days alone.
                    std::size_t pick_j = n;
                    double candidates = 0.0;
                    for (std::size_t c = 0; c < n; ++c)
                        if (profiles[c].has(h)) candidates += pv[c], pick_j = c;
                    double left = splitmix_draw(std::uint64_t{h} ^ s ^ slice.dayBits) * candidates;
                    for (std::size_t c = 0; c < n; ++c) {
                        if (!profiles[c].has(h)) continue;
                        left -= pv[c];
                        if (left <= 0.0) {
                            pick_j = c;
                            break;
                        }
                    }
                    // The coverage test guarantees a candidate; none would mean no demand.
                    r = pick_j < n ? profiles[pick_j].rates[h] : 0.0;
                }
                l.own_rate[k] = r;
                l.own_use[k] = slice_use(slice, r);
            }
            l.use[d] = l.own_use.data();
        }
    };

    // The instant within the slice at which the demand reaches what was left.
    const auto exhaustion = [&](const Slice& slice, double r, double need) {
        if (!rate_usable) return slice.start + need / r * 3600.0;
        // Bisection on the exact demand of the decaying blend within the slice.
        const double b = (rr - r) * 0.5 * blend_time * slice.decayAtStart;
        return slice.start + blend_bisection(r, b, need, slice.length);
    };

    std::vector<double> demands;
    demands.reserve(runs);
    std::vector<double> times;
    times.reserve(runs);

    // Everything the choices are made from, bit for bit.
    std::vector<std::uint64_t> inputs;
    {
        const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
        inputs.reserve(8 + n * 28 + variant_count * 3 + slice_count * 2);
        inputs.insert(inputs.end(), {base, runs, n, variant_count, day_count, slice_count});
        for (std::size_t j = 0; j < n; ++j) {
            inputs.insert(inputs.end(), {profiles[j].hours, profile_weekday[j], bits(recency[j]),
                                         bits(similarity[j])});
            for (const double r : profiles[j].rates)
                inputs.push_back(bits(r));
        }
        for (const Variant& v : variants)
            inputs.insert(inputs.end(), {v.weekday, bits(v.f), v.today ? 1u : 0u});
        for (std::size_t d = 0; d <= day_count; ++d)
            inputs.push_back(day_starts[d]);
        for (const Slice& slice : slices)
            inputs.insert(inputs.end(), {slice.dayBits, slice.hour, slice.variant});
    }
    const std::shared_ptr<const Choices> known = choice_cache().find(inputs);
    std::shared_ptr<Choices> made;
    if (!known) {
        made = std::make_shared<Choices>();
        made->chosen.reserve(runs * day_count);
        made->borrowed_from.reserve(runs + 1);
    }
    // The choices of run i into a lane, as prepare makes them.
    const auto restore = [&](Lane& l, unsigned i) {
        std::size_t at = known->borrowed_from[i];
        for (std::size_t d = 0; d < day_count; ++d) {
            const std::size_t j = known->chosen[i * day_count + d];
            l.chosen[d] = j;
            l.borrowed[d] = (day_hours[d] & ~profiles[j].hours) != 0;
            if (!l.borrowed[d]) {
                l.use[d] = &use_table[j * slice_count];
                continue;
            }
            for (std::size_t k = day_starts[d]; k < day_starts[d + 1]; ++k) {
                const double r = known->borrowed[at++];
                l.own_rate[k] = r;
                l.own_use[k] = slice_use(slices[k], r);
            }
            l.use[d] = l.own_use.data();
        }
    };
    const auto record = [&](const Lane& l) {
        made->borrowed_from.push_back(static_cast<std::uint32_t>(made->borrowed.size()));
        for (std::size_t d = 0; d < day_count; ++d) {
            made->chosen.push_back(static_cast<std::uint16_t>(l.chosen[d]));
            if (l.borrowed[d])
                for (std::size_t k = day_starts[d]; k < day_starts[d + 1]; ++k)
                    made->borrowed.push_back(l.own_rate[k]);
        }
    };

    for (unsigned first_run = 0; first_run < runs; first_run += lanes) {
        const unsigned active = std::min(lanes, runs - first_run);
        for (unsigned l = 0; l < active; ++l) {
            if (known) {
                restore(lane[l], first_run + l);
            } else {
                prepare(lane[l], first_run + l);
                record(lane[l]);
            }
        }
        // A lane is looked at closer only when its demand reaches its threshold: what is
        // left while it has not run out, never after.
        std::array<double, lanes> demand{};
        std::array<double, lanes> threshold{};
        std::array<double, lanes> exhausted_at{};
        threshold.fill(starts_exhausted ? inf : remaining);
        exhausted_at.fill(now);
        for (std::size_t d = 0; d < day_count; ++d) {
            std::array<const double*, lanes> use{};
            for (unsigned l = 0; l < lanes; ++l)
                use[l] = l < active ? lane[l].use[d] : idle.data();
            for (std::size_t k = day_starts[d]; k < day_starts[d + 1]; ++k) {
#pragma GCC unroll 4
                for (unsigned l = 0; l < lanes; ++l) {
                    const double used = use[l][k];
                    const double before = demand[l];
                    demand[l] = before + used;
                    if (demand[l] < threshold[l] || !(used > 0.0)) [[likely]]
                        continue;
                    // A demand that overflowed reaches even the threshold of a run already out.
                    if (threshold[l] == inf) continue;
                    const Slice& slice = slices[k];
                    const double r = lane[l].borrowed[d]
                                         ? lane[l].own_rate[k]
                                         : profiles[lane[l].chosen[d]].rates[slice.hour];
                    const double at = exhaustion(slice, r, remaining - before);
                    if (at < reset) {
                        threshold[l] = inf;
                        exhausted_at[l] = at;
                    }
                }
            }
        }
        for (unsigned l = 0; l < active; ++l) {
            demands.push_back(demand[l]);
            if (threshold[l] == inf) times.push_back(exhausted_at[l]);
        }
    }

    if (made && n <= std::numeric_limits<std::uint16_t>::max()) {
        made->inputs = std::move(inputs);
        choice_cache().keep(std::move(made));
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
