// Local time in the process's zone (TZ, /etc/localtime), as the history and the forecast use
// it. Any thread (glibc localtime_r).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornatil {

// Seconds east of UTC of the local zone at the instant.
std::int64_t local_utc_offset(std::int64_t unix_seconds);
// Start of the local clock hour containing t.
double local_hour_start(double t);
// Local midnight of the local date containing t.
double local_day_start(double t);
// The IANA name of the configured zone (TZ, /etc/localtime, /etc/timezone), else "local".
std::string local_time_zone_name();
// The same from a given TZ value (nullptr when unset), zone link and zone-name file.
std::string local_time_zone_name_from(const char* tz, const std::string& localtime_link,
                                      const std::string& timezone_file);
// Local clock hour 0..23 and weekday 0 = Sunday .. 6 = Saturday of an instant.
unsigned local_hour_of_day(double t);
unsigned local_weekday(double t);
// The instants (none, one or two) at which the local clock shows 00:00:00 on that date.
std::vector<std::int64_t> local_midnights(int year, unsigned month, unsigned day);

} // namespace vornatil
