/*
 * Checks how quota usage is obtained from a language server running on the same machine, first one
 * step at a time and then as a whole. The step tests feed text or JSON to the process-list parser,
 * the matcher, the candidate builder, the request builder and the reply parser, each taking what
 * the step before it would give. The fetch tests run the full chain with `ps` and `ss` replaced by
 * scripts that name live child processes and the ports of scripted loopback servers. Those
 * processes and servers must therefore exist before the lists are written. Assertions cover the
 * returned usage as well as the calls the servers recorded, since the order and the number of
 * calls are part of the contract.
 */
#include "core/providers/antigravity.hpp"

#include "core/platform/process.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_env.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornatil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Expected both when no process matches and when a matched one gives no usable reply, so the
// caller sees one outcome for the two.
constexpr std::string_view sign_in_text =
    "Откройте Antigravity и войдите в аккаунт, затем обновите лимиты.";

// The path starts at a source directory fixed at build time, so the tests do not depend on the
// working directory.
std::string fixture(std::string_view name) {
    return test::read_file(std::string(VORNATIL_SOURCE_DIR) + "/tests/fixtures/antigravity/" +
                           std::string(name));
}

// A malformed fixture makes the parse throw, which fails the test at once instead of passing on an
// empty value.
nlohmann::json fixture_json(std::string_view name) {
    return nlohmann::json::parse(fixture(name));
}

// ---- process list -------------------------------------------------------------------------

TEST(AntigravityProcessLines, KeepsLinesWithPidAndCommandInOrder) {
    // A line is kept when it has digits, with an optional plus sign, then a blank and a command.
    // The pid must fit 32 bits: 4294967296 is dropped rather than wrapped to 0. The literal is
    // split after \xA0 because the "af" of "after" would otherwise be read as more hex digits of
    // the escape.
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
    // The survivors are 4242, +7, 4294967295, 9, 8 and 10. A wrong count ends the test here,
    // before the index reads below could run past the end.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].pid, 4242u);
    EXPECT_EQ(lines[0].command, "/opt/antigravity/bin/language_server --csrf_token=abc");
    EXPECT_EQ(lines[1].pid, 7u);
    EXPECT_EQ(lines[1].command, "signed");
    EXPECT_EQ(lines[2].pid, 4294967295u);
    EXPECT_EQ(lines[3].pid, 9u);
    // Blanks are trimmed at both ends, including the carriage return, while runs inside the
    // command stay as they were.
    EXPECT_EQ(lines[3].command, "command  with  inner  spaces");
    EXPECT_EQ(lines[4].pid, 8u);
    // The UTF-8 no-break space counts as the blank between pid and command and leaves no bytes
    // behind in the command.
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
    // Stays nullopt for a missing flag and also for a value that is no valid port; neither undoes
    // the match.
    std::optional<std::uint16_t> extension_port = std::nullopt;
    std::optional<std::string> extension_token = std::nullopt;
};

TEST(AntigravityMatch, TokenFormsAndFlags) {
    // Holds both words a match needs. The rows with /usr/bin/language_server and
    // /opt/antigravity/antigravity each lack one of them, and fail although they carry a token.
    const std::string server = "/usr/share/antigravity/resources/bin/language_server_linux_x64";
    // A value may follow "=" or blanks and may be quoted, and the first of repeated flags wins.
    // The path is compared without regard to case and with "-" or "_" between the words, but the
    // token keeps its case, as in MiXeD. Ports are read as decimal numbers: 0040321 gives 40321,
    // 65535 is the highest accepted, and 65536 leaves the port unset.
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
        // Comparing presence first makes the reads below valid: past the next line both the
        // process and the expected token hold a value.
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
    // Without an extension token the extension server is expected to get the main token, as the
    // first candidate test shows.
    return {pid, std::move(token), extension_port, std::move(extension_token)};
}

// The order matters because candidates are asked one after another. The port from the command line
// comes first, over plain http, and the listening ports found for the pid follow over https.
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
    // The pid 424 is a prefix of 4242 and 42420, so finding 40001 alone shows that pids are
    // compared whole and not as leading text.
    const AntigravityProcess process = server(424, "main", 7, "ext");
    EXPECT_THAT(
        candidates_from_sockets(process, fixture("socket_list.txt")),
        ElementsAre(ServerCandidate{"http", 7, "ext"}, ServerCandidate{"https", 40001, "main"}));
}

TEST(AntigravityCandidates, NoSocketsAndNoExtensionPortGiveNothing) {
    EXPECT_THAT(candidates_from_sockets(server(12, "t"), fixture("socket_list.txt")), IsEmpty());
    // The extension port is known from the command line, so this candidate needs no socket list at
    // all.
    EXPECT_THAT(candidates_from_sockets(server(12, "t", 5), ""),
                ElementsAre(ServerCandidate{"http", 5, "t"}));
}

