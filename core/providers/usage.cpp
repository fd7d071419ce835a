/*
 * Turns loosely typed JSON replies into checked usage records and writes such records back out as
 * JSON. A parser looks a field up with member and hands the pointer to a json_ reader, which takes
 * null as absence, so lookups chain without checks between them. Numbers go through numeric_value,
 * which also accepts numeric text, and each reader then drops non-finite results. make_usage is
 * the gate from loose windows to a record: it checks the ranges and stamps the time. Output is
 * either a JSON tree or calls on a streaming writer.
 */
#include "core/providers/usage.hpp"

#include "core/text/unicode.hpp"

#include "core/json/writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace vornatil {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a decimal text of the grammar below (without its sign) is less than one in magnitude.
// Only asked when the double is out of range, so the text holds a non-zero digit.
bool below_one(std::string_view text) {
    // Without an exponent e is text.size(), so i below starts past the end and both the sign test
    // and the digit loop are skipped.
    const std::size_t e = std::min(text.find_first_of("eE"), text.size());
    const std::string_view mantissa = text.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    // Leading zeros and the point carry no magnitude, so the scan starts from the first digit that
    // does.
    const std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return true;
    // The power of ten just above the first non-zero digit, without the exponent.
    std::int64_t power = first < point ? static_cast<std::int64_t>(point - first)
                                       : -static_cast<std::int64_t>(first - point - 1);
    std::int64_t exponent = 0;
    std::size_t i = e + 1;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i) // saturates far beyond any double's range
        exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000'000);
    // "1e-400" has power 1 and ends at -399, so it is below one. "0.001e400" has power -2 and ends
    // at 398, so it is not.
    power += negative ? -exponent : exponent;
    return power <= 0;
}

// Decimal floating-point text as a whole: sign, digits with an optional point, optional
// exponent. from_chars alone would also take "inf", "nan" and hex forms after a prefix check,
// and refuses a leading "+", so the grammar is checked here first.
std::optional<double> parse_decimal(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t mantissa = i;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i]))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i]))
            ++i, ++digits;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "+" do
    // not. This also guarantees that text[0] exists further down.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i]))
            ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    // Trailing characters refuse the whole text, so a date such as "2024-01-01" is never read as
    // the number 2024.
    if (i != text.size()) return std::nullopt;

    double value = 0.0;
    const char* begin = text.data() + mantissa;
    const char* end = text.data() + text.size();
    // Parsing starts after the sign, because from_chars refuses "+". On an out-of-range result it
    // still moves stop past the number but leaves value untouched, which is why stop is compared
    // first and value is set by hand afterwards.
    const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (stop != end) return std::nullopt;
    // Out of range is either side: a value too small for a double reads as zero, one too large
    // as infinity (which the callers refuse).
    if (error == std::errc::result_out_of_range)
        value = below_one(text.substr(mantissa)) ? 0.0 : std::numeric_limits<double>::infinity();
    else if (error != std::errc())
        return std::nullopt;
    if (text[0] == '-') value = -value;
    return value;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. The month and day must already be
