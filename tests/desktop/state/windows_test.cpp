/*
 * Drives the window, tray and menu handlers against a FakeShell and checks what the shell
 * recorded: positions, visibility, events, spawned jobs and exit requests. The handlers take their
 * settings and the time of the last refresh from a shared Engine, which the tests change before a
 * call and read again afterwards. Its clock stands still and its fetch fails at once, so results
 * depend on neither real time nor the network. Preferences are written under a temporary data
 * directory, where one test reads the file back.
 */
#include "desktop/state/windows.hpp"

#include "desktop/state/publish.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/test_env.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vornatil {
namespace {

using test::FakeShell;

std::shared_ptr<Engine> make_engine() {
    auto engine = std::make_shared<Engine>();
    engine->state.preferences = default_preferences();
    for (const auto& name : all_providers())
        engine->state.providers[name] =
            ProviderState{name, false, std::nullopt, std::nullopt, true};
    // A constant time makes ages exact: a last_refresh of now() - 10 stays ten seconds old however
    // long the test runs.
    engine->clock = [] { return 1'000'000.0; };
    engine->fetch = [](std::string_view, std::stop_token) -> Result<ProviderUsage> {
        return fail("нет");
    };
    return engine;
}

class WindowsTest : public ::testing::Test {
  protected:
    // Declaration order matters: the directory must exist before xdg takes its path, and members
    // go in reverse order, so xdg is destroyed while the directory is still there.
    test::TempDir data;
    test::ScopedEnv xdg{"XDG_DATA_HOME", data.path()};
    FakeShell shell;
    std::shared_ptr<Engine> engine = make_engine();
};

// At scale 1 the target lies 424 left of the click and 672 above it, then is held inside the
// monitor that contains the click. In the second row 900 - 424 = 476 fits, while 10 - 672 is
// negative and becomes 0. In the first, 940 - 424 = 516 is pulled back to 512. At scale 1.25 the
// offset grows to 530, and the resulting 420 is pulled back to 400. With no containing monitor,
// 1000.9 - 672 = 328.9 becomes 328, values beyond the 32-bit range stop at its ends, and NaN gives
// 0.
TEST(TrayClickTarget, PlacementTable) {
    const Monitor one{0, 0, 960, 900, 1.0};
    const Monitor second{960, 0, 960, 900, 1.0};
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, y, scale;
        std::vector<Monitor> monitors;
        PixelPoint expected;
    } cases[] = {
        {940, 890, 1.0, {one}, {512, 192}},
        {900, 10, 1.0, {one}, {476, 0}},
        {950, 890, 1.25, {one}, {400, 27}},
        {970, 890, 1.0, {one, second}, {960, 192}},
        {390, 590, 1.0, {{0, 0, 400, 600, 1.0}}, {0, 0}},
        // Outside every monitor: unclamped, cut toward zero.
        {423.5, 1000.9, 1.0, {one}, {0, 328}},
        {448.9, 672.5, 1.0, {}, {24, 0}},
        {1e12, -1e12, 1.0, {}, {2147483647, -2147483648}},
        {std::nan(""), 5, 1.0, {one}, {0, -667}},
        {inf, 5, 1.0, {}, {2147483647, -667}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " scale " << c.scale);
        EXPECT_EQ(tray_click_target(c.x, c.y, c.scale, c.monitors), c.expected);
    }
}

