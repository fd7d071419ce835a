/*
 * Sends commands by name with JSON arguments through invoke_handler and checks the reply, the
 * engine's state, the saved files and what the shell was asked to do. The fixture joins a real
 * Engine to a FakeShell, with a fixed clock and a fetch that only counts and fails, so no network
 * is used. Some replies come from a task on another thread, so call() waits on a future and also
 * reports a second reply. Data and config folders lie in a temporary folder that is set in the
 * environment before the engine is made.
 */
#include "desktop/commands/dispatch.hpp"

#include "desktop/commands/autostart.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/test_env.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>

namespace vornatil {
namespace {

using test::FakeShell;

class DispatchTest : public ::testing::Test {
  protected:
    DispatchTest() {
        // The enabled flag lives twice, in the preferences and in each provider's state, so the
        // loop starts both with the same value.
        engine->state.preferences = default_preferences();
        for (const auto& name : all_providers()) {
            engine->state.providers[name] =
                ProviderState{name, false, std::nullopt, std::nullopt, true};
            engine->state.providers[name].enabled = engine->state.preferences.enabled[name];
        }
        // The clock stands at the same moment as last_refresh, so no time has passed since the
        // last refresh.
        engine->clock = [] { return 2'000'000.0; };
        engine->state.last_refresh = 2'000'000.0;
        // Each attempt is counted before it fails, which lets a test tell how many providers a
        // refresh asked.
        engine->fetch = [this](std::string_view, std::stop_token) -> Result<ProviderUsage> {
            ++fetches;
            return fail("нет сети");
        };
        // Codex gets one known window, codex-5h, at 10 percent of 300 minutes. The selectedWindow
        // cases and the history key in the state test rely on it.
        ProviderUsage usage;
        usage.provider = "Codex";
        usage.windows.push_back({"codex-5h", "5 часов", 10.0, 300, std::nullopt});
        engine->state.providers["Codex"].usage = usage;
        shell.add_window("main");
    }

    // Calls the dispatcher and waits for the one reply, whichever thread sends it.
    Result<std::string> call(std::string_view command, nlohmann::json arguments = {}) {
        // Promise and counter are shared with the reply callback, so they stay alive even if a
        // second reply arrives after call() has returned.
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto count = std::make_shared<std::atomic<int>>(0);
        const bool handled = invoke_handler(
            shell, engine, command, arguments, [promise, count](Result<EventText> reply) {
                // Only the first reply fills the promise, because setting it twice would throw. A
                // later one is recorded as a test failure instead.
                if (count->fetch_add(1) == 0)
                    promise->set_value(reply ? Result<std::string>(reply->joined())
                                             : fail(reply.error()));
                else
                    ADD_FAILURE() << "replied twice";
            });
        EXPECT_TRUE(handled) << command;
        return promise->get_future().get();
    }

    std::string saved_preferences() {
        return test::read_file(data.path() + "/Vornatil/preferences.json");
    }