// valid, as parse_rfc3339_millis ensures.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of a year and the month
    // lengths follow one formula. January and February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 becomes year -1, era -1, with year 399
    // of that era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so
    // 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|+HH:MM|-HH:MM)" as whole milliseconds since the epoch.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
    std::size_t i = 0;
    // Reads exactly width digits. On failure neither i nor out changes, so the values below may be
    // used only after every call in the chain has succeeded.
    const auto number = [&](std::size_t width, int& out) {
        if (i + width > s.size()) return false;
        int value = 0;
        for (std::size_t k = 0; k < width; ++k) {
            if (!is_digit(s[i + k])) return false;
            value = value * 10 + (s[i + k] - '0');
        }
        i += width;
        out = value;
        return true;
    };
    const auto expect = [&](auto accept) {
        if (i >= s.size() || !accept(s[i])) return false;
        ++i;
        return true;
    };
    int year, month, day, hour, minute, second;
    if (!number(4, year) || !expect([](char c) { return c == '-'; }) || !number(2, month) ||
        !expect([](char c) { return c == '-'; }) || !number(2, day) ||
        !expect([](char c) { return c == 'T' || c == 't' || c == ' '; }) || !number(2, hour) ||
        !expect([](char c) { return c == ':'; }) || !number(2, minute) ||
        !expect([](char c) { return c == ':'; }) || !number(2, second))
        return std::nullopt;
    int millis = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t digits = 0;
        while (i < s.size() && is_digit(s[i])) {
            // Digits beyond the third are read but dropped, so ".1239" gives 123 without rounding.
            // Shorter fractions are padded below: ".5" gives 500.
            if (digits < 3) millis = millis * 10 + (s[i] - '0');
            ++digits, ++i;
        }
        if (digits == 0) return std::nullopt;
        for (std::size_t k = digits; k < 3; ++k)
            millis *= 10;
    }
    int offset_minutes = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int off_h, off_m;
        if (!number(2, off_h) || !expect([](char c) { return c == ':'; }) || !number(2, off_m) ||
            off_h > 23 || off_m > 59)
            return std::nullopt;
        offset_minutes = sign * (off_h * 60 + off_m);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes month_days.
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    const int last = month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    // A leap second (:60) counts as the first second of the next minute.
    if (day > last || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // The offset is subtracted because local time east of UTC runs ahead: 01:00:00+01:00 on
    // 1970-01-01 gives 3600 - 3600 = 0.
    const std::int64_t seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset_minutes * 60;
    return seconds * 1000 + millis;
}