// ---- requests -----------------------------------------------------------------------------

TEST(AntigravityRequest, ConnectCallShape) {
    // Keys are given out of order on purpose. The JSON library keeps object keys sorted, so the
    // body has alpha before metadata and ideName before locale, and can be compared as exact text.
    const nlohmann::json body = {{"metadata", {{"locale", "en"}, {"ideName", "antigravity"}}},
                                 {"alpha", true}};
    const HttpRequest request =
        build_connect_request({"https", 42100, "tok en"}, "GetUserStatus", body);
    EXPECT_EQ(request.method, "POST");
    // The method name is the last path segment, after the full service name; the host is the
    // loopback address, and scheme and port come from the candidate.
    EXPECT_EQ(request.url, "https://127.0.0.1:42100/exa.language_server_pb.LanguageServerService/"
                           "GetUserStatus");
    // The whole list is compared, so an extra header or a changed order fails too. The token's
    // inner space must arrive unchanged.
    EXPECT_THAT(
        request.headers,
        ElementsAre(std::pair<std::string, std::string>{"X-Codeium-Csrf-Token", "tok en"},
                    std::pair<std::string, std::string>{"Connect-Protocol-Version", "1"},
                    std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(request.body, R"({"alpha":true,"metadata":{"ideName":"antigravity","locale":"en"}})");
}

// The language server answers on loopback with a self-signed certificate, so a client that checks
// certificates could not talk to it, and a proxy would take the request off the machine. Both
// settings belong to this client alone; the shared one is tested further down.
TEST(AntigravityRequest, LocalClientHasNoAgentNoProxyAndNoCertificateCheck) {
    const HttpClient client = antigravity_local_client();
    EXPECT_EQ(client.timeout, std::chrono::seconds(3));
    EXPECT_EQ(client.user_agent, std::nullopt);
    EXPECT_FALSE(client.verify_tls);
    EXPECT_FALSE(client.use_proxy);
}

// ---- parser -------------------------------------------------------------------------------

TEST(AntigravityParse, QuotaGroupsAndBuckets) {
    // The null second argument stands for a status that could not be read. Email and plan come
    // from the status, so they stay unset while the windows are complete.
    const auto usage = parse_antigravity_usage(fixture_json("quota_summary.json"), nullptr);
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(usage->provider, "Antigravity");
    EXPECT_EQ(usage->email, std::nullopt);
    EXPECT_EQ(usage->plan, std::nullopt);
    ASSERT_EQ(usage->windows.size(), 4u);

    const auto& w = usage->windows;
    // The id joins a fixed prefix, the group's name and the bucket's id. Windows are sorted by
    // used percent, highest first: 75, 60, 10, 0.
    EXPECT_EQ(w[0].id, "antigravity-Gemini Pro-gemini-pro-5h");
    EXPECT_EQ(w[0].name, "Gemini Pro");
    EXPECT_DOUBLE_EQ(w[0].usedPercent, 75.0);
    EXPECT_EQ(w[0].durationMinutes, 300);
    EXPECT_EQ(w[0].resetsAt, 1797894000.0);

    EXPECT_EQ(w[1].id, "antigravity-Gemini Pro-gemini-pro-week");
    // Used percent is 100 times one minus the remaining share, so 60 used means 0.4 is left.
    EXPECT_DOUBLE_EQ(w[1].usedPercent, 60.0);
    // A week in minutes: 7 * 24 * 60 = 10080. The five-hour window above is 5 * 60 = 300.
    EXPECT_EQ(w[1].durationMinutes, 10080);
    EXPECT_EQ(w[1].resetsAt, 1798000000.0);

    // The disabled bucket is left out but still counts for the positions of the others.
    EXPECT_EQ(w[2].id, "antigravity-Gemini Pro-0-3");
    // A share such as 0.9 has no exact binary form, so subtracting it from one needs a tolerance
    // here.
    EXPECT_NEAR(w[2].usedPercent, 10.0, 1e-9);
    EXPECT_EQ(w[2].durationMinutes, std::nullopt);
    EXPECT_EQ(w[2].resetsAt, std::nullopt);

    // With no bucket id to use, the id ends in the positions of group and bucket, both counted
    // from zero: second group, first bucket.
    EXPECT_EQ(w[3].id, "antigravity-Лимит-1-0");
    EXPECT_EQ(w[3].name, "Лимит");
    EXPECT_EQ(w[3].usedPercent, 0.0);
    EXPECT_EQ(w[3].durationMinutes, 300);
}

TEST(AntigravityParse, ModelConfigurationsByFamily) {
    const nlohmann::json status = fixture_json("user_status.json");
    // The status document serves as both arguments: the first supplies the model configurations,
    // the second the email and plan. The fetch relies on the same use when the quota summary is
    // refused.
    const auto usage = parse_antigravity_usage(status, status);
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(usage->email, "user@example.com");
    EXPECT_EQ(usage->plan, "Pro"); // a blank tier name falls back to the plan's display name
    ASSERT_EQ(usage->windows.size(), 2u);
    // Gemini: the scarcest of 0.8 and 0.3; the placeholder model never reads its label.
    EXPECT_EQ(usage->windows[0].id, "antigravity-Gemini");
    EXPECT_EQ(usage->windows[0].name, "Gemini");
    // A family takes the share of its scarcest model: 0.3 left gives 70 percent used.
    EXPECT_DOUBLE_EQ(usage->windows[0].usedPercent, 70.0);
    EXPECT_EQ(usage->windows[0].resetsAt, 1797897600.0);
    EXPECT_EQ(usage->windows[0].durationMinutes, std::nullopt);
    // Claude and GPT tie at 0.6: the first one stays.
    EXPECT_EQ(usage->windows[1].id, "antigravity-Claude + GPT");
    EXPECT_DOUBLE_EQ(usage->windows[1].usedPercent, 40.0);
    // Both tied models give 40 percent, so only the reset time can tell which of them was kept.
    EXPECT_EQ(usage->windows[1].resetsAt, 1797894000.0);
}

TEST(AntigravityParse, PlanPrefersTierName) {
    // Both names are present, so the result shows which one has priority. The blanks around the
    // tier name are trimmed.
    const nlohmann::json status = {
        {"userStatus",
         {{"userTier", {{"name", " Ultra "}}},
          {"planStatus", {{"planInfo", {{"planDisplayName", "Pro"}}}}}}}};
    // Brace depth decides the JSON type: a list made up of pairs that start with a string becomes
    // an object, and one more level around it makes an array. Here "groups" is an array of one
    // object, whose "buckets" is again an array of one object.
    const nlohmann::json reply = {{"groups", {{{"buckets", {{{"remainingFraction", 0.5}}}}}}}};
    const auto usage = parse_antigravity_usage(reply, status);
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(usage->plan, "Ultra");
    EXPECT_EQ(usage->email, std::nullopt);
}

TEST(AntigravityParse, AcceptanceByCode) {
    const nlohmann::json groups = {{{"buckets", {{{"remainingFraction", 0.5}}}}}};
    // A code is accepted when it is the number zero, text that reads entirely as a decimal zero,
    // or "ok" or "success" in any case. A sign, a fraction and an exponent are allowed, as in "-0"
    // and "0e5". A leading blank, a hex form or a second sign is refused, and so are null and
    // false, which do not count as zero.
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
            // Stops the test before the error is read from a result that holds a value.
            ASSERT_FALSE(usage.has_value());
            EXPECT_EQ(usage.error(), "Antigravity отклонил запрос квоты.");
        }
    }
    // A missing code is accepted, unlike the explicit null in the table.
    EXPECT_TRUE(parse_antigravity_usage({{"groups", groups}}, nullptr).has_value());
}

