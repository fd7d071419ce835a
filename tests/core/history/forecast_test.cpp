#include "core/history/forecast.hpp"
#include "core/history/local_time.hpp"
#include "core/history/window_history.hpp"
#include "core/json/writer.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

namespace vornatil {
namespace {

constexpr double hour = 3600.0;
constexpr double day = 86400.0;
// 2026-01-15 00:00 UTC, a Thursday.
constexpr double today_utc = 1768435200.0;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

class Zone {
  public:
    explicit Zone(const char* name) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", name, 1);
        tzset();
    }
    ~Zone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;

  private:
    std::optional<std::string> old_;
};

Series make_series() {
    Series series;
    series.provider = "Claude";
    series.windowId = "claude-session";
    series.accountDigest = "3b1f";
    series.durationMinutes = 300;
    series.timeZone = "UTC";
    return series;
}

// Full hourly buckets for one past day; rate(h) is the burn rate in points per hour, and an
// hour whose rate is NaN has no bucket.
void add_day(Series& series, double day_start, const std::function<double(unsigned)>& rate) {
    for (unsigned h = 0; h < 24; ++h) {
        const double r = rate(h);
        if (std::isnan(r)) continue;
        series.hours.push_back({day_start + h * hour, r, 3600.0});
    }
}

void add_flat_days(Series& series, int days, double rate, int first_age = 1) {
    for (int age = first_age + days - 1; age >= first_age; --age)
        add_day(series, today_utc - age * day, [rate](unsigned) { return rate; });
}

class ForecastTest : public ::testing::Test {
  protected:
    Zone zone{"UTC"};
};

// --- the generator ---

TEST_F(ForecastTest, GeneratorMatchesKnownVectors) {
    // The first SplitMix64 output of the state 0 and FNV-1a 64 of short texts.
    EXPECT_EQ(splitmix_mix(0), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(splitmix_draw(0), (static_cast<double>(0xE220A8397B1DCDAFull >> 11) + 0.5) * 0x1p-53);
    EXPECT_EQ(fnv1a64(""), 0xCBF29CE484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171F73967E8ull);
    // A draw never reaches 0 and never exceeds 1.
    for (std::uint64_t state : {0ull, 1ull, ~0ull, 0x517CC1B727220A95ull}) {
        const double u = splitmix_draw(state);
        EXPECT_GT(u, 0.0);
        EXPECT_LE(u, 1.0);
    }
}

TEST_F(ForecastTest, ConversionsSaturate) {
    EXPECT_EQ(saturating_unsigned(nan), 0u);
    EXPECT_EQ(saturating_unsigned(-1.0), 0u);
    EXPECT_EQ(saturating_unsigned(1.9), 1u);
    EXPECT_EQ(saturating_unsigned(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_unsigned(inf), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(day_key(nan), 0);
    EXPECT_EQ(day_key(-1.5), -1);
    EXPECT_EQ(day_key(1e30), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(day_key(-inf), std::numeric_limits<std::int64_t>::min());
}

// --- day profiles ---

TEST_F(ForecastTest, ProfilesSelectOnlyUsableBucketsBeforeToday) {
    const double past = today_utc - 10 * day;
    Series series = make_series();
    series.hours = {
        {past + 0 * hour, 1.0, 2879.0},       // too short
        {past + 1 * hour, 1.0, 3601.5},       // too long
        {past + 2 * hour, 1.0, 2880.0},       // accepted
        {past + 3 * hour, 1.0, 3601.0},       // accepted
        {past + 4 * hour, nan, 3600.0},       // not a number
        {past + 5 * hour, inf, 3600.0},       // infinite
        {past + 6 * hour, -0.5, 3600.0},      // negative
        {past + 7 * hour, -0.0, 3600.0},      // minus zero counts as not negative
        {past + 8 * hour, 0.0, 3600.0},       // idle hour
        {today_utc, 5.0, 3600.0},             // today's own bucket
        {today_utc - 7689600.0, 2.0, 3600.0}, // the oldest selectable bucket
        {today_utc - 7689601.0, 2.0, 3600.0}, // one second older
    };
    // With no needed hours every day passes the coverage filter.
    const auto profiles = build_day_profiles(series.hours, today_utc, 3600.0, 0);
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].dayStart, today_utc - 89 * day);
    EXPECT_EQ(profiles[0].hours, HourSet{1});
    EXPECT_EQ(profiles[0].rates[0], 2.0);
    EXPECT_EQ(profiles[0].weekday, 6u); // 89 days before a Thursday
    const DayProfile& p = profiles[1];
    EXPECT_EQ(p.dayStart, past);
    EXPECT_EQ(p.hours,
              (HourSet{1} << 2) | (HourSet{1} << 3) | (HourSet{1} << 7) | (HourSet{1} << 8));
    EXPECT_EQ(p.rates[2], 1.0 / 2880.0 * 3600.0);
    EXPECT_EQ(p.rates[3], 1.0 / 3601.0 * 3600.0);
    EXPECT_EQ(p.rates[8], 0.0);
}

TEST_F(ForecastTest, BucketsOfTheSameHourAreSummedBeforeTheRate) {
    const double past = today_utc - 2 * day;
    // Out of order on purpose: the second bucket of hour 5 comes after hour 6.
    const std::vector<Hour> hours = {
        {past + 5 * hour, 1.0, 3000.0},
        {past + 6 * hour, 3.0, 3600.0},
        {past + 5 * hour, 2.0, 3000.0},
    };
    const auto profiles = build_day_profiles(hours, today_utc, 3600.0, HourSet{1} << 5);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].rates[5], 3.0 / 6000.0 * 3600.0);
    EXPECT_EQ(profiles[0].rates[6], 3.0);
}

TEST_F(ForecastTest, CoverageRuleDependsOnTheHorizon) {
    const auto hours_of = [](std::initializer_list<unsigned> hs) {
        HourSet set = 0;
        for (unsigned h : hs)
            set |= HourSet{1} << h;
        return set;
    };
    const auto day_with = [](std::initializer_list<unsigned> hs) {
        std::vector<Hour> hours;
        for (unsigned h : hs)
            hours.push_back({today_utc - day + h * hour, 1.0, 3600.0});
        return hours;
    };
    const struct {
        std::vector<Hour> hours;
        double horizon;
        HourSet needed;
        bool kept;
    } cases[] = {
        {day_with({9, 10, 12}), 21600.0, hours_of({9, 10, 11, 12}), true},
        {day_with({9, 10}), 21600.0, hours_of({9, 10, 11, 12}), false},
        {day_with({22, 23}), 21600.0, hours_of({22, 23, 0}), false},
        {day_with({22, 23, 0}), 21600.0, hours_of({22, 23, 0}), true},
        // Above 6 h a day needs 18 hours of any kind.
        {day_with({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), 21601.0,
         hours_of({9}), false},
        {day_with({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}), 21601.0,
         hours_of({20}), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_day_profiles(c.hours, today_utc, c.horizon, c.needed).size(),
                  c.kept ? 1u : 0u)
            << c.horizon << " " << c.hours.size();
}

TEST_F(ForecastTest, HistoryThresholds) {
    EXPECT_EQ(minimum_history_days(21600.0), 3u);
    EXPECT_EQ(minimum_history_days(21601.0), 5u);
    EXPECT_EQ(minimum_history_days(86400.0), 5u);
    EXPECT_EQ(minimum_history_days(86401.0), 7u);

    DayProfile idle;
    idle.hours = 0b111;
    DayProfile busy = idle;
    busy.rates[1] = 0.5;
    EXPECT_EQ(active_day_count({idle, idle, busy}), 1u);
    EXPECT_EQ(active_day_count({busy, idle, busy}), 2u);

    DayProfile late;
    late.hours = HourSet{1} << 23;
    EXPECT_FALSE(hour_coverage_short(0b11, {idle, idle, busy}, 3));
    EXPECT_TRUE(hour_coverage_short(0b11, {idle, idle, late}, 3));
    EXPECT_TRUE(hour_coverage_short(HourSet{1} << 23, {idle, late, late}, 3));
}

// --- weights ---

std::vector<DayProfile> weekday_profiles(std::size_t count, unsigned same_weekday, unsigned weekday,
                                         HourSet hours) {
    std::vector<DayProfile> profiles(count);
    for (std::size_t i = 0; i < count; ++i) {
        profiles[i].hours = hours;
        profiles[i].weekday = i < same_weekday ? weekday : (weekday + 1) % 7;
    }
    return profiles;
}

TEST_F(ForecastTest, WeekdayWeightFollowsTheSameWeekdayCount) {
    const FutureDay thursday{static_cast<std::int64_t>(today_utc), HourSet{1} << 8};
    const struct {
        std::size_t profiles;
        unsigned same;
        double f;
    } cases[] = {
        {14, 2, 0.0},   {14, 3, 0.75},  {14, 4, 0.8},  {20, 10, 10.0 / 11.0},
        {30, 19, 0.95}, {30, 25, 0.95}, {13, 13, 0.0}, // too few profiles for any weekday
                                                       // preference
    };
    for (const auto& c : cases) {
        const auto weights =
            weekday_weights({thursday}, weekday_profiles(c.profiles, c.same, 4, ~0u));
        ASSERT_EQ(weights.size(), 1u);
        EXPECT_EQ(weights.at(thursday.key), c.f) << c.profiles << " " << c.same;
        EXPECT_EQ(any_weekday_weight(weights), c.f > 0.0);
    }
}

TEST_F(ForecastTest, WeekdayWeightTakesTheThinnestHourOfTheDay) {
    // Hour 8 is in 5 Thursday profiles, hour 9 in only 2 of them: k = 2.
    auto profiles = weekday_profiles(16, 5, 4, HourSet{1} << 8);
    profiles[0].hours |= HourSet{1} << 9;
    profiles[1].hours |= HourSet{1} << 9;
    const FutureDay thursday{static_cast<std::int64_t>(today_utc),
                             (HourSet{1} << 8) | (HourSet{1} << 9)};
    const FutureDay friday{static_cast<std::int64_t>(today_utc + day), HourSet{1} << 8};
    const auto weights = weekday_weights({thursday, friday}, profiles);
    EXPECT_EQ(weights.at(thursday.key), 0.0);
    // The other 11 profiles are Fridays.
    EXPECT_EQ(weights.at(friday.key), 11.0 / 12.0);
}

TEST_F(ForecastTest, SimilarityComparesTodaysCompleteHours) {
    // Rates from 00:00 on, for the past day and for today's complete buckets.
    const auto profile = [](std::vector<double> rates) {
        DayProfile p;
        for (unsigned h = 0; h < rates.size(); ++h) {
            p.hours |= HourSet{1} << h;
            p.rates[h] = rates[h];
        }
        return p;
    };
    const auto today = [](std::vector<double> rates) {
        std::vector<Hour> hours;
        for (unsigned h = 0; h < rates.size(); ++h)
            hours.push_back({today_utc + h * hour, rates[h], 3600.0});
        return hours;
    };
    const struct {
        DayProfile profile;
        std::vector<Hour> today;
        double weight;
    } cases[] = {
        {profile({10, 20}), today({10, 20}), 1.0},
        {profile({0, 0}), today({0, 0}), 1.0},
        {profile({10, 10}), today({0, 0}), std::exp(-2.0)},
        {profile({10, 10}), today({20, 30}), std::exp(-30.0 / 17.5)},
        {profile({0.05, 0.05}), today({0, 0}), std::exp(-1.0)}, // scale floor 0.1
        {profile(std::vector<double>(10, 0.0)), today(std::vector<double>(10, 5.0)),
         std::exp(-8.0)}, // distance 10, capped at 8
        // One common hour is not enough to compare.
        {profile({10, 20}), today({99}), 1.0},
        {profile({10}), today({10, 20}), 1.0},
    };
    for (const auto& c : cases) {
        const auto weights = similarity_weights({c.profile}, c.today);
        ASSERT_EQ(weights.size(), 1u);
        EXPECT_DOUBLE_EQ(weights[0], c.weight) << c.profile.rates[0] << " " << c.today.size();
    }
}

TEST_F(ForecastTest, TodaysCompleteHoursAreTheFinishedBucketsOfToday) {
    const double now = today_utc + 3 * hour + 600.0;
    const std::vector<Hour> hours = {
        {today_utc - hour, 1.0, 3600.0},     // yesterday
        {today_utc, 1.0, 3600.0},            // complete
        {today_utc + hour, 1.0, 2000.0},     // too thin
        {today_utc + 2 * hour, 2.0, 3600.0}, // ends at 03:00, complete
        {today_utc + 3 * hour, 1.0, 600.0},  // still running
    };
    const auto complete = todays_complete_hours(hours, today_utc, now);
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_EQ(complete[0].start, today_utc);
    EXPECT_EQ(complete[1].start, today_utc + 2 * hour);
    // At 00:40 there is no complete hour, so every past day is equally similar.
    EXPECT_TRUE(todays_complete_hours(hours, today_utc, today_utc + 2400.0).empty());
}

TEST_F(ForecastTest, RecencyDecaysOverFourWeeks) {
    DayProfile a, b;
    a.dayStart = today_utc - 28 * day;
    b.dayStart = today_utc - day;
    const auto weights = recency_weights({a, b}, today_utc);
    EXPECT_DOUBLE_EQ(weights[0], std::exp(-1.0));
    EXPECT_DOUBLE_EQ(weights[1], std::exp(-1.0 / 28.0));
}

TEST_F(ForecastTest, CachedLocalDaysMatchThePlainFunctions) {
    // Clock changes at and around midnight: Berlin's at 02:00, Sao Paulo's 2018 change and
    // Havana's in March skip midnight, Havana's in November repeats it, Santiago falls back
    // from Sunday 00:00 to Saturday 23:00; Kolkata is half an hour off the hour, Lord Howe
    // moves by 30 min.
    const struct {
        const char* zone;
        double from;
    } cases[] = {
        {"Europe/Berlin", 1774652400.0},       // 2026-03-27 23:00 UTC
        {"Europe/Berlin", 1792800000.0},       // 2026-10-24
        {"America/Sao_Paulo", 1541203200.0},   // 2018-11-03
        {"America/Sao_Paulo", 1550275200.0},   // 2019-02-16
        {"Asia/Kolkata", 1768435200.0},        // 2026-01-15
        {"Australia/Lord_Howe", 1775260800.0}, // 2026-04-04
        {"America/Havana", 1772841600.0},      // 2026-03-07
        {"America/Havana", 1793404800.0},      // 2026-10-31
        {"America/Santiago", 1775260800.0},    // 2026-04-04
        {"America/Santiago", 1788566400.0},    // 2026-09-05
    };
    for (const auto& c : cases) {
        Zone zone(c.zone);
        LocalDayCache cache;
        // In order, as buckets are stored, then jumping back and forth.
        for (int i = 0; i < 2 * 288; ++i) {
            const int step = i < 288 ? i : (i * 7919) % 288;
            const double t = c.from + step * 900.25;
            const LocalDayHour local = local_day_and_hour(cache, t);
            ASSERT_EQ(local.dayStart, local_day_start(t)) << c.zone << " " << t;
            ASSERT_EQ(local.hour, local_hour_of_day(t)) << c.zone << " " << t;
        }
    }
}

// --- the simulation ---

TEST_F(ForecastTest, GuardsRefuseEveryUnforecastableCase) {
    Series series = make_series();
    add_flat_days(series, 10, 1.0);
    const double now = today_utc + 10 * hour;
    EXPECT_TRUE(compute_forecast(series, now + hour, now, 50.0, std::nullopt, 512));
    const struct {
        const char* what;
        std::optional<double> resets_at;
        double now;
        double remaining;
        unsigned runs;
    } refused[] = {
        {"no reset", std::nullopt, now, 50.0, 512},
        {"reset now", now, now, 50.0, 512},
        {"reset past", now - 1.0, now, 50.0, 512},
        {"horizon too long", now + 2764801.0, now, 50.0, 512},
        {"horizon NaN", now + hour, nan, 50.0, 512},
        {"remaining NaN", now + hour, now, nan, 512},
        {"remaining infinite", now + hour, now, inf, 512},
        {"remaining negative", now + hour, now, -0.1, 512},
        {"remaining above 100", now + hour, now, 100.1, 512},
        {"too few runs", now + hour, now, 50.0, 31},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(
            compute_forecast(series, c.resets_at, c.now, c.remaining, std::nullopt, c.runs))
            << c.what;
    EXPECT_TRUE(compute_forecast(series, now + hour, now, 50.0, std::nullopt, 32));

    Series other_zone = series;
    other_zone.timeZone = "Europe/Berlin";
    EXPECT_FALSE(compute_forecast(other_zone, now + hour, now, 50.0, std::nullopt, 512));
}

TEST_F(ForecastTest, LongestHorizonIsAccepted) {
    Series series = make_series();
    add_flat_days(series, 10, 0.1);
    const double now = today_utc + 600.0;
    const auto forecast = compute_forecast(series, now + 2764800.0, now, 100.0, std::nullopt, 32);
    ASSERT_TRUE(forecast);
    EXPECT_NEAR(forecast->medianDemand, 0.1 * 768.0, 1e-9);
}

TEST_F(ForecastTest, ThinHistoryGivesNoForecast) {
    const double now = today_utc + 10 * hour;
    // Two days are fewer than the three a short horizon needs.
    Series two = make_series();
    add_flat_days(two, 2, 1.0);
    EXPECT_FALSE(compute_forecast(two, now + hour, now, 50.0, std::nullopt, 512));
    // Only one day with any use.
    Series idle = make_series();
    add_flat_days(idle, 5, 0.0, 2);
    add_flat_days(idle, 1, 1.0);
    EXPECT_FALSE(compute_forecast(idle, now + hour, now, 50.0, std::nullopt, 512));
    add_flat_days(idle, 1, 1.0, 8);
    EXPECT_TRUE(compute_forecast(idle, now + hour, now, 50.0, std::nullopt, 512));
    // Hour 12 is known on two days only.
    Series gap = make_series();
    for (int age = 5; age >= 1; --age)
        add_day(gap, today_utc - age * day,
                [age](unsigned h) { return h == 12 && age > 2 ? nan : 1.0; });
    EXPECT_FALSE(compute_forecast(gap, now + 3.5 * hour, now, 50.0, std::nullopt, 512));
    EXPECT_TRUE(compute_forecast(gap, now + 2.0 * hour, now, 50.0, std::nullopt, 512));
}

TEST_F(ForecastTest, FlatHistoryGivesTheExactDemandAndExhaustionTime) {
    Series series = make_series();
    add_flat_days(series, 20, 2.0);
    // 10:00 to 16:00: six full hours at 2 points each.
    const double now = today_utc + 10 * hour;
    const auto forecast = compute_forecast(series, now + 6 * hour, now, 5.0, std::nullopt, 512);
    ASSERT_TRUE(forecast);
    EXPECT_EQ(forecast->medianDemand, 12.0);
    EXPECT_EQ(forecast->medianRemaining, 0.0);
    EXPECT_EQ(forecast->lowerRemaining, 0.0);
    EXPECT_EQ(forecast->upperRemaining, 0.0);
    EXPECT_EQ(forecast->exhaustionFraction, 1.0);
    // 4 points after two hours, the fifth half an hour later.
    EXPECT_EQ(forecast->exhaustionAt, now + 2 * hour + 1800.0);
    EXPECT_EQ(forecast->historyDays, 20u);
    EXPECT_FALSE(forecast->usesWeekday);

    const auto plenty = compute_forecast(series, now + 6 * hour, now, 40.0, std::nullopt, 512);
    ASSERT_TRUE(plenty);
    EXPECT_EQ(plenty->medianRemaining, 28.0);
    EXPECT_EQ(plenty->lowerRemaining, 28.0);
    EXPECT_EQ(plenty->upperRemaining, 28.0);
    EXPECT_EQ(plenty->exhaustionFraction, 0.0);
    EXPECT_FALSE(plenty->exhaustionAt);
}

TEST_F(ForecastTest, SlicesFollowTheLocalClockHours) {
    Series series = make_series();
    add_flat_days(series, 5, 36.0);
    // 10:20 to 12:05: 2400 s, 3600 s and 300 s at 36 points per hour.
    const double now = today_utc + 10 * hour + 1200.0;
    const auto forecast =
        compute_forecast(series, today_utc + 12 * hour + 300.0, now, 100.0, std::nullopt, 512);
    ASSERT_TRUE(forecast);
    EXPECT_EQ(forecast->medianDemand, 24.0 + 36.0 + 3.0);

    // Used 0.5 by the end of the first slice, then 2 per hour: the last 0.5 takes 900 s.
    Series two = make_series();
    add_flat_days(two, 5, 2.0);
    const double later = today_utc + 10 * hour + 2700.0;
    const auto exhausted = compute_forecast(two, later + 2 * hour, later, 1.0, std::nullopt, 512);
    ASSERT_TRUE(exhausted);
    EXPECT_EQ(exhausted->exhaustionAt, today_utc + 11 * hour + 900.0);
}

TEST_F(ForecastTest, NothingLeftMeansExhaustedNow) {
    Series series = make_series();
    add_flat_days(series, 20, 2.0);
    const double now = today_utc + 10 * hour + 123.5;
    const auto forecast = compute_forecast(series, now + 3 * hour, now, 0.0, 7.0, 512);
    ASSERT_TRUE(forecast);
    EXPECT_EQ(forecast->exhaustionFraction, 1.0);
    EXPECT_EQ(forecast->exhaustionAt, now);
    EXPECT_EQ(forecast->medianRemaining, 0.0);
    EXPECT_EQ(forecast->lowerRemaining, 0.0);
    EXPECT_EQ(forecast->upperRemaining, 0.0);
}

TEST_F(ForecastTest, RecentRateBlendsInWithADecayingWeight) {
    Series series = make_series();
    add_flat_days(series, 20, 2.0);
    const double now = today_utc + 10 * hour + 1000.0;
    const double horizon = 5 * hour;
    const double r = 2.0;
    const double recent = 20.0;
    // The exact integral of r + (recent - r) x 0.5 x exp(-s / 1800) over the horizon.
    const double expected =
        (r * horizon + (recent - r) * 900.0 * (1.0 - std::exp(-horizon / 1800.0))) / 3600.0;
    const auto blended = compute_forecast(series, now + horizon, now, 100.0, recent, 512);
    ASSERT_TRUE(blended);
    EXPECT_NEAR(blended->medianDemand, expected, 1e-12 * expected);

    // A negative or unknown rate is ignored.
    for (double ignored : {-1.0, nan, inf}) {
        const auto plain = compute_forecast(series, now + horizon, now, 100.0, ignored, 512);
        ASSERT_TRUE(plain);
        EXPECT_NEAR(plain->medianDemand, r * horizon / 3600.0, 1e-12) << ignored;
    }
}

TEST_F(ForecastTest, ExhaustionUnderTheBlendMatchesTheClosedForm) {
    // Idle at 10:00 on every past day, so during that hour only the recent rate burns:
    // demand(tau) = recent x 900 x (1 - exp(-tau / 1800)) / 3600.
    Series series = make_series();
    for (int age = 1; age <= 5; ++age)
        add_day(series, today_utc - age * day, [](unsigned h) { return h == 10 ? 0.0 : 1.0; });
    const double now = today_utc + 10 * hour;
    const double recent = 10.0;
    const double remaining = 2.0;
    const auto forecast = compute_forecast(series, now + 3 * hour, now, remaining, recent, 512);
    ASSERT_TRUE(forecast);
    const double tau = -1800.0 * std::log1p(-remaining * 3600.0 / (recent * 900.0));
    ASSERT_TRUE(forecast->exhaustionAt);
    EXPECT_NEAR(*forecast->exhaustionAt, now + tau, 1e-4);
    EXPECT_EQ(forecast->exhaustionFraction, 1.0);
}

TEST_F(ForecastTest, ShortcutBisectionTakesThePlainSteps) {
    const auto plain = [](double r, double b, double need, double length) {
        double lo = 0.0;
        double hi = length;
        for (int step = 0; step < 30; ++step) {
            const double mid = (lo + hi) * 0.5;
            if ((r * mid - b * std::expm1(-mid / 1800.0)) / 3600.0 < need)
                lo = mid;
            else
                hi = mid;
        }
        return hi;
    };
    const auto demand = [](double r, double b, double x) {
        return (r * x - b * std::expm1(-x / 1800.0)) / 3600.0;
    };
    std::uint64_t state = 7;
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
        const double r = i % 5 == 0 ? 0.0 : std::pow(10.0, 4.0 * splitmix_draw(state++) - 2.0);
        const double recent = std::pow(10.0, 4.0 * splitmix_draw(state++) - 2.0);
        const double decay = i % 3 == 0 ? 1.0 : std::exp(-20.0 * splitmix_draw(state++));
        const double b = (recent - r) * 0.5 * 1800.0 * decay;
        const double length = i % 2 ? 3600.0 : 3600.0 * splitmix_draw(state++);
        // Needs anywhere, at the end of the slice, and exactly at a bisection midpoint.
        double need = demand(r, b, length) * splitmix_draw(state++);
        if (i % 7 == 0) need = demand(r, b, length);
        if (i % 7 == 1) need = demand(r, b, length * 0.75);
        if (i % 7 == 2)
            need = demand(r, b, length * (std::floor(splitmix_draw(state++) * 4096) / 4096));
        if (!(need > 0.0)) continue;
        ASSERT_EQ(blend_bisection(r, b, need, length), plain(r, b, need, length))
            << r << " " << b << " " << need << " " << length;
        ++checked;
    }
    EXPECT_GT(checked, 15000);
}

TEST_F(ForecastTest, ExhaustionAtTheResetDoesNotCount) {
    Series series = make_series();
    add_flat_days(series, 5, 2.0);
    const double now = today_utc + 10 * hour;
    // Exactly 2 points are left and exactly 2 are used by the reset.
    const auto forecast = compute_forecast(series, now + hour, now, 2.0, std::nullopt, 512);
    ASSERT_TRUE(forecast);
    EXPECT_EQ(forecast->exhaustionFraction, 0.0);
    EXPECT_FALSE(forecast->exhaustionAt);
    EXPECT_EQ(forecast->medianRemaining, 0.0);
}

// Hand-edited hours can hold rates whose demand overflows to infinity within the first slice; a
// run that has run out then stays out at the instant it first did.
TEST_F(ForecastTest, AnOverflowingDemandKeepsTheFirstExhaustion) {
    Series series = make_series();
    add_flat_days(series, 5, 1e308);
    const double now = today_utc + 10 * hour + 1200.0;
    for (const double remaining : {50.0, 0.0}) {
        for (const auto& rate : {std::optional<double>(), std::optional<double>(4.0)}) {
            const auto forecast =
                compute_forecast(series, now + 5 * hour, now, remaining, rate, 512);
            const std::string name = std::to_string(remaining) + (rate ? " blended" : "");
            ASSERT_TRUE(forecast) << name;
            EXPECT_EQ(forecast->medianDemand, inf) << name;
            EXPECT_EQ(forecast->medianRemaining, 0.0) << name;
            EXPECT_EQ(forecast->exhaustionFraction, 1.0) << name;
            ASSERT_TRUE(forecast->exhaustionAt) << name;
            if (remaining == 0.0 || !rate) {
                // 50 points at 1e308 per hour take no time a date can show.
                EXPECT_EQ(*forecast->exhaustionAt, now) << name;
            } else {
                // Within the first slice, which ends at 11:00.
                EXPECT_GE(*forecast->exhaustionAt, now) << name;
                EXPECT_LT(*forecast->exhaustionAt, today_utc + 11 * hour) << name;
            }
        }
    }
}

// Past days with distinct constant rates: the demand of a one-hour forecast is the rate of the
// day that was drawn.
TEST_F(ForecastTest, RecentDaysAreDrawnMoreOften) {
    Series series = make_series();
    add_flat_days(series, 10, 1.0, 80); // old days
    add_flat_days(series, 10, 10.0, 1); // recent days
    const double now = today_utc + 10 * hour;
    const auto forecast = compute_forecast(series, now + hour, now, 100.0, std::nullopt, 512);
    ASSERT_TRUE(forecast);
    EXPECT_EQ(forecast->medianDemand, 10.0);
    EXPECT_EQ(forecast->lowerRemaining, 90.0);

    // Closer in age, both kinds are drawn.
    Series even = make_series();
    add_flat_days(even, 10, 1.0, 1);
    add_flat_days(even, 10, 10.0, 11);
    const auto balanced = compute_forecast(even, now + hour, now, 100.0, std::nullopt, 512);
    ASSERT_TRUE(balanced);
    EXPECT_EQ(balanced->upperRemaining, 99.0);
    EXPECT_EQ(balanced->lowerRemaining, 90.0);
}

TEST_F(ForecastTest, DaysLikeTodayAreDrawnForTheRestOfToday) {
    // Today so far: 5 points in every hour. One old day looked like that; the recent days
    // were idle in the morning.
    Series series = make_series();
    add_day(series, today_utc - 60 * day, [](unsigned h) { return h < 10 ? 5.0 : 30.0; });
    for (int age = 9; age >= 1; --age)
        add_day(series, today_utc - age * day, [](unsigned h) { return h < 10 ? 0.0 : 1.0; });
    for (unsigned h = 0; h < 10; ++h)
        series.hours.push_back({today_utc + h * hour, 5.0, 3600.0});
    const double now = today_utc + 10 * hour;
    const auto forecast = compute_forecast(series, now + hour, now, 100.0, std::nullopt, 512);
    ASSERT_TRUE(forecast);
    EXPECT_EQ(forecast->medianDemand, 30.0);
    EXPECT_EQ(forecast->upperRemaining, 70.0);

    // Without today's buckets the recent days win.
    series.hours.resize(series.hours.size() - 10);
    const auto unlike = compute_forecast(series, now + hour, now, 100.0, std::nullopt, 512);
    ASSERT_TRUE(unlike);
    EXPECT_EQ(unlike->medianDemand, 1.0);
}

TEST_F(ForecastTest, SameWeekdayIsPreferredFromFourteenDays) {
    // Thursdays (7, 14 and 21 days back) burn 10 per hour, the other days 1.
    const auto build = [](int other_days) {
        Series series = make_series();
        for (int age = 21; age >= 1; --age) {
            const bool thursday = age % 7 == 0;
            if (!thursday && other_days-- <= 0) continue;
            add_flat_days(series, 1, thursday ? 10.0 : 1.0, age);
        }
        return series;
    };
    const double now = today_utc + 10 * hour;
    const auto with_weekday =
        compute_forecast(build(11), now + hour, now, 100.0, std::nullopt, 512);
    ASSERT_TRUE(with_weekday);
    EXPECT_EQ(with_weekday->historyDays, 14u);
    EXPECT_TRUE(with_weekday->usesWeekday);
    EXPECT_EQ(with_weekday->medianDemand, 10.0);

    const auto without = compute_forecast(build(10), now + hour, now, 100.0, std::nullopt, 512);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->historyDays, 13u);
    EXPECT_FALSE(without->usesWeekday);
    EXPECT_EQ(without->medianDemand, 1.0);
}

TEST_F(ForecastTest, MissingHourIsBorrowedWithoutChangingTheDay) {
    // Recent days burn 100 per hour but have no data at 11:00; old full days burn 1, except
    // the newest of them, which burnt 50 at 11:00.
    Series series = make_series();
    for (int age = 84; age >= 80; --age)
        add_day(series, today_utc - age * day,
                [age](unsigned h) { return h == 11 && age == 80 ? 50.0 : 1.0; });
    for (int age = 10; age >= 1; --age)
        add_day(series, today_utc - age * day, [](unsigned h) { return h == 11 ? nan : 100.0; });
    const double now = today_utc + 10 * hour;
    const auto forecast = compute_forecast(series, now + 4 * hour, now, 100.0, std::nullopt, 512);
    ASSERT_TRUE(forecast);
    // 10:00, 12:00 and 13:00 from the drawn recent day, 11:00 from an old one. The old days
    // weigh about the same among themselves, so the one at 50 is borrowed from now and then
    // only; a draw against all days' weights would end on it almost always.
    EXPECT_EQ(forecast->medianDemand, 301.0);
}

// The forecast's fields as bits, for exact comparison.
std::vector<std::uint64_t> bits_of(const std::optional<Forecast>& f) {
    if (!f) return {};
    const auto b = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    return {b(f->medianRemaining),    b(f->lowerRemaining),
            b(f->upperRemaining),     b(f->medianDemand),
            b(f->exhaustionFraction), f->exhaustionAt ? b(*f->exhaustionAt) : 1,
            f->historyDays,           f->usesWeekday ? 1u : 0u};
}

// Forecasts of one window at moments seconds apart, as snapshots ask for them: each is the
// same, bit for bit, as the one computed by a process that never computed another.
TEST_F(ForecastTest, ChoicesKeptFromAnEarlierCallChangeNothing) {
    Series series = make_series();
    series.accountDigest = "kept-choices";
    // Irregular rates, hours missing on some days (borrowed), weekdays weighed (30 days).
    for (int age = 30; age >= 1; --age)
        add_day(series, today_utc - age * day, [age](unsigned h) {
            return (age % 4 == 0 && (h == 11 || h == 15)) ? nan : std::sqrt(age * 7.0 + h) * 0.3;
        });
    for (unsigned h = 0; h < 10; ++h)
        series.hours.push_back({today_utc + h * hour, 0.2 * h, 3600.0});
    struct Case {
        double now;
        double reset;
        std::optional<double> rate;
    };
    const double base = today_utc + 10 * hour + 600.0;
    std::vector<Case> cases;
    for (const double dt : {0.0, 15.0, 30.0, 45.0, 2000.0, 3100.0})
        for (const auto& rate : {std::optional<double>(), std::optional<double>(4.0)})
            cases.push_back({base + dt, base + 3 * day + 1234.5, rate});
    cases.push_back({base + 15.0, base + 5 * hour, 1.0}); // another horizon, same moment

    std::vector<std::vector<std::uint64_t>> alone;
    for (const auto& c : cases) {
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto bits = bits_of(compute_forecast(series, c.reset, c.now, 60.0, c.rate, 512));
            const std::size_t count = bits.size();
            (void)!write(pipe_ends[1], &count, sizeof count);
            (void)!write(pipe_ends[1], bits.data(), count * sizeof(std::uint64_t));
            _exit(0);
        }
        close(pipe_ends[1]);
        std::size_t count = 0;
        ASSERT_EQ(read(pipe_ends[0], &count, sizeof count), static_cast<ssize_t>(sizeof count));
        std::vector<std::uint64_t> bits(count);
        const auto want = static_cast<ssize_t>(count * sizeof(std::uint64_t));
        ASSERT_EQ(read(pipe_ends[0], bits.data(), count * sizeof(std::uint64_t)), want);
        close(pipe_ends[0]);
        int status = 0;
        waitpid(child, &status, 0);
        alone.push_back(std::move(bits));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto forecast = compute_forecast(series, c.reset, c.now, 60.0, c.rate, 512);
        ASSERT_TRUE(forecast) << i;
        EXPECT_EQ(bits_of(forecast), alone[i]) << i;
    }
}

TEST_F(ForecastTest, SeedIsTheLocalDay) {
    Series series = make_series();
    // Irregular rates, so that different draws give different quantiles.
    for (int age = 30; age >= 1; --age)
        add_day(series, today_utc - age * day,
                [age](unsigned h) { return std::sqrt(age * 7.0 + h); });
    const double now = today_utc + 10 * hour;
    const auto first = compute_forecast(series, now + 30 * hour, now, 100.0, 3.0, 512);
    const auto again = compute_forecast(series, now + 30 * hour, now, 100.0, 3.0, 512);
    ASSERT_TRUE(first && again);
    std::string a, b;
    json::Writer wa(a), wb(b);
    write_forecast(wa, first);
    write_forecast(wb, again);
    EXPECT_EQ(a, b);

    // The same situation a day later: every past day keeps its age, only the seed moves.
    Series shifted = series;
    for (Hour& h : shifted.hours)
        h.start += day;
    const auto next_day =
        compute_forecast(shifted, now + day + 30 * hour, now + day, 100.0, 3.0, 512);
    ASSERT_TRUE(next_day);
    std::string c;
    json::Writer wc(c);
    write_forecast(wc, next_day);
    EXPECT_NE(a, c);

    // So does another account on the same day.
    Series other = series;
    other.accountDigest = "9e00";
    const auto other_account = compute_forecast(other, now + 30 * hour, now, 100.0, 3.0, 512);
    ASSERT_TRUE(other_account);
    std::string d;
    json::Writer wd(d);
    write_forecast(wd, other_account);
    EXPECT_NE(a, d);
}

TEST_F(ForecastTest, JsonForm) {
    std::string out;
    json::Writer none(out);
    write_forecast(none, std::nullopt);
    EXPECT_EQ(out, "null");

    Forecast forecast;
    forecast.medianRemaining = 12.5;
    forecast.lowerRemaining = 0.0;
    forecast.upperRemaining = nan;
    forecast.medianDemand = 30.25;
    forecast.exhaustionFraction = 0.5;
    forecast.historyDays = 14;
    forecast.usesWeekday = true;
    out.clear();
    json::Writer writer(out);
    write_forecast(writer, forecast);
    EXPECT_EQ(out, R"({"medianRemaining":12.5,"lowerRemaining":0.0,"upperRemaining":null,)"
                   R"("medianDemand":30.25,"exhaustionFraction":0.5,"exhaustionAt":null,)"
                   R"("historyDays":14,"usesWeekday":true})");
    forecast.exhaustionAt = 1768478400.0;
    out.clear();
    json::Writer again(out);
    write_forecast(again, forecast);
    EXPECT_NE(out.find(R"("exhaustionAt":1768478400.0,)"), std::string::npos);
}

} // namespace
} // namespace vornatil
