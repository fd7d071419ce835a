// The Cursor adapter: the editor's session in its state database and the web API. Any thread.
#pragma once

#include "core/providers/fetch.hpp"
#include "core/providers/http.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vornatil {

// Compiled in so that nothing on the machine can send the session elsewhere.
inline constexpr std::string_view cursor_origin = "https://cursor.com";

inline constexpr int cursor_busy_timeout_ms = 5000;

// VORNATIL_CURSOR_STATE_DB, else "Cursor/User/globalStorage/state.vscdb" in the configuration
// directory; nothing when neither exists.
std::optional<std::string> cursor_state_db_path();

// The token row of the state database, read without ever writing the file. Blocks while
// another connection holds a write lock, up to the busy timeout or until the fetch is abandoned.
Result<std::string> read_cursor_token(const std::string& path, const FetchContext& context);

struct CursorSession {
    std::string token;
    std::string account_id;
};

// Checks the token's payload (expiry against `now`, account id); the signature is not checked,
// as the payload only feeds these local tests.
Result<CursorSession> read_cursor_session(std::string token, double now);

// "WorkosCursorSessionToken=<account>%3A%3A<token>"
std::string cursor_cookie(const CursorSession& session);

HttpRequest cursor_usage_request(std::string_view origin);

// `account` is the reply of the account request, or null when that request failed.
Result<ProviderUsage> parse_cursor_usage(const nlohmann::json& summary,
                                         const nlohmann::json& account);

// fetch_cursor against `origin` with the wall clock reading `now`.
Result<ProviderUsage> fetch_cursor_from(std::string_view origin, double now,
                                        const FetchContext& context);

} // namespace vornatil
