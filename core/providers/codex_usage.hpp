// Turns the Codex app server's account, rate-limit and thread-list results into the usage
// record. Pure functions; any thread.
#pragma once

#include "core/providers/usage.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vornatil {

// The windows of the main limit ("Codex") and of every further limit, plus e-mail, plan and the
// credit balance. "Codex не вернул лимиты." when there is no main limit at all.
Result<ProviderUsage> parse_codex_usage(const nlohmann::json& account,
                                        const nlohmann::json& rate_limits);

// Appends the "primary" and "secondary" windows of one limit, unless its id was seen before.
void push_codex_limit(std::set<std::string>& seen, std::vector<UsageWindow>& windows,
                      const nlohmann::json& limit, std::string_view name,
                      const std::string& limit_id);

// Models of the threads updated in the last 24 hours before `now` (up to 60 s after it), one
// entry per model in byte order of its name, each thread id counted once.
std::vector<RecentModel> collect_recent_models(const nlohmann::json& threads, double now);
inline std::vector<RecentModel> collect_recent_models(const nlohmann::json& threads) {
    return collect_recent_models(threads, now_seconds());
}

} // namespace vornatil
