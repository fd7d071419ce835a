#include "core/providers/claude.hpp"

#include "tests/support/adapter_test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vornatil {
namespace {

using test::RecordedRequest;
using test::ScopedEnv;
using test::TempDir;
using json = nlohmann::json;

constexpr double now = 1'700'000'000.0;
constexpr const char* not_authorized = "Claude не авторизован. Войдите в Claude Code.";
constexpr const char* expired = "Сессия Claude истекла. Откройте Claude Code и войдите снова.";

json credentials(json session) {
    return json{{"claudeAiOauth", std::move(session)}};
}

// A temporary HOME with the Claude variables cleared, and a loopback service.
class ClaudeFetch : public test::AdapterFetchTest {
  protected:
    ClaudeFetch() : AdapterFetchTest(R"({"five_hour":{"utilization":10}})") {}
    ScopedEnv token_env{"VORNATIL_CLAUDE_OAUTH_TOKEN", std::nullopt};
    ScopedEnv config_env{"CLAUDE_CONFIG_DIR", std::nullopt};

    void write_credentials(const json& document) {
        test::make_dirs(home.file(".claude"));
        test::write_file(home.file(".claude/.credentials.json"), document.dump());
    }
    Result<ProviderUsage> fetch() override { return fetch_claude_from(server.origin(), now, {}); }
    std::string authorization() const {
        auto requests = server.requests();
        return requests.empty() ? std::string("<none>") : requests[0].header("Authorization");
    }
};

TEST_F(ClaudeFetch, SendsTheExactRequestAndTakesThePlanFromTheSession) {
    reply = test::fixture("claude", "usage.json");
    write_credentials(credentials({{"accessToken", " sk-ant-oat01-abc "},
                                   {"expiresAt", (now + 3600) * 1000},
                                   {"subscriptionType", "max"}}));
    auto usage = fetch();
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->plan, "max");
    EXPECT_EQ(usage->provider, "Claude");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(
        request.raw,
        test::get_request(server, "/api/oauth/usage",
                          {"Accept: */*", "Authorization: Bearer sk-ant-oat01-abc",
                           "anthropic-beta: oauth-2025-04-20", "User-Agent: claude-code/2.1.0"}));
}

TEST_F(ClaudeFetch, EnvironmentTokenWinsOverTheFileAndIsTrimmed) {
    test::make_dirs(home.file(".claude"));
    test::write_file(home.file(".claude/.credentials.json"), "not json");
    ScopedEnv token{"VORNATIL_CLAUDE_OAUTH_TOKEN", " env-token"};
    auto usage = fetch();
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(authorization(), "Bearer env-token");
    EXPECT_EQ(usage->plan, std::nullopt);
}

TEST_F(ClaudeFetch, BlankEnvironmentTokenFallsBackToTheFile) {
    ScopedEnv token{"VORNATIL_CLAUDE_OAUTH_TOKEN", " \t "};
    write_credentials(credentials({{"accessToken", "file-token"}}));
    ASSERT_TRUE(fetch());
    EXPECT_EQ(authorization(), "Bearer file-token");
}

TEST_F(ClaudeFetch, ConfigFolderFromTheEnvironment) {
    TempDir config;
    test::write_file(config.file(".credentials.json"),
                     credentials({{"accessToken", "dir-token"}}).dump());
    ScopedEnv dir{"CLAUDE_CONFIG_DIR", config.path()};
    ASSERT_TRUE(fetch());
    EXPECT_EQ(authorization(), "Bearer dir-token");
}

TEST_F(ClaudeFetch, EmptyConfigFolderMeansTheHomeFolder) {
    write_credentials(credentials({{"accessToken", "home-token"}}));
    TempDir work;
    test::write_file(work.file(".credentials.json"),
                     credentials({{"accessToken", "cwd-token"}}).dump());
    std::string previous = std::filesystem::current_path();
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    ScopedEnv dir{"CLAUDE_CONFIG_DIR", ""};
    auto usage = fetch();
    ASSERT_EQ(chdir(previous.c_str()), 0);
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(authorization(), "Bearer home-token");
}