TEST(AntigravityParse, ChoiceOfNode) {
    // Groups lead to the id antigravity-G-0-0 and the configurations below to antigravity-Gemini,
    // so the first id tells which part of the reply was read.
    const nlohmann::json groups = {
        {{"displayName", "G"}, {"buckets", {{{"remainingFraction", 0.5}}}}}};
    const nlohmann::json configs = {
        {{"label", "gemini-3-pro"}, {"quotaInfo", {{"remainingFraction", 0.25}}}}};
    struct Case {
        nlohmann::json reply;
        std::optional<std::string> first_id; // nullopt: no window at all
    };
    // The node is chosen by the presence of a key and not by its content: a null "response" still
    // hides the groups beside it. In the case with "not" and "a list", the double braces build an
    // object, so "groups" is not an array and the configurations are read instead.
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
    // The bucket id and the display name are both searched, ignoring case. The week is looked for
    // before the five hours, so "WEEK" together with "5h" gives 10080. Values that are not text
    // are passed over, and "daily" has no known length.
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
    // Taken by copy, because the remaining share is added to the bucket while the table stays
    // constant.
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
    // Shares are limited to the range 0 to 1 before the percentage is taken: -0.5 left becomes 100
    // used. Bucket c shows that a number given as text is read. Bucket d has unreadable text, so
    // its nested value 2 is used, limited to 1, which gives 0 used.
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
    // Read as a, b, c, d, e and sorted by use, with the three at 50 percent keeping their reading
    // order across both groups. An unstable sort could swap a, c and e.
    EXPECT_THAT(got, ElementsAre(std::pair<std::string, double>{"antigravity-A-b", 100.0},
                                 std::pair<std::string, double>{"antigravity-A-a", 50.0},
                                 std::pair<std::string, double>{"antigravity-A-c", 50.0},
                                 std::pair<std::string, double>{"antigravity--e", 50.0},
                                 std::pair<std::string, double>{"antigravity-A-d", 0.0}));
    // An empty display name is kept as it is, which also explains the double dash in the id.
    EXPECT_EQ(usage->windows[3].name, "");
}

