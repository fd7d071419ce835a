/*
 * Feeds hand-made usage records into record_observation and checks the archive that results:
 * samples, segment flags, transitions and hourly totals. It also covers recovery from a clock that
 * ran ahead, account digests, thinning and pruning. Data usually goes from a Row through usage_of
 * to a ProviderUsage, and from there into the series stored under "provider|window". Hour buckets
 * are cut in local time, so the tests that record pin a zone first. Where recovery is tested,
 * recover_from_clock_ahead runs before record_observation with the same usage, and one evidence
 * object carries its state from call to call. Large archives are compared through their serialised
 * text.
 */
#include "core/history/local_time.hpp"
#include "core/history/record.hpp"
#include "tests/core/history/zone.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vornatil {
namespace {

using test::PinnedZone;
using test::utc;

// In UTC a bucket starts exactly here. In Asia/Kolkata (+05:30) the same moment is 15:30, so its
// bucket starts at t0 - 1800, which the zone tests rely on.
const double t0 = utc(2026, 7, 1, 10); // a whole UTC hour
constexpr auto none = std::nullopt;
// It compares unequal even to itself, so it can serve as an input but not as an expected value in
// EXPECT_EQ.
const double nan = std::numeric_limits<double>::quiet_NaN();

// One fetch of one window: time, used, resetsAt, duration, email, plan.
struct Row {
    // Time and use have no default, so a row has to give both. The defaults of the rest keep
    // consecutive rows on one account and one duration; a row that leaves them out cannot restart
    // the series by accident.
    double time;
    double used;
    std::optional<double> resets_at = none;
    std::optional<std::int64_t> duration = 300;
    std::optional<std::string> email = "a@b.c";
    std::optional<std::string> plan = "Pro";
};

struct Expected {
    double date;
    double used;
    bool starts_segment;
    // Null does not mean unchecked: the sample must then have no transition at all.
    const char* transition = nullptr;
};

// With the default names the window lands in the series "Codex|w", the key most of the tests look
// up.
ProviderUsage usage_of(const Row& row, const std::string& provider = "Codex",
                       const std::string& window = "w") {
    ProviderUsage usage;
    usage.provider = provider;
    usage.email = row.email;
    usage.plan = row.plan;
    usage.updatedAt = row.time;
    // The members are filled by position: id, title, percent used, duration in minutes, reset
    // time.
    usage.windows.push_back(UsageWindow{window, "W", row.used, row.duration, row.resets_at});
    return usage;
}

// Rows are recorded in the order given, starting from an empty archive. The order matters, because
// a record no newer than what the service already has is ignored.
Archive record_rows(const std::vector<Row>& rows) {
    Archive archive;
    for (const Row& row : rows)
        record_observation(archive, usage_of(row));
    return archive;
}

// The size check comes first so that the indexing below stays in range. A failed ASSERT leaves
// just this helper; the calling test goes on with its next statement. Dates and percentages are
// compared exactly, because they are stored as they came in and not computed.
void expect_samples(const SampleRuns& samples, const std::vector<Expected>& expected,
                    const std::string& name) {
    ASSERT_EQ(samples.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(samples[i].date, expected[i].date) << name << " sample " << i;
        EXPECT_EQ(samples[i].usedPercent, expected[i].used) << name << " sample " << i;
        EXPECT_EQ(samples[i].startsSegment, expected[i].starts_segment) << name << " sample " << i;
        // The test on the pointer is needed, as building a std::string from null is undefined.
        // Wrapping the text also makes the comparison go by content and not by address.
        const std::optional<std::string> transition =
            expected[i].transition ? std::optional<std::string>(expected[i].transition) : none;
        EXPECT_EQ(samples[i].transition, transition) << name << " sample " << i;
    }
}

// Bucket starts must match exactly, while used and seconds are shares worked out by division, so
// EXPECT_DOUBLE_EQ leaves room for a few units of rounding.
void expect_hours(const std::vector<Hour>& hours, const std::vector<Hour>& expected,
                  const std::string& name) {
    ASSERT_EQ(hours.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(hours[i].start, expected[i].start) << name << " hour " << i;
        EXPECT_DOUBLE_EQ(hours[i].used, expected[i].used) << name << " hour " << i;
        EXPECT_DOUBLE_EQ(hours[i].seconds, expected[i].seconds) << name << " hour " << i;
    }
}

// An empty list of samples means that no series may exist at all; the expected hours are then not
// looked at.
struct RecordCase {
    const char* name;
    std::vector<Row> rows;
    std::vector<Expected> samples;
    std::vector<Hour> hours;
};

// The cases pin down which rule wins. A stored reset that has passed gives "reset", whatever the
// use did. Otherwise a fall is a "correction" if both reset times are known and nearly equal, and
// a "reset" if not. Without a fall, a reset time that moved, appeared or vanished gives
// "periodChange", except when use is 0 both times. A sample with a transition starts a segment,
// and the step leading to it adds nothing to the hours.
TEST(RecordObservation, SamplesTransitionsAndHours) {
    PinnedZone zone("UTC");
    // The longest case ends three and a half hours after t0, so this reset never passes. Cases
    // about a passed reset give their own times.
    const double r = t0 + 86400; // a reset time well ahead
    // The limits are tested from both sides: reset times 60 s apart count as equal and 61 s do
    // not; a gap of 900 s continues the segment and 901 s breaks it. A rise is shared out by time:
    // 3 points from t0 + 3300 to t0 + 3900 fall half before and half after t0 + 3600, so both
    // hours get 1.5 points and 300 s. A longer gap still fills hours if use stayed the same and a
    // reset time is known. A changed duration throws the earlier samples away.
    const RecordCase cases[] = {
        {"first observation", {{t0, 10, r}}, {{t0, 10, true}}, {}},
        {"rise inside one hour",
         {{t0, 10, r}, {t0 + 600, 13, r}},
         {{t0, 10, true}, {t0 + 600, 13, false}},
         {{t0, 3, 600}}},
        {"rise across an hour boundary",
         {{t0 + 3300, 10, r}, {t0 + 3900, 13, r}},
         {{t0 + 3300, 10, true}, {t0 + 3900, 13, false}},
         {{t0, 1.5, 300}, {t0 + 3600, 1.5, 300}}},
        {"stored reset passed, the bound now inclusive",
         {{t0 + 900, 10, t0 + 1000}, {t0 + 1000, 12, t0 + 20000}},
         {{t0 + 900, 10, true}, {t0 + 1000, 12, true, "reset"}},
         {}},
        {"stored reset not yet passed",
         {{t0 + 900, 10, t0 + 1000}, {t0 + 999, 12, t0 + 1000}},
         {{t0 + 900, 10, true}, {t0 + 999, 12, false}},
         {{t0, 2, 99}}},
        {"fall with resets 60 s apart",
         {{t0, 10, r}, {t0 + 60, 5, r + 60}},
         {{t0, 10, true}, {t0 + 60, 5, true, "correction"}},
         {}},
        {"fall with resets 61 s apart",
         {{t0, 10, r}, {t0 + 60, 5, r + 61}},
         {{t0, 10, true}, {t0 + 60, 5, true, "reset"}},
         {}},
        {"fall without a stored reset",
         {{t0, 10}, {t0 + 60, 5, r}},
         {{t0, 10, true}, {t0 + 60, 5, true, "reset"}},
         {}},
        {"fall without any reset",
         {{t0, 10}, {t0 + 60, 5}},
         {{t0, 10, true}, {t0 + 60, 5, true, "reset"}},
         {}},
        {"same use, reset moved 61 s",
         {{t0, 10, r}, {t0 + 60, 10, r - 61}},
         {{t0, 10, true}, {t0 + 60, 10, true, "periodChange"}},
         {}},
        {"rise, reset moved 60 s",
         {{t0, 10, r}, {t0 + 60, 11, r + 60}},
         {{t0, 10, true}, {t0 + 60, 11, false}},
         {{t0, 1, 60}}},
        {"reset appears",
         {{t0, 10}, {t0 + 60, 10, r}},
         {{t0, 10, true}, {t0 + 60, 10, true, "periodChange"}},
         {}},
        {"reset disappears",
         {{t0, 10, r}, {t0 + 60, 12}},
         {{t0, 10, true}, {t0 + 60, 12, true, "periodChange"}},
         {}},
        {"0 and 0 with a moved reset",
         {{t0, 0, r}, {t0 + 60, 0, r + 3600}},
         {{t0, 0, true}, {t0 + 60, 0, false}},
         {{t0, 0, 60}}},
        {"passed reset beats the fall",
         {{t0, 10, t0 + 30}, {t0 + 60, 5, t0 + 30 + 18000}},
         {{t0, 10, true}, {t0 + 60, 5, true, "reset"}},
         {}},
        {"passed reset beats the moved period",
         {{t0, 10, t0 + 30}, {t0 + 60, 15, t0 + 30 + 18000}},
         {{t0, 10, true}, {t0 + 60, 15, true, "reset"}},
         {}},
        {"fall with a moved reset is a reset, not a period change",
         {{t0, 10, r}, {t0 + 60, 5, r + 3600}},
         {{t0, 10, true}, {t0 + 60, 5, true, "reset"}},
         {}},
        {"gap of 900 s",
         {{t0, 10, r}, {t0 + 900, 19, r}},
         {{t0, 10, true}, {t0 + 900, 19, false}},
         {{t0, 9, 900}}},
        {"gap of 901 s with a rise",
         {{t0, 10, r}, {t0 + 901, 19, r}},
         {{t0, 10, true}, {t0 + 901, 19, true}},
         {}},
        {"long idle gap with a reset time",
         {{t0 + 1800, 10, r}, {t0 + 1800 + 3 * 3600, 10, r}},
         {{t0 + 1800, 10, true}, {t0 + 1800 + 3 * 3600, 10, true}},
         {{t0, 0, 1800}, {t0 + 3600, 0, 3600}, {t0 + 7200, 0, 3600}, {t0 + 10800, 0, 1800}}},
        {"long idle gap without a reset time",
         {{t0 + 1800, 10}, {t0 + 1800 + 3 * 3600, 10}},
         {{t0 + 1800, 10, true}, {t0 + 1800 + 3 * 3600, 10, true}},
         {}},
        {"full quota is recorded without hours",
         {{t0, 90, r}, {t0 + 600, 100, r}},
         {{t0, 90, true}, {t0 + 600, 100, false}},
         {}},
        {"use outside 0..100 or reset not ahead is skipped",
         {{t0, 100.5, r},
          {t0 + 1, -0.1, r},
          {t0 + 2, nan, r},
          {t0 + 3, 5, t0 + 3},
          {t0 + 4, 5, nan},
          {t0 + 5, 7, r}},
         {{t0 + 5, 7, true}},
         {}},
        {"same record twice", {{t0, 10, r}, {t0, 10, r}, {t0 - 5, 12, r}}, {{t0, 10, true}}, {}},
        {"time not a number", {{nan, 10, r}, {INFINITY, 10, r}}, {}, {}},
        {"duration changes",
         {{t0, 10, r}, {t0 + 60, 12, r, 600}, {t0 + 120, 13, r, 600}},
         {{t0 + 60, 12, true}, {t0 + 120, 13, false}},
         {{t0 + 0, 1, 60}}},
        {"duration appears", {{t0, 10, r, none}, {t0 + 60, 12, r, 300}}, {{t0 + 60, 12, true}}, {}},
    };
    for (const auto& c : cases) {
        const Archive archive = record_rows(c.rows);
        // Using find lets a missing series be reported under the case name, where at() would
        // throw.
        const auto it = archive.series.find("Codex|w");
        if (c.samples.empty()) {
            EXPECT_EQ(it, archive.series.end()) << c.name;
            // Needed because the lines below dereference the iterator, which is end() here.
            continue;
        }
        // A fatal check for the same reason: going on with end() would be undefined behaviour, so
        // the whole test stops.
        ASSERT_NE(it, archive.series.end()) << c.name;
        expect_samples(it->second.samples, c.samples, c.name);
        expect_hours(it->second.hours, c.hours, c.name);
    }
}

TEST(RecordObservation, NewSeriesCopiesTheWindow) {
    PinnedZone zone("Asia/Kolkata");
    // A negative duration is neither refused nor corrected; the series has to hold the -5 as it
    // came.
    const Archive archive = record_rows({{t0, 10, t0 + 500, -5}});
    const Series& series = archive.series.at("Codex|w");
    EXPECT_EQ(series.provider, "Codex");
    EXPECT_EQ(series.windowId, "w");
    // This is a fixed text and not a call to account_digest, so a change in how email and plan are
    // hashed shows up here. Such a change would make stored series look like those of another
    // account.
    EXPECT_EQ(series.accountDigest,
              "87699ebb28f368fddca068b3ada036f4c6e5c594106c35a344bfd625da72fa83");
    EXPECT_EQ(series.durationMinutes, -5);
    EXPECT_EQ(series.resetsAt, t0 + 500);
    EXPECT_EQ(series.timeZone, "Asia/Kolkata");
}

// The guard compares a record with the newest sample of the whole service, not with that of its
// own window. Both services start at t0 + 100, so a record for "Codex|b" at t0 + 100 or t0 + 50
// must leave no trace.
TEST(RecordObservation, RepeatGuardCoversEverySeriesOfTheService) {
    PinnedZone zone("UTC");
    Archive archive;
    record_observation(archive, usage_of({t0 + 100, 10}, "Codex", "a"));
    record_observation(archive, usage_of({t0 + 100, 10}, "Claude", "a"));
    const Archive before = archive;

    // A window without a series yet is ignored too when another series of the service is
    // as new as the record.
    record_observation(archive, usage_of({t0 + 100, 20}, "Codex", "b"));
    record_observation(archive, usage_of({t0 + 50, 20}, "Codex", "b"));
    std::string a, b;
    serialize_archive(a, archive);
    serialize_archive(b, before);
    EXPECT_EQ(a, b);

    // Another service's newer series does not hold this one back.
    record_observation(archive, usage_of({t0 + 200, 30}, "Claude", "a"));
    // Claude is now at t0 + 200, but Codex is still at t0 + 100, so a Codex record at t0 + 150
    // counts as new and creates the series.
    record_observation(archive, usage_of({t0 + 150, 20}, "Codex", "b"));
    EXPECT_EQ(archive.series.at("Codex|b").samples.size(), 1u);
}

// Comparing two of these texts compares the archives as far as serialize_archive writes them out,
// for all series at once.
std::string text_of(const Archive& archive) {
    std::string out;
    serialize_archive(out, archive);
    return out;
}

// Copies the series of one service into an archive of their own, so a test can show that the other
// service was left alone.
std::string text_of(const Archive& archive, const std::string& provider) {
    Archive part;
    for (const auto& [key, series] : archive.series)
        if (series.provider == provider) part.series.emplace(key, series);
    return text_of(part);
}

// What a service reports at the real time `at`: a five-hour window reset at t0 - 600 and
// every five hours after, a weekly one reset two days after t0, use rising in half points with
// flat stretches. `updated_at` is what the wall clock read.
ProviderUsage reported(const std::string& provider, double at, double updated_at) {
    // Worked example for the five-hour window at t0: the reset was 600 s ago, so cycles is 0, into
    // is 600, use is floor(2 * 80 * 600 / 18000) / 2 = floor(5.33) / 2 = 2.5, and the next reset
    // is at t0 + 17400.
    const auto window = [at](const char* id, double period, double reset, double top,
                             std::int64_t minutes) {
        // floor and not truncation, because the weekly reset lies after most of the times used. At
        // t0 the quotient is about -0.29 and cycles becomes -1, which makes into 432000 s;
        // truncating to 0 would make it negative.
        const double cycles = std::floor((at - reset) / period);
        const double into = at - reset - cycles * period;
        // Doubling before floor and halving after it gives steps of 0.5. Since into stays below
        // period, use stays below top and so within the range that is recorded.
        const double used = std::floor(2 * top * into / period) / 2;
        return UsageWindow{id, id, used, minutes, reset + (cycles + 1) * period};
    };
    ProviderUsage usage;
    usage.provider = provider;
    usage.email = "a@b.c";
    usage.plan = "Pro";
    // The reset times above follow the real time while this follows the wall clock. With a clock
    // that runs ahead, a window can therefore carry a reset time that is already behind its own
    // record.
    usage.updatedAt = updated_at;
    usage.windows = {window("primary", 18000, t0 - 600, 80, 300),
                     window("secondary", 604800, t0 + 2 * 86400, 90, 10080)};
    return usage;
}

// A week of refreshes every 300 s of Codex and Claude, ending at `newest` on the wall clock,
// which read `ahead` seconds after the real time.
Archive stored_week(double newest, double ahead = 0) {
    Archive archive;
    // Times in whole and half seconds are exact in a double of this size, so adding 300 lands
    // precisely on newest. That makes 2017 refreshes, the first exactly seven days before the last
    // and so just inside what pruning keeps.
    for (double at = newest - 7 * 86400; at <= newest; at += 300)
        for (const char* provider : {"Claude", "Codex"})
            record_observation(archive, reported(provider, at - ahead, at));
    return archive;
}

TEST(RecordObservation, ARecordBehindTheStoredWeekChangesNothing) {
    PinnedZone zone("UTC");
    const double newest = t0 + 1234.5;
    const Archive week = stored_week(newest);
    const std::string stored = text_of(week);
    // Checks that the week was really filled; with an empty archive the comparisons below would
    // prove little.
    ASSERT_GT(week.series.at("Codex|primary").samples.size(), 2000u);
    ASSERT_FALSE(week.series.at("Codex|primary").hours.empty());
    const std::pair<const char*, double> cases[] = {
        {"the same moment", newest},
        {"2 min behind", newest - 120},
        {"2 h behind", newest - 7200},
        {"26 years behind", utc(2000, 1, 1)},
    };
    for (const auto& [name, at] : cases) {
        ProviderUsage same = reported("Codex", at, at);
        // Admitted, this one would start the service's history again.
        ProviderUsage other = same;
        // The account and the window id both differ, so letting this record in would clearly alter
        // the text.
        other.email = "someone@else";
        other.windows = {{"new", "new", 5, 60, at + 3600}};
        for (const ProviderUsage& usage : {same, other}) {
            // Each usage gets a fresh copy, so one that was wrongly let in cannot disturb the next
            // check.
            Archive archive = week;
            record_observation(archive, usage);
            // Written as EXPECT_TRUE on the comparison, a failure prints the case name and not two
            // texts with thousands of samples.
            EXPECT_TRUE(text_of(archive) == stored) << name;
            // The same through the recovery, which has seen the clock behind only once.
            ClockBehindEvidence evidence;
            EXPECT_FALSE(recover_from_clock_ahead(archive, evidence, usage, 0.0)) << name;
            record_observation(archive, usage);
            EXPECT_TRUE(text_of(archive) == stored) << name;
        }
    }
}

// The wall clock and the running time of each refresh, from a week stored with the clock two
// hours ahead; `present` is the real time when the clock was put right.
struct Refresh {
    // The two times are independent. The wall clock may jump either way between refreshes, while
    // the running time goes steadily forward and is what the evidence is measured in.
    double at;
    double running;
};

struct EvidenceCase {
    const char* name;
    std::vector<Refresh> refreshes;
    int recovers_at; // index of the refresh that drops the future, or -1
};

// Evidence starts at the first refresh behind the newest stored sample and suffices after 3600 s
// of running time. Reaching the newest sample cancels it. In the case that starts again, the
// refresh at 1800 cancels, the one at 1900 begins anew, 3700 is only 1800 s later, and 5500
// completes the hour, hence index 4.
TEST(ClockAheadRecovery, NeedsAnHourOfRunningTimeBehindTheNewestSample) {
    PinnedZone zone("UTC");
    const double newest = t0 + 1234.5;
    // The last stored refresh was made at this real time but dated two hours later, so the
    // refreshes below carry on from it without a jump in the reported use.
    const double present = newest - 7200;
    const Archive week = stored_week(newest, 7200);
    const double boot = utc(2000, 1, 1);
    const EvidenceCase cases[] = {
        {"under an hour", {{present, 0}, {present + 1800, 1800}, {present + 3599, 3599}}, -1},
        {"an hour", {{present, 0}, {present + 1800, 1800}, {present + 3600, 3600}}, 2},
        {"running time counts, not the wall clock", {{present, 0}, {present + 5, 3600}}, 1},
        {"the wall clock alone is no evidence", {{present, 0}, {present + 3600, 100}}, -1},
        {"the clock at the newest sample starts the evidence again",
         {{present, 0},
          {newest, 1800},
          {present + 1900, 1900},
          {present + 3700, 3700},
          {present + 5500, 5500}},
         4},
        {"a time that is not a number neither counts nor resets",
         {{present, 0}, {nan, 1000}, {INFINITY, 2000}, {present + 3600, 3600}},
         3},
        {"a boot at 2000-01-01 put right within minutes",
         {{boot, 0},
          {boot + 30, 30},
          {newest + 120, 150},
          {newest + 420, 450},
          {boot + 3700, 3700},
          {boot + 3760, 3760}},
         -1},
    };
    for (const auto& c : cases) {
        // Two copies see the same refreshes, one through the recovery and one through
        // record_observation alone, so a difference between them can come from the recovery only.
        Archive recovering = week;
        Archive plain = week;
        // Belongs to one case and lives through all its refreshes; a new one per refresh would
        // never see any time go by.
        ClockBehindEvidence evidence;
        bool recovered = false;
        for (std::size_t i = 0; i < c.refreshes.size(); ++i) {
            const auto [at, running] = c.refreshes[i];
            const ProviderUsage usage = reported("Codex", at, at);
            // Has to come before record_observation: it removes the samples from the future that
            // would otherwise make the guard turn this same record away.
            const bool dropped = recover_from_clock_ahead(recovering, evidence, usage, running);
            // An expected index of -1 matches no i, so these cases demand false at every refresh.
            EXPECT_EQ(dropped, static_cast<int>(i) == c.recovers_at) << c.name << " " << i;
            record_observation(recovering, usage);
            record_observation(plain, usage);
            recovered = recovered || dropped;
            if (!recovered) {
                // Until the evidence suffices, the plain rule alone decides.
                ASSERT_TRUE(text_of(recovering) == text_of(plain)) << c.name << " " << i;
                continue;
            }
            if (!dropped) continue;
            // Nothing of the service is dated after the present, and the record is let in.
            for (const auto& [key, series] : recovering.series) {
                // Claude keeps its samples dated after the present, since the evidence was
                // gathered from Codex records alone.
                if (series.provider != "Codex") continue;
                ASSERT_FALSE(series.samples.empty()) << c.name << key;
                EXPECT_EQ(series.samples.back().date, at) << c.name << key;
                for (const Hour& hour : series.hours)
                    EXPECT_LE(hour.start, at) << c.name << key;
            }
            EXPECT_TRUE(text_of(recovering, "Claude") == text_of(week, "Claude")) << c.name;
            // In the cases that recover, no refresh is later than the newest stored sample. The
            // plain rule must have ignored them all, which shows that the recovery made the
            // difference.
            EXPECT_TRUE(text_of(plain) == text_of(week)) << c.name << ": turned away";
        }
        if (c.recovers_at < 0) {
            // The newest stored sample is still there.
            const double stored = week.series.at("Codex|primary").samples.back().date;
            const auto& after = recovering.series.at("Codex|primary").samples;
            // Searches the whole series and does not look at the last sample, because in the boot
            // case two refreshes after newest are recorded behind it.
            EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const Sample& s) {
                return s.date == stored;
            })) << c.name;
        }
    }
}

