/*
 * Drives refresh_providers, show_main_window, refresh_loop and smoke_watchdog with a fake shell
 * and with clocks and fetchers the tests supply. A refresh publishes, runs the fetches of the
 * enabled services at the same time, takes their results into the engine's state and history,
 * saves the history file and publishes again; the tests read each of these ends. The engine's
 * mutex guards the state the fetches and the test share. A fetcher has to be installed before the
 * refresh that uses it, and latches or joins mark the moments at which counters may be read.
 */
#include "desktop/state/refresh.hpp"

#include "core/history/record.hpp"
#include "desktop/state/publish.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/sample_edit.hpp"
#include "tests/support/test_env.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>

namespace vornatil {
namespace {

using test::FakeShell;
using namespace std::chrono_literals;

// One window per service, with the id made from the name: "Codex" gives "Codex-w", so its history
// series has the key "Codex|Codex-w" that tests look up.
ProviderUsage usage_of(std::string_view name, double used, double at) {
    ProviderUsage u;
    u.provider = std::string(name);
    u.updatedAt = at;
    u.windows = {{std::string(name) + "-w", "w", used, std::nullopt, std::nullopt}};
    return u;
}

// An engine loaded from an empty data folder, with Codex and Cursor enabled by default, hence the
// two fetches per refresh that many tests count on. Members are destroyed in reverse order, so the
// shell and the engine pointer go before the environment variable is restored and the folder
// removed.
class RefreshTest : public ::testing::Test {
  protected:
    RefreshTest() {
        // The members are set up before this body runs, so XDG_DATA_HOME already points into the
        // temporary folder when the engine looks for its files.
        engine = load_engine(std::vector<std::string>{});
        // The lambda reads the fixture's clock through this, so work started by a test has to be
        // finished before the fixture goes.
        engine->clock = [this] { return clock.load(); };
        shell.add_window("main");
        shell.add_tray(tray_id);
    }
    // Takes no lock, so call it only while no refresh is running. Fetchers often capture locals of
    // the test by reference, and those must outlive the last fetch.
    void fetch_with(Fetcher fetcher) { engine->fetch = std::move(fetcher); }
    std::vector<nlohmann::json> published() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : shell.events_named(state_event))
            out.push_back(nlohmann::json::parse(e.payload));
        return out;
    }
    // Returns a copy made under the mutex, so the caller can look at it after the lock is
    // released. An unknown name throws from at().
    ProviderState state_of(const std::string& name) {
        std::lock_guard lock(engine->mutex);
        return engine->state.providers.at(name);
    }
    std::optional<std::string> persistence_error() {
        std::lock_guard lock(engine->mutex);
        return engine->state.persistence_error;
    }
    std::string dir() const { return home.file("Vornatil"); }
    std::string history_file() const { return dir() + "/usage-history-v2.json"; }

    test::TempDir home;
    // Declared after home because its initializer uses the folder's path.
    test::ScopedEnv xdg{"XDG_DATA_HOME", home.path()};
    // Atomic because fetches read it, and in one test move it, on other threads than the test's
    // own.
    std::atomic<double> clock{1'766'300'000.0};
    std::shared_ptr<Engine> engine;
    FakeShell shell;
};

TEST_F(RefreshTest, FetchesEnabledServicesAndPublishesBeforeAndAfter) {
    std::mutex mutex;
    std::vector<std::string> asked;
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        {
            // The two fetches run at the same time, so the list needs a lock and is sorted before
            // it is compared.
            std::lock_guard lock(mutex);
            asked.emplace_back(name);
        }
        if (name == "Cursor") return fail("Cursor не ответил вовремя.");
        return usage_of(name, 30.0, 1'766'300'000.0);
    });
    const double started = clock.load();
    refresh_providers(shell, engine);
    clock = clock + 5.0;