// ---- against local servers ----------------------------------------------------------------

constexpr std::string_view service_path = "/exa.language_server_pb.LanguageServerService/";
// Sent with the status and model configuration calls. Keys are in sorted order, as the JSON
// library writes them, because the raw body text is compared.
constexpr std::string_view metadata_body =
    R"({"metadata":{"extensionName":"antigravity","ideName":"antigravity","ideVersion":"unknown","locale":"en"}})";

// A scripted language server: checks the CSRF token like the real one and answers each
// method with the reply set for it (404 for the others).
class FakeLanguageServer {
  public:
    // The handler holds its own reference to the state, so the token stored in the body below and
    // replies added later are seen by requests that arrive after them. TLS is the default because
    // a server's own sockets are asked over https; pass false for an extension server.
    explicit FakeLanguageServer(std::string token, bool tls = true)
        : state_(std::make_shared<State>()),
          server_(
              [state = state_](const test::RecordedRequest& request) {
                  // Checked before the method is looked up, so a wrong token gives 401 for every
                  // method, scripted or not.
                  if (request.header("X-Codeium-Csrf-Token") != state->token)
                      return test::http_reply(401, "{}");
                  // Keeps what follows the last slash, such as GetUserStatus. With no slash, npos
                  // + 1 wraps to 0 and the whole target is taken.
                  const std::string method = request.target.substr(request.target.rfind('/') + 1);
                  const auto reply = state->replies.find(method);
                  return reply == state->replies.end() ? test::http_reply(404, "{}")
                                                       : reply->second;
              },
              tls) {
        state_->token = std::move(token);
    }

    // Call this before the fetch starts, since the handler reads the map without a lock. A second
    // reply for the same method replaces the first.
    void reply(const std::string& method, test::ScriptedReply reply) {
        state_->replies[method] = std::move(reply);
    }
    void reply(const std::string& method, const nlohmann::json& body) {
        // Always status 200, so a test using this form can fail a call only through the body or
        // the token.
        reply(method, test::http_reply(200, body.dump()));
    }
    std::uint16_t port() const { return server_.port(); }
    // Gives access to headers, bodies and the connection count. A count of zero says more than an
    // empty request list, because it also rules out a connection that never sent a request.
    test::LoopbackServer& server() { return server_; }

    // The methods asked for, in order.
    std::vector<std::string> methods() const {
        // Built from the server's own record, so calls answered with 401 or 404 are included.
        std::vector<std::string> names;
        for (const auto& request : server_.requests())
            names.push_back(request.target.substr(request.target.rfind('/') + 1));
        return names;
    }

  private:
    struct State {
        std::string token;
        std::map<std::string, test::ScriptedReply> replies;
    };
    // Must stay declared before server_: members are built in this order, and the handler copies
    // this pointer while server_ is being built.
    std::shared_ptr<State> state_;
    test::LoopbackServer server_;
};

// `ps` and `ss` replaced by scripts printing the given text, first on PATH.
class FakeTools {
  public:
    // The old PATH stays behind the new directory, because the scripts themselves need cat, sleep
    // and the like. PATH has to be set when this runs.
    FakeTools() : path_("PATH", dir_.path() + ":" + std::getenv("PATH")) {}
    void script(const std::string& name, const std::string& body) {
        // The mode makes the file executable, without which it could not be run as a command.
        // Writing the same name again replaces the tool, which some tests do between two fetches.
        test::write_file(dir_.file(name), "#!/bin/sh\n" + body, 0755);
    }
    void prints(const std::string& name, const std::string& text) {
        // The quoted delimiter stops the shell from expanding anything in the text. The text must
        // be empty or end in a newline, or the closing delimiter would not stand on a line of its
        // own.
        script(name, "cat <<'END_OF_LIST'\n" + text + "END_OF_LIST\n");
    }

  private:
    // Declared before path_, whose value is built from this directory's path.
    test::TempDir dir_;
    test::ScopedEnv path_;
};

std::string socket_line(std::uint16_t port, pid_t pid) {
    // Shaped like a row of `ss` output: the local address holds the port and the last column the
    // owner's pid, the two values a candidate is made from.
    return "LISTEN 0      4096       127.0.0.1:" + std::to_string(port) +
           "      0.0.0.0:*    users:((\"language_server\",pid=" + std::to_string(pid) +
           ",fd=9))\n";
}

std::string server_line(pid_t pid, const std::string& arguments) {
    // The path alone satisfies the name check, so the arguments decide the token and the extension
    // port.
    return std::to_string(pid) +
           " /usr/share/antigravity/resources/app/bin/language_server_linux_x64 " + arguments +
           "\n";
}

