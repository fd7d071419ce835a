// The Kimi Code adapter: the command-line client's session and the usage endpoint. Any thread.
#pragma once

#include "core/providers/fetch.hpp"
#include "core/providers/http.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornatil {

// Compiled in so that nothing on the machine can send the token elsewhere.
inline constexpr std::string_view kimi_code_origin = "https://api.kimi.com";

struct KimiSession {
    std::string home;  // the client's home folder
    std::string token; // sent unchanged
};

// The home folder and the token from KIMI_CODE_API_KEY or the credentials file, checked against
// the wall clock reading `now`.
Result<KimiSession> read_kimi_session(double now);

// The trimmed content of "device_id" when it is readable text and a valid header value.
std::optional<std::string> read_kimi_device_id(const std::string& home);

void add_device_id_header(HttpRequest& request, std::string value);

// Appends one window when the detail carries a positive limit and either used or remaining.
void push_kimi_window(std::vector<UsageWindow>& windows, const nlohmann::json* detail,
                      std::string id, std::string_view name,
                      std::optional<std::int64_t> duration_minutes);

// Upper-cases ASCII letters and the two other letters whose capitals are ASCII (dotless i,
// long s), so the unit words match as with full Unicode case mapping, whatever the locale.
std::string upper_case_unit(std::string_view text);

// The detail form (usage, limits); only when it gives no window, the ratio pools under
// "usages" or data.quota.usages, in either spelling.
Result<ProviderUsage> parse_kimi_usage(const nlohmann::json& reply);

// fetch_kimi_code against `origin` with the wall clock reading `now`.
Result<ProviderUsage> fetch_kimi_code_from(std::string_view origin, double now,
                                           const FetchContext& context);

} // namespace vornatil