    std::ranges::sort(asked);
    EXPECT_EQ(asked, (std::vector<std::string>{"Codex", "Cursor"}));
    EXPECT_EQ(engine->state.last_refresh, started);
    EXPECT_FALSE(engine->refreshing);
    EXPECT_TRUE(state_of("Codex").usage);
    EXPECT_EQ(state_of("Cursor").error, "Cursor не ответил вовремя.");
    EXPECT_TRUE(engine->state.history.series.contains("Codex|Codex-w"));
    EXPECT_TRUE(std::filesystem::exists(history_file()));

    const auto events = published();
    ASSERT_EQ(events.size(), 2u);
    // The first event goes out before the fetches have given anything, with the flag set; the
    // second carries the results and the cleared flag. A failed service shows its error in the
    // same event as the other's usage.
    EXPECT_EQ(events[0]["refreshing"], true);
    EXPECT_EQ(events[0]["providers"][0]["usage"], nullptr); // the previous results
    EXPECT_EQ(events[1]["refreshing"], false);
    EXPECT_EQ(events[1]["providers"][0]["usage"]["windows"][0]["usedPercent"], 30.0);
    EXPECT_EQ(events[1]["providers"][1]["error"], "Cursor не ответил вовремя.");
}

TEST_F(RefreshTest, TwoCallsAtOnceGiveOneSetOfFetches) {
    std::atomic<int> fetches{0};
    std::promise<void> release;
    // A shared_future, since both fetches wait for the one release.
    std::shared_future<void> released = release.get_future().share();
    std::latch started(2);
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        ++fetches;
        started.count_down();
        released.wait();
        return usage_of(name, 10.0, 0.0);
    });
    std::jthread first([&] { refresh_providers(shell, engine); });
    started.wait();                   // both fetches of the first call are running
    refresh_providers(shell, engine); // returns at once, publishing nothing
    // The single event is the opening publish of the first call, which is still held in its
    // fetches. The call refused in between adds neither an event nor a fetch, so the totals below
    // are those of one refresh.
    EXPECT_EQ(shell.events_named(state_event).size(), 1u);
    release.set_value();
    first.join();
    EXPECT_EQ(fetches.load(), 2);
    EXPECT_EQ(shell.events_named(state_event).size(), 2u);
}

TEST_F(RefreshTest, ConcurrentTriggersNeverOverlap) {
    std::atomic<int> running{0}, most{0}, fetches{0};
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        const int now = ++running;
        // Raises most to now without a lock: a failed exchange reloads seen, and the loop ends
        // once the value is stored or another thread has stored one at least as large.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        ++fetches;
        std::this_thread::sleep_for(1ms);
        --running;
        return usage_of(name, 10.0, 0.0);
    });
    std::vector<std::jthread> triggers;
    for (int i = 0; i < 8; ++i)
        triggers.emplace_back([&] {
            for (int k = 0; k < 20; ++k)
                refresh_providers(shell, engine);
        });
    // Destroying a jthread joins it, so the counters are final from here on. Of the 160 calls
    // made, some find a refresh running and return.
    triggers.clear();
    EXPECT_LE(most.load(), 2); // at most the two services of one refresh at a time
    // A call fetches both services or none, so an odd count would mean a refresh that was only
    // half run.
    EXPECT_EQ(fetches.load() % 2, 0);
    EXPECT_FALSE(engine->refreshing);
}

TEST_F(RefreshTest, ServiceDisabledDuringItsFetchLeavesNoTrace) {
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        if (name == "Cursor") {
            // Taking the engine's mutex inside a fetch works only because the refresh doesn't hold
            // it while fetches run; holding it there would deadlock this test.
            std::lock_guard lock(engine->mutex); // the user switches Cursor off meanwhile
            engine->state.preferences.enabled["Cursor"] = false;
            engine->state.providers.at("Cursor").enabled = false;
        }
        return usage_of(name, 10.0, 0.0);
    });
    refresh_providers(shell, engine);
    // The fetch of Cursor succeeded, but whether a service is enabled is looked at again when
    // results are taken in, so neither the state nor the history gets it.
    EXPECT_FALSE(state_of("Cursor").usage);
    EXPECT_FALSE(state_of("Cursor").error);
    EXPECT_FALSE(engine->state.history.series.contains("Cursor|Cursor-w"));
    EXPECT_TRUE(state_of("Codex").usage);
}

