#include "core/providers/kimi_code.hpp"

#include "tests/support/adapter_test_env.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <unistd.h>

namespace vornatil {
namespace {

using test::RecordedRequest;
using test::ScopedEnv;
using test::TempDir;
using json = nlohmann::json;

// Handed to the code as the current time in seconds, so the expiry cases do not depend on the real
// clock.
constexpr double now = 1'700'000'000.0;
// Expected when a source of credentials exists but holds no usable token.
constexpr const char* no_session = "В Kimi Code нет активной сессии.";
// Expected when the credentials file is missing or is not a regular file.
constexpr const char* not_authorized = "Kimi Code не авторизован. Войдите в Kimi Code CLI.";
constexpr const char* expired = "Сессия Kimi Code истекла. Войдите в Kimi Code CLI снова.";

// A temporary HOME whose ".kimi-code" is the client's home, with the Kimi variables cleared.
class KimiFetch : public test::AdapterFetchTest {
  protected:
    // The base class is constructed first, so its temporary home already exists when this path is
    // built.
    std::string kimi_home = home.file(".kimi-code");
    ScopedEnv home_dir_env{"KIMI_CODE_HOME", std::nullopt};
    ScopedEnv key_env{"KIMI_CODE_API_KEY", std::nullopt};

    // The base receives the default reply, 25 of 100 used, which parses successfully; tests that
    // need another body assign reply before fetching. The members are ready by the time the body
    // runs, so kimi_home can be used here.
    KimiFetch() : AdapterFetchTest(R"({"usage":{"limit":100,"used":25}})") {
        test::make_dirs(kimi_home + "/credentials");
    }
    void write_credentials(const json& document) {
        test::write_file(kimi_home + "/credentials/kimi-code.json", document.dump());
    }
    // Replaces the service address with the loopback server and the clock with the fixed time.
    Result<ProviderUsage> fetch() override {
        return fetch_kimi_code_from(server.origin(), now, {});
    }
    // The function returns a value, so it cannot use ASSERT. After a wrong count it returns an
    // empty record instead of indexing an empty vector.
    RecordedRequest only_request() const {
        auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests[0];
    }
};

TEST_F(KimiFetch, SendsTheExactRequestWithTheDeviceId) {
    reply = test::fixture("kimi_code", "usage.json");
    // The whitespace around the token and the device id must be gone in the request below. The
    // expiry lies an hour ahead, well outside the margin.
    write_credentials({{"access_token", " file-token\n"}, {"expires_at", now + 3600}});
    test::write_file(kimi_home + "/device_id", " 3f2a-device \n");
    auto usage = fetch();
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->provider, "Kimi");

