#include "core/providers/codex_usage.hpp"

#include <charconv>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vornatil {
namespace {

using Json = nlohmann::json;

std::string number(double value) {
    char buffer[64];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// "id|name|used|duration|reset", "-" for an empty value.
std::vector<std::string> describe(const std::vector<UsageWindow>& windows) {
    std::vector<std::string> lines;
    for (const auto& w : windows)
        lines.push_back(w.id + "|" + w.name + "|" + number(w.usedPercent) + "|" +
                        (w.durationMinutes ? std::to_string(*w.durationMinutes) : "-") + "|" +
                        (w.resetsAt ? number(*w.resetsAt) : "-"));
    return lines;
}

struct LimitCase {
    const char* what;
    const char* rate_limits;
    std::vector<std::string> windows; // empty: `error` is expected
    const char* error = nullptr;
};

TEST(ParseCodexUsage, ChoosesTheMainLimitAndTheFurtherOnes) {
    const LimitCase cases[] = {
        {"the map's codex entry wins over rateLimits, further entries follow",
         R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":10,"windowDurationMins":300}},
             "spark":{"limitName":"GPT-5-Codex-Spark","primary":{"usedPercent":20,"windowDurationMins":60}}},
             "rateLimits":{"limitId":"single","primary":{"usedPercent":99}}})",
         {"codex-primary-300|Codex|10|300|-", "spark-primary-60|GPT-5-Codex-Spark|20|60|-"}},
        {"a null map is no map, and its snake_case name is not consulted",
         R"({"rateLimitsByLimitId":null,"rate_limits_by_limit_id":{"extra":{"primary":{"usedPercent":5}}},
             "rateLimits":{"primary":{"usedPercent":30,"windowDurationMins":300}}})",
         {"codex-primary-300|Codex|30|300|-"}},
        {"rateLimits with an id that is no map key is the main limit, then every entry",
         R"({"rateLimitsByLimitId":{"b":{"limitName":"B","primary":{"usedPercent":2}},
             "a":{"limitName":" A ","primary":{"usedPercent":1}},"c":{"limitName":5,"primary":{"usedPercent":3}}},
             "rateLimits":{"limitId":"main","primary":{"usedPercent":50}}})",
         {"main-primary-0|Codex|50|-|-", "a-primary-0| A |1|-|-", "b-primary-0|B|2|-|-",
          "c-primary-0|Дополнительный лимит|3|-|-"}},
        {"rateLimits with an id that is a map key takes that entry",
         R"({"rateLimitsByLimitId":{"k":{"primary":{"usedPercent":11}},"m":{"primary":{"usedPercent":12}}},
             "rateLimits":{"limitId":"m","primary":{"usedPercent":99}}})",
         {"m-primary-0|Codex|12|-|-", "k-primary-0|Дополнительный лимит|11|-|-"}},
        {"without a text id the smallest key is the main limit and is not repeated",
         R"({"rateLimitsByLimitId":{"zeta":{"primary":{"usedPercent":3}},
             "alpha":{"limitId":"alpha-id","primary":{"usedPercent":4}}},
             "rateLimits":{"limitId":7,"limit_id":"ignored","primary":{"usedPercent":80}}})",
         {"alpha-id-primary-0|Codex|4|-|-", "zeta-primary-0|Дополнительный лимит|3|-|-"}},
        {"limit_id stands in for an absent limitId",
         R"({"rate_limits":{"limit_id":"snake","primary":{"used_percent":1}}})",
         {"snake-primary-0|Codex|1|-|-"}},
        {"a further limit with the main limit's id adds nothing",
         R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":10}},
             "dup":{"limitId":"codex","primary":{"usedPercent":90}},"odd":5}})",
         {"codex-primary-0|Codex|10|-|-"}},
        {"used share clamped, minutes truncated, a missing duration is null",
         R"({"rateLimits":{"limitId":"codex","primary":{"usedPercent":150,"windowDurationMins":299.9},
             "secondary":{"usedPercent":-3}}})",
         {"codex-primary-299|Codex|100|299|-", "codex-secondary-0|Codex|0|-|-"}},
        {"numeric texts, snake_case stand-ins for unusable values, reset forms",
         R"({"rateLimits":{"primary":{"usedPercent":"42","resetsAt":1767225600000},
             "secondary":{"usedPercent":"n/a","used_percent":7,"windowDurationMins":null,
             "window_duration_mins":"60","resets_at":"2026-01-01T00:00:00Z"}}})",
         {"codex-primary-0|Codex|42|-|1767225600", "codex-secondary-60|Codex|7|60|1767225600"}},
        {"an empty map leaves rateLimits as the main limit",
         R"({"rateLimitsByLimitId":{},"rateLimits":{"primary":{"usedPercent":1}}})",
         {"codex-primary-0|Codex|1|-|-"}},
        {"no map and no single limit",
         R"({"rateLimitsByLimitId":[1],"other":1})",
         {},
         "Codex не вернул лимиты."},
        {"a map that is no object hides the snake_case map",
         R"({"rateLimitsByLimitId":[1],"rate_limits_by_limit_id":{"codex":{"primary":{"usedPercent":1}}}})",
         {},
         "Codex не вернул лимиты."},
        {"an empty reply", "{}", {}, "Codex не вернул лимиты."},
        {"a reply that is no object", "[]", {}, "Codex не вернул лимиты."},
        {"a null main limit", R"({"rateLimits":null})", {}, "Codex не вернул корректные лимиты."},
        {"windows without a used share",
         R"({"rateLimits":{"primary":{"windowDurationMins":300},"secondary":{"usedPercent":"x"}}})",
         {},
         "Codex не вернул корректные лимиты."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto usage = parse_codex_usage(Json::object(), Json::parse(c.rate_limits));
        if (c.error) {
            ASSERT_FALSE(usage.has_value());
            EXPECT_EQ(usage.error(), c.error);
        } else {
            ASSERT_TRUE(usage.has_value()) << usage.error();
            EXPECT_EQ(usage->provider, "Codex");
            EXPECT_EQ(describe(usage->windows), c.windows);
        }
    }
}