TEST_F(WindowsTest, MainWindowPlacedFromThePrimaryMonitor) {
    // Positions are logical, so 3840 by 2160 at scale 2 must give the same place as 1920 by 1080
    // at scale 1. On the 400 by 600 monitor both coordinates stop at 0 instead of going negative.
    const std::pair<Monitor, WindowPosition> cases[] = {
        {{0, 0, 1920, 1080, 1.0}, {1452, 340}},
        {{0, 0, 3840, 2160, 2.0}, {1452, 340}},
        {{0, 0, 400, 600, 1.0}, {0, 0}},
    };
    shell.add_window("main");
    for (const auto& [monitor, expected] : cases) {
        shell.set_monitors({monitor}, 0);
        position_main_window(shell);
        const auto window = shell.window("main");
        ASSERT_TRUE(window->position);
        EXPECT_EQ(window->unit, PixelUnit::logical);
        EXPECT_DOUBLE_EQ(window->position->x, expected.x);
        EXPECT_DOUBLE_EQ(window->position->y, expected.y);
    }
    FakeShell no_main;
    no_main.set_monitors({{0, 0, 100, 100, 1.0}}, 0);
    position_main_window(no_main); // nothing to move, nothing fails
}

TEST_F(WindowsTest, MiniPanelCreatedOncePlacedAndHidden) {
    shell.set_monitors({{0, 0, 1920, 1080, 1.0}}, 0);
    engine->state.preferences.miniPanel = false;
    // With the panel off and no window yet, the call succeeds and creates nothing.
    ASSERT_TRUE(apply_mini_panel(shell, *engine));
    EXPECT_FALSE(shell.window("mini"));

    engine->state.preferences.miniPanel = true;
    ASSERT_TRUE(apply_mini_panel(shell, *engine));
    auto mini = shell.window("mini");
    ASSERT_TRUE(mini && mini->spec);
    EXPECT_EQ(mini->spec->page, "mini.html");
    EXPECT_EQ(mini->spec->title, "Vornatil - остаток лимитов");
    EXPECT_EQ(mini->spec->width, 400);
    EXPECT_FALSE(mini->spec->decorations);
    EXPECT_TRUE(mini->spec->always_on_top && mini->spec->skip_taskbar && mini->spec->resizable);
    EXPECT_TRUE(mini->visible);
    // Without a stored position the place comes from the monitor: 1920 - 420 = 1500 and 1080 - 110
    // = 970.
    EXPECT_DOUBLE_EQ(mini->position->x, 1500);
    EXPECT_DOUBLE_EQ(mini->position->y, 970);

    // A stored position replaces the computed one on the window that already exists, and is in
    // physical pixels. The fraction is cut toward zero, so -50.7 gives -50, and 1e12 stops at the
    // largest 32-bit integer.
    engine->state.preferences.miniPosition = MiniPosition{-50.7, 1e12};
    ASSERT_TRUE(apply_mini_panel(shell, *engine));
    mini = shell.window("mini");
    EXPECT_EQ(mini->unit, PixelUnit::physical);
    EXPECT_DOUBLE_EQ(mini->position->x, -50);
    EXPECT_DOUBLE_EQ(mini->position->y, 2147483647);

    // Turning the panel off hides the window but keeps it, so the lookup below still finds it.
    engine->state.preferences.miniPanel = false;
    ASSERT_TRUE(apply_mini_panel(shell, *engine));
    EXPECT_FALSE(shell.window("mini")->visible);
}

TEST_F(WindowsTest, MiniPanelFailures) {
    engine->state.preferences.miniPanel = true;
    shell.set_failing(FakeShell::Op::create);
    EXPECT_EQ(apply_mini_panel(shell, *engine).error(), "Не удалось открыть мини-панель.");
    // Creation has to work again before the show failure can be reached.
    shell.set_failing(FakeShell::Op::create, false);
    shell.set_failing(FakeShell::Op::show);
    EXPECT_EQ(apply_mini_panel(shell, *engine).error(), "Не удалось показать мини-панель.");
    // A failed show leaves the created window in place.
    EXPECT_TRUE(shell.window("mini"));
}