    // Comparing the raw request fixes the set, order and spelling of the headers, so an added
    // header fails here as well.
    EXPECT_EQ(only_request().raw,
              test::get_request(server, "/coding/v1/usages",
                                {"User-Agent: Vornatil/1.4.0", "Accept: */*",
                                 "Authorization: Bearer file-token",
                                 "X-Msh-Platform: kimi_code_cli", "X-Msh-Version: 1.4.0",
                                 "X-Msh-Device-Model: linux", "X-Msh-Device-Id: 3f2a-device"}));
}

TEST_F(KimiFetch, ReadsTheWrappedRatioPools) {
    reply = test::fixture("kimi_code", "wrapped-pools.json");
    // No credentials file is written in this test; the key from the environment is enough by
    // itself.
    ScopedEnv key{"KIMI_CODE_API_KEY", "key"};
    auto usage = fetch();
    ASSERT_TRUE(usage) << usage.error();
    // The pairs come in window order, with the most used first.
    EXPECT_EQ(test::window_percents(*usage), (std::vector<std::pair<std::string, double>>{
                                                 {"kimi-week", 50.0}, {"kimi-rate-0-300", 10.0}}));
    EXPECT_EQ(only_request().header("Authorization"), "Bearer key");
}

// The device id is optional: whatever the file holds, the fetch itself must succeed, and only the
// header changes.
TEST_F(KimiFetch, DeviceIdHeader) {
    struct Case {
        const char* label;
        std::optional<std::string> file;
        bool directory;
        std::optional<std::string> header; // nullopt: not sent
    };
    // A file that is blank after trimming sends an empty header, while a missing or unreadable one
    // sends none. Control bytes and invalid UTF-8 inside the text also drop the header, because
    // such a value would make the whole request unbuildable or malformed.
    const Case cases[] = {
        {"no file", std::nullopt, false, std::nullopt},
        {"only a line break", "\n", false, ""},
        {"empty", "", false, ""},
        {"tab inside", "a\tb", false, std::nullopt},
        {"line break inside", "a\nb", false, std::nullopt},
        {"escape byte", "a\x1b[0m", false, std::nullopt},
        {"not UTF-8", "dev\xff", false, std::nullopt},
        {"folder", std::nullopt, true, std::nullopt},
    };
    ScopedEnv key{"KIMI_CODE_API_KEY", "key"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The previous case may have left a file or a folder under this name; remove_all clears
        // both and accepts a missing path.
        std::filesystem::remove_all(kimi_home + "/device_id");
        if (c.file) test::write_file(kimi_home + "/device_id", *c.file);
        if (c.directory) test::make_dirs(kimi_home + "/device_id");
        // The server keeps its list across the cases, so each case is measured by its growth.
        std::size_t before = server.requests().size();
        ASSERT_TRUE(fetch());
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        bool found = false;
        std::string value = requests.back().header("X-Msh-Device-Id", &found);
        EXPECT_EQ(found, c.header.has_value());
        if (c.header) {
            EXPECT_EQ(value, *c.header);
        }
        // The raw text shows that the empty header is really on the wire, with nothing after the
        // colon.
        if (c.header && c.header->empty()) {
            EXPECT_THAT(requests.back().raw, ::testing::HasSubstr("\r\nX-Msh-Device-Id:\r\n"));
        }
    }
}

// The file is present too, so this also shows that the environment wins over it. Unlike the token
// from the file, the key keeps its trailing space.
TEST_F(KimiFetch, EnvironmentKeyIsSentUnchanged) {
    write_credentials({{"access_token", "file-token"}});
    ScopedEnv key{"KIMI_CODE_API_KEY", "sk-kimi-1 "};
    ASSERT_TRUE(fetch());
    // Searches the raw bytes up to the line end, where the trailing space is visible.
    EXPECT_THAT(only_request().raw,
                ::testing::HasSubstr("\r\nAuthorization: Bearer sk-kimi-1 \r\n"));
}

// A variable that is set but blank still counts as the chosen source. Falling back to the file
// would use a session the environment was meant to override; only an unset variable leads to the
// file.
TEST_F(KimiFetch, BlankEnvironmentKeyIsNoSessionEvenWithAFile) {
    write_credentials({{"access_token", "file-token"}});
    for (const char* value : {"", "  ", "\t\n"}) {
        ScopedEnv key{"KIMI_CODE_API_KEY", value};
        auto usage = fetch();
        ASSERT_FALSE(usage);
        EXPECT_EQ(usage.error(), no_session);
    }
    EXPECT_EQ(server.connections(), 0);
}

// The variable names the folder that directly holds credentials and device_id; no ".kimi-code" is
// added to it.
TEST_F(KimiFetch, HomeFolderFromTheEnvironment) {
    TempDir other;
    test::make_dirs(other.file("credentials"));
    test::write_file(other.file("credentials/kimi-code.json"), R"({"access_token":"other"})");
    test::write_file(other.file("device_id"), "dev-2");
    // Shadows the fixture's cleared variable until the end of this test.
    ScopedEnv dir{"KIMI_CODE_HOME", other.path()};
    ASSERT_TRUE(fetch());
    RecordedRequest request = only_request();
    EXPECT_EQ(request.header("Authorization"), "Bearer other");
    EXPECT_EQ(request.header("X-Msh-Device-Id"), "dev-2");
}

TEST_F(KimiFetch, SessionFileFailuresSendNothing) {
    struct Case {
        const char* label;
        std::optional<std::string> file;
        bool directory;
        std::string error;
    };
    // The rows follow the stages of reading: a file that cannot be opened as one, text that is not
    // JSON, and then JSON without a usable token. The token must be a non-blank string, so 12 is
    // not converted, and a document that is just a string is no session either.
    const Case cases[] = {
        {"missing", std::nullopt, false, not_authorized},
        {"folder", std::nullopt, true, not_authorized},
        {"not JSON", "{\"access_token\":", false, "Неизвестный формат сессии Kimi Code."},
        {"no token", R"({"refresh_token":"r"})", false, no_session},
        {"blank token", R"({"access_token":" "})", false, no_session},
        {"token is a number", R"({"access_token":12})", false, no_session},
        {"not an object", R"("tok")", false, no_session},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = kimi_home + "/credentials/kimi-code.json";
        // Needed between the rows because the folder case leaves a directory where the next case
        // writes a file.
        std::filesystem::remove_all(path);
        if (c.file) test::write_file(path, *c.file);
        if (c.directory) test::make_dirs(path);
        auto usage = fetch();
        ASSERT_FALSE(usage);
        EXPECT_EQ(usage.error(), c.error);
    }
    // Checked once after the loop, so it covers all the rows together.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(KimiFetch, ExpiryLeavesAMinuteOfMargin) {
    // The flag says whether the session is still accepted. At now + 60 it is, at now + 30 it is
    // not, so at least a full minute must remain. Values multiplied by 1000 are taken as
    // milliseconds and give the same verdicts, and a numeric string is read as a number:
    // "1700000030" is now + 30. An expiry that cannot be read, such as "later" or null, does not
    // block the session.
    const test::ExpiryCase cases[] = {
        {now + 30, false},         {now + 60, true},      {(now + 59) * 1000, false},
        {(now + 61) * 1000, true}, {"1700000030", false}, {"later", true},
        {nullptr, true},
    };
    // The callback rewrites the credentials for each expiry value; the last argument is the error
    // expected for the refused ones.
    expect_expiry(
        cases,
        [this](const json& expires_at) {
            write_credentials({{"access_token", "tok"}, {"expires_at", expires_at}});
        },
        expired);
}

TEST_F(KimiFetch, ServiceFailuresNameKimi) {
    ScopedEnv key{"KIMI_CODE_API_KEY", "secret-key-42"};
    // The last row is a successful status with valid JSON whose zero limit gives no window, so it
    // fails in the parser and not in the transport.
    const test::ServiceFailure failures[] = {
        {403, "{}", "Сессия Kimi недоступна. Войдите в его локальный клиент снова."},
        {429, "{}", "Kimi временно ограничил обновления. Повторите позже."},
        {200, R"({"usage":{"limit":0,"used":0}})", "Kimi не вернул корректные лимиты."},
    };
    // Status and reply belong to the fixture's server and are passed along so that each row can
    // set its own answer.
    test::expect_service_failures(failures, status, reply, [this] { return fetch(); });
}

// The key is taken unchanged, so the line break reaches the request builder, which refuses it. The
// message is the general connection text and so repeats no part of the key.
TEST_F(KimiFetch, KeyWithALineBreakIsNeitherSentNorShown) {
    ScopedEnv key{"KIMI_CODE_API_KEY", "secret\nX-Injected: 1"};
    auto usage = fetch();
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error(), "Не удалось связаться с Kimi. Проверьте подключение к интернету.");
    EXPECT_EQ(server.connections(), 0);
}