TEST(ClockAheadRecovery, DropsWhatTheClockAheadMadeAndNoHourHoldsMoreThanAnHour) {
    PinnedZone zone("UTC");
    const double newest = t0 + 1234.5;
    const double present = newest - 7200;
    Archive week = stored_week(newest, 7200);
    // A bucket of more than an hour, as an earlier build could leave behind, in each service.
    for (const char* key : {"Codex|secondary", "Claude|secondary"})
        week.series.at(key).hours[20].seconds = 3660;
    Archive archive = week;
    ClockBehindEvidence evidence;
    // The first call can only open the evidence. Starting the running time at 1000 shows that the
    // difference between two refreshes counts, not the value itself.
    ASSERT_FALSE(
        recover_from_clock_ahead(archive, evidence, reported("Codex", present, present), 1000));
    const double now = present + 3600;
    ASSERT_TRUE(
        recover_from_clock_ahead(archive, evidence, reported("Codex", now, now), 1000 + 3600));

    for (const char* key : {"Codex|primary", "Codex|secondary"}) {
        const Series& before = week.series.at(key);
        const Series& after = archive.series.at(key);
        // Exactly the samples dated after the present go.
        std::vector<Sample> kept;
        for (const Sample& sample : before.samples)
            if (sample.date <= now) kept.push_back(sample);
        // Makes sure the recovery had samples to drop; otherwise an archive left as it was could
        // pass.
        ASSERT_LT(kept.size(), before.samples.size()) << key;
        Series expected = before;
        expected.samples = kept;
        // The hours up to the last kept sample's hour stay as they were, but for the one
        // holding more than an hour; that hour and those after it go.
        expected.hours.clear();
        // An hour stays only if it was over by the last kept sample. That sample is at t0 -
        // 2365.5, so an hour from t0 - 7200 stays and one from t0 - 3600 goes, since it may hold
        // time from samples that were dropped.
        for (const Hour& hour : before.hours)
            if (hour.start + 3600 <= kept.back().date && hour.seconds <= 3600)
                expected.hours.push_back(hour);
        EXPECT_EQ(after.hours.size(), expected.hours.size()) << key;
        // serialize_archive takes a whole archive, so each series is wrapped in one of its own.
        // The count above is checked separately because it gives a readable number when the texts
        // differ.
        Archive want, got;
        want.series[key] = expected;
        got.series[key] = after;
        EXPECT_TRUE(text_of(got) == text_of(want)) << key;
    }
    // The Claude bucket raised to 3660 s is part of both texts, so it too has to be left as it is.
    EXPECT_TRUE(text_of(archive, "Claude") == text_of(week, "Claude")) << "another service stays";

    // Two more hours of refreshes every 300 s spread into the hours anew, and never past an
    // hour: an hour kept from before the recovery would count the same minutes twice.
    record_observation(archive, reported("Codex", now, now));
    for (double at = now + 300; at <= now + 7200; at += 300) {
        const ProviderUsage usage = reported("Codex", at, at);
        // The hour of evidence is used up by the recovery. These records move forward from the
        // newest sample, so none of them may trigger it again.
        EXPECT_FALSE(recover_from_clock_ahead(archive, evidence, usage, 1000 + 3600 + at - now));
        record_observation(archive, usage);
    }
    for (const char* key : {"Codex|primary", "Codex|secondary"}) {
        const Series& series = archive.series.at(key);
        EXPECT_EQ(series.samples.back().date, now + 7200) << key;
        for (const Hour& hour : series.hours)
            EXPECT_LE(hour.seconds, 3600) << key << " " << hour.start;
    }
}

