#include "core/providers/claude.hpp"

#include "core/providers/http.hpp"
#include "core/providers/local_session.hpp"

#include <algorithm>
#include <array>

namespace vornatil {

namespace {

constexpr const char* not_authorized = "Claude не авторизован. Войдите в Claude Code.";

struct Quota {
    // Serves both as the key looked up in the reply and as the tail of the window id, so changing
    // it also changes the id.
    const char* member;
    const char* name;
    std::int64_t minutes;
};

// The windows come out in this order. The lengths are in minutes: 300 is five hours and 10080 is
// seven days.
constexpr std::array<Quota, 4> quotas = {{
    {"five_hour", "Сессия", 300},
    {"seven_day", "Все модели", 10080},
    {"seven_day_sonnet", "Sonnet", 10080},
    {"seven_day_opus", "Opus", 10080},
}};

// The account's billing currency when the reply names it as three letters; dollars otherwise.
std::string extra_usage_currency(const nlohmann::json* extra) {
    auto code = json_text(member_of(extra, "currency"));
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!code || code->size() != 3 || !std::ranges::all_of(*code, letter)) return "USD";
    // Only ASCII letters get this far, so anything from 'a' upwards is lower case: "eur" becomes
    // "EUR".
    for (char& c : *code)
        if (c >= 'a') c = static_cast<char>(c - 'a' + 'A');
    return *code;
}

} // namespace

Result<nlohmann::json> read_claude_session() {
    if (auto token = env_value("VORNATIL_CLAUDE_OAUTH_TOKEN"); token && is_valid_utf8(*token)) {
        nlohmann::json value = *token;
        if (json_text(&value)) return nlohmann::json{{"accessToken", std::move(value)}};
    }
    std::string folder;
    if (auto configured = folder_variable("CLAUDE_CONFIG_DIR")) {
        folder = std::move(*configured);
    } else if (auto home = home_directory()) {
        folder = join_path(*home, ".claude");
    } else {
        return fail("Не найдена папка Claude.");
    }
    auto document = read_session_json(join_path(folder, ".credentials.json"));
    if (!document) {
        if (document.error() == SessionFileError::cannot_read) return fail(not_authorized);
        return fail("Неизвестный формат сессии Claude.");
    }
    if (!document->is_object()) return nlohmann::json();
    const auto session = document->find("claudeAiOauth");
    return session == document->end() ? nlohmann::json() : std::move(*session);
}

Result<ProviderUsage> parse_claude_usage(const nlohmann::json& reply) {
    std::vector<UsageWindow> windows;
    for (const Quota& quota : quotas) {
        const nlohmann::json* entry = member(reply, quota.member);
        auto used = json_number(member_of(entry, "utilization"));
        if (!used) continue;
        windows.push_back(UsageWindow{
            .id = std::string("claude-") + quota.member,
            .name = quota.name,
            .usedPercent = std::clamp(*used, 0.0, 100.0),
            .durationMinutes = quota.minutes,
            .resetsAt = json_timestamp(member_of(entry, "resets_at")),
        });
    }
    auto usage = make_usage("Claude", std::move(windows));
    if (!usage) return usage;
    // The extra-usage figures come in hundredths of the currency. Switched off, the service's
    // own client shows no spend, whatever figures come with it.
    const nlohmann::json* extra = member(reply, "extra_usage");
    if (const nlohmann::json* enabled = member_of(extra, "is_enabled");
        enabled && enabled->is_boolean() && !enabled->get<bool>())
        return usage;
    if (auto used = json_number(member_of(extra, "used_credits"))) {
        usage->spendUsed = *used / 100.0;
        usage->currency = extra_usage_currency(extra);
    }
    if (auto limit = json_number(member_of(extra, "monthly_limit")))
        usage->spendLimit = *limit / 100.0;
    return usage;
}

// The expiry test is strict: with `now` at 1000, a session ending at 1059 is refused and one
// ending at 1060 still passes.
Result<ProviderUsage> fetch_claude_from(std::string_view origin, double now,
                                        const FetchContext& context) {
    auto session = read_claude_session();
    if (!session) return fail(session.error());
    auto client = http_client();
    if (!client) return fail(client.error());
    // A session that lapses within the next minute would fail mid-refresh; treat it as gone.
    if (auto expires = json_timestamp(member(*session, "expiresAt"));
        expires && now + 60.0 > *expires)
        return fail("Сессия Claude истекла. Откройте Claude Code и войдите снова.");
    auto token = json_text(member(*session, "accessToken"));
    if (!token) return fail(not_authorized);

    HttpRequest request;
    request.url = std::string(origin) + "/api/oauth/usage";
    request.headers = {
        {"Authorization", "Bearer " + *token},
        {"anthropic-beta", "oauth-2025-04-20"},
        {"User-Agent", "claude-code/2.1.0"},
    };
    auto reply = send_provider_request(*client, request, "Claude", context);
    if (!reply) return fail(reply.error());
    auto usage = parse_claude_usage(*reply);
    if (!usage) return usage;
    usage->plan = json_text(member(*session, "subscriptionType"));
    return usage;
}

Result<ProviderUsage> fetch_claude(const FetchContext& context) {
    return fetch_claude_from(claude_origin, now_seconds(), context);
}

} // namespace vornatil