// The client takes an empty value as unset; the working directory must not stand in.
TEST_F(KimiFetch, EmptyHomeVariableMeansTheHomeFolder) {
    write_credentials({{"access_token", "home-token"}});
    test::write_file(kimi_home + "/device_id", "home-device");
    TempDir work;
    test::make_dirs(work.file("credentials"));
    test::write_file(work.file("credentials/kimi-code.json"), R"({"access_token":"cwd-token"})");
    test::write_file(work.file("device_id"), "cwd-device");
    const std::string previous = std::filesystem::current_path();
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    ScopedEnv dir{"KIMI_CODE_HOME", ""};
    auto usage = fetch();
    ASSERT_EQ(chdir(previous.c_str()), 0);
    ASSERT_TRUE(usage) << usage.error();
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.header("Authorization"), "Bearer home-token");
    EXPECT_EQ(request.header("X-Msh-Device-Id"), "home-device");
}

TEST(KimiUsage, ParsesTheOverallWindowAndTheRateLimits) {
    auto usage = parse_kimi_usage(json::parse(test::fixture("kimi_code", "usage.json")));
    ASSERT_TRUE(usage) << usage.error();
    // Guards the indexing below; a wrong count ends the test at once.
    ASSERT_EQ(usage->windows.size(), 3u);
    // Sorted by remaining: 10 (five-hour), 40 (day), 70 (week).
    const UsageWindow& five_hours = usage->windows[0];
    // The id joins the position in the limits array with the length in minutes, here element 0 and
    // 5 * 60 = 300.
    EXPECT_EQ(five_hours.id, "kimi-rate-0-300");
    EXPECT_EQ(five_hours.name, "Лимит");
    EXPECT_EQ(five_hours.usedPercent, 90.0);
    EXPECT_EQ(five_hours.durationMinutes, 300);
    // The fraction of a second in the reset time must be kept.
    EXPECT_EQ(five_hours.resetsAt, 1777906800.5);
    EXPECT_EQ(usage->windows[1].id, "kimi-rate-1-1440");
    EXPECT_EQ(usage->windows[1].usedPercent, 60.0);
    EXPECT_EQ(usage->windows[1].resetsAt, 1778025600.0);
    EXPECT_EQ(usage->windows[2].id, "kimi-week");
    EXPECT_EQ(usage->windows[2].name, "Все запросы");
    EXPECT_EQ(usage->windows[2].usedPercent, 30.0);
    EXPECT_EQ(usage->windows[2].durationMinutes, 10080);
    EXPECT_EQ(usage->windows[2].resetsAt, 1778371200.0);
    // The remaining fields stay unset, not empty strings or zeros, when the reply gives no such
    // data.
    EXPECT_EQ(usage->email, std::nullopt);
    EXPECT_EQ(usage->plan, std::nullopt);
    EXPECT_EQ(usage->spendUsed, std::nullopt);
    EXPECT_EQ(usage->currency, std::nullopt);
}