// An exception counts as no result at all, unlike a returned failure: the old usage of 50.0 and
// the old error both stay. The other service is taken in as usual, and the refresh still ends with
// its closing publish and the flag cleared.
TEST_F(RefreshTest, AThrowingFetchIsSkipped) {
    {
        std::lock_guard lock(engine->mutex);
        engine->state.providers.at("Codex").usage = usage_of("Codex", 50.0, 1.0);
        engine->state.providers.at("Codex").error = "старая ошибка";
    }
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        if (name == "Codex") throw std::runtime_error("adapter bug");
        return usage_of(name, 10.0, 0.0);
    });
    refresh_providers(shell, engine);
    EXPECT_EQ(state_of("Codex").usage->windows[0].usedPercent, 50.0);
    EXPECT_EQ(state_of("Codex").error, "старая ошибка");
    EXPECT_TRUE(state_of("Cursor").usage);
    EXPECT_EQ(shell.events_named(state_event).size(), 2u);
    EXPECT_FALSE(engine->refreshing);
}

TEST_F(RefreshTest, FailureAfterSuccessKeepsTheUsage) {
    // A plain bool is enough, as it changes only between refreshes, when no fetch is running.
    bool fail_now = false;
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        if (fail_now) return fail(std::string(name) + ": ошибка");
        return usage_of(name, 10.0, 0.0);
    });
    refresh_providers(shell, engine);
    fail_now = true;
    refresh_providers(shell, engine);
    // A failure is stored beside the last good usage instead of replacing it; the next success
    // clears the error.
    EXPECT_TRUE(state_of("Codex").usage);
    EXPECT_EQ(state_of("Codex").error, "Codex: ошибка");
    fail_now = false;
    refresh_providers(shell, engine);
    EXPECT_FALSE(state_of("Codex").error);
}

TEST_F(RefreshTest, UnknownEnabledNameIsFetchedAndDropped) {
    {
        std::lock_guard lock(engine->mutex);
        // The name is enabled in the preferences but has no entry among the providers. It is still
        // asked for, and its result has nowhere to go, so no entry may be created or changed for
        // it.
        engine->state.preferences.enabled = {{"Nobody", true}};
        for (auto& [name, state] : engine->state.providers)
            state.enabled = false;
    }
    // Needs no lock here, because one enabled name means one fetch.
    std::vector<std::string> asked;
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        asked.emplace_back(name);
        return fail("Неизвестный провайдер.");
    });
    refresh_providers(shell, engine);
    EXPECT_EQ(asked, std::vector<std::string>{"Nobody"});
    for (const auto& [name, state] : engine->state.providers)
        EXPECT_FALSE(state.error) << name;
}