// The clock runs ahead for an hour of refreshes after a stored week and is then put right.
// Once the recovery has let records in again, the history is what the plain rule makes of the
// same refreshes without those of the clock ahead; a clock less than an hour ahead catches up
// before any evidence suffices, and the plain rule alone decides throughout.
TEST(ClockAheadRecovery, BesideThePlainRuleOnTheSameRefreshes) {
    PinnedZone zone("UTC");
    // The whole hour matters. The bucket before it ends exactly at this sample and survives the
    // recovery. With a time in mid-hour the recovery would drop the bucket already begun, which
    // the archive without the refreshes ahead would still hold.
    const double corrected = t0; // the last refresh with the right time, on a whole hour
    // With 3 hours the newest sample ends up at corrected + 14400, and the right clock stays
    // behind it for more than an hour. With 3000 s it is at corrected + 6600, which the clock
    // reaches 3000 s after it was put right.
    for (const double ahead : {3.0 * 3600, 3000.0}) {
        const std::string name = std::to_string(ahead);
        Archive recovering = stored_week(corrected);
        Archive plain = recovering;   // the plain rule on every refresh
        Archive without = recovering; // the plain rule without the refreshes ahead
        ClockBehindEvidence evidence;
        double running = 0;
        // Twelve refreshes with the wrong date. They move forward in time, so they are recorded
        // normally and give no evidence.
        for (double at = corrected + 300; at <= corrected + 3600; at += 300, running += 300) {
            const ProviderUsage usage = reported("Codex", at, at + ahead);
            EXPECT_FALSE(recover_from_clock_ahead(recovering, evidence, usage, running)) << name;
            record_observation(recovering, usage);
            record_observation(plain, usage);
        }
        // Put right, with some records no clock gives among them.
        std::vector<ProviderUsage> refreshes;
        for (double at = corrected + 3600; at <= corrected + 4 * 3600; at += 300) {
            refreshes.push_back(reported("Codex", at, at));
            if (at == corrected + 4800) refreshes.push_back(reported("Codex", at, nan));
            if (at == corrected + 6000) refreshes.push_back(reported("Codex", at, utc(2000, 1, 1)));
        }
        bool admitted = false;
        int recoveries = 0;
        for (const ProviderUsage& usage : refreshes) {
            // The two odd records take 300 s of running time as well. The hour that opens with the
            // record at corrected + 3600 is therefore complete at the one for corrected + 6600.
            running += 300;
            if (recover_from_clock_ahead(recovering, evidence, usage, running)) ++recoveries;
            record_observation(recovering, usage);
            record_observation(plain, usage);
            // Stays true once the newest stored sample carries the date of the current record. The
            // record without a valid time cannot set it, as NaN equals nothing.
            admitted = admitted ||
                       recovering.series.at("Codex|primary").samples.back().date == usage.updatedAt;
            // Begins with the very record that was let in, so this archive gets neither the
            // refreshes ahead nor those that were turned away.
            if (admitted) record_observation(without, usage);
        }
        EXPECT_TRUE(admitted) << name;
        if (ahead > 3600) {
            EXPECT_EQ(recoveries, 1) << name;
            EXPECT_TRUE(text_of(recovering) == text_of(without)) << name;
        } else {
            EXPECT_EQ(recoveries, 0) << name;
            EXPECT_TRUE(text_of(recovering) == text_of(plain)) << name;
        }
    }
}