std::optional<double> numeric_value(const nlohmann::json& value) {
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and those above the signed maximum would turn negative. Integers beyond 2^53 may be rounded.
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
    if (value.is_number_float()) return value.get<double>();
    if (value.is_string()) return parse_decimal(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Maps doubles onto integers so that integer order is the IEEE 754 total order.
std::int64_t total_order_key(double value) {
    // The shift yields all ones for a negative value, so every bit but the sign is flipped and
    // larger magnitudes sort lower; positive values stay as they are. -0.0 becomes -1, just below
    // the 0 of +0.0.
    auto bits = std::bit_cast<std::int64_t>(value);
    bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    return bits;
}

// Clamps overuse, so 130 used leaves 0, not -30. NaN fails both comparisons and passes through;
// the sort can still order it because it compares total_order_key values.
double remaining_share(const UsageWindow& window) {
    const double remaining = 100.0 - window.usedPercent;
    if (remaining < 0.0) return 0.0;
    if (remaining > 100.0) return 100.0;
    return remaining;
}

} // namespace

const std::vector<std::string>& all_providers() {
    static const std::vector<std::string> providers = {"Codex", "Cursor", "Claude", "Kimi",
                                                       "Antigravity"};
    return providers;
}

// The pointer refers into object and must not outlive it. A member holding JSON null gives a
// non-null pointer, which the readers then reject by type.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Text too large for a double, such as "1e400", arrives here as infinity and is refused, while
// "1e-400" is accepted as 0.
std::optional<double> json_number(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    const auto number = numeric_value(*value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

// The trimmed view points into the JSON value, so it is copied before it is returned.
std::optional<std::string> json_text(const nlohmann::json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim_white_space(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<double> json_timestamp(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    // Numeric text is tried before the date form. The limit tells the units apart: 1700000000
    // stays as seconds, 1700000000000 is divided to the same moment.
    if (const auto number = numeric_value(*value); number && std::isfinite(*number))
        return *number > 1e10 ? *number / 1000.0 : *number;
    if (!value->is_string()) return std::nullopt;
    const auto millis = parse_rfc3339_millis(value->get_ref<const std::string&>());
    if (!millis) return std::nullopt;
    return static_cast<double>(*millis) / 1000.0;
}

// The emptiness test is separate because all_of is true for an empty list. The windows keep their
// order, and the optional fields, such as email and plan, are left unset for the caller.
Result<ProviderUsage> make_usage(std::string_view service, std::vector<UsageWindow> windows) {
    const bool valid =
        !windows.empty() && std::ranges::all_of(windows, [](const UsageWindow& window) {
            return std::isfinite(window.usedPercent) && window.usedPercent >= 0.0 &&
                   window.usedPercent <= 100.0 &&
                   (!window.resetsAt || std::isfinite(*window.resetsAt));
        });
    if (!valid) return fail(std::string(service) + " не вернул корректные лимиты.");
    ProviderUsage usage;
    usage.provider = std::string(service);
    usage.windows = std::move(windows);
    usage.updatedAt = now_seconds();
    return usage;
}

// The most used window comes first: 80 used leaves 20 and precedes 30 used, which leaves 70.
// Shares clamped to the same value, such as 100 and 110 used, keep their input order.
void sort_windows_by_remaining(std::vector<UsageWindow>& windows) {
    std::ranges::stable_sort(windows, [](const UsageWindow& a, const UsageWindow& b) {
        return total_order_key(remaining_share(a)) < total_order_key(remaining_share(b));
    });
}

// Works on windows that never passed make_usage: a non-finite number is written as null here.
nlohmann::json windows_to_json(const std::vector<UsageWindow>& windows) {
    nlohmann::json array = nlohmann::json::array();
    for (const UsageWindow& window : windows) {
        nlohmann::json object = nlohmann::json::object();
        object["durationMinutes"] =
            window.durationMinutes ? nlohmann::json(*window.durationMinutes) : nullptr;
        object["id"] = window.id;
        object["name"] = window.name;
        object["resetsAt"] = window.resetsAt && std::isfinite(*window.resetsAt)
                                 ? nlohmann::json(*window.resetsAt)
                                 : nullptr;
        object["usedPercent"] =
            std::isfinite(window.usedPercent) ? nlohmann::json(window.usedPercent) : nullptr;
        array.push_back(std::move(object));
    }
    return array;
}

// The limits are tested before the cast because converting an out-of-range double is undefined
// behaviour. Values within range lose their fraction towards zero, so -2.9 gives -2.
std::int64_t saturating_int64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double; everything at or above it saturates.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

void write_usage_window(json::Writer& writer, const UsageWindow& window) {
    writer.begin_object();
    writer.key("id").string(std::string_view(window.id));
    writer.key("name").string(std::string_view(window.name));
    writer.key("usedPercent").number(window.usedPercent);
    writer.key("durationMinutes").integer(window.durationMinutes);
    writer.key("resetsAt").number(window.resetsAt);
    writer.end_object();
}

// The order of the calls is the order of the fields in the output, so moving a line changes the
// JSON. Each begin needs its matching end, also when a list is empty.
void write_provider_usage(json::Writer& writer, const ProviderUsage& usage) {
    writer.begin_object();
    writer.key("provider").string(std::string_view(usage.provider));
    writer.key("email").string(usage.email);
    writer.key("plan").string(usage.plan);
    writer.key("windows").begin_array();
    for (const UsageWindow& window : usage.windows)
        write_usage_window(writer, window);
    writer.end_array();
    writer.key("spendUsed").number(usage.spendUsed);
    writer.key("spendLimit").number(usage.spendLimit);
    writer.key("currency").string(usage.currency);
    writer.key("updatedAt").number(usage.updatedAt);
    writer.key("recentModels").begin_array();
    for (const RecentModel& model : usage.recentModels) {
        writer.begin_object();
        writer.key("model").string(std::string_view(model.model));
        writer.key("sessionCount").unsigned_integer(model.sessionCount);
        writer.key("lastSeenAt").number(model.lastSeenAt);
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
}

} // namespace vornatil