TEST_F(RefreshTest, EachHistorySaveFailureAndTheNextSuccess) {
    fetch_with([](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        return usage_of(name, 10.0, 0.0);
    });
    // Lives outside the cases because one lambda saves the limit and another puts it back.
    rlimit saved_limit{};
    struct Case {
        const char* name;
        std::function<void()> block;
        std::function<void()> unblock;
        const char* text;
    };
    // The cases fail the save at one point after another: the folder, the temporary file, the
    // writing, the final place. Their order matters. The folder's path can be taken by a file only
    // while the folder doesn't exist, and the successful refresh that ends the first case creates
    // it for the later ones.
    const Case cases[] = {
        {"folder path taken by a file", [&] { test::write_file(dir(), "x"); },
         [&] { std::filesystem::remove(dir()); }, "Не удалось создать папку данных."},
        {"temporary file path taken by a folder",
         [&] { test::make_dirs(dir() + "/usage-history-v2.tmp"); },
         [&] { std::filesystem::remove(dir() + "/usage-history-v2.tmp"); },
         "Не удалось записать локальные данные."},
        {"file size limit (as on a full disk)",
         [&] {
             ::signal(SIGXFSZ, SIG_IGN);
             ::getrlimit(RLIMIT_FSIZE, &saved_limit);
             // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending
             // the process. Only the soft limit is lowered, so it can be raised again without
             // privileges.
             rlimit tiny = saved_limit;
             tiny.rlim_cur = 16;
             ::setrlimit(RLIMIT_FSIZE, &tiny);
         },
         [&] { ::setrlimit(RLIMIT_FSIZE, &saved_limit); },
         "Не удалось сохранить локальные данные."},
        {"target taken by a folder with content",
         [&] {
             // The file saved by the earlier cases has to go first, or no folder could be made at
             // its path.
             std::filesystem::remove(history_file());
             test::make_dirs(history_file() + "/inside");
         },
         [&] { std::filesystem::remove_all(history_file()); },
         "Данные доступны в памяти, но не сохраняются на диск."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.block();
        refresh_providers(shell, engine);
        // An ASSERT here would return before unblock and leave, for example, the 16-byte limit in
        // force for the whole process.
        EXPECT_EQ(persistence_error(), c.text);
        EXPECT_TRUE(state_of("Codex").usage); // the results stay in memory and are shown
        EXPECT_EQ(published().back()["persistenceError"], c.text);
        c.unblock();
        refresh_providers(shell, engine);
        // One good save is enough to take the message away; nothing else resets it between the
        // cases.
        EXPECT_FALSE(persistence_error());
        EXPECT_TRUE(nlohmann::json::parse(test::read_file(history_file()))["series"].contains(
            "Codex|Codex-w"));
    }
}

TEST_F(RefreshTest, HistorySaveLeavesAPreferencesFailureShown) {
    fetch_with([](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        return usage_of(name, 10.0, 0.0);
    });
    // A folder with something in it stands where the preferences file belongs, so saving the
    // preferences fails while the history next to it can still be written.
    test::make_dirs(dir() + "/preferences.json/blocker");
    ASSERT_FALSE(save_preferences(*engine));
    refresh_providers(shell, engine);
    // A successful history save clears only messages about the history. Clearing this one would
    // hide that the preferences are still not on disk.
    EXPECT_EQ(persistence_error(), "Данные доступны в памяти, но не сохраняются на диск.");
}

TEST_F(RefreshTest, ARefusedHistoryFileIsKeptBeforeTheFirstSave) {
    test::make_dirs(dir());
    test::write_file(history_file(), "{\"version\":3,\"series\":{}}");
    // The fixture's engine was loaded before the refused file existed, so a second one is loaded
    // here. It starts with its own clock, which has to be replaced again.
    engine = load_engine(std::vector<std::string>{});
    engine->clock = [this] { return clock.load(); };
    ASSERT_EQ(persistence_error(), history_unreadable_text);
    fetch_with([](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        return usage_of(name, 10.0, 0.0);
    });
    refresh_providers(shell, engine);
    EXPECT_EQ(test::read_file(history_file() + ".bad"), "{\"version\":3,\"series\":{}}");
    EXPECT_TRUE(std::filesystem::exists(history_file()));
    EXPECT_FALSE(persistence_error()); // the start-up text is a history message

    // Later saves do not touch the kept copy again.
    test::write_file(history_file() + ".bad", "kept");
    // The copy is overwritten with other text first, so a second move of the history file onto it
    // would show as a change.
    refresh_providers(shell, engine);
    EXPECT_EQ(test::read_file(history_file() + ".bad"), "kept");
}

TEST_F(RefreshTest, TheSavedHistoryIsTheArchiveTextWhetherThePopupShowsItOrNot) {
    {
        // A series no service reports any more, with a transition, is written as it stands.
        std::lock_guard lock(engine->mutex);
        Series old;
        old.provider = "Kimi";
        old.windowId = "gone";
        // Two samples a minute apart, the first with a transition. No fetch touches this series,
        // so it must be written out unchanged by each save.
        old.samples = {{1'766'200'000.0, 12.5, true, "reset"}, {1'766'200'060.0, 13.0, false, {}}};
        engine->state.history.series[series_key("Kimi", "gone")] = old;
    }
    double used = 10.0;
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        return usage_of(name, used, clock.load());
    });
    // Goes through hidden to shown, shown twice, back to hidden and shown again, since the pieces
    // for the popup are kept from one publish to the next. The saved text must not depend on them.
    for (const bool shown : {false, true, true, false, true}) {
        shell.set_visible("main", shown);
        // Twenty minutes apart: the samples span several hours, and each refresh adds to the
        // newest one after the publish before it has made that hour's piece.
        for (int i = 0; i < 4; ++i) {
            refresh_providers(shell, engine);
            clock = clock + 1200.0;
            // The values run 10, 17.25, 24.5 and so on up to 60.75 in the eighth refresh; that is
            // above 60, so the ninth reports 5.
            used = used > 60.0 ? 5.0 : used + 7.25; // now and then a reset
        }
        std::string expected;
        {
            std::lock_guard lock(engine->mutex);
            serialize_archive(expected, engine->state.history);
        }
        // The comparison is with the archive text of the state in memory, byte for byte, after
        // each group of four refreshes.
        ASSERT_EQ(test::read_file(history_file()), expected) << shown;
    }
}