// The rows below fill this by position, so the order of the fields matters.
struct ExpectedWindow {
    std::string id, name;
    double used;
    std::optional<std::int64_t> minutes;
    std::optional<double> resets;
};

// Compares position by position, so the expected list must be in sorted order. The ASSERT leaves
// just this helper, not the calling test, but it does protect the indexing from a length mismatch.
void expect_windows(const ProviderUsage& usage, const std::vector<ExpectedWindow>& expected) {
    ASSERT_EQ(usage.windows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(usage.windows[i].id, expected[i].id);
        EXPECT_EQ(usage.windows[i].name, expected[i].name);
        // The percentages are compared exactly, without a tolerance, so a changed order of
        // arithmetic in the parser can show up here.
        EXPECT_EQ(usage.windows[i].usedPercent, expected[i].used);
        EXPECT_EQ(usage.windows[i].durationMinutes, expected[i].minutes);
        EXPECT_EQ(usage.windows[i].resetsAt, expected[i].resets);
    }
}

TEST(KimiUsage, RatioPoolFixtures) {
    struct Case {
        const char* file;
        // The monthly pools have a reset time but no length in minutes, while the week and the
        // five hours have fixed ones.
        std::vector<ExpectedWindow> windows; // by remaining share
    };
    const Case cases[] = {
        // The limits element has a zero limit, so the detail form builds nothing.
        {"top-level-pools.json",
         {{"kimi-month", "Все запросы за месяц", 40.0, std::nullopt, 1792108800.0},
          {"kimi-rate-0-300", "Лимит", 30.0, 300, 1789589492.0},
          {"kimi-month-code", "Код за месяц", 25.0, std::nullopt, 1792108800.0},
          {"kimi-week", "Все запросы", 20.0, 10080, 1789948800.0}}},
        {"wrapped-pools.json",
         {{"kimi-week", "Все запросы", 50.0, 10080, 1790204832.0},
          {"kimi-rate-0-300", "Лимит", 10.0, 300, 1789733232.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto usage = parse_kimi_usage(json::parse(test::fixture("kimi_code", c.file)));
        ASSERT_TRUE(usage) << usage.error();
        expect_windows(*usage, c.windows);
        EXPECT_EQ(usage->currency, std::nullopt);
    }
}

TEST(KimiUsage, DetailFormWinsOverThePools) {
    // Both pools are at zero and would each add a window with 0 % used, so any leak shows up as an
    // extra entry.
    const json pools = {{"limit_5h", {{"used_ratio", 0}}}, {"limit_7d", {{"used_ratio", 0}}}};
    // The pools are placed once at the top level and once under data.quota, the two places where
    // they are looked for.
    const json replies[] = {
        {{"usage", {{"limit", 100}, {"used", 100}}}, {"usages", pools}},
        {{"usage", {{"limit", 100}, {"used", 100}}}, {"data", {{"quota", {{"usages", pools}}}}}},
    };
    for (const json& reply : replies) {
        SCOPED_TRACE(reply.dump());
        auto usage = parse_kimi_usage(reply);
        ASSERT_TRUE(usage) << usage.error();
        expect_windows(*usage, {{"kimi-week", "Все запросы", 100.0, 10080, std::nullopt}});
    }
    // A rate limit alone, even at 0 %, also keeps the pools out.
    auto usage = parse_kimi_usage(json::parse(R"({
        "limits": [{"window": {"duration": 5, "timeUnit": "HOUR"},
                    "detail": {"limit": 10, "used": 0}}],
        "usages": {"limit_7d": {"used_ratio": 0.9}}})"));
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(test::window_percents(*usage),
              (std::vector<std::pair<std::string, double>>{{"kimi-rate-0-300", 0.0}}));
}

TEST(KimiUsage, RatioPools) {
    // Ratios become percentages clamped to 0..100, so 1.5 gives 100 and -0.2 gives 0. The string
    // "0.75" is read, but " 0.1" with its leading space is not. When one spelling is null or has
    // the wrong type, the other is tried. In the tie at 50 the five-hour pool comes first although
    // "limit7d" sorts before "limit_5h" in the JSON object, so the order does not come from the
    // keys. The two maps are never merged: a usable pool at the top level hides the wrapped ones.
    const test::ParsedWindows cases[] = {
        {R"({"usages":{"limit_7d":{"used_ratio":0}}})", {{"kimi-week", 0.0}}},
        {R"({"usages":{"limit_7d":{"used_ratio":"0.75"}}})", {{"kimi-week", 75.0}}},
        {R"({"usages":{"limit_7d":{"used_ratio":1.5},"limit_5h":{"used_ratio":-0.2}}})",
         {{"kimi-week", 100.0}, {"kimi-rate-0-300", 0.0}}},
        {R"({"usages":{"limitMonthTotal":{"usedRatio":0.5},"limitMonthCode":{"usedRatio":0.6}}})",
         {{"kimi-month-code", 60.0}, {"kimi-month", 50.0}}},
        // Either spelling of a pool and of its members.
        {R"({"usages":{"limit_5h":{"usedRatio":0.5},"limit7d":{"used_ratio":0.5}}})",
         {{"kimi-rate-0-300", 50.0}, {"kimi-week", 50.0}}},
        {R"({"usages":{"limit_5h":{"used_ratio":null,"usedRatio":0.4}}})",
         {{"kimi-rate-0-300", 40.0}}},
        {R"({"usages":{"limit_5h":7,"limit5h":{"usedRatio":0.4}}})", {{"kimi-rate-0-300", 40.0}}},
        // A pool without a readable ratio gives no window.
        {R"({"usages":{"limit_5h":{"reset_time":"2026-09-16T20:11:32Z"},
                       "limit_7d":{"used_ratio":" 0.1"},
                       "limit_month_total":{"used_ratio":true},
                       "limit_month_code":{"used_ratio":0.1}}})",
         {{"kimi-month-code", 10.0}}},
        // A top-level map without a usable pool leaves the wrapped one.
        {R"({"usages":[],"data":{"quota":{"usages":{"limit7d":{"usedRatio":0.3}}}}})",
         {{"kimi-week", 30.0}}},
        {R"({"usages":{"limit_7d":{}},"data":{"quota":{"usages":{"limit7d":{"usedRatio":0.3}}}}})",
         {{"kimi-week", 30.0}}},
        {R"({"usages":{"limit_7d":{"used_ratio":0.6}},
             "data":{"quota":{"usages":{"limit5h":{"usedRatio":0.3}}}}})",
         {{"kimi-week", 60.0}}},
        {R"({"usages":{"limit_1d":{"used_ratio":0.3}}})", {}},
        {R"({"data":{"usages":{"limit7d":{"usedRatio":0.3}}}})", {}},
        {R"({"quota":{"usages":{"limit7d":{"usedRatio":0.3}}}})", {}},
    };
    // The rows with an empty list are those that must end in the given error.
    test::expect_parsed_windows(cases, parse_kimi_usage, "Kimi не вернул корректные лимиты.");
}