TEST(RecordObservation, AWindowIdGivenTwiceIsRecordedOnceAsTheLaterOne) {
    PinnedZone zone("UTC");
    Archive archive;
    // This usage starts with one window "w" at 10 percent; the next line adds a second "w" at 20,
    // and the series must end up with that one's use and reset time.
    ProviderUsage usage = usage_of({t0, 10, t0 + 3600});
    usage.windows.push_back(UsageWindow{"w", "W again", 20, 300, t0 + 7200});
    usage.windows.push_back(UsageWindow{"x", "X", 30, 300, t0 + 7200});
    record_observation(archive, usage);
    ASSERT_EQ(archive.series.size(), 2u);
    expect_samples(archive.series.at("Codex|w").samples, {{t0, 20, true}}, "duplicate");
    EXPECT_EQ(archive.series.at("Codex|w").resetsAt, t0 + 7200);

    // The later one decides also when it is not admitted.
    usage.updatedAt = t0 + 60;
    // Index 1 is the later "w". At 101 percent it is refused, and the recorder must not fall back
    // on the earlier "w", whose 10 percent would be valid; so the series stays at one sample.
    usage.windows[1].usedPercent = 101;
    record_observation(archive, usage);
    EXPECT_EQ(archive.series.at("Codex|w").samples.size(), 1u);
}