// Publishes take pieces checked at the same count of history changes as they are; the file is
// made from the samples all the same, even after a change nobody counted and a refresh that
// recorded nothing.
TEST_F(RefreshTest, TheSavedHistoryHoldsAChangeThatWasNotCounted) {
    shell.set_visible("main", true);
    bool fails = false;
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        if (fails) return fail("Нет сети.");
        return usage_of(name, 10.0, clock.load());
    });
    refresh_providers(shell, engine);
    clock = clock + 600.0;
    refresh_providers(shell, engine);
    std::string expected;
    {
        std::lock_guard lock(engine->mutex);
        // Pieces must exist by now, made by the publishes with the popup visible; without them the
        // test would show nothing about the file being independent of them.
        ASSERT_FALSE(engine->sample_chunks.series.empty());
        auto& samples =
            engine->state.history.series[engine->sample_chunks.series.begin()->first].samples;
        ASSERT_FALSE(samples.empty());
        // Changes the first sample from 10 to 10.5 directly in the series, past the code that
        // counts changes. A file put together from the kept pieces would still say 10.
        test::edit_sample(samples, 0, [](Sample& s) { s.usedPercent += 0.5; });
        serialize_archive(expected, engine->state.history);
    }
    fails = true;
    refresh_providers(shell, engine);
    // The expected text was made before the failing refresh, so equality also shows that this
    // refresh added nothing to the history.
    EXPECT_EQ(test::read_file(history_file()), expected);
}

