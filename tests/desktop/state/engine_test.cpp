/*
 * Checks how `load_engine` builds its starting state from the preferences and history files, and
 * how `save_preferences` and the two error setters report trouble afterwards. The fixture points
 * XDG_DATA_HOME at a temporary directory, so files written with `put` are the ones a following
 * `load_engine` call reads. Preferences and history failures share one visible text,
 * `persistence_error`, which the tests follow through failure and recovery. The remaining tests
 * cover the exact matching of service names and window ids.
 */
#include "desktop/state/engine.hpp"

#include "tests/support/test_env.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vornatil {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Members are initialised in declaration order and both `xdg` and `dir` read `home`, so `home`
// must stay first. Destruction runs in reverse, so the override ends before the directory object
// goes.
class EngineTest : public ::testing::Test {
  protected:
    TempDir home;
    ScopedEnv xdg{"XDG_DATA_HOME", home.path()};
    // Only a path: nothing creates the directory until `put` or a save does, so a test can check
    // that loading alone leaves it absent.
    std::string dir = home.file("Vornatil");
    std::string file(const char* name) const { return dir + "/" + name; }
    void put(const char* name, std::string_view content) {
        test::make_dirs(dir);
        test::write_file(file(name), content);
    }
};

// Names one service the engine knows and one it does not, and leaves out Cursor, which is on by
// default. That tells values read from the file apart from defaults filled in.
constexpr const char* good_preferences =
    R"({"enabled":{"Codex":true,"Nobody":true},"selectedProvider":"Kimi","selectedWindows":{},)"
    R"("chart":"burn","miniPanel":false,"autostart":true})";
constexpr const char* good_history = R"({"version":2,"series":{}})";