// A different account throws away the samples of the service and starts again with the new record,
// which the sample count shows by falling back to 1.
TEST(RecordObservation, AccountChangeRestartsTheService) {
    PinnedZone zone("UTC");
    Archive archive;
    record_observation(archive, usage_of({t0, 10, none, 300, "User@Example.com", "Pro"}));
    record_observation(archive, usage_of({t0, 10, none, 300, "other@x", "Pro"}, "Claude"));
    // Looks the series up again on each call, so no reference is held across a restart that may
    // replace it.
    const auto samples = [&] { return archive.series.at("Codex|w").samples.size(); };

    // Only spaces and case differ: the same account.
    record_observation(archive,
                       usage_of({t0 + 60, 11, none, 300, " \tuser@EXAMPLE.COM\u00A0", "Pro"}));
    EXPECT_EQ(samples(), 2u);

    // A partial reply without email and plan is not a new account.
    record_observation(archive, usage_of({t0 + 120, 12, none, 300, none, none}));
    EXPECT_EQ(samples(), 3u);
    // Time and use are 0 here because the digest depends on email and plan alone. The partial
    // reply must not have replaced the stored digest.
    EXPECT_EQ(archive.series.at("Codex|w").accountDigest,
              account_digest(usage_of({0, 0, none, 300, "user@example.com", "Pro"})));

    // The plan is compared as it is: a changed one starts the history again.
    record_observation(archive, usage_of({t0 + 180, 13, none, 300, "user@example.com", "pro"}));
    EXPECT_EQ(samples(), 1u);
    expect_samples(archive.series.at("Codex|w").samples, {{t0 + 180, 13, true}}, "new account");
    EXPECT_EQ(archive.series.at("Claude|w").samples.size(), 1u) << "other services stay";

    // A removed plan is a change too.
    record_observation(archive, usage_of({t0 + 240, 14, none, 300, "user@example.com", none}));
    // The email is still given, so this is not a partial reply. Only when email and plan are both
    // absent does the service keep its account.
    EXPECT_EQ(samples(), 1u);
}

