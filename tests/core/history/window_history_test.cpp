/*
 * Checks how build_window_history turns an archived series and a usage window into samples, a
 * recent rate and a forecast, and how write_window_history prints that record as JSON. The fixture
 * pins the time zone to UTC and builds a matching archive and window, and the tests then change
 * one input at a time. The current time is passed in as an argument, so results don't depend on
 * the clock. The outcomes come in stages: no match gives an empty record, a closed or stale window
 * keeps its samples alone, and a fresh one also gets a forecast.
 */
#include "core/history/window_history.hpp"
#include "core/json/writer.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>

namespace vornatil {
namespace {

constexpr double hour = 3600.0;
constexpr double day = 86400.0;
// 2026-01-15 00:00 UTC.
constexpr double today_utc = 1768435200.0;
// 10:00 UTC, which is 1768471200, the literal date used in the JSON test.
constexpr double now = today_utc + 10 * hour;

class WindowHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string before setenv runs, because the pointer from getenv may not survive
        // a change to the environment.
        if (const char* old = std::getenv("TZ")) old_tz_ = old;
        setenv("TZ", "UTC", 1);
        // Makes the C library reread TZ; changing the variable alone need not affect local time
        // conversions.
        tzset();
    }
    void TearDown() override {
        if (old_tz_)
            setenv("TZ", old_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // A five-hour window with 20 past days at 2 points per hour.
    static Archive archive_with(std::vector<Sample> samples) {
        Series series;
        series.provider = "Claude";
        series.windowId = "claude-session";
        series.accountDigest = "3b1f";
        series.durationMinutes = 300;
        // Provider, id, duration and this reset time have to agree with window() below, or the
        // builder finds no series and the tests get an empty record.
        series.resetsAt = now + 3 * hour;
        series.timeZone = "UTC";
        series.samples = std::move(samples);
        // Runs from the oldest day to yesterday, so the 480 hours are in ascending order. Today
        // gets none, which is why the forecast reports 20 history days.
        for (int age = 20; age >= 1; --age)
            for (unsigned h = 0; h < 24; ++h)
                series.hours.push_back({today_utc - age * day + h * hour, 2.0, 3600.0});
        Archive archive;
        archive.series.emplace("Claude|claude-session", std::move(series));
        return archive;
    }
    static UsageWindow window() {
        UsageWindow w;
        w.id = "claude-session";
        w.name = "Сессия";
        w.usedPercent = 50.0;
        w.durationMinutes = 300;
        w.resetsAt = now + 3 * hour;
        return w;
    }
    static Sample sample(double date, double used, bool starts = false,
                         std::optional<std::string> transition = std::nullopt) {
        return {date, used, starts, std::move(transition)};
    }

  private:
    // Empty when TZ was not set at all, so that TearDown removes the variable instead of leaving
    // it as an empty string.
    std::optional<std::string> old_tz_;
};

// Expects no rate and no forecast. The flag tells whether samples should still be there: true for
// a matched window that is closed or stale, false when no series matched.
void expect_no_summary(const WindowHistory& h, bool samples) {
    EXPECT_EQ(h.samples.empty(), !samples);
    EXPECT_FALSE(h.recentRate);
    EXPECT_FALSE(h.recentUsed);
    EXPECT_FALSE(h.recentSeconds);
    EXPECT_FALSE(h.forecast);
}

TEST_F(WindowHistoryTest, UnmatchedSeriesGivesTheEmptyRecord) {
    const Archive archive = archive_with({sample(now - 600, 40, true), sample(now, 50)});
    // Proves that the unchanged window gets a forecast, so the empty records below can only come
    // from the one field changed in each copy.
    ASSERT_TRUE(build_window_history(archive, "Claude", window(), false, now).forecast);

    UsageWindow other_id = window();
    other_id.id = "claude-week";
    UsageWindow longer = window();
    longer.durationMinutes = 10080;
    UsageWindow no_duration = window();
    no_duration.durationMinutes.reset();
    UsageWindow moved = window();
    *moved.resetsAt += 61.0;
    UsageWindow no_reset = window();
    no_reset.resetsAt.reset();
    for (const UsageWindow& w : {other_id, longer, no_duration, moved, no_reset})
        expect_no_summary(build_window_history(archive, "Claude", w, false, now), false);
    // Provider names are matched with case.
    expect_no_summary(build_window_history(archive, "claude", window(), false, now), false);

    // 60 s apart still match.
    UsageWindow close = window();
    *close.resetsAt -= 60.0;
    EXPECT_EQ(build_window_history(archive, "Claude", close, false, now).samples.size(), 2u);

    // A series without a reset time never matches a window that has one, only one without.
    Archive unset = archive;
    unset.series.begin()->second.resetsAt.reset();
    expect_no_summary(build_window_history(unset, "Claude", window(), false, now), false);
    EXPECT_EQ(build_window_history(unset, "Claude", no_reset, false, now).samples.size(), 2u);
}

TEST_F(WindowHistoryTest, ClosedOrOldWindowsKeepOnlyTheirSamples) {
    const std::vector<Sample> samples = {sample(now - 1800, 40, true, "reset"),
                                         sample(now - 600, 45), sample(now, 50)};
    const Archive archive = archive_with(samples);

    const WindowHistory stale = build_window_history(archive, "Claude", window(), true, now);
    expect_no_summary(stale, true);
    ASSERT_EQ(stale.samples.size(), 3u);
    EXPECT_EQ(stale.samples[0].transition, "reset");
    EXPECT_TRUE(stale.samples[0].startsSegment);
    // Held, not copied: the summary reads the series' own runs.
    const SampleRuns& own = archive.series.begin()->second.samples;
    // Fatal, so that the loop below can't index a run that one side lacks.
    ASSERT_EQ(stale.samples.run_count(), own.run_count());
    for (std::size_t r = 0; r < own.run_count(); ++r)
        EXPECT_EQ(&stale.samples.run(r), &own.run(r));

    UsageWindow ended = window();
    ended.resetsAt = now;
    // The series' reset time moves together with the window's. Left three hours apart they would
    // not match, and the samples expected here would be missing.
    Archive ended_archive = archive;
    ended_archive.series.begin()->second.resetsAt = now;
    expect_no_summary(build_window_history(ended_archive, "Claude", ended, false, now), true);

    // The newest sample may be 900 s old, not 901.
    expect_no_summary(build_window_history(archive, "Claude", window(), false, now + 901), true);
    const WindowHistory fresh = build_window_history(archive, "Claude", window(), false, now + 900);
    EXPECT_TRUE(fresh.recentRate);
    EXPECT_TRUE(fresh.forecast);
}

TEST_F(WindowHistoryTest, SingleFreshSampleIsForecastWithoutARate) {
    const Archive archive = archive_with({sample(now - 60, 50, true)});
    const WindowHistory h = build_window_history(archive, "Claude", window(), false, now);
    EXPECT_FALSE(h.recentRate);
    EXPECT_FALSE(h.recentUsed);
    EXPECT_FALSE(h.recentSeconds);
    ASSERT_TRUE(h.forecast);
    // 50 left, 2 points per hour for three hours.
    EXPECT_EQ(h.forecast->medianRemaining, 44.0);
    EXPECT_EQ(h.forecast->historyDays, 20u);
}

// The rate is summed over pairs of neighbouring samples, from the newest back, until a segment
// start, a transition, a fall, a repeated date or the one-hour limit. A span of 100 s is too short
// to give a rate, while 120 s is enough. An idle hour gives a rate of 0, which differs from having
// none.
TEST_F(WindowHistoryTest, RecentRateWalksBackOverTheLastHour) {
    // In the clipped case the newer pair adds 6 points over 1000 s. The older pair rose 6 points
    // over 3000 s, of which 2600 s lie inside the hour, so it adds 6 * 2600 / 3000 = 5.2. Together
    // that is 11.2 points over 3600 s.
    const struct {
        const char* what;
        std::vector<Sample> samples;
        std::optional<double> used;
        std::optional<double> seconds;
    } cases[] = {
        {"three pairs inside the hour",
         {sample(now - 3000, 40, true), sample(now - 1800, 45), sample(now, 50)},
         10.0,
         3000.0},
        {"older pair clipped at the cut-off",
         {sample(now - 4000, 10, true), sample(now - 1000, 16), sample(now, 22)},
         11.2,
         3600.0},
        {"stops at a segment start",
         {sample(now - 3000, 10, true), sample(now - 1800, 20, true), sample(now, 30)},
         10.0,
         1800.0},
        {"newest starts a segment", {sample(now - 1800, 20), sample(now, 30, true)}, {}, {}},
        {"stops at a transition",
         {sample(now - 3000, 10), sample(now - 1800, 20, false, "periodChange"), sample(now, 30)},
         10.0,
         1800.0},
        {"stops at a fall",
         {sample(now - 3000, 30), sample(now - 1800, 20), sample(now, 25)},
         5.0,
         1800.0},
        {"stops at a repeated date",
         {sample(now - 1800, 10), sample(now, 20), sample(now, 25)},
         {},
         {}},
        {"stops beyond the hour",
         {sample(now - 7200, 0), sample(now - 3600, 10), sample(now - 1800, 15), sample(now, 20)},
         10.0,
         3600.0},
        {"two samples 100 s apart", {sample(now - 100, 10), sample(now, 11)}, {}, {}},
        {"two samples 120 s apart", {sample(now - 120, 10), sample(now, 11)}, 1.0, 120.0},
        {"idle hour", {sample(now - 3600, 30), sample(now, 30)}, 0.0, 3600.0},
    };
    for (const auto& c : cases) {
        // The archive is a temporary that ends with this statement; the checks below read only the
        // numbers in the result, not its samples.
        const WindowHistory h =
            build_window_history(archive_with(c.samples), "Claude", window(), false, now);
        // Fatal, because the optionals are dereferenced further down.
        ASSERT_EQ(h.recentUsed.has_value(), c.used.has_value()) << c.what;
        EXPECT_EQ(h.recentSeconds.has_value(), c.used.has_value()) << c.what;
        EXPECT_EQ(h.recentRate.has_value(), c.used.has_value()) << c.what;
        if (!c.used) continue;
        // Compared with a tolerance since clipping leaves a fraction such as 11.2, while the
        // seconds are whole numbers and can be compared exactly.
        EXPECT_NEAR(*h.recentUsed, *c.used, 1e-12) << c.what;
        EXPECT_EQ(*h.recentSeconds, *c.seconds) << c.what;
        // Points per hour: 10 points over 3000 s give 12.
        EXPECT_NEAR(*h.recentRate, *c.used / *c.seconds * 3600.0, 1e-12) << c.what;
    }
}

TEST_F(WindowHistoryTest, RemainingIsClampedForTheForecast) {
    const Archive archive = archive_with({sample(now - 60, 50, true)});
    UsageWindow over = window();
    // 130 percent used counts as 0 left, not -30, so the window is exhausted in all outcomes and
    // from this very moment.
    over.usedPercent = 130.0;
    const auto exhausted = build_window_history(archive, "Claude", over, false, now).forecast;
    ASSERT_TRUE(exhausted);
    EXPECT_EQ(exhausted->exhaustionFraction, 1.0);
    EXPECT_EQ(exhausted->exhaustionAt, now);

    UsageWindow under = window();
    // -5 percent used counts as 100 left, not 105; three hours at 2 points leave 94.
    under.usedPercent = -5.0;
    const auto full = build_window_history(archive, "Claude", under, false, now).forecast;
    ASSERT_TRUE(full);
    EXPECT_EQ(full->medianRemaining, 94.0);

    UsageWindow unknown = window();
    // NaN has no place in the range to be clamped to, so the forecast is dropped.
    unknown.usedPercent = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(build_window_history(archive, "Claude", unknown, false, now).forecast);
}

TEST_F(WindowHistoryTest, JsonForm) {
    std::string out;
    json::Writer empty(out);
    write_window_history(empty, WindowHistory{});
    // Unset values are written as null, not left out, and missing samples as an empty array, so
    // the set of keys stays the same.
    EXPECT_EQ(out, R"({"samples":[],"recentRate":null,"recentUsed":null,"recentSeconds":null,)"
                   R"("forecast":null})");

    WindowHistory h;
    h.samples = {sample(1768471200.0, 12.5, true, "reset")};
    h.recentRate = 6.0;
    // JSON has no infinity, so a value that is set but not finite also comes out as null.
    h.recentUsed = std::numeric_limits<double>::infinity();
    h.recentSeconds = 1800.0;
    // A default forecast shows the zero values and the null exhaustionAt; historyDays is changed
    // to 3 so that one field differs.
    h.forecast = Forecast{};
    h.forecast->historyDays = 3;
    out.clear();
    json::Writer writer(out);
    // Wrapped in an array to show that the record can be written as an element inside a larger
    // document, not just at the top level.
    writer.begin_array();
    write_window_history(writer, h);
    writer.end_array();
    // Doubles keep a decimal point even when whole, as in 1800.0, while the day count is printed
    // as an integer.
    EXPECT_EQ(out, R"([{"samples":[{"date":1768471200.0,"usedPercent":12.5,"startsSegment":true,)"
                   R"("transition":"reset"}],"recentRate":6.0,"recentUsed":null,)"
                   R"("recentSeconds":1800.0,"forecast":{"medianRemaining":0.0,)"
                   R"("lowerRemaining":0.0,"upperRemaining":0.0,"medianDemand":0.0,)"
                   R"("exhaustionFraction":0.0,"exhaustionAt":null,"historyDays":3,)"
                   R"("usesWeekday":false}}])");
}

} // namespace
} // namespace vornatil