// A history made while the clock ran two hours ahead. With the clock right, the refreshes are
// turned away and lose nothing until they have seen it behind for an hour of running time; then
// what lies after the present goes, the record is let in and the file is saved as usual (the
// popup shown, its pieces kept meanwhile).
TEST_F(RefreshTest, HistoryFromAClockAheadGivesWayAfterAnHourOfRunningTime) {
    shell.set_visible("main", true);
    std::atomic<double> running{500.0};
    // Running time is a second clock, apart from the wall clock. The test moves both by the same
    // steps, so an hour of running passes together with an hour of the day.
    engine->running = [&] { return running.load(); };
    const double present = clock.load();
    const std::string key = series_key("Codex", "Codex-w");
    {
        std::lock_guard lock(engine->mutex);
        // Observations from an hour before the present to two hours after it, five minutes apart,
        // with values rising from 9 to 12.
        for (double at = present - 3600; at <= present + 7200; at += 300)
            record_observation(engine->state.history,
                               usage_of("Codex", 10.0 + (at - present) / 3600, at));
    }
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        return usage_of(name, 20.0, clock.load());
    });
    // Copies the one series into an archive of its own under the lock and returns its text with
    // the date of its newest sample, so that a single comparison covers all its samples.
    const auto codex = [&] {
        std::lock_guard lock(engine->mutex);
        Archive part;
        part.series[key] = engine->state.history.series.at(key);
        std::string out;
        serialize_archive(out, part);
        return std::pair{out, part.series[key].samples.back().date};
    };
    const std::string stored = codex().first;

    // Twelve refreshes, at 0, 300 and so on up to 3300 s of running time. Each offers a sample
    // older than the newest one stored, and the series must stay exactly as it was.
    for (int i = 0; i < 12; ++i) {
        refresh_providers(shell, engine);
        ASSERT_EQ(codex().first, stored) << i;
        clock = clock + 300.0;
        running = running + 300.0;
    }
    refresh_providers(shell, engine);
    // Both clocks now stand 3600 s further, so this thirteenth refresh completes the hour. The
    // newest sample is the one of this moment, and those that reached up to present + 7200 are
    // gone.
    EXPECT_EQ(codex().second, present + 3600);
    std::string expected;
    {
        std::lock_guard lock(engine->mutex);
        for (const Sample& sample : engine->state.history.series.at(key).samples)
            EXPECT_LE(sample.date, present + 3600);
        serialize_archive(expected, engine->state.history);
    }
    EXPECT_EQ(test::read_file(history_file()), expected);
}

TEST_F(RefreshTest, NoEnabledServiceStillSavesAndPublishes) {
    {
        std::lock_guard lock(engine->mutex);
        engine->state.preferences.enabled.clear();
    }
    fetch_with([](std::string_view, std::stop_token) -> Result<ProviderUsage> {
        // An empty set of services must not reach the fetcher, yet the refresh still goes through
        // its saving and both publishes.
        ADD_FAILURE() << "nothing should be fetched";
        return fail("x");
    });
    refresh_providers(shell, engine);
    EXPECT_TRUE(std::filesystem::exists(history_file()));
    EXPECT_EQ(shell.events_named(state_event).size(), 2u);
    EXPECT_FALSE(engine->refreshing);
}

TEST_F(RefreshTest, StopReachesTheFetches) {
    std::latch started(2);
    fetch_with([&](std::string_view name, std::stop_token stop) -> Result<ProviderUsage> {
        started.count_down();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true and nobody notifies, so only the stop request ends this
        // wait. A token that wasn't passed on would leave the test hanging.
        cv.wait(lock, stop, [] { return false; });
        return fail(std::string(name) + " не ответил вовремя.");
    });
    std::stop_source app;
    std::jthread job([&] { refresh_providers(shell, engine, app.get_token()); });
    // Both fetches have begun before the stop is requested, so it has to reach work already
    // running.
    started.wait();
    app.request_stop();
    job.join();
    // What a stopped fetch returns is still taken in as an ordinary failure.
    EXPECT_EQ(state_of("Codex").error, "Codex не ответил вовремя.");
    EXPECT_FALSE(engine->refreshing);
}