// A live process of ours whose pid the fake lists can name.
platform::ChildProcess idle_process() {
    // The pid has to be real, since a listed process that does not exist is passed over. Callers
    // keep the returned child in a variable for the length of the test.
    platform::SpawnOptions options;
    options.argv = {"sleep", "600"};
    auto child = platform::ChildProcess::spawn(options);
    // Throws because the fatal test assertions can be used only in functions that return void.
    if (!child) throw std::runtime_error("cannot start sleep");
    return std::move(*child);
}

nlohmann::json quota_reply() {
    return fixture_json("quota_summary.json");
}

// The status only adds email and plan, so its failure must not end the attempt. Going through
// fetch_provider also checks that the provider is reached by its name.
TEST(AntigravityFetch, StatusFailureStillReadsTheQuotaSummary) {
    auto process = idle_process();
    FakeLanguageServer server("secret-token");
    server.reply("GetUserStatus", test::http_reply(500, "{}"));
    server.reply("RetrieveUserQuotaSummary", quota_reply());
    FakeTools tools;
    tools.prints("ps", server_line(process.pid(), "--csrf_token=secret-token"));
    tools.prints("ss", socket_line(server.port(), process.pid()));

    const auto usage = fetch_provider("Antigravity", {});
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(usage->provider, "Antigravity");
    EXPECT_EQ(usage->windows.size(), 4u);
    EXPECT_EQ(usage->email, std::nullopt);
    EXPECT_EQ(usage->plan, std::nullopt);

    const auto requests = server.server().requests();
    // Two calls and no third: a usable summary makes the model configurations unnecessary.
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"GetUserStatus", std::string(metadata_body)},
        {"RetrieveUserQuotaSummary", R"({"forceRefresh":true})"}};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, std::string(service_path) + expected[i].first);
        EXPECT_EQ(requests[i].body, expected[i].second);
        EXPECT_EQ(requests[i].header("X-Codeium-Csrf-Token"), "secret-token");
        EXPECT_EQ(requests[i].header("Connect-Protocol-Version"), "1");
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        // Starts as true so that the check passes only if the lookup reports the header as absent.
        bool agent = true;
        requests[i].header("User-Agent", &agent);
        EXPECT_FALSE(agent);
    }
}

TEST(AntigravityFetch, RefusedSummaryFallsBackToTheStatus) {
    auto process = idle_process();
    FakeLanguageServer server("t");
    server.reply("GetUserStatus", fixture_json("user_status.json"));
    nlohmann::json refused = quota_reply();
    // The groups stay intact, so the code is the only reason for refusing this summary.
    refused["code"] = "permission_denied";
    server.reply("RetrieveUserQuotaSummary", refused);
    FakeTools tools;
    tools.prints("ps", server_line(process.pid(), "--csrf_token t"));
    tools.prints("ss", socket_line(server.port(), process.pid()));

    const auto usage = fetch_antigravity({});
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(usage->windows.front().id, "antigravity-Gemini");
    EXPECT_EQ(usage->email, "user@example.com");
    EXPECT_EQ(usage->plan, "Pro");
    // The windows come from the status reply already in hand; no third call is made for them.
    EXPECT_THAT(server.methods(), ElementsAre("GetUserStatus", "RetrieveUserQuotaSummary"));
}

TEST(AntigravityFetch, ModelConfigurationsAreTheLastResort) {
    auto process = idle_process();
    FakeLanguageServer server("t");
    // The status has an email but no model configurations, and the summary below has an empty
    // group list, so neither can give a window.
    server.reply("GetUserStatus", {{"userStatus", {{"email", "me@example.com"}}}});
    server.reply("RetrieveUserQuotaSummary", {{"response", {{"groups", nlohmann::json::array()}}}});
    server.reply("GetCommandModelConfigs", {{"clientModelConfigs",
                                             {{{"modelOrAlias", {{"model", "claude-sonnet"}}},
                                               {"quotaInfo", {{"remainingFraction", 0.2}}}}}}});
    FakeTools tools;
    tools.prints("ps", server_line(process.pid(), "--csrf_token=t"));
    tools.prints("ss", socket_line(server.port(), process.pid()));

    const auto usage = fetch_antigravity({});
    ASSERT_TRUE(usage.has_value()) << usage.error();
    ASSERT_EQ(usage->windows.size(), 1u);
    EXPECT_EQ(usage->windows[0].id, "antigravity-Claude + GPT");
    EXPECT_DOUBLE_EQ(usage->windows[0].usedPercent, 80.0);
    // The email from the first call is kept although the windows come from the third.
    EXPECT_EQ(usage->email, "me@example.com");
    EXPECT_THAT(server.methods(),
                ElementsAre("GetUserStatus", "RetrieveUserQuotaSummary", "GetCommandModelConfigs"));
    EXPECT_EQ(server.server().requests().back().body, metadata_body);
}