TEST(ParseCodexUsage, ReadsAccountPlanAndCredits) {
    struct Case {
        const char* what;
        const char* account;
        const char* limit_extra;
        std::optional<std::string> email;
        std::optional<std::string> plan;
        std::optional<double> balance;
    };
    const Case cases[] = {
        {"everything given", R"({"account":{"email":" dev@example.com ","planType":"plus"}})",
         R"("credits":{"balance":"12.5"},"planType":"pro")", "dev@example.com", "plus", 12.5},
        {"a blank account plan falls back to the limit's", R"({"account":{"planType":"  "}})",
         R"("planType":"pro","credits":{"balance":3})", std::nullopt, "pro", 3.0},
        {"nothing given", R"({})", R"("credits":{"balance":"lots"})", std::nullopt, std::nullopt,
         std::nullopt},
        {"account of the wrong form", R"({"account":"dev@example.com"})", R"("credits":null)",
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string limits =
            std::string(R"({"rateLimits":{"primary":{"usedPercent":1},)") + c.limit_extra + "}}";
        auto usage = parse_codex_usage(Json::parse(c.account), Json::parse(limits));
        ASSERT_TRUE(usage.has_value()) << usage.error();
        EXPECT_EQ(usage->email, c.email);
        EXPECT_EQ(usage->plan, c.plan);
        EXPECT_EQ(usage->spendLimit, c.balance);
        EXPECT_EQ(usage->currency,
                  c.balance ? std::optional<std::string>("кредиты") : std::nullopt);
        EXPECT_EQ(usage->spendUsed, std::nullopt);
    }
}

TEST(CollectRecentModels, KeepsRecentWellNamedThreadsOncePerId) {
    const double now = 1'800'000'000.0;
    const std::string long_name(100, 'x');
    const Json threads = {
        {"data",
         {
             {{"id", "a"}, {"model", "o3"}, {"updatedAt", now - 3600}},
             {{"id", "b"}, {"model", "gpt-5"}, {"updatedAt", now - 100}},
             {{"id", "c"}, {"model", "gpt-5"}, {"updatedAt", now - 25 * 3600}},
             {{"id", "d"}, {"model", "gpt-5"}, {"updatedAt", now * 1000}},
             {{"id", "e"}, {"model", "gpt 5"}, {"updatedAt", now}},
             {{"id", "f"}, {"model", long_name + "x"}, {"updatedAt", now}},
             {{"id", "f2"}, {"model", long_name}, {"updatedAt", now - 5}},
             {{"id", "a"}, {"model", "gpt-5"}, {"updatedAt", now}},
             {{"id", "g"}, {"model", "gpt-5"}, {"updatedAt", number(now - 50)}},
             {{"id", "h"}, {"model", "gpt-5"}, {"updatedAt", now + 60}},
             {{"id", "h2"}, {"model", "gpt-5"}, {"updatedAt", now + 61}},
             {{"id", "i"}, {"model", "gpt-5"}, {"updatedAt", now - 86'400}},
             {{"id", 7}, {"model", "gpt-5"}, {"updatedAt", now}},
             {{"id", "j"}, {"model", "-dash"}, {"updatedAt", now}},
             {{"id", "k"}, {"model", "openai/gpt-5.1:high_x"}, {"updatedAt", now - 1}},
             {{"id", "ü 😀"}, {"model", "o3"}, {"updatedAt", now - 10}},
             {{"id", "m"}, {"model", "o3"}},
             "not a thread",
         }}};
    const auto models = collect_recent_models(threads, now);
    ASSERT_EQ(models.size(), 4u);
    EXPECT_EQ(models[0].model, "gpt-5");
    EXPECT_EQ(models[0].sessionCount, 4u);
    EXPECT_EQ(models[0].lastSeenAt, now + 60);
    EXPECT_EQ(models[1].model, "o3");
    EXPECT_EQ(models[1].sessionCount, 2u);
    EXPECT_EQ(models[1].lastSeenAt, now - 10);
    EXPECT_EQ(models[2].model, "openai/gpt-5.1:high_x");
    EXPECT_EQ(models[3].model, long_name);
    EXPECT_EQ(models[3].sessionCount, 1u);

    for (const char* other : {R"({"data":{}})", R"([])", R"(null)", R"({"threads":[]})"})
        EXPECT_TRUE(collect_recent_models(Json::parse(other), now).empty()) << other;
}

} // namespace
} // namespace vornatil
