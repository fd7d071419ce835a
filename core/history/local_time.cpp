/*
 * Turns Unix instants into local clock values, and local dates back into instants, using
 * localtime_r and its tm_gmtoff. Fractional times are first cut to a 64-bit second, which local_tm
 * breaks down, with a fallback for instants out of range. The day start goes through
 * local_midnights, which tests several offsets because a clock change can skip or repeat midnight.
 * The zone name is worked out separately, from TZ, the zone link and the zone-name file in that
 * order.
 */
#include "core/history/local_time.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <unistd.h>

namespace vornatil {

namespace {

// The limits are tested before the cast because converting an out-of-range double to an integer is
// undefined in C++. The literal is 2^63, one above the largest int64 value.
std::int64_t truncate_seconds(double t) {
    if (std::isnan(t)) return 0;
    if (t >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

// The remainder in [0, m) for positive m, where % alone keeps the sign of a: -100 and 86400 give
// 86300.
std::int64_t floor_mod(std::int64_t a, std::int64_t m) {
    const std::int64_t r = a % m;
    return r < 0 ? r + m : r;
}

struct LocalTm {
    std::tm tm{};
    // False when tm holds the current time instead of the requested instant; its offset must then
    // not be combined with that instant.
    bool in_range = true;
};

// The broken-down local time of s; an instant the C library cannot represent takes the
// current local time in its place, so callers never fail.
LocalTm local_tm(std::int64_t s) {
    LocalTm local;
    const auto as_time = static_cast<std::time_t>(s);
    if (localtime_r(&as_time, &local.tm) != nullptr) return local;
    local.in_range = false;
    const std::time_t now = std::time(nullptr);
    if (localtime_r(&now, &local.tm) == nullptr) local.tm = std::tm{};
    return local;
}

std::string readlink_text(const std::string& path) {
    std::array<char, 4096> buffer{};
    // readlink writes no terminating zero, so the text is built from the returned length. A path
    // that is not a link gives -1 and so an empty string.
    const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (length <= 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::int64_t local_midnight_as_utc(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    const sys_days days{std::chrono::year{year} / std::chrono::month{month} /
                        std::chrono::day{day}};
    return static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400;
}

// The last "zoneinfo/" counts, and 9 is its length: "/usr/share/zoneinfo/posix/Europe/Berlin"
// gives "Europe/Berlin". A path without it gives an empty string, which callers take as no name
// found.
std::string name_after_zoneinfo(const std::string& path) {
    const auto at = path.rfind("zoneinfo/");
    if (at == std::string::npos) return {};
    std::string name = path.substr(at + 9);
    // The "posix/" and "right/" trees hold the same zones under the same names.
    for (const char* prefix : {"posix/", "right/"})
        if (name.starts_with(prefix)) name.erase(0, std::char_traits<char>::length(prefix));
    return name;
}

std::string trim_ascii(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start]))
        ++start;
    return text.substr(start);
}

} // namespace

std::int64_t local_utc_offset(std::int64_t unix_seconds) {
    return local_tm(unix_seconds).tm.tm_gmtoff;
}

double local_hour_start(double t) {
    const std::int64_t s = truncate_seconds(t);
    const LocalTm local = local_tm(s);
    // The local second of the day. s is reduced before the offset is added, so the sum cannot
    // overflow near the int64 limits. With offset 19800 and t = 1000.5, d is 20800, which is 2800
    // s into its hour, and the result is -1800.
    const std::int64_t d =
        local.in_range
            ? floor_mod(floor_mod(s, 86400) + local.tm.tm_gmtoff, 86400)
            : std::int64_t{local.tm.tm_hour} * 3600 + local.tm.tm_min * 60 + local.tm.tm_sec;
    return t - static_cast<double>(d % 3600) - (t - std::floor(t));
}

double local_day_start(double t) {
    const std::tm tm = local_tm(truncate_seconds(t)).tm;
    const auto midnights = local_midnights(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                           static_cast<unsigned>(tm.tm_mday));
    // The list is sorted, so a repeated midnight gives the earlier one. It is empty when the clock
    // skips 00:00 on that date.
    if (!midnights.empty()) return static_cast<double>(midnights.front());
    return t - static_cast<double>(tm.tm_hour) * 3600.0;
}

unsigned local_hour_of_day(double t) {
    return static_cast<unsigned>(local_tm(truncate_seconds(t)).tm.tm_hour);
}

unsigned local_weekday(double t) {
    return static_cast<unsigned>(local_tm(truncate_seconds(t)).tm.tm_wday);
}

std::vector<std::int64_t> local_midnights(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                              std::chrono::day{day}};
    if (!date.ok()) return {};
    const std::int64_t wall = local_midnight_as_utc(year, month, day);
    // Every offset in force within 16 h of the wall time is among these probes: zones never
    // change their offset twice within 8 h.
    constexpr std::int64_t step = 8 * 3600;
    std::array<long, 5> offsets{};
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        std::tm tm{};
        const auto probe =
            static_cast<std::time_t>(wall + (static_cast<std::int64_t>(i) - 2) * step);
        if (localtime_r(&probe, &tm) == nullptr) return {};
        offsets[i] = tm.tm_gmtoff;
    }
    std::vector<std::int64_t> instants;
    // Each distinct offset proposes one instant, kept only if that offset is in force there:
    // offset -18000 proposes wall + 18000. When the clock goes back across midnight both offsets
    // pass; when it jumps over midnight neither does.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (std::find(offsets.begin(), offsets.begin() + static_cast<long>(i), offsets[i]) !=
            offsets.begin() + static_cast<long>(i))
            continue;
        const std::int64_t candidate = wall - offsets[i];
        std::tm tm{};
        const auto as_time = static_cast<std::time_t>(candidate);
        if (localtime_r(&as_time, &tm) == nullptr || tm.tm_gmtoff != offsets[i]) continue;
        instants.push_back(candidate);
    }
    std::sort(instants.begin(), instants.end());
    instants.erase(std::unique(instants.begin(), instants.end()), instants.end());
    return instants;
}

std::string local_time_zone_name_from(const char* tz, const std::string& localtime_link,
                                      const std::string& timezone_file) {
    if (tz != nullptr) {
        std::string text = tz;
        if (text.starts_with(':')) text.erase(0, 1);
        // An empty TZ is UTC to the C library.
        if (text.empty()) return "UTC";
        if (!text.starts_with('/')) return text;
        if (auto name = name_after_zoneinfo(text); !name.empty()) return name;
        if (auto name = name_after_zoneinfo(readlink_text(text)); !name.empty()) return name;
        return text;
    }
    if (auto name = name_after_zoneinfo(readlink_text(localtime_link)); !name.empty()) return name;
    std::ifstream file(timezone_file);
    std::string line;
    if (file && std::getline(file, line)) {
        line = trim_ascii(std::move(line));
        if (!line.empty()) return line;
    }
    return "local";
}

std::string local_time_zone_name() {
    // The offsets follow the configuration read here, so a changed TZ is seen by both.
    tzset();
    return local_time_zone_name_from(std::getenv("TZ"), "/etc/localtime", "/etc/timezone");
}

} // namespace vornatil