TEST_F(WindowsTest, WindowEvents) {
    shell.add_window("main", true);
    shell.add_window("mini", true);
    // For "mini" a close request returns true and only hides the window, which must still exist
    // for the next lookup.
    EXPECT_TRUE(on_window_event(shell, *engine, "mini", {WindowEventKind::close_requested}));
    EXPECT_FALSE(shell.window("mini")->visible);
    EXPECT_FALSE(on_window_event(shell, *engine, "main",
                                 {.kind = WindowEventKind::focus_changed, .focused = true}));
    EXPECT_TRUE(shell.window("main")->visible);
    // Here focused is left at its default, which must count as lost focus: "main" hides.
    on_window_event(shell, *engine, "main", {.kind = WindowEventKind::focus_changed});
    EXPECT_FALSE(shell.window("main")->visible);

    on_window_event(shell, *engine, "mini", {WindowEventKind::moved, 120, -5});
    EXPECT_EQ(engine->state.preferences.miniPosition, (MiniPosition{120, -5}));
    // Reading the file back shows that the move reached the disk during the event, not just the
    // state in memory.
    const std::string saved = test::read_file(data.path() + "/Vornatil/preferences.json");
    EXPECT_NE(saved.find("\"miniPosition\":[120.0,-5.0]"), std::string::npos);
    // A move of "main" stores nothing.
    on_window_event(shell, *engine, "main", {WindowEventKind::moved, 1, 1});
    EXPECT_EQ(engine->state.preferences.miniPosition, (MiniPosition{120, -5}));
}

TEST_F(WindowsTest, TrayClickShowsAtTheClickOrHides) {
    shell.add_window("main");
    shell.set_monitors({{0, 0, 960, 900, 1.0}}, 0);
    engine->state.last_refresh = engine->now() - 10; // no refresh due
    // Left press, right release and double click must all be ignored. Reacting to the press as
    // well as the release would toggle the window twice for one click.
    on_tray_icon_event(shell, engine,
                       {TrayEventKind::click, MouseButton::left, ButtonState::pressed, 940, 890});
    on_tray_icon_event(shell, engine,
                       {TrayEventKind::click, MouseButton::right, ButtonState::released, 940, 890});
    on_tray_icon_event(
        shell, engine,
        {TrayEventKind::double_click, MouseButton::left, ButtonState::released, 940, 890});
    EXPECT_FALSE(shell.window("main")->visible);

    on_tray_icon_event(shell, engine,
                       {TrayEventKind::click, MouseButton::left, ButtonState::released, 940, 890});
    auto main = shell.window("main");
    EXPECT_TRUE(main->visible && main->focused);
    // The same click and monitor as the first row of the placement table, so the same 512, 192.
    EXPECT_DOUBLE_EQ(main->position->x, 512);
    EXPECT_DOUBLE_EQ(main->position->y, 192);
    EXPECT_EQ(shell.spawned(), 0u);

    on_tray_icon_event(shell, engine,
                       {TrayEventKind::click, MouseButton::left, ButtonState::released, 10, 10});
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_DOUBLE_EQ(shell.window("main")->position->x, 512); // not moved when hiding
}

TEST_F(WindowsTest, MenuItems) {
    shell.add_window("main");
    engine->state.last_refresh = engine->now(); // "open" must not refresh
    on_menu_event(shell, engine, "open");
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_EQ(shell.spawned(), 0u);

    // last_refresh equals now() here, yet a job must still be spawned.
    on_menu_event(shell, engine, "refresh"); // no age test
    EXPECT_EQ(shell.spawned(), 1u);

    // The flag is compared with its earlier value, so the test holds whichever way the default is
    // set.
    const bool before = engine->state.preferences.miniPanel;
    on_menu_event(shell, engine, "mini");
    EXPECT_NE(engine->state.preferences.miniPanel, before);
    EXPECT_FALSE(shell.events_named("usage-updated").empty());

    // An unknown id must not fall through to quitting; only "quit" asks for an exit, with code 0.
    on_menu_event(shell, engine, "other");
    EXPECT_TRUE(shell.exit_requests().empty());
    on_menu_event(shell, engine, "quit");
    EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});
}

} // namespace
} // namespace vornatil