TEST(KimiUsage, PoolResetTimes) {
    // Each pool shows one rule: a readable reset_time makes the broken resetAt irrelevant, the
    // number 1789948800000 is milliseconds and becomes 1789948800 seconds, and an unreadable
    // "soon" loses the reset time but not the window.
    json reply = json::parse(R"({"usages":{
        "limit_5h":{"used_ratio":0.1,"reset_time":"2026-09-16T20:11:32Z","resetAt":"x"},
        "limit_7d":{"used_ratio":0.2,"resetAt":1789948800000},
        "limit_month_total":{"used_ratio":0.3,"reset_time":"soon"}}})");
    auto usage = parse_kimi_usage(reply);
    ASSERT_TRUE(usage) << usage.error();
    expect_windows(*usage,
                   {{"kimi-month", "Все запросы за месяц", 30.0, std::nullopt, std::nullopt},
                    {"kimi-week", "Все запросы", 20.0, 10080, 1789948800.0},
                    {"kimi-rate-0-300", "Лимит", 10.0, 300, 1789589492.0}});
}

TEST(KimiUsage, OverallDetail) {
    struct Case {
        json usage;
        std::optional<double> used; // nullopt: no window
    };
    // The share is used / limit, or (limit - remaining) / limit when used is absent: (200 - 50) /
    // 200 gives 75. If both are present, used wins. Results are clamped, so 250 of 200 gives 100
    // and 150 remaining of 100 gives 0. The limit must be above zero, which also avoids a division
    // by zero. 1e300 / 1e-300 overflows to infinity and must still end at 100.
    const Case cases[] = {
        {{{"limit", 100}, {"used", 25}}, 25.0},
        {{{"limit", 200}, {"remaining", 50}}, 75.0},
        {{{"limit", "200"}, {"used", "250"}}, 100.0},
        {{{"limit", 100}, {"remaining", 150}}, 0.0},
        {{{"limit", 100}, {"used", 10}, {"remaining", 0}}, 10.0},
        {{{"limit", 0}, {"used", 0}}, std::nullopt},
        {{{"limit", -5}, {"used", 1}}, std::nullopt},
        {{{"limit", 100}}, std::nullopt},
        {{{"used", 5}}, std::nullopt},
        {{{"limit", 1e-300}, {"used", 1e300}}, 100.0},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage.dump());
        // A new vector for each case makes its size tell whether a window was added.
        std::vector<UsageWindow> windows;
        push_kimi_window(windows, &c.usage, "kimi-week", "Все запросы", 10080);
        ASSERT_EQ(windows.size(), c.used ? 1u : 0u);
        if (c.used) {
            EXPECT_EQ(windows[0].usedPercent, *c.used);
        }
    }
}