TEST(AntigravityFetch, TriesCandidatesThenProcessesInOrder) {
    auto first = idle_process();
    auto second = idle_process();
    auto third = idle_process();
    // First process: an extension server with its own token that has nothing usable, and a
    // language server that refuses the token. Second: the one that answers. Third: never asked.
    FakeLanguageServer extension("ext-token", /*tls=*/false);
    // A successful but empty status, with 404 for the other two methods: the candidate answers,
    // yet has nothing to show.
    extension.reply("GetUserStatus", nlohmann::json::object());
    FakeLanguageServer refusing("other-token");
    FakeLanguageServer answering("second-token");
    answering.reply("RetrieveUserQuotaSummary", quota_reply());
    FakeLanguageServer unused("third-token");
    unused.reply("RetrieveUserQuotaSummary", quota_reply());

    FakeTools tools;
    // The init line does not match, and 999999999 lies above the highest pid Linux hands out, so
    // that entry matches by name but has no process behind it.
    tools.prints("ps",
                 "    1 /sbin/init\n" + server_line(999999999, "--csrf_token=gone") +
                     server_line(first.pid(), "--csrf_token=first-token"
                                              " --extension_server_port " +
                                                  std::to_string(extension.port()) +
                                                  " --extension_server_csrf_token=ext-token") +
                     server_line(second.pid(), "--csrf_token=second-token") +
                     server_line(third.pid(), "--csrf_token=third-token"));
    // Sockets are listed in a different order from the processes, with the third process first, so
    // the order of asking can come only from the process list.
    tools.prints("ss", socket_line(unused.port(), third.pid()) +
                           socket_line(refusing.port(), first.pid()) +
                           socket_line(answering.port(), second.pid()));

    const auto usage = fetch_antigravity({});
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(usage->windows.size(), 4u);
    // A candidate is given up only after all three calls; a refused token does not cut them short.
    const std::vector<std::string> all_calls = {"GetUserStatus", "RetrieveUserQuotaSummary",
                                                "GetCommandModelConfigs"};
    EXPECT_EQ(extension.methods(), all_calls);
    // Both tokens stand on one command line, yet each server of the first process gets only its
    // own.
    EXPECT_EQ(extension.server().requests().front().header("X-Codeium-Csrf-Token"), "ext-token");
    EXPECT_EQ(refusing.methods(), all_calls);
    EXPECT_EQ(refusing.server().requests().front().header("X-Codeium-Csrf-Token"), "first-token");
    EXPECT_THAT(answering.methods(), ElementsAre("GetUserStatus", "RetrieveUserQuotaSummary"));
    // The search ends at the first usable answer, so the third process is not even connected to.
    EXPECT_EQ(unused.server().connections(), 0);
}

TEST(AntigravityFetch, NoServerAsksToSignIn) {
    auto process = idle_process();
    FakeTools tools;
    // This path names language_server but not antigravity, so the process is alive and carries a
    // token but does not match.
    tools.prints("ps", "    1 /sbin/init\n" + std::to_string(process.pid()) +
                           " /usr/bin/language_server --csrf_token=x\n");
    tools.prints("ss", "");
    EXPECT_EQ(fetch_antigravity({}).error(), sign_in_text);

    // A matching process whose candidates all fail ends the same way.
    FakeLanguageServer silent("y");
    tools.prints("ps", server_line(process.pid(), "--csrf_token=y"));
    tools.prints("ss", socket_line(silent.port(), process.pid()));
    EXPECT_EQ(fetch_antigravity({}).error(), sign_in_text);
    // Three calls prove the process was matched and asked, so the message here comes from the
    // failed replies and not from a missed match.
    EXPECT_EQ(silent.methods().size(), 3u);
}

// A failing `ss` does not end the fetch: the own sockets are lost, but the extension port is known
// from the command line.
TEST(AntigravityFetch, FailedSocketListLeavesTheExtensionServer) {
    auto process = idle_process();
    FakeLanguageServer extension("t", /*tls=*/false);
    extension.reply("RetrieveUserQuotaSummary", quota_reply());
    FakeTools tools;
    tools.prints("ps", server_line(process.pid(), "--csrf_token=t --extension_server_port=" +
                                                      std::to_string(extension.port())));
    tools.script("ss", "echo 'Cannot open netlink socket' >&2\nexit 1\n");
    const auto usage = fetch_antigravity({});
    ASSERT_TRUE(usage.has_value()) << usage.error();
    // The status call gets 404 and the summary then answers, which makes two.
    EXPECT_EQ(extension.methods().size(), 2u);
}