TEST_F(RefreshTest, ShowingMainRefreshesOnlyWhenTheLastIsOld) {
    std::atomic<int> fetches{0};
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        ++fetches;
        return usage_of(name, 10.0, 0.0);
    });
    // The refresh runs as a task of the shell, not inside this call, so the window is shown and
    // focused without waiting for the fetches.
    show_main_window(shell, engine); // last_refresh 0: long ago
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_TRUE(shell.window("main")->focused);
    // Once the task is joined, the count is final and the time of the last refresh is set, which
    // the checks below start from.
    shell.join_tasks();
    EXPECT_EQ(fetches.load(), 2);
    clock = clock + 60.0; // exactly 60 s is not more than 60 s
    show_main_window(shell, engine);
    EXPECT_EQ(shell.spawned(), 1u);
    // Now 60.5 s have passed, just over the limit, so a second task is started.
    clock = clock + 0.5;
    show_main_window(shell, engine);
    EXPECT_EQ(shell.spawned(), 2u);
    shell.join_tasks(); // the task's fetcher counts into this frame
}

// A visible popup is due at 60 s and a hidden one at 300 s, both limits included, whereas showing
// the main window asks for more than 60 s. A time since the last refresh that is negative, as
// after the clock was set back, or NaN leads to a publish only.
TEST(RefreshLoopTest, StepDecisions) {
    struct Case {
        bool visible;
        double since;
        LoopStep step;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {true, 59.9, LoopStep::publish},     {true, 60.0, LoopStep::refresh},
        {true, 299.0, LoopStep::refresh},    {false, 60.0, LoopStep::publish},
        {false, 299.9, LoopStep::publish},   {false, 300.0, LoopStep::refresh},
        {false, 1e9, LoopStep::refresh},     {true, -3600.0, LoopStep::publish},
        {false, -3600.0, LoopStep::publish}, {true, nan, LoopStep::publish},
        {false, nan, LoopStep::publish},
    };
    // Doubles of this size are about a quarter of a microsecond apart, so last + 59.9 still lies
    // clearly below the 60 s limit.
    const double last = 1'766'300'000.0;
    for (const auto& c : cases)
        EXPECT_EQ(refresh_loop_step(c.visible, last + c.since, last), c.step)
            << c.visible << " " << c.since;
}

// An argument must match as a whole and in case. "--background" alone gives false, so in the
// second entry it is "--smoke-test" that decides. An empty list, without even a program name,
// gives false too.
TEST(RefreshLoopTest, ArgumentsThatShowMainAtStart) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"vornatil", "--show"}, true},
        {{"vornatil", "--background", "--smoke-test"}, true},
        {{"vornatil", "--showing"}, false},
        {{"vornatil", "--Show"}, false},
        {{"vornatil", "-show"}, false},
        {{"vornatil", "--background"}, false},
        {{"vornatil"}, false},
        {{}, false},
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(wants_main_at_start(args), expected) << ::testing::PrintToString(args);
}

TEST_F(RefreshTest, LoopRefreshesAtOnceThenPublishesAndStopsPromptly) {
    std::atomic<int> fetches{0};
    fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        ++fetches;
        return usage_of(name, 10.0, 0.0);
    });
    std::stop_source app;
    std::jthread loop(
        [&] { refresh_loop(shell, engine, app.get_token(), {std::chrono::milliseconds(1)}); });
    // The clock stands still, so after the first refresh every pass only publishes.
    while (shell.events_named(state_event).size() < 6)
        std::this_thread::sleep_for(1ms);
    // Six events are the two of the first refresh and four plain publishes, so several passes have
    // gone by without a fetch.
    EXPECT_EQ(fetches.load(), 2);
    clock = clock + 300.0; // hidden "main": due again
    while (fetches.load() < 4)
        std::this_thread::sleep_for(1ms);
    app.request_stop();
    loop.join();
}