// Covers how a duration and its unit become minutes, which end up both in the window and in its
// id.
TEST(KimiUsage, RateLimitWindows) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        json window;
        std::string id;
        std::optional<std::int64_t> minutes;
    };
    // Fractions are cut before converting: 2.9 hours count as 2, giving 120, and 150.9 seconds
    // become 150, giving 2 minutes. Seconds never give less than one minute, so 30 and -7200 both
    // yield 1, while -90 minutes stays negative. An unknown unit leaves the length unset with 0 in
    // the id; a missing duration with a known unit gives a real 0. Products beyond 64 bits stop at
    // the nearest end of the range: 1e18 hours would be 6e19 minutes, above the maximum of about
    // 9.2e18.
    const Case cases[] = {
        {{{"duration", 5}, {"timeUnit", "TIME_UNIT_HOUR"}}, "kimi-rate-0-300", 300},
        {{{"duration", "15"}, {"timeUnit", "minute"}}, "kimi-rate-0-15", 15},
        {{{"duration", 2}, {"timeUnit", "TIME_UNIT_DAY"}}, "kimi-rate-0-2880", 2880},
        {{{"duration", 30}, {"timeUnit", "TIME_UNIT_SECOND"}}, "kimi-rate-0-1", 1},
        {{{"duration", 7200}, {"timeUnit", "seconds"}}, "kimi-rate-0-120", 120},
        {{{"duration", 150.9}, {"timeUnit", "SECOND"}}, "kimi-rate-0-2", 2},
        {{{"duration", -90}, {"timeUnit", "MINUTE"}}, "kimi-rate-0--90", -90},
        {{{"duration", -7200}, {"timeUnit", "SECOND"}}, "kimi-rate-0-1", 1},
        {{{"duration", 2.9}, {"timeUnit", "HOUR"}}, "kimi-rate-0-120", 120},
        {{{"duration", 1}, {"timeUnit", "TIME_UNIT_WEEK"}}, "kimi-rate-0-0", std::nullopt},
        {{{"duration", 1}, {"timeUnit", 3}}, "kimi-rate-0-0", std::nullopt},
        {{{"duration", 1}}, "kimi-rate-0-0", std::nullopt},
        {{{"timeUnit", "HOUR"}}, "kimi-rate-0-0", 0},
        // "HOURLY_MINUTE" holds both words; the first in the list wins.
        {{{"duration", 3}, {"timeUnit", "HOURLY_MINUTE"}}, "kimi-rate-0-3", 3},
        // Letters whose capitals are ASCII count, as with full case mapping.
        {{{"duration", 2}, {"timeUnit", "m\u0131nute"}}, "kimi-rate-0-2", 2},
        {{{"duration", 120}, {"timeUnit", "\u017Fecond"}}, "kimi-rate-0-2", 2},
        {{{"duration", 2}, {"timeUnit", "\u0445our"}}, "kimi-rate-0-0", std::nullopt},
        {{{"duration", 1e300}, {"timeUnit", "DAY"}}, "kimi-rate-0-" + std::to_string(max), max},
        {{{"duration", -1e300}, {"timeUnit", "HOUR"}}, "kimi-rate-0-" + std::to_string(min), min},
        {{{"duration", 1e18}, {"timeUnit", "HOUR"}}, "kimi-rate-0-" + std::to_string(max), max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window.dump());
        // The array holds a single element, which is why every expected id starts with position 0.
        json reply = {
            {"limits", {{{"window", c.window}, {"detail", {{"limit", 10}, {"used", 1}}}}}}};
        auto usage = parse_kimi_usage(reply);
        ASSERT_TRUE(usage) << usage.error();
        ASSERT_EQ(usage->windows.size(), 1u);
        EXPECT_EQ(usage->windows[0].id, c.id);
        EXPECT_EQ(usage->windows[0].name, "Лимит");
        EXPECT_EQ(usage->windows[0].durationMinutes, c.minutes);
    }
}

