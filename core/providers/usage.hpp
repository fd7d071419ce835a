// Usage records, the value readers of the reply parsers, and the window helpers. Any thread.
#pragma once

#include "core/platform/clock.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornatil {

struct UsageWindow {
    std::string id{};
    std::string name{};
    double usedPercent = 0.0;
    std::optional<std::int64_t> durationMinutes{};
    std::optional<double> resetsAt{};
};

struct RecentModel {
    std::string model{};
    std::uint64_t sessionCount = 0;
    double lastSeenAt = 0.0;
};

struct ProviderUsage {
    std::string provider;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::vector<UsageWindow> windows;
    std::optional<double> spendUsed;
    std::optional<double> spendLimit;
    std::optional<std::string> currency;
    double updatedAt = 0.0;
    std::vector<RecentModel> recentModels;
};

// "Codex", "Cursor", "Claude", "Kimi", "Antigravity", in this order.
const std::vector<std::string>& all_providers();

using platform::now_seconds;

// A finite number from a JSON number or a whole numeric text (no blanks), locale-free.
std::optional<double> json_number(const nlohmann::json* value);
// A text trimmed of Unicode white space, when not empty.
std::optional<std::string> json_text(const nlohmann::json* value);
// Unix seconds from a number or numeric text (above 1e10: milliseconds) or an RFC 3339 text.
std::optional<double> json_timestamp(const nlohmann::json* value);
// Member lookup for the readers above: null when `object` is no object or lacks the member.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

// The one constructor of usage records; refuses an empty list, a used share that is not finite
// or outside 0..100, and a non-finite reset with "<service> не вернул корректные лимиты.".
Result<ProviderUsage> make_usage(std::string_view service, std::vector<UsageWindow> windows);

// Stable ascending order by remaining share (100 - used, clamped to 0..100).
void sort_windows_by_remaining(std::vector<UsageWindow>& windows);

// Generic JSON array (keys sorted) of the windows, as "--probe" prints them.
nlohmann::json windows_to_json(const std::vector<UsageWindow>& windows);

// Saturating conversion of a double to a signed 64-bit integer; NaN gives 0.
std::int64_t saturating_int64(double value);

// Record writers in declared field order (absent as null), shared by every JSON the program
// writes of these records.
namespace json {
class Writer;
}
void write_usage_window(json::Writer& writer, const UsageWindow& window);
void write_provider_usage(json::Writer& writer, const ProviderUsage& usage);

} // namespace vornatil