    // The members are initialised in this order: the folder must exist before the two variables
    // are set to paths inside it, and both before the engine is created.
    test::TempDir data;
    test::ScopedEnv xdg{"XDG_DATA_HOME", data.path()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", data.file("config")};
    FakeShell shell;
    std::shared_ptr<Engine> engine = std::make_shared<Engine>();
    // Atomic, because fetch may run on a task's thread while the test reads the count.
    std::atomic<int> fetches{0};
};

// The cases run in order on one engine, so accepted values stay for the later ones. The checks
// after the loop see the sum of them: burn, codex-5h and Claude.
TEST_F(DispatchTest, SetPreferenceTable) {
    using nlohmann::json;
    // A case without an error text is expected to be accepted.
    struct Case {
        const char* key;
        json value;
        std::optional<std::string> error;
    } cases[] = {
        {"chart", "Burn", "Неизвестный график."},
        {"chart", nullptr, "Не выбран график."},
        {"chart", "burn", std::nullopt},
        {"provider", "Codex", "Не выбран сервис."},
        {"provider", {{"name", "Codex"}, {"enabled", "yes"}}, "Неизвестное состояние."},
        {"provider", {{"name", "codex"}, {"enabled", true}}, "Неизвестный сервис."},
        {"provider", {{"enabled", true}}, "Не выбран сервис."},
        {"selectedWindow", {{"provider", "Claude"}, {"id", "x"}}, "Неизвестный лимит."},
        {"selectedWindow", {{"provider", "Codex"}, {"id", "codex-week"}}, "Неизвестный лимит."},
        {"selectedWindow", {{"provider", "Codex"}}, "Не выбран лимит."},
        {"selectedWindow", {{"id", "codex-5h"}}, "Не выбран сервис."},
        {"selectedWindow", {{"provider", "Codex"}, {"id", "codex-5h"}}, std::nullopt},
        {"miniPanel", 1, "Некорректное значение."},
        {"miniPanel", false, std::nullopt},
        {"autostart", "true", "Некорректное значение."},
        {"selectedProvider", 5, "Не выбран сервис."},
        {"selectedProvider", "Kimi ", "Неизвестный сервис."},
        {"selectedProvider", "Claude", std::nullopt},
        {"theme", "burn", "Неизвестная настройка."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " = " << c.value.dump());
        // The whole struct is copied, so a refused value that changes some other preference is
        // noticed as well.
        const Preferences before = engine->state.preferences;
        const auto reply = call("set_preference", {{"key", c.key}, {"value", c.value}});
        if (c.error) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), *c.error);
            EXPECT_EQ(engine->state.preferences, before);
        } else {
            ASSERT_TRUE(reply) << reply.error();
            // A command without a result replies with the JSON text null.
            EXPECT_EQ(*reply, "null");
        }
    }
    const Preferences& p = engine->state.preferences;
    EXPECT_EQ(p.chart, "burn");
    EXPECT_EQ(p.selectedWindows.at("Codex"), "codex-5h");
    EXPECT_EQ(p.selectedProvider, "Claude");
    // The preference must reach the disk too, not just the engine's memory.
    EXPECT_NE(saved_preferences().find("\"selectedProvider\":\"Claude\""), std::string::npos);
    EXPECT_EQ(fetches.load(), 0); // no key "provider" got through
}

TEST_F(DispatchTest, ProviderSwitchStoresBothFlagsAndRefreshes) {
    ASSERT_TRUE(call("set_preference",
                     {{"key", "provider"}, {"value", {{"name", "Claude"}, {"enabled", true}}}}));
    EXPECT_TRUE(engine->state.preferences.enabled.at("Claude"));
    EXPECT_TRUE(engine->state.providers.at("Claude").enabled);
    EXPECT_FALSE(shell.events_named("usage-updated").empty());
    // The refresh runs as a task of its own after the reply, so its end is awaited before the
    // count is read.
    shell.join_tasks();
    EXPECT_EQ(fetches.load(), 3); // Codex, Cursor and now Claude
}

TEST_F(DispatchTest, AutostartSwitchedBeforeStoring) {
    ASSERT_TRUE(call("set_preference", {{"key", "autostart"}, {"value", true}}));
    EXPECT_TRUE(std::filesystem::exists(autostart_entry_path()));
    EXPECT_TRUE(engine->state.preferences.autostart);
    ASSERT_TRUE(call("set_preference", {{"key", "autostart"}, {"value", false}}));
    EXPECT_FALSE(std::filesystem::exists(autostart_entry_path()));

    // From here the config folder is a regular file, so the autostart entry cannot be written.
    test::write_file(data.file("config-file"), "x");
    test::ScopedEnv broken("XDG_CONFIG_HOME", data.file("config-file"));
    EXPECT_EQ(call("set_preference", {{"key", "autostart"}, {"value", true}}).error(),
              "Не удалось изменить автозапуск.");
    // The system entry is switched first and the preference stored only on success, so a failure
    // leaves the preference at its old value.
    EXPECT_FALSE(engine->state.preferences.autostart);
}

TEST_F(DispatchTest, SaveFailureIsRepliedAndStopsTheRest) {
    // Takes the place of the data folder, so preferences.json has nowhere to go.
    test::write_file(data.file("Vornatil"), "a file where the folder should be");
    const auto reply = call("set_preference", {{"key", "chart"}, {"value", "burn"}});
    EXPECT_EQ(reply.error(), "Не удалось создать папку данных.");
    EXPECT_EQ(engine->state.preferences.chart, "burn"); // kept in memory
    // The error ends the command before the windows are told of a change, although the new value
    // is already in the engine.
    EXPECT_TRUE(shell.events_named("usage-updated").empty());
}

