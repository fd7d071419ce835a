/*
 * Checks how fetched usage becomes history: a fetch goes through record_observation into an
 * Archive, whose series are keyed by service and window id and hold samples plus use summed per
 * local hour. The outcome of a record depends on what the series already holds, so the order of
 * calls matters in nearly every case. The zone is pinned before recording, because hours are cut
 * at local hours and a series remembers its zone. Ready-made series are also put straight into the
 * archive to reach thinning and pruning limits that would need thousands of fetches.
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

const double t0 = utc(2026, 7, 1, 10); // a whole UTC hour
constexpr auto none = std::nullopt;
const double nan = std::numeric_limits<double>::quiet_NaN();

// One fetch of one window: time, used, resetsAt, duration, email, plan.
struct Row {
    double time;
    double used;
    std::optional<double> resets_at = none;
    std::optional<std::int64_t> duration = 300;
    // Rows share one account unless they say otherwise; a different email or plan would restart
    // the history and hide what a case is about.
    std::optional<std::string> email = "a@b.c";
    std::optional<std::string> plan = "Pro";
};

struct Expected {
    double date;
    double used;
    bool starts_segment;
    // Null means that the sample must carry no transition at all, even when it starts a segment,
    // as it does for a first sample or after a gap.
    const char* transition = nullptr;
};

// The series ends up under the key made of provider, a bar and window id, so the defaults give
// "Codex|w".
ProviderUsage usage_of(const Row& row, const std::string& provider = "Codex",
                       const std::string& window = "w") {
    ProviderUsage usage;
    usage.provider = provider;
    usage.email = row.email;
    usage.plan = row.plan;
    usage.updatedAt = row.time;
    usage.windows.push_back(UsageWindow{window, "W", row.used, row.duration, row.resets_at});
    return usage;
}

// Rows go in as listed, without sorting, so a case can let the clock step back or repeat a time.
Archive record_rows(const std::vector<Row>& rows) {
    Archive archive;
    for (const Row& row : rows)
        record_observation(archive, usage_of(row));
    return archive;
}

// The size is asserted first because the loop indexes samples by the expected count. A failed
// ASSERT leaves only this helper; the calling test goes on.
void expect_samples(const std::vector<Sample>& samples, const std::vector<Expected>& expected,
                    const std::string& name) {
    ASSERT_EQ(samples.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(samples[i].date, expected[i].date) << name << " sample " << i;
        EXPECT_EQ(samples[i].usedPercent, expected[i].used) << name << " sample " << i;
        EXPECT_EQ(samples[i].startsSegment, expected[i].starts_segment) << name << " sample " << i;
        // A null pointer has to become an empty optional here, since a std::string must not be
        // built from null.
        const std::optional<std::string> transition =
            expected[i].transition ? std::optional<std::string>(expected[i].transition) : none;
        EXPECT_EQ(samples[i].transition, transition) << name << " sample " << i;
    }
}

// Starts must match exactly, while used and seconds come from dividing a rise over a gap and so
// are compared with a tolerance for rounding.
void expect_hours(const std::vector<Hour>& hours, const std::vector<Hour>& expected,
                  const std::string& name) {
    ASSERT_EQ(hours.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(hours[i].start, expected[i].start) << name << " hour " << i;
        EXPECT_DOUBLE_EQ(hours[i].used, expected[i].used) << name << " hour " << i;
        EXPECT_DOUBLE_EQ(hours[i].seconds, expected[i].seconds) << name << " hour " << i;
    }
}

struct RecordCase {
    const char* name;
    std::vector<Row> rows;
    std::vector<Expected> samples;
    std::vector<Hour> hours;
};

// The cases fix the order of the checks. A stored reset time that has been reached gives "reset"
// whatever else changed. Otherwise a fall in use is a "correction" when both reset times are known
// and at most 60 s apart, and a "reset" if not. Without a fall, a reset time that appears,
// vanishes or moves by more than 60 s gives "periodChange", except when use is 0 before and after.
// A gap above 900 s starts a segment without a transition.
TEST(RecordObservation, SamplesTransitionsAndHours) {
    // In UTC the local hours are whole UTC hours, so expected hour starts can be written as t0
    // plus multiples of 3600.
    PinnedZone zone("UTC");
    // It lies 24 hours ahead so that no row reaches it; a reached reset would override the other
    // checks.
    const double r = t0 + 86400; // a reset time well ahead
    // Hours are credited only between samples that belong together. A rise from 10 to 13 between
    // t0 + 3300 and t0 + 3900 has 300 s on each side of the boundary, hence 1.5 points each. A gap
    // of three hours still counts as idle time if use is unchanged and a reset time is known: 1800
    // + 3600 + 3600 + 1800 s. A record reaching 100 adds no hours, and a changed duration drops
    // the earlier samples.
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
        {"same record twice", {{t0, 10, r}, {t0, 10, r}}, {{t0, 10, true}}, {}},
        {"clock went back", {{t0, 10, r}, {t0 - 5, 12, r}}, {{t0 - 5, 12, true}}, {}},
        {"time not a number", {{nan, 10, r}, {INFINITY, 10, r}}, {}, {}},
        {"duration changes",
         {{t0, 10, r}, {t0 + 60, 12, r, 600}, {t0 + 120, 13, r, 600}},
         {{t0 + 60, 12, true}, {t0 + 120, 13, false}},
         {{t0 + 0, 1, 60}}},
        {"duration appears", {{t0, 10, r, none}, {t0 + 60, 12, r, 300}}, {{t0 + 60, 12, true}}, {}},
    };
    for (const auto& c : cases) {
        const Archive archive = record_rows(c.rows);
        const auto it = archive.series.find("Codex|w");
        // Only the case with a NaN and an infinite time expects no samples: a refused record must
        // not leave an empty series behind.
        if (c.samples.empty()) {
            EXPECT_EQ(it, archive.series.end()) << c.name;
            continue;
        }
        // Asserted rather than expected, because the next lines dereference the iterator.
        ASSERT_NE(it, archive.series.end()) << c.name;
        expect_samples(it->second.samples, c.samples, c.name);
        expect_hours(it->second.hours, c.hours, c.name);
    }
}

TEST(RecordObservation, NewSeriesCopiesTheWindow) {
    PinnedZone zone("Asia/Kolkata");
    const Archive archive = record_rows({{t0, 10, t0 + 500, -5}});
    const Series& series = archive.series.at("Codex|w");
    EXPECT_EQ(series.provider, "Codex");
    EXPECT_EQ(series.windowId, "w");
    // The digest is pinned as text: if it were formed differently, existing series would compare
    // as another account's and be restarted.
    EXPECT_EQ(series.accountDigest,
              "87699ebb28f368fddca068b3ada036f4c6e5c594106c35a344bfd625da72fa83");
    // The duration is stored as it was given, without a range check, even when negative.
    EXPECT_EQ(series.durationMinutes, -5);
    EXPECT_EQ(series.resetsAt, t0 + 500);
    EXPECT_EQ(series.timeZone, "Asia/Kolkata");
}

TEST(RecordObservation, RepeatGuardCoversEverySeriesOfTheService) {
    PinnedZone zone("UTC");
    Archive archive;
    record_observation(archive, usage_of({t0 + 100, 10}, "Codex", "a"));
    record_observation(archive, usage_of({t0 + 100, 10}, "Claude", "a"));
    // The copy is compared as serialized text further down, so a change to any serialized part of
    // the archive shows up, not just a new series.
    const Archive before = archive;

    // A window without a series yet is ignored too when another series of the service is
    // as new as the record.
    record_observation(archive, usage_of({t0 + 100, 20}, "Codex", "b"));
    std::string a, b;
    serialize_archive(a, archive);
    serialize_archive(b, before);
    EXPECT_EQ(a, b);

    // Another service's newer series does not hold this one back.
    record_observation(archive, usage_of({t0 + 200, 30}, "Claude", "a"));
    // The time t0 + 150 is behind Claude's newest sample but ahead of Codex's t0 + 100, and only
    // the latter counts.
    record_observation(archive, usage_of({t0 + 150, 20}, "Codex", "b"));
    EXPECT_EQ(archive.series.at("Codex|b").samples.size(), 1u);
}

TEST(RecordObservation, SamplesDatedAfterThePresentGiveWay) {
    PinnedZone zone("UTC");
    Archive archive = record_rows({{t0, 10}, {t0 + 60, 12}});
    // Refreshes with the clock years ahead; that they prune the real history is unavoidable.
    const double ahead = t0 + 3 * 365 * 86400.0;
    record_observation(archive, usage_of({ahead, 50}));
    record_observation(archive, usage_of({ahead + 60, 51}));
    record_observation(archive, usage_of({ahead + 120, 40}, "Codex", "other"));
    // The hour left comes from the 60 s between the two records of this window made with the clock
    // ahead; the one at t0 is far beyond ninety days by then.
    ASSERT_EQ(archive.series.at("Codex|w").hours.size(), 1u);

    // Back at the right time the next fetch is recorded, and the future of every series of the
    // service gives way (a series left with nothing goes).
    record_observation(archive, usage_of({t0 + 120, 14}));
    // The reference is used across further records, which works as long as they update this series
    // in place and do not erase it.
    const Series& series = archive.series.at("Codex|w");
    expect_samples(series.samples, {{t0 + 120, 14, true}}, "after");
    // Hours that lie in the future go together with the samples, or their use would stay counted
    // without a source.
    expect_hours(series.hours, {}, "after");
    EXPECT_FALSE(archive.series.contains("Codex|other"));
    record_observation(archive, usage_of({t0 + 180, 15}));
    expect_samples(series.samples, {{t0 + 120, 14, true}, {t0 + 180, 15, false}}, "next");

    // A repeat is still a repeat, and a clock that steps back a little moves only what lies
    // after it.
    record_observation(archive, usage_of({t0 + 180, 99}));
    // The sample at t0 + 180 is removed before the comparison, so 14.5 is measured against 14 and
    // is a rise. Against the removed 15 it would be a fall and start a segment.
    record_observation(archive, usage_of({t0 + 150, 14.5}));
    expect_samples(series.samples, {{t0 + 120, 14, true}, {t0 + 150, 14.5, false}}, "stepped back");
}

TEST(RecordObservation, AWindowIdGivenTwiceIsRecordedOnceAsTheLaterOne) {
    PinnedZone zone("UTC");
    Archive archive;
    ProviderUsage usage = usage_of({t0, 10, t0 + 3600});
    // Same id as the first window but other use and another reset time, so the checks can tell
    // which of the two was stored.
    usage.windows.push_back(UsageWindow{"w", "W again", 20, 300, t0 + 7200});
    usage.windows.push_back(UsageWindow{"x", "X", 30, 300, t0 + 7200});
    record_observation(archive, usage);
    ASSERT_EQ(archive.series.size(), 2u);
    expect_samples(archive.series.at("Codex|w").samples, {{t0, 20, true}}, "duplicate");
    EXPECT_EQ(archive.series.at("Codex|w").resetsAt, t0 + 7200);

    // The later one decides also when it is not admitted.
    usage.updatedAt = t0 + 60;
    // Index 1 is the second "w". Its 101 is out of range, and the valid 10 of the first "w" must
    // not step in for it, so the series gets no sample.
    usage.windows[1].usedPercent = 101;
    record_observation(archive, usage);
    EXPECT_EQ(archive.series.at("Codex|w").samples.size(), 1u);
}

TEST(RecordObservation, AccountChangeRestartsTheService) {
    PinnedZone zone("UTC");
    Archive archive;
    record_observation(archive, usage_of({t0, 10, none, 300, "User@Example.com", "Pro"}));
    record_observation(archive, usage_of({t0, 10, none, 300, "other@x", "Pro"}, "Claude"));
    // Looks the series up anew at each call, since an account change may replace it and leave a
    // held reference dangling.
    const auto samples = [&] { return archive.series.at("Codex|w").samples.size(); };

    // Only spaces and case differ: the same account.
    record_observation(archive,
                       usage_of({t0 + 60, 11, none, 300, " \tuser@EXAMPLE.COM\u00A0", "Pro"}));
    EXPECT_EQ(samples(), 2u);

    // A partial reply without email and plan is not a new account.
    record_observation(archive, usage_of({t0 + 120, 12, none, 300, none, none}));
    // With both email and plan absent the record takes the digest the service's series already
    // share, so the history goes on.
    EXPECT_EQ(samples(), 3u);
    EXPECT_EQ(archive.series.at("Codex|w").accountDigest,
              account_digest(usage_of({0, 0, none, 300, "user@example.com", "Pro"})));

    // The plan is compared as it is: a changed one starts the history again.
    record_observation(archive, usage_of({t0 + 180, 13, none, 300, "user@example.com", "pro"}));
    EXPECT_EQ(samples(), 1u);
    expect_samples(archive.series.at("Codex|w").samples, {{t0 + 180, 13, true}}, "new account");
    EXPECT_EQ(archive.series.at("Claude|w").samples.size(), 1u) << "other services stay";

    // A removed plan is a change too.
    record_observation(archive, usage_of({t0 + 240, 14, none, 300, "user@example.com", none}));
    // The email is present here, so this is no partial reply. Its digest without a plan differs
    // from the one with "pro"; had it been taken as the same account there would be 2 samples.
    EXPECT_EQ(samples(), 1u);
}

TEST(RecordObservation, PartialReplyTakesTheSharedDigestOnly) {
    PinnedZone zone("UTC");
    Archive archive;
    record_observation(archive, usage_of({t0, 10}, "Codex", "a"));
    // Two series of the service under different accounts (as a file may hold them).
    archive.series.at("Codex|a").accountDigest = std::string(64, '1');
    // Another service's series stands by to show that its digest is not borrowed for Codex.
    record_observation(archive, usage_of({t0, 10}, "Claude", "b"));
    Series copy = archive.series.at("Codex|a");
    copy.windowId = "b";
    copy.accountDigest = std::string(64, '2');
    archive.series["Codex|b"] = copy;

    record_observation(archive, usage_of({t0 + 60, 11, none, 300, none, none}, "Codex", "a"));
    // With two digests to choose from, the record falls back to the anonymous one. Neither series
    // matches it, so both are dropped and only the window in this reply starts again.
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

    // With neither email nor plan set this is the same digest that a partial reply falls back to.
    ProviderUsage usage;
    EXPECT_EQ(account_digest(usage),
              "ca7e388793970e7334de420f63a297d6e25fac62598a2eb52c579acd4d3be59d");
    usage.email = " USER@example.com ";
    usage.plan = "Pro";
    EXPECT_EQ(account_digest(usage),
              "21b275d928829c2d306bac04a2d5defb8432376b5bbf68d0cd2b3380ea180cf7");
    usage.email = "";
    usage.plan.reset();
    EXPECT_NE(account_digest(usage), account_digest(ProviderUsage{}));
}

TEST(RecordObservation, ZoneChangeDropsOnlyTheHours) {
    Archive archive;
    const double r = t0 + 86400;
    {
        // Leaves an hour at t0 with 2 points and 600 s, cut at UTC hours, which must be gone after
        // the zone changes.
        PinnedZone zone("UTC");
        record_observation(archive, usage_of({t0, 10, r}));
        record_observation(archive, usage_of({t0 + 600, 12, r}));
    }
    PinnedZone zone("Asia/Kolkata");
    // The stored hours are dropped before the new gap is credited, so only the 2 points and 600 s
    // since the last sample appear. The samples stay and the segment continues, as instants do not
    // depend on the zone.
    record_observation(archive, usage_of({t0 + 1200, 14, r}));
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

TEST(RecordObservation, SpreadingGivesTheHoursExactlyTheDeltaAndTheGap) {
    // The share of each hour is its part of the gap. In Kathmandu local hours begin at a quarter
    // past in UTC, so 00:10 to 00:25 splits into 300 and 600 s and the 0.9 points into 0.3 and
    // 0.6. The two cases with a gap of an hour need a delta of 0, since a rise over more than 900
    // s gives no hours.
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
        // Both records carry the same reset time, still ahead at the second, so neither a passed
        // reset nor a moved period breaks the segment.
        const double r = c.to + 86400;
        record_observation(archive, usage_of({c.from, 10, r}));
        record_observation(archive, usage_of({c.to, 10 + c.delta, r}));
        const auto& hours = archive.series.at("Codex|w").hours;
        expect_hours(hours, c.hours, c.zone);
        // The sums are checked besides the single hours so that no use or time is lost or counted
        // twice at an hour boundary.
        double used = 0, seconds = 0;
        for (const Hour& hour : hours) {
            used += hour.used;
            seconds += hour.seconds;
            // An hour start must be its own hour start; otherwise later samples of that hour would
            // be filed under a different one.
            EXPECT_EQ(hour.start, local_hour_start(hour.start)) << c.zone;
        }
        EXPECT_DOUBLE_EQ(used, c.delta) << c.zone;
        EXPECT_DOUBLE_EQ(seconds, c.to - c.from) << c.zone;
    }
}

// The rises add up to 1 + 2 + 0 = 3 points and the gaps to 600 + 600 + 1800 = 3000 s. The last gap
// is above 900 s but idle, so its time still counts.
TEST(RecordObservation, LaterSamplesAddToTheSameHour) {
    PinnedZone zone("UTC");
    const double r = t0 + 86400;
    const Archive archive =
        record_rows({{t0, 10, r}, {t0 + 600, 11, r}, {t0 + 1200, 13, r}, {t0 + 3000, 13, r}});
    expect_hours(archive.series.at("Codex|w").hours, {{t0, 3, 3000}}, "same hour");
}

// Samples lie 10 s apart and end at last: a count of 3 with last 100 gives 80, 90 and 100. A count
// of 0 leaves only the header fields, which series_with relies on.
Series long_series(std::size_t count, double last) {
    Series series;
    series.provider = "Codex";
    series.windowId = "w";
    // Account, duration and zone have to match those of the record that follows, or it would drop
    // the samples or hours prepared here.
    series.accountDigest = account_digest(usage_of({0, 0}));
    series.durationMinutes = 300;
    series.timeZone = "UTC";
    for (std::size_t i = 0; i < count; ++i)
        series.samples.push_back(
            {last - static_cast<double>(count - 1 - i) * 10.0, 10.0, i == 0, std::nullopt});
    return series;
}

// The record brings the count from 12000 to 12001, which triggers thinning. Of the older 6000
// samples every second one is dropped, unless it or the one after it has a transition; the newer
// 6001 stay. The samples span less than a day and a half, so pruning takes none of them.
TEST(RecordObservation, ThinningAt12001Samples) {
    PinnedZone zone("UTC");
    Archive archive;
    Series series = long_series(12000, t0);
    series.samples[1].startsSegment = true;       // dropped: passes its flag to 2
    series.samples[7].transition = "reset";       // odd, kept for its own transition
    series.samples[10].transition = "correction"; // keeps 9 before it
    series.samples[5999].startsSegment = true;    // dropped: passes its flag to 6000
    // Taken after the flags are set and before recording, so thinned samples can be traced back to
    // their old positions.
    const Series original = series;
    archive.series["Codex|w"] = series;
    record_observation(archive, usage_of({t0 + 10, 10}));

    const auto& thinned = archive.series.at("Codex|w").samples;
    // The even positions below 6000 give 3000, positions 7 and 9 are the two extra ones, and 6000
    // to 12000 give 6001.
    ASSERT_EQ(thinned.size(), 3000u + 2u + 6001u);
    // Old positions in their new order: 1, 3, 5 and 11 are missing, while 7 and 9 are the odd ones
    // that stay.
    const std::vector<std::size_t> kept_older = {0, 2, 4, 6, 7, 8, 9, 10, 12};
    for (std::size_t k = 0; k < kept_older.size(); ++k)
        EXPECT_EQ(thinned[k].date, original.samples[kept_older[k]].date) << k;
    EXPECT_TRUE(thinned[0].startsSegment);
    EXPECT_TRUE(thinned[1].startsSegment) << "flag of the dropped sample 1";
    EXPECT_FALSE(thinned[2].startsSegment);
    EXPECT_EQ(thinned[4].transition, "reset");
    EXPECT_EQ(thinned[7].transition, "correction");
    // The older half now fills places 0 to 3001. Its last sample is 5998, since 5999 is odd and
    // has no transition near it.
    EXPECT_EQ(thinned[3001].date, original.samples[5998].date);
    // The newer half is unchanged but for the flag handed over from position 5999.
    EXPECT_EQ(thinned[3002].date, original.samples[6000].date);
    EXPECT_TRUE(thinned[3002].startsSegment);
    // Old position i moves to 3002 + i - 6000, so 6001 is found at 3003. The assertions stop at
    // the first mismatch instead of reporting thousands.
    for (std::size_t i = 6001; i < 12000; ++i) {
        ASSERT_EQ(thinned[3002 + i - 6000].date, original.samples[i].date);
        ASSERT_FALSE(thinned[3002 + i - 6000].startsSegment);
    }
    EXPECT_EQ(thinned.back().date, t0 + 10);
}

TEST(RecordObservation, NoThinningAt12000Samples) {
    PinnedZone zone("UTC");
    Archive archive;
    // One sample short of 12000, so the record lands exactly on the limit, which is still allowed.
    archive.series["Codex|w"] = long_series(11999, t0);
    record_observation(archive, usage_of({t0 + 10, 10}));
    EXPECT_EQ(archive.series.at("Codex|w").samples.size(), 12000u);
}

// Dates and hour starts are taken over in the given order, unsorted and unchecked, so a case can
// include NaN or a misplaced hour.
Series series_with(std::vector<double> sample_dates, std::vector<double> hour_starts) {
    Series series = long_series(0, 0);
    for (double d : sample_dates)
        series.samples.push_back({d, 1, false, std::nullopt});
    for (double h : hour_starts)
        series.hours.push_back({h, 1, 60});
    return series;
}

// Both limits are inclusive: 604800 s for samples and 7776000 s for hours. The newest sample
// beyond the limit is kept as long as one within it follows, so "h" loses now - 604802 but keeps
// now - 604801. With no sample inside the limit they all go, as in "b" and "k". A series is
// removed once it has neither samples nor hours.
TEST(PruneArchive, KeepsSevenDaysOfSamplesAndNinetyDaysOfHours) {
    const double now = t0;
    const double day = 86400;
    Archive archive;
    archive.series["a"] = series_with({now - 9 * day, now - 8 * day, now - 3 * day, now - day}, {});
    archive.series["b"] = series_with({now - 8 * day}, {now - 30 * day});
    archive.series["c"] = series_with({now - 8 * day}, {});
    archive.series["d"] = series_with({}, {});
    archive.series["e"] = series_with({}, {now - 7776000});
    archive.series["f"] = series_with({}, {now - 7776001});
    archive.series["g"] = series_with({now - 604800}, {});
    archive.series["h"] = series_with({now - 604802, now - 604801, now - 604800}, {});
    archive.series["i"] = series_with({now - 604801, now - 604800}, {});
    // The NaN start compares false with any limit, and the hour has to be dropped rather than slip
    // through such a comparison.
    archive.series["j"] = series_with({now}, {now - 7776001, nan, now - 7776000, now - 100});
    archive.series["k"] = series_with({now - 604801}, {now - 7776000});
    archive.series["l"] = series_with({now}, {now - 100, now - 7776001}); // last hour decides
    archive.series["l"].provider = "Claude";                              // any service is pruned

    prune_archive(archive, now);

    // at throws for a missing key, so a series pruned by mistake ends the test with an error
    // instead of looking like an empty list.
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
    // The only sample is too old, yet the series survives because it has an hour from 30 days ago.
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

TEST(RecordObservation, PrunesOnlyWhenItRecords) {
    PinnedZone zone("UTC");
    Archive archive;
    // Ten days old and without hours, so the first pruning run removes it; its presence tells
    // whether pruning has taken place.
    archive.series["Claude|old"] = series_with({t0 - 10 * 86400}, {});
    archive.series["Claude|old"].provider = "Claude";
    archive.series["Codex|w"] = series_with({t0}, {});

    // A refused record returns without touching the archive, also for series of other services.
    record_observation(archive, usage_of({nan, 10}));
    record_observation(archive, usage_of({t0, 10})); // a repeat
    EXPECT_TRUE(archive.series.contains("Claude|old"));

    // Recorded for Codex, yet the Claude series goes: pruning covers the whole archive, not just
    // the service that was fetched.
    record_observation(archive, usage_of({t0 + 60, 10}));
    EXPECT_FALSE(archive.series.contains("Claude|old"));
}

} // namespace
} // namespace vornatil