TEST_F(ClaudeFetch, SessionFailuresSendNothing) {
    struct Case {
        const char* label;
        std::optional<std::string> file; // nullopt: no file at all
        bool directory = false;
        std::string error;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, false, not_authorized},
        {"folder in place of the file", std::nullopt, true, not_authorized},
        {"not JSON", "{\"claudeAiOauth\":", false, "Неизвестный формат сессии Claude."},
        {"empty file", "", false, "Неизвестный формат сессии Claude."},
        {"a NUL byte and broken text after the session",
         std::string(R"({"claudeAiOauth":{"accessToken":"t"}})") + '\0' + "{broken", false,
         "Неизвестный формат сессии Claude."},
        {"no session member", R"({"other":{}})", false, not_authorized},
        {"document is an array", "[1]", false, not_authorized},
        {"session is a text", R"({"claudeAiOauth":"tok"})", false, not_authorized},
        {"blank token", R"({"claudeAiOauth":{"accessToken":"  "}})", false, not_authorized},
        {"token is a number", R"({"claudeAiOauth":{"accessToken":7}})", false, not_authorized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir config;
        ScopedEnv dir{"CLAUDE_CONFIG_DIR", config.path()};
        if (c.file) test::write_file(config.file(".credentials.json"), *c.file);
        if (c.directory) test::make_dirs(config.file(".credentials.json"));
        auto usage = fetch();
        ASSERT_FALSE(usage);
        EXPECT_EQ(usage.error(), c.error);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ClaudeFetch, ExpiryLeavesAMinuteOfMargin) {
    const test::ExpiryCase cases[] = {
        {(now + 30) * 1000, false}, // milliseconds
        {(now + 61) * 1000, true},
        {now + 59, false}, // seconds
        {now + 60, true},
        {now - 5, false},
        {"2023-11-14T22:14:19Z", false}, // now + 59 as text
        {"2023-11-14T22:14:20Z", true},
        {"soon", true}, // unreadable: never taken as expired
        {nullptr, true},
    };
    expect_expiry(
        cases,
        [this](const json& expires_at) {
            write_credentials(credentials({{"accessToken", "tok"}, {"expiresAt", expires_at}}));
        },
        expired);
}

TEST_F(ClaudeFetch, ExpiredSessionIsReportedBeforeAMissingToken) {
    write_credentials(credentials({{"expiresAt", now}}));
    auto usage = fetch();
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error(), expired);
}

TEST_F(ClaudeFetch, ServiceFailuresNameClaudeAndNeverTheToken) {
    write_credentials(credentials({{"accessToken", "secret-token-123"}}));
    const test::ServiceFailure failures[] = {
        {401, "{}", "Сессия Claude недоступна. Войдите в его локальный клиент снова."},
        {500, "{}", "Claude: HTTP 500."},
        {200, "[]", "Claude не вернул корректные лимиты."},
        {200, "<html>", "Claude вернул неизвестный формат данных."},
    };
    test::expect_service_failures(failures, status, reply, [this] { return fetch(); });
}

TEST_F(ClaudeFetch, TokenWithALineBreakIsNeitherSentNorShown) {
    ScopedEnv token{"VORNATIL_CLAUDE_OAUTH_TOKEN", "abc\r\nX-Injected: 1"};
    auto usage = fetch();
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error(), "Не удалось связаться с Claude. Проверьте подключение к интернету.");
    EXPECT_EQ(server.connections(), 0);
}

TEST(ClaudeUsage, ParsesEveryQuotaAndTheExtraSpend) {
    auto usage = parse_claude_usage(json::parse(test::fixture("claude", "usage.json")));
    ASSERT_TRUE(usage) << usage.error();
    ASSERT_EQ(usage->windows.size(), 3u);
    const UsageWindow& session = usage->windows[0];
    EXPECT_EQ(session.id, "claude-five_hour");
    EXPECT_EQ(session.name, "Сессия");
    EXPECT_EQ(session.usedPercent, 41.5);
    EXPECT_EQ(session.durationMinutes, 300);
    EXPECT_EQ(session.resetsAt, 1777906800.123);
    EXPECT_EQ(usage->windows[1].id, "claude-seven_day");
    EXPECT_EQ(usage->windows[1].name, "Все модели");
    EXPECT_EQ(usage->windows[1].durationMinutes, 10080);
    EXPECT_EQ(usage->windows[1].resetsAt, 1778230800.0);
    EXPECT_EQ(usage->windows[2].id, "claude-seven_day_sonnet");
    EXPECT_EQ(usage->windows[2].name, "Sonnet");
    EXPECT_EQ(usage->windows[2].usedPercent, 3.0);
    EXPECT_EQ(usage->windows[2].resetsAt, std::nullopt);
    EXPECT_EQ(usage->spendUsed, 12.34);
    EXPECT_EQ(usage->spendLimit, 50.0);
    EXPECT_EQ(usage->currency, "USD");
    EXPECT_EQ(usage->email, std::nullopt);
    EXPECT_EQ(usage->plan, std::nullopt);
}