TEST(KimiUsage, PositionsCountEveryElement) {
    json reply = json::parse(R"({"limits":[
        7,
        {"window":{"duration":1,"timeUnit":"HOUR"}},
        {"window":{"duration":1,"timeUnit":"HOUR"},"detail":{"limit":10,"used":5}}
    ]})");
    // The number 7 and the element without a detail give no window but still take positions 0 and
    // 1. The usable element therefore keeps index 2, and its id does not depend on whether its
    // neighbours are readable.
    auto usage = parse_kimi_usage(reply);
    ASSERT_TRUE(usage) << usage.error();
    ASSERT_EQ(usage->windows.size(), 1u);
    EXPECT_EQ(usage->windows[0].id, "kimi-rate-2-60");
}

TEST(KimiUsage, NoUsableDetailIsInvalidLimits) {
    // Missing fields, a wrong top-level type, a zero limit beside limits that are not an array,
    // and a detail without a limit all lead to the same error, never to a success with an empty
    // list.
    for (const char* reply : {R"({})", R"([])", R"({"usage":{"limit":0},"limits":{}})",
                              R"({"limits":[{"detail":{"used":1}}]})"}) {
        SCOPED_TRACE(reply);
        auto usage = parse_kimi_usage(json::parse(reply));
        ASSERT_FALSE(usage);
        EXPECT_EQ(usage.error(), "Kimi не вернул корректные лимиты.");
    }
}

