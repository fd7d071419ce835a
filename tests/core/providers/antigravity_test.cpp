#include "core/providers/antigravity.hpp"

#include "tests/support/test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornatil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view sign_in_text =
    "Откройте Antigravity и войдите в аккаунт, затем обновите лимиты.";

std::string fixture(std::string_view name) {
    return test::read_file(std::string(VORNATIL_SOURCE_DIR) + "/tests/fixtures/antigravity/" +
                           std::string(name));
}

nlohmann::json fixture_json(std::string_view name) {
    return nlohmann::json::parse(fixture(name));
}

// ---- process list -------------------------------------------------------------------------

TEST(AntigravityProcessLines, KeepsLinesWithPidAndCommandInOrder) {
    const std::string text = "  4242 /opt/antigravity/bin/language_server --csrf_token=abc\n"
                             "1\n"
                             "\n"
                             "   \n"
                             "-5 negative\n"
                             "+7 signed\n"
                             "12a letters\n"
                             "4294967295 largest\n"
                             "4294967296 too large\n"
                             "\t9\tcommand  with  inner  spaces \r\n"
                             "8\xC2\xA0"
                             "after no-break space\n"
                             "10 last line without newline";
    const auto lines = parse_process_lines(text);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].pid, 4242u);
    EXPECT_EQ(lines[0].command, "/opt/antigravity/bin/language_server --csrf_token=abc");
    EXPECT_EQ(lines[1].pid, 7u);
    EXPECT_EQ(lines[1].command, "signed");
    EXPECT_EQ(lines[2].pid, 4294967295u);
    EXPECT_EQ(lines[3].pid, 9u);
    EXPECT_EQ(lines[3].command, "command  with  inner  spaces");
    EXPECT_EQ(lines[4].pid, 8u);
    EXPECT_EQ(lines[4].command, "after no-break space");
    EXPECT_EQ(lines[5].pid, 10u);
    EXPECT_EQ(lines[5].command, "last line without newline");
}

TEST(AntigravityProcessLines, EmptyTextHasNoLines) {
    EXPECT_THAT(parse_process_lines(""), IsEmpty());
    EXPECT_THAT(parse_process_lines("\n\n"), IsEmpty());
}

// ---- matching -----------------------------------------------------------------------------

struct MatchCase {
    std::string command;
    std::optional<std::string> token; // nullopt: no match
    std::optional<std::uint16_t> extension_port = std::nullopt;
    std::optional<std::string> extension_token = std::nullopt;
};