// A reply without email and plan takes over the digest of the service if all its series share one.
// Here they hold two, so the record falls to the anonymous account, which matches neither and
// restarts the service.
TEST(RecordObservation, PartialReplyTakesTheSharedDigestOnly) {
    PinnedZone zone("UTC");
    Archive archive;
    record_observation(archive, usage_of({t0, 10}, "Codex", "a"));
    // Two series of the service under different accounts (as a file may hold them).
    archive.series.at("Codex|a").accountDigest = std::string(64, '1');
    record_observation(archive, usage_of({t0, 10}, "Claude", "b"));
    Series copy = archive.series.at("Codex|a");
    copy.windowId = "b";
    copy.accountDigest = std::string(64, '2');
    archive.series["Codex|b"] = copy;

    record_observation(archive, usage_of({t0 + 60, 11, none, 300, none, none}, "Codex", "a"));
    // The restart clears every series of the service, and the record brings back window "a" only.
    ASSERT_EQ(archive.series.count("Codex|b"), 0u);
    const Series& series = archive.series.at("Codex|a");
    EXPECT_EQ(series.accountDigest,
              "ca7e388793970e7334de420f63a297d6e25fac62598a2eb52c579acd4d3be59d");
    EXPECT_EQ(series.samples.size(), 1u);

    // Without any series of the service it is the anonymous account.
    Archive fresh;
    record_observation(fresh, usage_of({t0, 10, none, 300, none, none}));
    EXPECT_EQ(fresh.series.at("Codex|w").accountDigest, series.accountDigest);
}

// An absent email becomes "anonymous", while an empty or blank one stays an empty name, so the two
// remain different accounts.
TEST(AccountDigest, NameIsTrimmedAndLowerCasedWithoutTheLocale) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {none, "anonymous"},
        {"", ""},
        {" \t\n\u3000", ""},
        {"  User@Example.COM \t", "user@example.com"},
        {"\u00A0\u2003ÀÉÎÖØÞ\u2029", "àéîöøþ"},
        {"ĀĂĲŁŊŒŠŸŽ", "āăĳłŋœšÿž"},
        {"ΑΒΓΆΏ", "αβγάώ"},
        {"ΣΟΦΟΣ ΣΑΣ", "σοφος σας"},
        {"ИВАН.ЁЖ@ПОЧТА.РФ", "иван.ёж@почта.рф"},
        {"ѢҐӀ", "ѣґӏ"},
        {"ẞỆ", "ßệ"},
        {"Ａ", "ａ"},
        {"İ", "i\u0307"},
        {"ıß日本", "ıß日本"},
        {"A\xff"
         "B",
         "a\xff"
         "b"},
        {"\xe2\x80", "\xe2\x80"},
    };
    for (const auto& [email, name] : cases)
        EXPECT_EQ(account_name(email), name) << name;

    ProviderUsage usage;
    // The same digest as the one a partial reply gets when the service shares no account: no email
    // and no plan.
    EXPECT_EQ(account_digest(usage),
              "ca7e388793970e7334de420f63a297d6e25fac62598a2eb52c579acd4d3be59d");
    usage.email = " USER@example.com ";
    usage.plan = "Pro";
    EXPECT_EQ(account_digest(usage),
              "21b275d928829c2d306bac04a2d5defb8432376b5bbf68d0cd2b3380ea180cf7");
    // An empty email without a plan must not hash like an absent one, or the two would share a
    // history.
    usage.email = "";
    usage.plan.reset();
    EXPECT_NE(account_digest(usage), account_digest(ProviderUsage{}));
}

TEST(RecordObservation, ZoneChangeDropsOnlyTheHours) {
    Archive archive;
    const double r = t0 + 86400;
    {
        // The braces end this pin before the next zone is pinned, so the two never overlap.
        PinnedZone zone("UTC");
        record_observation(archive, usage_of({t0, 10, r}));
        record_observation(archive, usage_of({t0 + 600, 12, r}));
    }
    PinnedZone zone("Asia/Kolkata");
    record_observation(archive, usage_of({t0 + 1200, 14, r}));
    // The zone changes while account and duration stay the same, so the samples go on without a
    // new segment. Only the buckets cut at UTC hours go, and the 2 points of the first step vanish
    // with them.
    const Series& series = archive.series.at("Codex|w");
    EXPECT_EQ(series.timeZone, "Asia/Kolkata");
    expect_samples(series.samples, {{t0, 10, true}, {t0 + 600, 12, false}, {t0 + 1200, 14, false}},
                   "zone change");
    // Cut at local hours of +05:30: 10:10 UTC lies in the hour from 09:30 UTC.
    expect_hours(series.hours, {{t0 - 1800, 2, 600}}, "zone change");
}

