// The Claude adapter: the OAuth session of the command-line client and the usage endpoint.
// Any thread.
#pragma once

#include "core/providers/fetch.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

namespace vornatil {

// Compiled in so that nothing on the machine can send the token elsewhere.
inline constexpr std::string_view claude_origin = "https://api.anthropic.com";

// The session object (accessToken, expiresAt, subscriptionType) from VORNATIL_CLAUDE_OAUTH_TOKEN
// or the credentials file; null when the file has no session member.
Result<nlohmann::json> read_claude_session();

Result<ProviderUsage> parse_claude_usage(const nlohmann::json& reply);

// fetch_claude against `origin` with the wall clock reading `now`.
Result<ProviderUsage> fetch_claude_from(std::string_view origin, double now,
                                        const FetchContext& context);

} // namespace vornatil