TEST(AntigravityMatch, TokenFormsAndFlags) {
    const std::string server = "/usr/share/antigravity/resources/bin/language_server_linux_x64";
    const std::vector<MatchCase> cases = {
        {server + " --csrf_token=abc-123 --extension_server_port 40321", "abc-123", 40321},
        {server + " --csrf_token   spaced", "spaced"},
        {server + " --csrf_token \"double\" --x", "double"},
        {server + " --csrf_token='single'", "single"},
        {"/Opt/ANTIGRAVITY/LANGUAGE-SERVER --csrf_token MiXeD", "MiXeD"},
        {"/opt/Antigravity/language-server --csrf_token=t", "t"},
        // "=" followed by a blank leaves no token.
        {server + " --csrf_token= abc", std::nullopt},
        {server + " --verbose", std::nullopt},
        // The extension flag does not count as the server's own token flag.
        {server + " --extension_server_csrf_token=ext", std::nullopt},
        {server + " --extension_server_csrf_token=ext --csrf_token=main", "main", std::nullopt,
         "ext"},
        {server + " --csrf_token=first --csrf_token=second --extension_server_port=1"
                  " --extension_server_port=2",
         "first", 1},
        {"/usr/bin/language_server --csrf_token=x", std::nullopt},
        {"/opt/antigravity/antigravity --type=renderer --csrf_token=x", std::nullopt},
        {server + " --csrf_token=t --extension_server_port 70000", "t"},
        {server + " --csrf_token=t --extension_server_port 65536", "t"},
        {server + " --csrf_token=t --extension_server_port 65535", "t", 65535},
        {server + " --csrf_token=t --extension_server_port=0040321", "t", 40321},
        {server + " --csrf_token=t --extension_server_port abc", "t"},
        {server + " --csrf_token=t --extension_server_csrf_token \"e\"", "t", std::nullopt, "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto process = match_server_process({4242, c.command});
        ASSERT_EQ(process.has_value(), c.token.has_value());
        if (!process) continue;
        EXPECT_EQ(process->pid, 4242u);
        EXPECT_EQ(process->csrfToken, *c.token);
        EXPECT_EQ(process->extensionPort, c.extension_port);
        EXPECT_EQ(process->extensionCsrfToken, c.extension_token);
    }
}

// ---- socket list --------------------------------------------------------------------------

AntigravityProcess server(std::uint32_t pid, std::string token,
                          std::optional<std::uint16_t> extension_port = std::nullopt,
                          std::optional<std::string> extension_token = std::nullopt) {
    return {pid, std::move(token), extension_port, std::move(extension_token)};
}

TEST(AntigravityCandidates, ExtensionServerFirstThenOwnSocketsWithoutRepeats) {
    const AntigravityProcess process = server(4242, "main", 40321);
    // 42100 twice (IPv4 and IPv6 wildcard), [::1] reads as port 1, an out-of-range port and
    // the sockets of processes 42420 and 424 are passed over; http and https on 40321 differ.
    EXPECT_THAT(
        candidates_from_sockets(process, fixture("socket_list.txt")),
        ElementsAre(ServerCandidate{"http", 40321, "main"}, ServerCandidate{"https", 42100, "main"},
                    ServerCandidate{"https", 42101, "main"}, ServerCandidate{"https", 1, "main"},
                    ServerCandidate{"https", 40321, "main"}));
}

TEST(AntigravityCandidates, ExtensionTokenGoesToTheExtensionServerOnly) {
    const AntigravityProcess process = server(424, "main", 7, "ext");
    EXPECT_THAT(
        candidates_from_sockets(process, fixture("socket_list.txt")),
        ElementsAre(ServerCandidate{"http", 7, "ext"}, ServerCandidate{"https", 40001, "main"}));
}

TEST(AntigravityCandidates, NoSocketsAndNoExtensionPortGiveNothing) {
    EXPECT_THAT(candidates_from_sockets(server(12, "t"), fixture("socket_list.txt")), IsEmpty());
    EXPECT_THAT(candidates_from_sockets(server(12, "t", 5), ""),
                ElementsAre(ServerCandidate{"http", 5, "t"}));
}

// ---- requests -----------------------------------------------------------------------------

TEST(AntigravityRequest, ConnectCallShape) {
    const nlohmann::json body = {{"metadata", {{"locale", "en"}, {"ideName", "antigravity"}}},
                                 {"alpha", true}};
    const HttpRequest request =
        build_connect_request({"https", 42100, "tok en"}, "GetUserStatus", body);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://127.0.0.1:42100/exa.language_server_pb.LanguageServerService/"
                           "GetUserStatus");
    EXPECT_THAT(
        request.headers,
        ElementsAre(std::pair<std::string, std::string>{"X-Codeium-Csrf-Token", "tok en"},
                    std::pair<std::string, std::string>{"Connect-Protocol-Version", "1"},
                    std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(request.body, R"({"alpha":true,"metadata":{"ideName":"antigravity","locale":"en"}})");
}

TEST(AntigravityRequest, LocalClientHasNoAgentNoProxyAndNoCertificateCheck) {
    const HttpClient client = antigravity_local_client();
    EXPECT_EQ(client.timeout, std::chrono::seconds(3));
    EXPECT_EQ(client.user_agent, std::nullopt);
    EXPECT_FALSE(client.verify_tls);
    EXPECT_FALSE(client.use_proxy);
}

// ---- parser -------------------------------------------------------------------------------

TEST(AntigravityParse, QuotaGroupsAndBuckets) {
    const auto usage = parse_antigravity_usage(fixture_json("quota_summary.json"), nullptr);
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(usage->provider, "Antigravity");
    EXPECT_EQ(usage->email, std::nullopt);
    EXPECT_EQ(usage->plan, std::nullopt);
    ASSERT_EQ(usage->windows.size(), 4u);

    const auto& w = usage->windows;
    EXPECT_EQ(w[0].id, "antigravity-Gemini Pro-gemini-pro-5h");
    EXPECT_EQ(w[0].name, "Gemini Pro");
    EXPECT_DOUBLE_EQ(w[0].usedPercent, 75.0);
    EXPECT_EQ(w[0].durationMinutes, 300);
    EXPECT_EQ(w[0].resetsAt, 1797894000.0);

    EXPECT_EQ(w[1].id, "antigravity-Gemini Pro-gemini-pro-week");
    EXPECT_DOUBLE_EQ(w[1].usedPercent, 60.0);
    EXPECT_EQ(w[1].durationMinutes, 10080);
    EXPECT_EQ(w[1].resetsAt, 1798000000.0);

    // The disabled bucket is left out but still counts for the positions of the others.
    EXPECT_EQ(w[2].id, "antigravity-Gemini Pro-0-3");
    EXPECT_NEAR(w[2].usedPercent, 10.0, 1e-9);
    EXPECT_EQ(w[2].durationMinutes, std::nullopt);
    EXPECT_EQ(w[2].resetsAt, std::nullopt);

    EXPECT_EQ(w[3].id, "antigravity-Лимит-1-0");
    EXPECT_EQ(w[3].name, "Лимит");
    EXPECT_EQ(w[3].usedPercent, 0.0);
    EXPECT_EQ(w[3].durationMinutes, 300);
}

TEST(AntigravityParse, ModelConfigurationsByFamily) {
    const nlohmann::json status = fixture_json("user_status.json");
    const auto usage = parse_antigravity_usage(status, status);
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(usage->email, "user@example.com");
    EXPECT_EQ(usage->plan, "Pro"); // a blank tier name falls back to the plan's display name
    ASSERT_EQ(usage->windows.size(), 2u);
    // Gemini: the scarcest of 0.8 and 0.3; the placeholder model never reads its label.
    EXPECT_EQ(usage->windows[0].id, "antigravity-Gemini");
    EXPECT_EQ(usage->windows[0].name, "Gemini");
    EXPECT_DOUBLE_EQ(usage->windows[0].usedPercent, 70.0);
    EXPECT_EQ(usage->windows[0].resetsAt, 1797897600.0);
    EXPECT_EQ(usage->windows[0].durationMinutes, std::nullopt);
    // Claude and GPT tie at 0.6: the first one stays.
    EXPECT_EQ(usage->windows[1].id, "antigravity-Claude + GPT");
    EXPECT_DOUBLE_EQ(usage->windows[1].usedPercent, 40.0);
    EXPECT_EQ(usage->windows[1].resetsAt, 1797894000.0);
}

TEST(AntigravityParse, PlanPrefersTierName) {
    const nlohmann::json status = {
        {"userStatus",
         {{"userTier", {{"name", " Ultra "}}},
          {"planStatus", {{"planInfo", {{"planDisplayName", "Pro"}}}}}}}};
    const nlohmann::json reply = {{"groups", {{{"buckets", {{{"remainingFraction", 0.5}}}}}}}};
    const auto usage = parse_antigravity_usage(reply, status);
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(usage->plan, "Ultra");
    EXPECT_EQ(usage->email, std::nullopt);
}

TEST(AntigravityParse, AcceptanceByCode) {
    const nlohmann::json groups = {{{"buckets", {{{"remainingFraction", 0.5}}}}}};
    const std::vector<std::pair<nlohmann::json, bool>> cases = {
        {0, true},
        {0.0, true},
        {-0.0, true},
        {"0", true},
        {"0.0", true},
        {"-0", true},
        {"+0", true},
        {"0e5", true},
        {"OK", true},
        {"oK", true},
        {"Success", true},
        {nullptr, false},
        {false, false},
        {1, false},
        {"error", false},
        {" 0", false},
        {"", false},
        {"0x0", false},
        {"+-0", false},
        {nlohmann::json::array(), false},
        {nlohmann::json::object(), false},
    };
    for (const auto& [code, accepted] : cases) {
        SCOPED_TRACE(code.dump());
        const auto usage = parse_antigravity_usage({{"code", code}, {"groups", groups}}, nullptr);
        if (accepted) {
            EXPECT_TRUE(usage.has_value());
        } else {
            ASSERT_FALSE(usage.has_value());
            EXPECT_EQ(usage.error(), "Antigravity отклонил запрос квоты.");
        }
    }
    EXPECT_TRUE(parse_antigravity_usage({{"groups", groups}}, nullptr).has_value());
}

TEST(AntigravityParse, ChoiceOfNode) {
    const nlohmann::json groups = {
        {{"displayName", "G"}, {"buckets", {{{"remainingFraction", 0.5}}}}}};
    const nlohmann::json configs = {
        {{"label", "gemini-3-pro"}, {"quotaInfo", {{"remainingFraction", 0.25}}}}};
    struct Case {
        nlohmann::json reply;
        std::optional<std::string> first_id; // nullopt: no window at all
    };
    const std::vector<Case> cases = {
        {{{"summary", {{"groups", groups}}}}, "antigravity-G-0-0"},
        // "response" wins even without groups; the configurations then come from the reply.
        {{{"response", {{"other", 1}}},
          {"summary", {{"groups", groups}}},
          {"clientModelConfigs", configs}},
         "antigravity-Gemini"},
        {{{"response", nullptr}, {"groups", groups}}, std::nullopt},
        // An empty group list is still the group form: the configurations are not read.
        {{{"groups", nlohmann::json::array()}, {"clientModelConfigs", configs}}, std::nullopt},
        {{{"groups", {{"not", "a list"}}}, {"clientModelConfigs", configs}}, "antigravity-Gemini"},
        {nlohmann::json::array({1, 2}), std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        const auto usage = parse_antigravity_usage(c.reply, nullptr);
        if (c.first_id) {
            ASSERT_TRUE(usage.has_value()) << usage.error();
            EXPECT_EQ(usage->windows.front().id, *c.first_id);
        } else {
            ASSERT_FALSE(usage.has_value());
            EXPECT_EQ(usage.error(), "Antigravity не вернул корректные лимиты.");
        }
    }
}

TEST(AntigravityParse, DurationFromBucketTexts) {
    struct Case {
        nlohmann::json bucket;
        std::optional<std::int64_t> minutes;
    };
    const std::vector<Case> cases = {
        {{{"bucketId", "weekly-quota"}}, 10080},
        {{{"displayName", "Last 7d"}}, 10080},
        {{{"displayName", "5h"}}, 300},
        {{{"bucketId", "WEEK"}, {"displayName", "5h"}}, 10080},
        {{{"bucketId", "FIVE-hour"}}, 300},
        {{{"displayName", "Session"}}, 300},
        {{{"bucketId", "daily"}, {"displayName", "Day"}}, std::nullopt},
        {{{"bucketId", 7}, {"displayName", 5}}, std::nullopt},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.bucket.dump());
        c.bucket["remainingFraction"] = 0.5;
        const auto usage = parse_antigravity_usage(
            {{"groups", {{{"buckets", nlohmann::json::array({c.bucket})}}}}}, nullptr);
        ASSERT_TRUE(usage.has_value()) << usage.error();
        EXPECT_EQ(usage->windows.front().durationMinutes, c.minutes);
    }
}

TEST(AntigravityParse, SharesClampAndEqualSharesKeepTheirOrder) {
    const nlohmann::json reply = {
        {"groups",
         {{{"displayName", "A"},
           {"buckets",
            {{{"bucketId", "a"}, {"remainingFraction", 0.5}},
             {{"bucketId", "b"}, {"remainingFraction", -0.5}},
             {{"bucketId", "c"}, {"remainingFraction", "0.5"}},
             {{"bucketId", "d"}, {"remainingFraction", "nope"}, {"remaining", {{"value", 2}}}}}}},
          {{"displayName", ""}, {"buckets", {{{"bucketId", "e"}, {"remainingFraction", 0.5}}}}}}}};
    const auto usage = parse_antigravity_usage(reply, nullptr);
    ASSERT_TRUE(usage.has_value()) << usage.error();
    std::vector<std::pair<std::string, double>> got;
    for (const auto& w : usage->windows)
        got.emplace_back(w.id, w.usedPercent);
    EXPECT_THAT(got, ElementsAre(std::pair<std::string, double>{"antigravity-A-b", 100.0},
                                 std::pair<std::string, double>{"antigravity-A-a", 50.0},
                                 std::pair<std::string, double>{"antigravity-A-c", 50.0},
                                 std::pair<std::string, double>{"antigravity--e", 50.0},
                                 std::pair<std::string, double>{"antigravity-A-d", 0.0}));
    EXPECT_EQ(usage->windows[3].name, "");
}

} // namespace
} // namespace vornatil
