/*
 * Runs publish_state against a fake shell, a temporary data folder and a clock set by hand. A
 * publish takes a snapshot of the engine, emits it as a state event, and then decides whether the
 * panel file and the tray need renewing. That decision rests on a signature of the shown content
 * and the time of the last write, both kept in the engine's state. The tests change usage or
 * preferences under the engine's mutex, publish, and read the outcome from the shell and the disk;
 * the last two do so from several threads.
 */
#include "desktop/state/publish.hpp"

#include "desktop/state/panel.hpp"
#include "desktop/state/snapshot.hpp"
#include "desktop/state/tray_icon.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/test_env.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace vornatil {
namespace {

using test::FakeShell;

// The constructor body runs after all members are initialised, so load_engine already sees the
// temporary XDG_DATA_HOME. The clock lambda holds this, so the engine's clock must not be called
// once the fixture is gone.
class PublishTest : public ::testing::Test {
  protected:
    PublishTest() {
        engine = load_engine(std::vector<std::string>{});
        engine->clock = [this] { return clock.load(); };
        shell.add_window("main");
        shell.add_tray(tray_id);
    }
    // The remaining figure the tests expect is 100 minus used, so 58 gives 42. The window id is
    // the name plus "-w", which makes the history key "Codex|Codex-w". The lock lets worker
    // threads call this while others publish; an unknown name makes at() throw.
    void set_usage(const std::string& name, double used) {
        std::lock_guard lock(engine->mutex);
        ProviderUsage u;
        u.provider = name;
        u.updatedAt = clock.load();
        u.windows = {{name + "-w", "w", used, std::nullopt, std::nullopt}};
        engine->state.providers.at(name).usage = u;
    }
    // The flag is held twice, in the preferences and in the service's own state. Both are set
    // under one lock so that a snapshot taken on another thread cannot see them disagree.
    void enable(const std::string& name, bool on) {
        std::lock_guard lock(engine->mutex);
        engine->state.preferences.enabled[name] = on;
        engine->state.providers.at(name).enabled = on;
    }
    std::string panel_path() const { return home.file("Vornatil/panel-state.json"); }
    nlohmann::json panel() const { return nlohmann::json::parse(test::read_file(panel_path())); }
    std::size_t tray_sets() const { return shell.tray(tray_id)->images.size(); }