TEST(KimiUsage, SortsByRemainingAndKeepsTiesInReplyOrder) {
    json reply = json::parse(R"({
        "usage": {"limit": 100, "used": 30},
        "limits": [
            {"window": {"duration": 1, "timeUnit": "HOUR"}, "detail": {"limit": 100, "used": 90}},
            {"window": {"duration": 2, "timeUnit": "HOUR"}, "detail": {"limit": 100, "used": 60}},
            {"window": {"duration": 3, "timeUnit": "HOUR"}, "detail": {"limit": 10, "used": 3}}
        ]})");
    // The remaining shares are 70 for the overall window and 10, 40 and 70 for the rate limits.
    // The two at 70 must keep the order in which they were added, the overall window first.
    auto usage = parse_kimi_usage(reply);
    ASSERT_TRUE(usage) << usage.error();
    std::vector<std::string> ids;
    for (const UsageWindow& window : usage->windows)
        ids.push_back(window.id);
    // ElementsAre checks the order as well as the contents, so an unstable sort that swapped the
    // tie would fail here.
    EXPECT_THAT(ids, ::testing::ElementsAre("kimi-rate-0-60", "kimi-rate-1-120", "kimi-week",
                                            "kimi-rate-2-180"));
}

} // namespace
} // namespace vornatil
