/*
 * Checks how instants, held as UTC seconds in a double, are cut to the start of their local hour
 * and local day, and how the name of the local zone is found. The functions that depend on the
 * zone take no zone argument, so a PinnedZone has to be alive before they are called. Expected
 * starts are written as UTC instants and compared exactly, so an error of a fraction of a second
 * fails.
 */
#include "core/history/local_time.hpp"
#include "tests/core/history/zone.hpp"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>

namespace vornatil {
namespace {

using test::PinnedZone;
using test::utc;

struct HourCase {
    const char* zone;
    double t;
    double expected;
};

// Cutting at whole UTC hours only works for whole-hour offsets. Kathmandu at +05:45 reads 03:58:20
// for 22:13:20 UTC, so 58:20 comes off and leaves 21:15 UTC; St. John's at -03:30 reads 08:40 and
// loses 40 minutes.
TEST(LocalHourStart, CutsAtTheLocalHourInEveryOffset) {
    const HourCase cases[] = {
        // Local 03:43:20.75 at +05:30 starts at local 03:00:00.
        {"Asia/Kolkata", utc(2026, 3, 10, 22, 13, 20.75), utc(2026, 3, 10, 21, 30)},
        {"Asia/Kathmandu", utc(2026, 3, 10, 22, 13, 20), utc(2026, 3, 10, 21, 15)},
        {"Europe/Berlin", utc(2026, 7, 1, 9, 59, 59.5), utc(2026, 7, 1, 9)},
        {"Europe/Berlin", utc(2026, 7, 1, 10), utc(2026, 7, 1, 10)},
        {"America/St_Johns", utc(2026, 1, 5, 12, 10), utc(2026, 1, 5, 11, 30)},
        {"UTC", 0.25, 0.0},
    };
    for (const auto& c : cases) {
        PinnedZone zone(c.zone);
        const double start = local_hour_start(c.t);
        EXPECT_EQ(start, c.expected) << c.zone << " " << c.t;
        EXPECT_EQ(start, std::floor(start)) << c.zone;
    }
}

TEST(LocalHourStart, HoursAcrossAClockChangeAreAnHourLong) {
    PinnedZone zone("Europe/Berlin");
    // 01:00 UTC is the change: 02:00 CET becomes 03:00 CEST.
    EXPECT_EQ(local_hour_start(utc(2026, 3, 29, 0, 30)), utc(2026, 3, 29, 0));
    EXPECT_EQ(local_hour_start(utc(2026, 3, 29, 1, 30)), utc(2026, 3, 29, 1));
    // The repeated local hour 02:00 is two distinct hours.
    EXPECT_EQ(local_hour_start(utc(2026, 10, 25, 0, 30)), utc(2026, 10, 25, 0));
    // Both instants read 02:30 on the wall clock, first at +02:00 and then at +01:00, so a start
    // rebuilt from the local date and hour alone could not tell them apart.
    EXPECT_EQ(local_hour_start(utc(2026, 10, 25, 1, 30)), utc(2026, 10, 25, 1));
}

struct DayCase {
    const char* zone;
    double t;
    double expected;
};

// Where midnight is skipped, 14:17:33 UTC is 10:17:33 in Havana, and ten hours off gives 04:17:33
// UTC, which reads 23:17:33 on the day before. A day start therefore need not be a whole hour, nor
// lie on the same local date.
TEST(LocalDayStart, FindsLocalMidnight) {
    const DayCase cases[] = {
        {"Asia/Kolkata", utc(2026, 3, 10, 22, 13, 20.75), utc(2026, 3, 10, 18, 30)},
        {"Europe/Berlin", utc(2026, 7, 1, 21, 59, 59), utc(2026, 6, 30, 22)},
        {"Europe/Berlin", utc(2026, 7, 1, 22), utc(2026, 7, 1, 22)},
        // A 23-hour day and the day after it.
        {"Europe/Berlin", utc(2026, 3, 29, 10), utc(2026, 3, 28, 23)},
        {"Europe/Berlin", utc(2026, 3, 29, 22, 0, 1), utc(2026, 3, 29, 22)},
        // A 25-hour day: midnight still at +02:00, the next one at +01:00.
        {"Europe/Berlin", utc(2026, 10, 25, 22, 59, 59), utc(2026, 10, 24, 22)},
        {"Europe/Berlin", utc(2026, 10, 25, 23), utc(2026, 10, 25, 23)},
        // Midnight happens twice: the earlier one counts.
        {"America/Havana", utc(2026, 11, 1, 12), utc(2026, 11, 1, 4)},
        // Midnight is skipped: whole local hours are taken off, minutes and seconds stay.
        {"America/Havana", utc(2026, 3, 8, 14, 17, 33), utc(2026, 3, 8, 4, 17, 33)},
        {"Africa/Cairo", utc(2026, 4, 24, 12, 20, 10.5), utc(2026, 4, 23, 21, 20, 10.5)},
    };
    for (const auto& c : cases) {
        PinnedZone zone(c.zone);
        EXPECT_EQ(local_day_start(c.t), c.expected) << c.zone << " " << c.t;
    }
}

TEST(LocalMidnights, NoneOneOrTwo) {
    PinnedZone zone("America/Havana");
    EXPECT_EQ(local_midnights(2026, 3, 8), std::vector<std::int64_t>{});
    EXPECT_EQ(local_midnights(2026, 3, 9),
              (std::vector<std::int64_t>{static_cast<std::int64_t>(utc(2026, 3, 9, 4))}));
    // The list is in ascending order: midnight at -04:00 first, then again at -05:00 an hour
    // later.
    EXPECT_EQ(local_midnights(2026, 11, 1),
              (std::vector<std::int64_t>{static_cast<std::int64_t>(utc(2026, 11, 1, 4)),
                                         static_cast<std::int64_t>(utc(2026, 11, 1, 5))}));
    // A date that does not exist gives an empty list; it is not carried over to 2 March as mktime
    // would do.
    EXPECT_EQ(local_midnights(2026, 2, 30), std::vector<std::int64_t>{});
}

TEST(LocalMidnights, ADayLeftOutOfTheCalendarHasNone) {
    // Samoa moved across the date line: 29 December 2011 was followed by 31 December.
    PinnedZone zone("Pacific/Apia");
    EXPECT_EQ(local_midnights(2011, 12, 30), std::vector<std::int64_t>{});
    EXPECT_EQ(local_midnights(2011, 12, 31).size(), 1u);
}

TEST(LocalTime, HourOfDayWeekdayAndOffset) {
    PinnedZone zone("Asia/Kolkata");
    const double t = utc(2026, 3, 10, 22, 13, 20.75); // Wednesday 03:43 local
    EXPECT_EQ(local_hour_of_day(t), 3u);
    // The UTC date is still Tuesday, so a weekday taken without the offset would be 2.
    EXPECT_EQ(local_weekday(t), 3u);
    EXPECT_EQ(local_utc_offset(static_cast<std::int64_t>(t)), 19800);
}

TEST(LocalTime, InstantsBeyondTheCalendarBorrowTheCurrentDate) {
    PinnedZone zone("Europe/Berlin");
    const double now = static_cast<double>(std::time(nullptr));
    // 9.3e18 lies just above the largest std::int64_t, about 9.22e18, so a plain cast of it would
    // be undefined.
    for (double t : {1e30, -1e30, 9.3e18}) {
        const double day = local_day_start(t);
        EXPECT_LE(day, now) << t;
        // A Berlin day lasts at most 25 hours, so today's midnight is less than 26 hours back.
        EXPECT_GT(day, now - 26 * 3600) << t;
        EXPECT_LT(local_hour_of_day(t), 24u);
    }
    EXPECT_TRUE(std::isnan(local_hour_start(std::nan(""))));
}

TEST(LocalTimeZoneName, ReadsTzThenTheLinkThenTheNameFile) {
    test::TempDir dir;
    const std::string link = dir.file("localtime");
    const std::string name_file = dir.file("timezone");
    const std::string missing = dir.file("missing");

    EXPECT_EQ(local_time_zone_name_from("Europe/Berlin", link, name_file), "Europe/Berlin");
    EXPECT_EQ(local_time_zone_name_from(":Asia/Tokyo", link, name_file), "Asia/Tokyo");
    EXPECT_EQ(local_time_zone_name_from("/usr/share/zoneinfo/Asia/Tokyo", link, name_file),
              "Asia/Tokyo");
    EXPECT_EQ(local_time_zone_name_from("", link, name_file), "UTC");

    test::write_file(name_file, "  Europe/Rome\n");
    // A null TZ means unset: the absent link is passed over and the name file is read, with the
    // white space around the name taken off.
    EXPECT_EQ(local_time_zone_name_from(nullptr, link, name_file), "Europe/Rome");

    std::filesystem::create_symlink("../usr/share/zoneinfo/Europe/Paris", link);
    // The name file still holds Europe/Rome here, so the link takes precedence over it.
    EXPECT_EQ(local_time_zone_name_from(nullptr, link, name_file), "Europe/Paris");
    std::filesystem::remove(link);
    std::filesystem::create_symlink("/usr/share/zoneinfo/posix/America/Havana", link);
    EXPECT_EQ(local_time_zone_name_from(nullptr, link, name_file), "America/Havana");
    // A TZ path to such a link names the zone the link points to.
    EXPECT_EQ(local_time_zone_name_from(link.c_str(), missing, missing), "America/Havana");

    EXPECT_EQ(local_time_zone_name_from(nullptr, missing, missing), "local");
    test::write_file(name_file, "\n");
    EXPECT_EQ(local_time_zone_name_from(nullptr, missing, name_file), "local");
}

TEST(LocalTimeZoneName, FollowsTheProcessEnvironment) {
    {
        PinnedZone zone("Asia/Kolkata");
        EXPECT_EQ(local_time_zone_name(), "Asia/Kolkata");
    }
    // The new zone must show up although another was read just before, so the name cannot be kept
    // from an earlier call.
    PinnedZone zone("America/Havana");
    EXPECT_EQ(local_time_zone_name(), "America/Havana");
}

} // namespace
} // namespace vornatil