TEST_F(EngineTest, StartsFromDefaultsWithoutFiles) {
    const auto engine = load_engine(std::vector<std::string>{"vornatil"});
    EXPECT_EQ(engine->state.preferences, default_preferences());
    EXPECT_FALSE(engine->state.persistence_error);
    EXPECT_EQ(engine->state.history.version, 2u);
    EXPECT_TRUE(engine->state.history.series.empty());
    EXPECT_FALSE(engine->smoke_test);
    EXPECT_FALSE(engine->refreshing);
    // Gathered in iteration order, so the comparison below checks the order of the services as
    // well as which ones are present.
    std::vector<std::string> keys;
    for (const auto& [name, state] : engine->state.providers) {
        keys.push_back(name);
        EXPECT_EQ(state.provider, name);
        EXPECT_FALSE(state.usage);
        EXPECT_FALSE(state.error);
        EXPECT_EQ(state.enabled, name == "Codex" || name == "Cursor");
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Antigravity", "Claude", "Codex", "Cursor", "Kimi"}));
    EXPECT_FALSE(std::filesystem::exists(dir)); // nothing written at start
}

// The provider list comes from the known services, not from the file: "Nobody" stays in the
// `enabled` map but gets no provider state.
TEST_F(EngineTest, ReadsBothFiles) {
    put("preferences.json", good_preferences);
    put("usage-history-v2.json", good_history);
    const auto engine = load_engine(std::vector<std::string>{});
    EXPECT_EQ(engine->state.preferences.selectedProvider, "Kimi");
    EXPECT_EQ(engine->state.preferences.enabled.size(), 2u); // not completed
    EXPECT_TRUE(engine->state.providers.at("Codex").enabled);
    // Missing from the file's map means off, even though the defaults have Cursor on.
    EXPECT_FALSE(engine->state.providers.at("Cursor").enabled);
    EXPECT_FALSE(engine->state.providers.contains("Nobody"));
    EXPECT_FALSE(engine->state.persistence_error);
    EXPECT_FALSE(engine->state.history_refused);
}

// One bad value refuses the whole file. The first text differs from the defaults by a readable
// `Codex: false` besides its bad `miniPanel`, so keeping the readable keys would fail the
// comparison.
TEST_F(EngineTest, BadPreferencesFallBackSilently) {
    for (
        const char* content :
        {R"({"enabled":{"Codex":false},"selectedProvider":"Codex","selectedWindows":{},"chart":"remaining","miniPanel":"yes","autostart":false})",
         "not json", ""}) {
        SCOPED_TRACE(content);
        put("preferences.json", content);
        const auto engine = load_engine(std::vector<std::string>{});
        EXPECT_EQ(engine->state.preferences, default_preferences());
        EXPECT_FALSE(engine->state.persistence_error);
        EXPECT_EQ(test::read_file(file("preferences.json")), content); // left on disk
    }
}

// Unlike bad preferences, an unusable history is reported to the user and marked with
// `history_refused`. An absent file is not a refusal: the test without files expects no error.
TEST_F(EngineTest, RefusedHistoryIsReportedAndMarked) {
    struct Case {
        const char* name;
        // A function rather than a text, since one case needs a directory where the file belongs.
        std::function<void()> make;
    };
    const Case cases[] = {
        {"version 1", [&] { put("usage-history-v2.json", R"({"version":1,"series":{}})"); }},
        {"corrupt", [&] { put("usage-history-v2.json", "{\"version\":2,"); }},
        {"a directory",
         [&] {
             std::filesystem::remove_all(file("usage-history-v2.json"));
             test::make_dirs(file("usage-history-v2.json"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `remove_all` copes with a file, a directory or nothing at this path, so the cases do not
        // depend on their order.
        std::filesystem::remove_all(file("usage-history-v2.json"));
        c.make();
        const auto engine = load_engine(std::vector<std::string>{});
        EXPECT_EQ(engine->state.persistence_error, history_unreadable_text);
        EXPECT_TRUE(engine->state.history_refused);
        EXPECT_TRUE(engine->state.history.series.empty());
        // The replacement is an empty version 2 history; the 1 read in the first case is not
        // carried over.
        EXPECT_EQ(engine->state.history.version, 2u);
    }
}

TEST_F(EngineTest, SmokeTestFlagNeedsTheExactArgument) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"vornatil", "--smoke-test"}, true},
        {{"--smoke-test"}, true}, // the program path counts too
        {{"vornatil", "--smoke-test=1"}, false},
        {{"vornatil", "--Smoke-Test"}, false},
        {{"vornatil", "-smoke-test"}, false},
        {{}, false},
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(load_engine(args)->smoke_test, expected) << ::testing::PrintToString(args);
}

TEST_F(EngineTest, SavesPreferencesAndReportsOnlyItsOwnFailure) {
    const auto engine = load_engine(std::vector<std::string>{});
    // Differs from the default "remaining", so the saved file has to reflect the state in memory.
    engine->state.preferences.chart = "burn";
    ASSERT_TRUE(save_preferences(*engine));
    // Taken from the serializer, as this test is about where and when the text is written; its
    // exact form is pinned in the preferences tests.
    std::string expected;
    serialize_preferences(expected, engine->state.preferences);
    EXPECT_EQ(test::read_file(file("preferences.json")), expected);

    // A directory in the way of the rename: the write fails at its last step.
    std::filesystem::remove(file("preferences.json"));
    test::make_dirs(file("preferences.json") + "/blocker");
    const auto failed = save_preferences(*engine);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Данные доступны в памяти, но не сохраняются на диск.");
    // The same text is returned to the caller and left in the shared state.
    EXPECT_EQ(engine->state.persistence_error, failed.error());

    // A history failure shown meanwhile is not cleared by a good preferences save.
    set_history_error(engine->state, "Не удалось создать папку данных.");
    // Clears the blocking directory so that the next save can succeed; it is not empty, so a plain
    // `remove` would fail.
    std::filesystem::remove_all(file("preferences.json"));
    ASSERT_TRUE(save_preferences(*engine));
    EXPECT_EQ(engine->state.persistence_error, "Не удалось создать папку данных.");
    set_history_error(engine->state, std::nullopt);
    // Also shows that the good save dropped the preferences error: had it still stood, it would
    // have come back once the history error was cleared.
    EXPECT_FALSE(engine->state.persistence_error);
}

// The two errors are held separately and the one set last is shown. With "p" then "h", clearing
// "h" brings "p" back, and only clearing both leaves nothing.
TEST(PersistenceError, ShowsTheLatestFailureStillStanding) {
    EngineData data;
    set_preferences_error(data, "p");
    EXPECT_EQ(data.persistence_error, "p");
    set_history_error(data, "h");
    EXPECT_EQ(data.persistence_error, "h");
    set_history_error(data, std::nullopt);  // a good history save
    EXPECT_EQ(data.persistence_error, "p"); // the preferences are still not on disk
    set_preferences_error(data, std::nullopt);
    EXPECT_FALSE(data.persistence_error);
}

// The refused names differ by case, a trailing space, an extra word or an extra letter, so neither
// a prefix match nor trimming would pass.
TEST(KnownService, ComparesWholeTextsExactly) {
    for (const char* name : {"Codex", "Cursor", "Claude", "Kimi", "Antigravity"})
        EXPECT_TRUE(is_known_service(name)) << name;
    for (const char* name : {"codex", "Codex ", "Kimi Code", "", "Codexx"})
        EXPECT_FALSE(is_known_service(name)) << name;
}

TEST(WindowId, MatchesExactly) {
    // Both ids begin with "kimi", so a prefix search would wrongly accept the shorter text below.
    const std::vector<UsageWindow> windows = {{"kimi-week", "Неделя", 1.0, {}, {}},
                                              {"kimi-5h", "5 часов", 2.0, {}, {}}};
    EXPECT_TRUE(has_window_id(windows, "kimi-5h"));
    EXPECT_FALSE(has_window_id(windows, "kimi"));
    EXPECT_FALSE(has_window_id(windows, "Kimi-5h"));
    EXPECT_FALSE(has_window_id({}, ""));
}

} // namespace
} // namespace vornatil