// The schedule on a clock of the test's own: every pass sleeps 15 s and every refresh takes 5 s.
TEST_F(RefreshTest, LoopScheduleWithThePopupVisibleOrHidden) {
    // Times are seconds from the start of the case: when refreshes begin, and when passes that
    // only publish wake up. The case ends after the first pass that finishes at or past until.
    struct Case {
        bool visible;
        double until;
        std::vector<double> refreshes, publishes;
    };
    // With the popup visible, the refresh at 0 lasts until 5, and the passes wake at 20, 35 and
    // 50, each too early. At 65 a refresh is due and lasts until 70, so the next wake-ups are 85,
    // 100, 115 and 130, the last of them due again. Hidden, the wake-up at 290 is still early and
    // the one at 305 is due.
    const Case cases[] = {
        {true, 130.0, {0.0, 65.0, 130.0}, {20.0, 35.0, 50.0, 85.0, 100.0, 115.0}},
        {false,
         305.0,
         {0.0, 305.0},
         {20.0, 35.0, 50.0, 65.0, 80.0, 95.0, 110.0, 125.0, 140.0, 155.0, 170.0, 185.0, 200.0,
          215.0, 230.0, 245.0, 260.0, 275.0, 290.0}},
    };
    const double start = clock.load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.visible ? "visible" : "hidden");
        // A new shell for each case, so its events are counted from zero; last_refresh is set back
        // to 0 below so that the first pass refreshes at once.
        FakeShell screen;
        screen.add_window("main", c.visible);
        clock = start;
        engine->state.last_refresh = 0.0;
        std::vector<double> refreshes, publishes;
        std::size_t events_seen = 0;
        fetch_with([&](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
            if (name == "Codex") { // one of the two fetches notes the start and takes the time
                refreshes.push_back(clock - start);
                clock = clock + 5.0;
            }
            return usage_of(name, 10.0, clock);
        });
        // The first pass comes before any sleep, so a plain publish in it would show up as -1 in
        // the list.
        double woke = -1.0;
        std::stop_source done;
        LoopTiming timing;
        // The loop calls this after each pass, which makes it the place to see what the pass did:
        // one new event is a plain publish, two are a refresh. It moves the clock instead of
        // waiting, and returning false ends the loop.
        timing.sleep = [&](std::stop_token, std::chrono::milliseconds pass) {
            const std::size_t events = screen.events_named(state_event).size();
            if (events == events_seen + 1) publishes.push_back(woke); // the pass only published
            events_seen = events;
            if (clock - start >= c.until) return false;
            clock = clock + pass.count() / 1000.0;
            woke = clock - start;
            return true;
        };
        refresh_loop(screen, engine, done.get_token(), timing);
        EXPECT_EQ(refreshes, c.refreshes);
        EXPECT_EQ(publishes, c.publishes);
    }
}

TEST_F(RefreshTest, LoopSleepEndsAtStop) {
    fetch_with([](std::string_view name, std::stop_token) -> Result<ProviderUsage> {
        return usage_of(name, 10.0, 0.0);
    });
    std::stop_source app;
    std::jthread loop([&] { refresh_loop(shell, engine, app.get_token()); }); // 15 s passes
    // Two events mean that the first refresh is over and the loop has only its sleep ahead.
    while (shell.events_named(state_event).size() < 2)
        std::this_thread::sleep_for(1ms);
    app.request_stop();
    loop.join(); // well before the first 15 s pass ends
    // A pass run after the stop would have published a third event.
    EXPECT_EQ(shell.events_named(state_event).size(), 2u);
}

TEST(SmokeWatchdog, ExitsWithTwoUnlessStopped) {
    FakeShell shell;
    // An empty stop token can never be stopped, so the delay runs out and the exit with code 2 is
    // requested.
    smoke_watchdog(shell, {}, std::chrono::milliseconds(5));
    EXPECT_EQ(shell.exit_requests(), std::vector<int>{2});

    FakeShell quiet;
    std::stop_source app;
    // Stopped before the watchdog starts, so the delay must notice a request made earlier and not
    // only one that comes during the wait.
    app.request_stop();
    smoke_watchdog(quiet, app.get_token()); // the 20 s delay ends at once
    EXPECT_TRUE(quiet.exit_requests().empty());
}

} // namespace
} // namespace vornatil
