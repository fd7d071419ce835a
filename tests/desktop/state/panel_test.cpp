/*
 * Checks how a state snapshot becomes the entries, JSON text and tray strings shown outside the
 * main window. Provider states built by `view` and `window` go into a `StateSnapshot`;
 * `next_panel_entry` reduces them one at a time to a name, a remaining percentage and a stale
 * flag, and `build_panel_state` gathers the entries with a time and the application path. The tray
 * tests start from ready-made entries instead. Times are passed in as arguments, so no result here
 * depends on the clock.
 */
#include "desktop/state/panel.hpp"

#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <unistd.h>

namespace vornatil {
namespace {

constexpr double now = 1'766'300'000.0;

// Builds a provider that has usage and no error; cases without usage construct `ProviderState`
// directly. `name` is used twice, so it is copied and not moved.
ProviderState view(std::string name, bool enabled, std::vector<UsageWindow> windows,
                   bool stale = false) {
    ProviderState s{name, enabled, std::nullopt, std::nullopt, stale};
    ProviderUsage u;
    u.provider = name;
    u.updatedAt = now;
    u.windows = std::move(windows);
    s.usage = std::move(u);
    return s;
}

// `used` is a percentage already spent, while entries report what is left. `resets` is on the same
// scale as `now`, and none means the window cannot expire.
UsageWindow window(std::string id, double used, std::optional<double> resets = std::nullopt) {
    return {std::move(id), "n", used, std::nullopt, resets};
}

TEST(PanelEntry, FollowsTheEntryRule) {
    struct Case {
        const char* name;
        ProviderState view;
        std::map<std::string, std::string> selected;
        std::optional<double> remaining;
        // Separate from `remaining`: a figure that is not a number, or a provider with no windows,
        // gives no figure without counting as stale.
        bool stale;
    };
    // Subtraction comes before rounding: 57.5 used leaves 42.5, which gives 43, where rounding
    // first would give 100 - 58 = 42. It also rules out rounding halves to even, which would give
    // 42. 140 used leaves -40, held at 0. A reset equal to `now` already counts as reached; one
    // second later does not.
    const Case cases[] = {
        {"first window",
         view("Codex", true, {window("a", 58.0), window("b", 10.0)}),
         {},
         42.0,
         false},
        {"selected window",
         view("Codex", true, {window("a", 58.0), window("b", 10.0)}),
         {{"Codex", "b"}},
         90.0,
         false},
        {"selected id gone: first window",
         view("Codex", true, {window("a", 58.0)}),
         {{"Codex", "gone"}},
         42.0,
         false},
        {"half rounds away from zero", view("Codex", true, {window("a", 57.5)}), {}, 43.0, false},
        {"42.5 used gives 58", view("Codex", true, {window("a", 42.5)}), {}, 58.0, false},
        {"0.5 used gives 100", view("Codex", true, {window("a", 0.5)}), {}, 100.0, false},
        {"all used gives 0", view("Codex", true, {window("a", 100.0)}), {}, 0.0, false},
        {"over 100 used clamps", view("Codex", true, {window("a", 140.0)}), {}, 0.0, false},
        {"not a number", view("Codex", true, {window("a", std::nan(""))}), {}, std::nullopt, false},
        {"stale view", view("Codex", true, {window("a", 10.0)}, true), {}, std::nullopt, true},
        {"reset reached", view("Codex", true, {window("a", 10.0, now)}), {}, std::nullopt, true},
        {"reset ahead", view("Codex", true, {window("a", 10.0, now + 1.0)}), {}, 90.0, false},
        {"reset not a number",
         view("Codex", true, {window("a", 10.0, std::nan(""))}),
         {},
         90.0,
         false},
        {"no windows", view("Codex", true, {}), {}, std::nullopt, false},
        {"no usage",
         ProviderState{"Codex", true, std::nullopt, std::nullopt, true},
         {},
         std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateSnapshot snapshot;
        snapshot.preferences.selectedWindows = c.selected;
        snapshot.providers = {c.view};
        // A cursor that the call moves past the entry it returns; start it at zero for each
        // snapshot.
        std::size_t position = 0;
        const auto entry = next_panel_entry(position, snapshot, now);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->name, "Codex");
        EXPECT_EQ(entry->remaining, c.remaining);
        EXPECT_EQ(entry->stale, c.stale);
        // With a single provider the second call must come back empty, which is how a caller's
        // loop ends.
        EXPECT_FALSE(next_panel_entry(position, snapshot, now));
    }
}

// Disabled services stand both first and between enabled ones, so skipping has to work at the
// start and midway, keeping the order of the rest.
TEST(PanelEntry, SkipsDisabledServices) {
    StateSnapshot snapshot;
    snapshot.providers = {
        view("Codex", false, {window("a", 1.0)}), view("Cursor", true, {window("a", 1.0)}),
        view("Claude", false, {window("a", 1.0)}), view("Kimi", true, {window("a", 1.0)})};
    const PanelState panel = build_panel_state(snapshot, now);
    ASSERT_EQ(panel.providers.size(), 2u);
    EXPECT_EQ(panel.providers[0].name, "Cursor");
    EXPECT_EQ(panel.providers[1].name, "Kimi");
}

TEST(PanelFile, SortedCompactJsonAndSignature) {
    // Must be set before `build_panel_state`, which stores the path in the result. The quote in it
    // checks JSON escaping.
    test::ScopedEnv image("APPIMAGE", "/opt/Вор\"натил.AppImage");
    StateSnapshot snapshot;
    snapshot.providers = {view("Codex", true, {window("a", 58.0)}),
                          ProviderState{"Cursor", true, std::nullopt, "e", true}};
    // A quarter is exact in binary, so the expected text can hold the time digit for digit.
    const PanelState panel = build_panel_state(snapshot, 1766300000.25);
    EXPECT_EQ(compact_json(panel_state_json(panel)),
              R"({"appPath":"/opt/Вор\"натил.AppImage","providers":[)"
              R"({"name":"Codex","remaining":42.0,"stale":false},)"
              R"({"name":"Cursor","remaining":null,"stale":true}],)"
              R"("updatedAt":1766300000.25,"version":1})");
    // The signature covers the selected service and the entries but neither the time nor the path,
    // so a new `updatedAt` alone does not change it.
    EXPECT_EQ(panel_signature("Codex", panel.providers),
              R"(Codex|[{"name":"Codex","remaining":42.0,"stale":false},)"
              R"({"name":"Cursor","remaining":null,"stale":true}])");
    // Values JSON cannot carry: infinity becomes null, and the byte 0xff, which is not valid
    // UTF-8, becomes U+FFFD, the bytes EF BF BD.
    PanelState odd = panel;
    odd.updatedAt = std::numeric_limits<double>::infinity();
    odd.providers.clear();
    odd.appPath = "/bad\xff";
    EXPECT_EQ(
        compact_json(panel_state_json(odd)),
        "{\"appPath\":\"/bad\xEF\xBF\xBD\",\"providers\":[],\"updatedAt\":null,\"version\":1}");
}

TEST(PanelFile, AppPathFromAppImageOrTheExecutable) {
    {
        test::ScopedEnv image("APPIMAGE", "");
        EXPECT_EQ(app_path(), ""); // set but empty still counts
    }
    // Unset rather than empty, which is what sends `app_path` to the executable's own path. The
    // block above has ended, so its override is gone.
    test::ScopedEnv image("APPIMAGE", std::nullopt);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    // Stops the test on a failed call, as -1 cast to `size_t` would ask for an enormous string.
    // `readlink` adds no terminating NUL, so the length has to be passed along.
    ASSERT_GT(n, 0);
    EXPECT_EQ(app_path(), std::string(self, static_cast<std::size_t>(n)));
}

TEST(TrayText, TooltipAndValue) {
    const std::vector<PanelEntry> two = {{"Codex", 42.0, false}, {"Cursor", std::nullopt, true}};
    EXPECT_EQ(tray_tooltip(two), "Codex: 42% осталось · Cursor: нет свежих данных");
    EXPECT_EQ(tray_tooltip({}), "Vornatil: выберите сервисы");
    EXPECT_EQ(tray_value(two, "Codex"), 42u);
    EXPECT_EQ(tray_value(two, "Cursor"), std::nullopt); // selected but without a figure
    EXPECT_EQ(tray_value(two, "Claude"), 42u);          // selected disabled: the first entry
    EXPECT_EQ(tray_value({}, "Codex"), std::nullopt);
    // The figure is limited to the range of a 32-bit unsigned integer: 1e12 gives the maximum and
    // -3 gives 0. Converting such doubles directly would be undefined behaviour.
    EXPECT_EQ(tray_value({{"Codex", 1e12, false}}, "Codex"), 4294967295u);
    EXPECT_EQ(tray_value({{"Codex", -3.0, false}}, "Codex"), 0u);
}

} // namespace
} // namespace vornatil