TEST(AntigravityFetch, ProcessesOfOtherUsersAreNotAsked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    // A process of another user posing as a language server must never get the token.
    platform::SpawnOptions options;
    // The group is changed before the user, because after giving up root the process may no longer
    // change its group. "ready" is printed only after both, and flushed, so the test can wait for
    // the new owner to be in place.
    options.argv = {"python3", "-c",
                    "import os, time\nos.setgid(65534)\nos.setuid(65534)\n"
                    "print('ready', flush=True)\ntime.sleep(600)\n"};
    auto stranger = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(stranger.has_value());
    ASSERT_EQ(stranger->read_line(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
              "ready");
    auto own = idle_process();
    // Has the right token and a usable reply, and its process is listed first, so it would supply
    // the answer if the owner were not checked.
    FakeLanguageServer planted("t");
    planted.reply("RetrieveUserQuotaSummary", quota_reply());
    FakeLanguageServer real("t");
    real.reply("RetrieveUserQuotaSummary", quota_reply());

    FakeTools tools;
    tools.prints("ps", server_line(stranger->pid(), "--csrf_token=t") +
                           server_line(own.pid(), "--csrf_token=t"));
    tools.prints("ss", socket_line(planted.port(), stranger->pid()) +
                           socket_line(real.port(), own.pid()));
    // Confirms the setup: if the user had not changed, the checks below would prove nothing about
    // ownership.
    EXPECT_EQ(process_real_uid(static_cast<std::uint32_t>(stranger->pid())), uid_t{65534});

    const auto usage = fetch_antigravity({});
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(planted.server().connections(), 0);
    EXPECT_EQ(real.methods().size(), 2u);
}

TEST(AntigravityFetch, ProcessListFailures) {
    {
        test::TempDir empty;
        // With only an empty directory on PATH, `ps` cannot be started at all, which has its own
        // message. The block ends this override before FakeTools reads PATH.
        test::ScopedEnv path("PATH", empty.path());
        EXPECT_EQ(fetch_antigravity({}).error(), "Не удалось проверить локальный клиент.");
    }
    FakeTools tools;
    tools.script("ps", "echo 'ps: unknown option' >&2\nexit 1\n");
    EXPECT_EQ(fetch_antigravity({}).error(), "Не удалось прочитать процессы локального клиента.");
    // The script ends itself by a signal, so there is no exit code; this is reported like a
    // nonzero exit.
    tools.script("ps", "kill -TERM $$\n");
    EXPECT_EQ(fetch_antigravity({}).error(), "Не удалось прочитать процессы локального клиента.");
}

TEST(AntigravityFetch, SlowProcessListIsStoppedAfterFiveSeconds) {
    FakeTools tools;
    // With exec the sleep takes the place of the shell, so stopping the child stops the sleep too
    // and no grandchild keeps the output open. Thirty seconds is well past the limit.
    tools.script("ps", "exec sleep 30\n");
    EXPECT_EQ(fetch_antigravity({}).error(), "Проверка процессов не ответила вовремя.");
}

TEST(AntigravityFetch, ReshapingVariablesDoNotReachTheChild) {
    // `ps` takes its line width and its columns from these two variables. A width of 20 could cut
    // a command line before its token flag.
    test::ScopedEnv columns("COLUMNS", "20");
    test::ScopedEnv format("PS_FORMAT", "pid");
    test::ScopedEnv kept("VORNATIL_TEST_KEPT", "yes");
    // ${NAME-unset} prints "unset" only for a variable that does not exist, so one passed on as
    // empty would show. The third variable proves that the rest of the environment is kept.
    const auto output = run_local_command(
        "sh", {"-c", "echo \"${COLUMNS-unset} ${PS_FORMAT-unset} $VORNATIL_TEST_KEPT\""}, {});
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(*output, "unset unset yes\n");
}

TEST(AntigravityFetch, OutputIsDecodedLossily) {
    // The octal escapes give a lone byte 0xFF, the first two bytes of a three-byte character cut
    // off by "c", and a complete two-byte character.
    const auto output = run_local_command("printf", {"a\\377b\\342\\202c\\303\\251"}, {});
    ASSERT_TRUE(output.has_value()) << output.error();
    // Each broken run becomes one U+FFFD, so the two bytes of the cut character give one mark and
    // not two. The literals are split because "b" and "c" would otherwise be read as hex digits of
    // the escape before them.
    EXPECT_EQ(*output, "a\xEF\xBF\xBD"
                       "b\xEF\xBF\xBD"
                       "c\xC3\xA9");
}

// ---- certificates and proxies -------------------------------------------------------------

std::uint16_t dead_port() {
    // Returns a loopback port with no listener, so that a connection to it is refused at once.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which asks the kernel to pick a free one.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    // Reads back the port that was picked; it arrives in network byte order and is converted on
    // return.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST(AntigravityClient, SharedClientStillRefusesTheSelfSignedServer) {
    FakeLanguageServer server("t");
    server.reply("GetUserStatus", fixture_json("user_status.json"));
    const ServerCandidate candidate{"https", server.port(), "t"};
    const auto request = build_connect_request(candidate, "GetUserStatus", nullptr);

    const auto shared = http_client();
    ASSERT_TRUE(shared.has_value());
    // A rejected certificate is reported as a connection failure, with the name passed in placed
    // in the message.
    EXPECT_EQ(send_provider_request(*shared, request, "Claude", {}).error(),
              "Не удалось связаться с Claude. Проверьте подключение к интернету.");
    // The same request to the same server now succeeds, so the client's settings alone make the
    // difference.
    EXPECT_TRUE(
        send_provider_request(antigravity_local_client(), request, "Antigravity", {}).has_value());
}

TEST(AntigravityClient, ProxyVariablesAreIgnoredByTheLocalClient) {
    // Nothing listens there, so a client that follows the proxy variables fails instead of quietly
    // reaching the server.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_port());
    // Held until the test ends, so the variables stay in force for both halves.
    std::vector<std::unique_ptr<test::ScopedEnv>> environment;
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
        environment.push_back(std::make_unique<test::ScopedEnv>(name, proxy));
    for (const char* name : {"NO_PROXY", "no_proxy"})
        environment.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));

    // The variables do take effect for the shared client...
    FakeLanguageServer plain("t", /*tls=*/false);
    plain.reply("GetUserStatus", nlohmann::json::object());
    const auto request =
        build_connect_request({"http", plain.port(), "t"}, "GetUserStatus", nullptr);
    EXPECT_FALSE(send_provider_request(*http_client(), request, "Claude", {}).has_value());
    // No connection arrived, so the failure came from the proxy and not from the server's answer.
    EXPECT_EQ(plain.server().connections(), 0);

    // ...but not for the local one, over HTTP or HTTPS.
    auto process = idle_process();
    // This server has no replies, so the fetch must go on from the http candidate to the https one
    // and both schemes are tried.
    FakeLanguageServer extension("t", /*tls=*/false);
    FakeLanguageServer server("t");
    server.reply("RetrieveUserQuotaSummary", quota_reply());
    FakeTools tools;
    tools.prints("ps", server_line(process.pid(), "--csrf_token=t --extension_server_port " +
                                                      std::to_string(extension.port())));
    tools.prints("ss", socket_line(server.port(), process.pid()));
    const auto usage = fetch_antigravity({});
    ASSERT_TRUE(usage.has_value()) << usage.error();
    // The http candidate was reached directly with all three calls, and the https one answered on
    // its second.
    EXPECT_EQ(extension.methods().size(), 3u);
    EXPECT_EQ(server.methods().size(), 2u);
}