TEST_F(DispatchTest, MiniPanelFailureIsReplied) {
    // The fake shell now refuses to create windows, and the command passes that on as its own
    // sentence.
    shell.set_failing(FakeShell::Op::create);
    EXPECT_EQ(call("set_preference", {{"key", "miniPanel"}, {"value", true}}).error(),
              "Не удалось открыть мини-панель.");
}

// Names are matched with their case here as well. A valid name becomes the selected provider,
// brings up the main window and announces the change.
TEST_F(DispatchTest, ShowProvider) {
    EXPECT_EQ(call("show_provider", {{"provider", "kimi"}}).error(), "Неизвестный сервис.");
    ASSERT_TRUE(call("show_provider", {{"provider", "Kimi"}})); // disabled, still accepted
    EXPECT_EQ(engine->state.preferences.selectedProvider, "Kimi");
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_FALSE(shell.events_named("usage-updated").empty());
}

TEST_F(DispatchTest, ArgumentsCheckedBeforeTheCommandRuns) {
    EXPECT_FALSE(call("show_provider", {}));
    EXPECT_FALSE(call("set_preference", {{"value", 1}}));
    EXPECT_FALSE(call("set_preference", {{"key", 1}, {"value", 1}}));
    // The service object has only one of its fields. The error text must name both the argument
    // and the command, so that the caller can tell which one was wrong.
    const auto refused = call("stop_service", {{"service", {{"startedAt", 1}}}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("service"), std::string::npos);
    EXPECT_NE(refused.error().find("stop_service"), std::string::npos);
}

TEST_F(DispatchTest, StateAndReadiness) {
    const auto state = call("get_state");
    ASSERT_TRUE(state);
    const auto parsed = nlohmann::json::parse(*state);
    EXPECT_EQ(parsed["version"], "1.4.0");
    // History entries are keyed by provider and window id with a bar between them.
    EXPECT_TRUE(parsed["history"].contains("Codex|codex-5h"));

    EXPECT_EQ(*call("frontend_ready"), "null");
    // Outside the smoke mode, readiness must not close the program.
    EXPECT_TRUE(shell.exit_requests().empty());
}

// In this mode the same command prints the marker on a line of its own and asks the shell once to
// exit with code 0.
TEST_F(DispatchTest, SmokeModeReadinessPrintsTheMarkerAndExits) {
    engine->smoke_test = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(*call("frontend_ready"), "null");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(smoke_marker) + "\n");
    EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});
}

TEST_F(DispatchTest, TaskCommands) {
    EXPECT_EQ(*call("refresh"), "null");
    // Codex and Cursor are the two providers enabled by default, so one refresh makes two fetches.
    EXPECT_EQ(fetches.load(), 2);
    // Set by hand to look like a running refresh: the command still replies, but the count stays
    // at 2.
    engine->refreshing = true;
    EXPECT_EQ(*call("refresh"), "null"); // at once while another runs
    EXPECT_EQ(fetches.load(), 2);
    engine->refreshing = false;

    const auto services = call("list_services");
    ASSERT_TRUE(services);
    EXPECT_TRUE(nlohmann::json::parse(*services).is_array());

    // The test counts on no process having this very high pid, so the command finds nothing to
    // stop and says the process has already ended.
    const auto stopped = call("stop_service", {{"service",
                                                {{"pid", 4'000'000},
                                                 {"startedAt", 1},
                                                 {"name", "node"},
                                                 {"executable", "/x"},
                                                 {"memoryMb", 1},
                                                 {"cpuPercent", 0}}}});
    EXPECT_EQ(stopped.error(), "Процесс уже завершен.");
}

TEST_F(DispatchTest, ATaskThatEndsAbnormallyRepliesItsSentence) {
    // An exception inside the task must become an error reply; without one, call() would wait for
    // ever.
    engine->clock = []() -> double { throw std::runtime_error("clock"); };
    EXPECT_EQ(call("refresh").error(), "Не удалось обновить лимиты.");
}

// For a name it does not know, the handler returns false and leaves the callback alone, so the
// caller can still answer. Names must match exactly, including case and trailing spaces.
TEST_F(DispatchTest, OtherNamesAreNotHandled) {
    for (const char* name : {"Get_state", "get_state ", "plugin:window|hide", ""}) {
        bool replied = false;
        EXPECT_FALSE(invoke_handler(shell, engine, name, {}, [&](auto) { replied = true; }));
        EXPECT_FALSE(replied);
    }
}

} // namespace
} // namespace vornatil