TEST(ClaudeUsage, QuotaRows) {
    const test::ParsedWindows cases[] = {
        {R"({"five_hour":{"utilization":12.5}})", {{"claude-five_hour", 12.5}}},
        {R"({"five_hour":{"utilization":150}})", {{"claude-five_hour", 100.0}}},
        {R"({"five_hour":{"utilization":-3}})", {{"claude-five_hour", 0.0}}},
        {R"({"seven_day":{"utilization":"37"}})", {{"claude-seven_day", 37.0}}},
        {R"({"seven_day_opus":{"utilization":1},"five_hour":{"utilization":2}})",
         {{"claude-five_hour", 2.0}, {"claude-seven_day_opus", 1.0}}},
        {R"({"five_hour":{"utilization":null},"seven_day":{"utilization":5}})",
         {{"claude-seven_day", 5.0}}},
        {R"({"five_hour":{"utilization":" 5"}})", {}},
        {R"({"five_hour":{"utilization":true}})", {}},
        {R"({"five_hour":12})", {}},
        {R"({})", {}},
        {R"([{"five_hour":{"utilization":1}}])", {}},
        {R"(null)", {}},
    };
    test::expect_parsed_windows(cases, parse_claude_usage, "Claude не вернул корректные лимиты.");
}

TEST(ClaudeUsage, ExtraSpend) {
    struct Case {
        json extra;
        std::optional<double> used, limit;
        std::optional<std::string> currency;
    };
    const Case cases[] = {
        {{{"used_credits", 1234}, {"monthly_limit", 5000}}, 12.34, 50.0, "USD"},
        {{{"monthly_limit", 5000}}, std::nullopt, 50.0, std::nullopt},
        {{{"used_credits", "250"}}, 2.5, std::nullopt, "USD"},
        {{{"used_credits", 1234}, {"monthly_limit", 5000}, {"currency", "EUR"}},
         12.34,
         50.0,
         "EUR"},
        {{{"used_credits", 1}, {"currency", "gbp"}}, 0.01, std::nullopt, "GBP"},
        {{{"used_credits", 1}, {"currency", " eUr "}}, 0.01, std::nullopt, "EUR"},
        {{{"used_credits", 1}, {"currency", "EURO"}}, 0.01, std::nullopt, "USD"},
        {{{"used_credits", 1}, {"currency", "E1R"}}, 0.01, std::nullopt, "USD"},
        {{{"used_credits", 1}, {"currency", "€"}}, 0.01, std::nullopt, "USD"},
        {{{"used_credits", 1}, {"currency", "ÉUR"}}, 0.01, std::nullopt, "USD"},
        {{{"used_credits", 1}, {"currency", 978}}, 0.01, std::nullopt, "USD"},
        {{{"used_credits", 1}, {"currency", nullptr}}, 0.01, std::nullopt, "USD"},
        {{{"monthly_limit", 5000}, {"currency", "EUR"}}, std::nullopt, 50.0, std::nullopt},
        {{{"used_credits", nullptr}, {"monthly_limit", "x"}},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {nullptr, std::nullopt, std::nullopt, std::nullopt},
        {{{"is_enabled", true}, {"used_credits", 1234}, {"monthly_limit", 5000}},
         12.34,
         50.0,
         "USD"},
        {{{"is_enabled", false}, {"used_credits", 1234}, {"monthly_limit", 5000}},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {{{"is_enabled", false}, {"monthly_limit", 5000}, {"currency", "EUR"}},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        // Only the value false switches it off.
        {{{"is_enabled", "false"}, {"used_credits", 1234}}, 12.34, std::nullopt, "USD"},
        {{{"is_enabled", 0}, {"used_credits", 1234}}, 12.34, std::nullopt, "USD"},
        {{{"is_enabled", nullptr}, {"used_credits", 1234}}, 12.34, std::nullopt, "USD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        json reply = {{"five_hour", {{"utilization", 1}}}, {"extra_usage", c.extra}};
        auto usage = parse_claude_usage(reply);
        ASSERT_TRUE(usage) << usage.error();
        EXPECT_EQ(usage->spendUsed, c.used);
        EXPECT_EQ(usage->spendLimit, c.limit);
        EXPECT_EQ(usage->currency, c.currency);
    }
}

} // namespace
} // namespace vornatil