struct SpreadCase {
    const char* zone;
    double from;
    double to;
    double delta;
    std::vector<Hour> hours;
};

// Two records per case, at from and at to, with use going up by delta. The hours must be cut at
// local hour boundaries, also across changes of the clock, and lose or double nothing.
TEST(RecordObservation, SpreadingGivesTheHoursExactlyTheDeltaAndTheGap) {
    // Kathmandu is at +05:45, so its hours begin at a quarter past in UTC. From 00:10 to 00:25,
    // 300 of the 900 s lie before 00:15: 0.9 * 300 / 900 = 0.3 points there and 0.6 in the next
    // hour.
    const SpreadCase cases[] = {
        {"Asia/Kolkata",
         utc(2026, 7, 1, 10, 25),
         utc(2026, 7, 1, 10, 35),
         3,
         {{utc(2026, 7, 1, 9, 30), 1.5, 300}, {utc(2026, 7, 1, 10, 30), 1.5, 300}}},
        // The 23-hour day: local 01:00 CET is followed by 03:00 CEST.
        {"Europe/Berlin",
         utc(2026, 3, 29, 0, 55),
         utc(2026, 3, 29, 1, 5),
         2,
         {{utc(2026, 3, 29, 0), 1, 300}, {utc(2026, 3, 29, 1), 1, 300}}},
        // The 25-hour day: local 02:00 comes twice, as two hours.
        {"Europe/Berlin",
         utc(2026, 10, 25, 0, 30),
         utc(2026, 10, 25, 1, 30),
         0,
         {{utc(2026, 10, 25, 0), 0, 1800}, {utc(2026, 10, 25, 1), 0, 1800}}},
        // Midnight skipped: local 23:30 CST to 01:30 CDT.
        {"America/Havana",
         utc(2026, 3, 8, 4, 30),
         utc(2026, 3, 8, 5, 30),
         0,
         {{utc(2026, 3, 8, 4), 0, 1800}, {utc(2026, 3, 8, 5), 0, 1800}}},
        {"Africa/Cairo",
         utc(2026, 4, 23, 21, 50),
         utc(2026, 4, 23, 22, 5),
         1.5,
         {{utc(2026, 4, 23, 21), 1, 600}, {utc(2026, 4, 23, 22), 0.5, 300}}},
        {"Asia/Kathmandu",
         utc(2026, 1, 1, 0, 10),
         utc(2026, 1, 1, 0, 25),
         0.9,
         {{utc(2025, 12, 31, 23, 15), 0.3, 300}, {utc(2026, 1, 1, 0, 15), 0.6, 600}}},
    };
    for (const auto& c : cases) {
        PinnedZone zone(c.zone);
        Archive archive;
        // A known reset is needed for the two cases that span 3600 s with no rise, as a gap longer
        // than 900 s fills hours only then.
        const double r = c.to + 86400;
        record_observation(archive, usage_of({c.from, 10, r}));
        record_observation(archive, usage_of({c.to, 10 + c.delta, r}));
        const auto& hours = archive.series.at("Codex|w").hours;
        expect_hours(hours, c.hours, c.zone);
        double used = 0, seconds = 0;
        for (const Hour& hour : hours) {
            used += hour.used;
            seconds += hour.seconds;
            // A correct start is its own hour start, so rounding it down once more must not move
            // it.
            EXPECT_EQ(hour.start, local_hour_start(hour.start)) << c.zone;
        }
        EXPECT_DOUBLE_EQ(used, c.delta) << c.zone;
        EXPECT_DOUBLE_EQ(seconds, c.to - c.from) << c.zone;
    }
}

// Three steps add up in one bucket: 1 + 2 + 0 points and 600 + 600 + 1800 s. The last step is
// longer than 900 s but counts, because use stayed the same and the reset is known.
TEST(RecordObservation, LaterSamplesAddToTheSameHour) {
    PinnedZone zone("UTC");
    const double r = t0 + 86400;
    const Archive archive =
        record_rows({{t0, 10, r}, {t0 + 600, 11, r}, {t0 + 1200, 13, r}, {t0 + 3000, 13, r}});
    expect_hours(archive.series.at("Codex|w").hours, {{t0, 3, 3000}}, "same hour");
}

// Builds samples 10 s apart that end exactly at last, with the first as the only segment start.
// Account, duration and the missing reset match the defaults of usage_of, so a later record
// continues the series and does not restart it. With a count of 0 the loop does not run and count
// - 1 is never computed.
Series long_series(std::size_t count, double last) {
    Series series;
    series.provider = "Codex";
    series.windowId = "w";
    series.accountDigest = account_digest(usage_of({0, 0}));
    series.durationMinutes = 300;
    series.timeZone = "UTC";
    for (std::size_t i = 0; i < count; ++i)
        series.samples.push_back(
            {last - static_cast<double>(count - 1 - i) * 10.0, 10.0, i == 0, std::nullopt});
    return series;
}

// The record makes 12001 samples. The older 6000 are halved by keeping even positions, plus any
// sample with a transition and the one right before it; the newer 6001 all stay. At 10 s apart the
// series covers about 33 hours, so pruning by age takes no part.
TEST(RecordObservation, ThinningAt12001Samples) {
    PinnedZone zone("UTC");
    Archive archive;
    Series series = long_series(12000, t0);
    std::vector<Sample> samples = series.samples.to_vector();
    samples[1].startsSegment = true;       // dropped: passes its flag to 2
    samples[7].transition = "reset";       // odd, kept for its own transition
    samples[10].transition = "correction"; // keeps 9 before it
    samples[5999].startsSegment = true;    // dropped: passes its flag to 6000
    series.samples = std::move(samples);
    // Taken after the edits, so it holds the flags and transitions that the thinned samples are
    // compared with.
    const Series original = series;
    archive.series["Codex|w"] = series;
    record_observation(archive, usage_of({t0 + 10, 10}));

    const auto& thinned = archive.series.at("Codex|w").samples;
    // 3000 even positions, 2 odd ones (7 for its own transition, 9 for standing before 10) and the
    // 6001 of the newer part: 9003.
    ASSERT_EQ(thinned.size(), 3000u + 2u + 6001u);
    const std::vector<std::size_t> kept_older = {0, 2, 4, 6, 7, 8, 9, 10, 12};
    for (std::size_t k = 0; k < kept_older.size(); ++k)
        EXPECT_EQ(thinned[k].date, original.samples[kept_older[k]].date) << k;
    EXPECT_TRUE(thinned[0].startsSegment);
    EXPECT_TRUE(thinned[1].startsSegment) << "flag of the dropped sample 1";
    EXPECT_FALSE(thinned[2].startsSegment);
    EXPECT_EQ(thinned[4].transition, "reset");
    EXPECT_EQ(thinned[7].transition, "correction");
    EXPECT_EQ(thinned[3001].date, original.samples[5998].date);
    // The newer half is unchanged but for the flag handed over from position 5999.
    EXPECT_EQ(thinned[3002].date, original.samples[6000].date);
    // Sample 5999 is dropped from the older part, but its segment start must not be lost, so the
    // flag crosses over to the first sample of the newer part.
    EXPECT_TRUE(thinned[3002].startsSegment);
    // Position 6000 of the original sits at 3002, so position i is found at 3002 + i - 6000.
    // ASSERT stops at the first mismatch, where EXPECT could report thousands.
    for (std::size_t i = 6001; i < 12000; ++i) {
        ASSERT_EQ(thinned[3002 + i - 6000].date, original.samples[i].date);
        ASSERT_FALSE(thinned[3002 + i - 6000].startsSegment);
    }
    EXPECT_EQ(thinned.back().date, t0 + 10);
}