// ---- with the real ps and ss --------------------------------------------------------------

TEST(AntigravityFetch, FindsARunningServerThroughPsAndSs) {
    if (!platform::find_in_path("ss") || !platform::find_in_path("ps"))
        GTEST_SKIP() << "ps and ss (procps, iproute2) are needed";
    // A real server on a developer's machine would be asked before ours and answer instead.
    const auto listing = run_local_command("ps", {"-ax", "-o", "pid=,command="}, {});
    ASSERT_TRUE(listing.has_value()) << listing.error();
    // A command that names this test's own script does not count as a real server.
    for (const ProcessLine& line : parse_process_lines(*listing))
        if (match_server_process(line) && !line.command.contains("fake_language_server.py"))
            GTEST_SKIP() << "an Antigravity language server is running: " << line.pid;
    // Holds this test's pid, so two runs at the same time use different tokens.
    const std::string token = "e2e-" + std::to_string(getpid());
    // This server listens inside the test process, whose command line does not match, so it cannot
    // be found by itself. The child started below is the one to be found, and calls to it show up
    // here.
    FakeLanguageServer upstream(token);
    upstream.reply("GetUserStatus", fixture_json("user_status.json"));
    upstream.reply("RetrieveUserQuotaSummary", quota_reply());

    // The child's command line looks like a language server's: its path names antigravity and
    // language_server, and it carries the token flag.
    platform::SpawnOptions options;
    options.argv = {"python3",
                    std::string(VORNATIL_SOURCE_DIR) +
                        "/tests/fixtures/antigravity/fake_language_server.py",
                    "--csrf_token",
                    token,
                    "--upstream",
                    std::to_string(upstream.port())};
    auto child = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value());
    // The line shows that the child is ready. The port itself is not handed to the fetch, which
    // has to find it through `ss`.
    const auto port = child->read_line(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(port.has_value());

    const auto usage = fetch_provider("Antigravity", {});
    ASSERT_TRUE(usage.has_value()) << usage.error();
    EXPECT_EQ(usage->email, "user@example.com");
    EXPECT_EQ(usage->windows.size(), 4u);
    // The calls reached this server in the usual order and stopped at the summary, so the child
    // was found, matched and asked with its token.
    EXPECT_THAT(upstream.methods(), ElementsAre("GetUserStatus", "RetrieveUserQuotaSummary"));
}

} // namespace
} // namespace vornatil