    // Must stay ahead of xdg, whose initialiser reads its path. Destruction runs in reverse, so
    // the environment is restored before the folder goes.
    test::TempDir home;
    test::ScopedEnv xdg{"XDG_DATA_HOME", home.path()};
    test::ScopedEnv image{"APPIMAGE", "/opt/vornatil.AppImage"};
    test::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", std::nullopt};
    std::atomic<double> clock{1'766'300'000.0};
    std::shared_ptr<Engine> engine;
    FakeShell shell;
};

TEST_F(PublishTest, FirstPublishWritesTheFileAndSetsTheTray) {
    set_usage("Codex", 58.0);
    publish_state(shell, *engine);

    const auto events = shell.events_named(state_event);
    ASSERT_EQ(events.size(), 1u);
    std::string expected;
    serialize_state(expected, snapshot_state(*engine, false));
    EXPECT_EQ(events[0].payload, expected);

    // Compared byte for byte: 100 - 58 leaves 42.0 for Codex, while Cursor has no usage and so
    // gets null and counts as stale.
    EXPECT_EQ(test::read_file(panel_path()), R"({"appPath":"/opt/vornatil.AppImage","providers":[)"
                                             R"({"name":"Codex","remaining":42.0,"stale":false},)"
                                             R"({"name":"Cursor","remaining":null,"stale":true}],)"
                                             R"("updatedAt":1766300000.0,"version":1})");
    const auto tray = *shell.tray(tray_id);
    EXPECT_EQ(tray.tooltips,
              std::vector<std::string>{"Codex: 42% осталось · Cursor: нет свежих данных"});
    ASSERT_EQ(tray.images.size(), 1u);
    EXPECT_EQ(tray.images[0].rgba, render_tray_icon(42u).rgba);
    EXPECT_EQ(engine->state.last_panel_write, clock.load());
}

TEST_F(PublishTest, RewritesOnChangeOrAfter300Seconds) {
    set_usage("Codex", 58.0);
    publish_state(shell, *engine);
    // With the file gone, its existence after a later publish proves that this publish wrote it.
    std::filesystem::remove(panel_path());

    clock = clock + 299.0; // same content, within 300 s: the event only
    publish_state(shell, *engine);
    EXPECT_EQ(shell.events_named(state_event).size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(panel_path()));
    EXPECT_EQ(tray_sets(), 1u);

    clock = clock + 1.0; // 300 s since the write: the file again, the tray left alone
    publish_state(shell, *engine);
    ASSERT_TRUE(std::filesystem::exists(panel_path()));
    EXPECT_EQ(panel()["updatedAt"], clock.load());
    EXPECT_EQ(tray_sets(), 1u);

    {
        std::lock_guard lock(engine->mutex); // the selected service alone changes the content
        engine->state.preferences.selectedProvider = "Cursor";
    }
    // The block above has to end first, since this call locks the same mutex. 10 used leaves 90
    // for the file and the icon.
    set_usage("Cursor", 10.0);
    std::filesystem::remove(panel_path());
    publish_state(shell, *engine);
    EXPECT_EQ(panel()["providers"][1]["remaining"], 90.0);
    ASSERT_EQ(tray_sets(), 2u);
    EXPECT_EQ(shell.tray(tray_id)->images[1].rgba, render_tray_icon(90u).rgba);
}

TEST_F(PublishTest, TrayFigureFollowsTheEnabledServices) {
    set_usage("Cursor", 70.0);
    set_usage("Kimi", 20.0);
    // Cursor comes before Kimi in the entries, so the icon shows 100 - 70 = 30 and not Kimi's 80.
    enable("Codex", false); // the selected service is off: the first entry's figure
    enable("Kimi", true);
    publish_state(shell, *engine);
    EXPECT_EQ(shell.tray(tray_id)->images.back().rgba, render_tray_icon(30u).rgba);

    enable("Cursor", false);
    enable("Kimi", false);
    publish_state(shell, *engine);
    EXPECT_EQ(panel()["providers"], nlohmann::json::array());
    EXPECT_EQ(shell.tray(tray_id)->tooltips.back(), "Vornatil: выберите сервисы");
    EXPECT_EQ(shell.tray(tray_id)->images.back().rgba, render_tray_icon(std::nullopt).rgba);
}

TEST_F(PublishTest, HistoryOnlyWhileMainIsVisible) {
    set_usage("Codex", 58.0);
    const auto history_of_last_event = [&] {
        return nlohmann::json::parse(shell.events().back().payload)["history"];
    };
    publish_state(shell, *engine);
    EXPECT_TRUE(history_of_last_event().empty());
    shell.set_visible("main", true);
    publish_state(shell, *engine);
    EXPECT_TRUE(history_of_last_event().contains("Codex|Codex-w"));
    // A visibility query that fails counts as hidden, although the window is still shown.
    shell.set_failing(FakeShell::Op::visible);
    publish_state(shell, *engine);
    EXPECT_TRUE(history_of_last_event().empty());
    shell.set_failing(FakeShell::Op::visible, false);
    shell.remove_window("main");
    publish_state(shell, *engine);
    EXPECT_TRUE(history_of_last_event().empty());
}

TEST_F(PublishTest, FailuresAreDroppedAndNotRetriedBeforeAChange) {
    // A plain file under the folder's name makes the panel write fail. That failure is not
    // reported as a persistence error, and the signature is stored all the same, which is why the
    // same content is not tried again at once.
    test::write_file(home.file("Vornatil"), "a file where the folder should be");
    shell.set_failing(FakeShell::Op::emit);
    shell.set_failing(FakeShell::Op::tooltip);
    publish_state(shell, *engine);
    EXPECT_FALSE(engine->state.persistence_error);
    EXPECT_EQ(tray_sets(), 1u); // the image is still tried after a failed tooltip
    EXPECT_FALSE(engine->state.panel_signature.empty());

    std::filesystem::remove(home.file("Vornatil"));
    publish_state(shell, *engine);
    EXPECT_FALSE(std::filesystem::exists(panel_path())); // same content, within 300 s
    set_usage("Codex", 1.0);
    publish_state(shell, *engine);
    EXPECT_TRUE(std::filesystem::exists(panel_path()));
}

TEST_F(PublishTest, WithoutATrayTheFileIsStillWritten) {
    FakeShell bare;
    publish_state(bare, *engine);
    EXPECT_TRUE(std::filesystem::exists(panel_path()));
    EXPECT_EQ(bare.events().size(), 1u);
}

TEST_F(PublishTest, AnOlderSnapshotDecidedLastChangesNothing) {
    set_usage("Codex", 58.0); // 42 % left
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    // The exchange lets the first emit alone block; the second publish passes straight through. An
    // emit comes after the snapshot and before the decision, so the older publish is held exactly
    // between the two.
    shell.set_emit_hook([&](std::string_view) {
        if (first.exchange(false)) {
            held.set_value();
            released.wait();
        }
    });
    std::jthread older([&] { publish_state(shell, *engine); });
    held.get_future().wait(); // its snapshot (42 %) is taken, its decision not yet made
    set_usage("Codex", 90.0); // 10 % left
    publish_state(shell, *engine);
    release.set_value();
    older.join();

    EXPECT_EQ(panel()["providers"][0]["remaining"], 10.0);
    EXPECT_EQ(shell.tray(tray_id)->tooltips,
              std::vector<std::string>{"Codex: 10% осталось · Cursor: нет свежих данных"});
    EXPECT_EQ(shell.events_named(state_event).size(), 2u); // both events still go out
    // The stored signature is the newer content's, so the next publish does not rewrite.
    EXPECT_EQ(engine->state.panel_signature, "Codex|" + panel()["providers"].dump());
}

TEST_F(PublishTest, ConcurrentPublishesLeaveTheLatestContent) {
    enable("Kimi", true);
    constexpr int threads = 8, rounds = 60;
    std::atomic<int> counter{0};
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Four threads write Codex and four Kimi, 480 publishes in all, so snapshots and
            // decisions interleave across both services.
            const std::string name = t % 2 ? "Codex" : "Kimi";
            for (int i = 0; i < rounds; ++i) {
                set_usage(name, static_cast<double>(counter++ % 100));
                publish_state(shell, *engine);
            }
        });
    workers.clear();

    const StateSnapshot last = snapshot_state(*engine, false);
    const PanelState expected = build_panel_state(last, clock.load());
    nlohmann::json file;
    // A file mixed from two overlapping writes would fail to parse here.
    ASSERT_NO_THROW(file = panel());
    EXPECT_EQ(file["providers"], panel_entries_json(expected.providers));
    EXPECT_EQ(shell.tray(tray_id)->tooltips.back(), tray_tooltip(expected.providers));
    EXPECT_EQ(engine->state.panel_signature, panel_signature("Codex", expected.providers));
    EXPECT_FALSE(std::filesystem::exists(home.file("Vornatil/panel-state.tmp")));
}

} // namespace
} // namespace vornatil