// The record brings the count from 11999 to exactly 12000, which is still allowed.
TEST(RecordObservation, NoThinningAt12000Samples) {
    PinnedZone zone("UTC");
    Archive archive;
    archive.series["Codex|w"] = long_series(11999, t0);
    record_observation(archive, usage_of({t0 + 10, 10}));
    EXPECT_EQ(archive.series.at("Codex|w").samples.size(), 12000u);
}

// Dates are appended as given, without sorting, so a test can also build a series that is out of
// order. The provider is "Codex" unless the test changes it.
Series series_with(std::vector<double> sample_dates, std::vector<double> hour_starts) {
    Series series = long_series(0, 0);
    for (double d : sample_dates)
        series.samples.push_back({d, 1, false, std::nullopt});
    for (double h : hour_starts)
        series.hours.push_back({h, 1, 60});
    return series;
}

TEST(PruneArchive, KeepsSevenDaysOfSamplesAndNinetyDaysOfHours) {
    const double now = t0;
    const double day = 86400;
    Archive archive;
    // Samples older than seven days go, except the last one before the limit if a newer sample
    // remains. So the one 8 days old stays here, while in "b" and "c" nothing newer follows and
    // the old sample goes too.
    archive.series["a"] = series_with({now - 9 * day, now - 8 * day, now - 3 * day, now - day}, {});
    archive.series["b"] = series_with({now - 8 * day}, {now - 30 * day});
    archive.series["c"] = series_with({now - 8 * day}, {});
    archive.series["d"] = series_with({}, {});
    // Exactly 7776000 s, or 90 days, is still kept; one second more, as in "f", is not.
    archive.series["e"] = series_with({}, {now - 7776000});
    archive.series["f"] = series_with({}, {now - 7776001});
    archive.series["g"] = series_with({now - 604800}, {});
    archive.series["h"] = series_with({now - 604802, now - 604801, now - 604800}, {});
    archive.series["i"] = series_with({now - 604801, now - 604800}, {});
    // The hour with NaN as its start lies between one that is too old and one at the limit, and
    // has to go with the old one.
    archive.series["j"] = series_with({now}, {now - 7776001, nan, now - 7776000, now - 100});
    archive.series["k"] = series_with({now - 604801}, {now - 7776000});
    archive.series["l"] = series_with({now}, {now - 100, now - 7776001}); // last hour decides
    archive.series["l"].provider = "Claude";                              // any service is pruned

    prune_archive(archive, now);

    const auto dates = [&](const std::string& key) {
        std::vector<double> out;
        for (const Sample& s : archive.series.at(key).samples)
            out.push_back(s.date);
        return out;
    };
    const auto starts = [&](const std::string& key) {
        std::vector<double> out;
        for (const Hour& h : archive.series.at(key).hours)
            out.push_back(h.start);
        return out;
    };
    EXPECT_EQ(dates("a"), (std::vector<double>{now - 8 * day, now - 3 * day, now - day}));
    // The series lives on for the sake of its hour alone; "c", "d" and "f" have neither samples
    // nor hours left and are removed.
    EXPECT_EQ(dates("b"), std::vector<double>{});
    EXPECT_EQ(starts("b"), std::vector<double>{now - 30 * day});
    EXPECT_FALSE(archive.series.contains("c"));
    EXPECT_FALSE(archive.series.contains("d"));
    EXPECT_EQ(starts("e"), std::vector<double>{now - 7776000});
    EXPECT_FALSE(archive.series.contains("f"));
    EXPECT_EQ(dates("g"), std::vector<double>{now - 604800});
    EXPECT_EQ(dates("h"), (std::vector<double>{now - 604801, now - 604800}));
    EXPECT_EQ(dates("i"), (std::vector<double>{now - 604801, now - 604800}));
    EXPECT_EQ(starts("j"), (std::vector<double>{now - 7776000, now - 100}));
    EXPECT_EQ(dates("k"), std::vector<double>{});
    EXPECT_EQ(starts("k"), std::vector<double>{now - 7776000});
    EXPECT_EQ(dates("l"), std::vector<double>{now});
    EXPECT_EQ(starts("l"), std::vector<double>{now - 100});
}

// Pruning is part of recording: a record that is refused must leave even an outdated series of
// another service in place.
TEST(RecordObservation, PrunesOnlyWhenItRecords) {
    PinnedZone zone("UTC");
    Archive archive;
    archive.series["Claude|old"] = series_with({t0 - 10 * 86400}, {});
    // The helper names the service "Codex"; without this change the old series would belong to the
    // service being recorded and not to another one.
    archive.series["Claude|old"].provider = "Claude";
    archive.series["Codex|w"] = series_with({t0}, {});

    record_observation(archive, usage_of({nan, 10}));
    record_observation(archive, usage_of({t0, 10})); // a repeat
    EXPECT_TRUE(archive.series.contains("Claude|old"));

    // The first record that is accepted, and it clears old data across all services, not just its
    // own.
    record_observation(archive, usage_of({t0 + 60, 10}));
    EXPECT_FALSE(archive.series.contains("Claude|old"));
}

} // namespace
} // namespace vornatil
