#include "core/providers/codex.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/test_env.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vornatil {
namespace {

using namespace std::chrono_literals;
using test::process_dead;
using test::process_gone;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

const std::string fake_codex = VORNATIL_SOURCE_DIR "/tests/support/fake_codex.py";

// Long enough for the fake to answer on a busy machine, short enough for the hanging ones.
constexpr CodexLimits short_limits{1500ms, 1000ms};

// One fake app server's part of the log.
struct ServerRun {
    pid_t pid = -1;
    std::string cwd;
    std::string argv;
    std::vector<std::string> received;
    pid_t grandchild = -1;
};

// A folder of candidates, each a link to the fake named "codex", with the environment pointed
// at them and nowhere else.
class CodexFixture : public ::testing::Test {
  protected:
    CodexFixture()
        : path_("PATH", dir_.file("nothing")), home_("HOME", dir_.file("home")),
          codex_path_("CODEX_PATH", std::nullopt), log_("FAKE_CODEX_LOG", dir_.file("log")),
          scenario_("FAKE_CODEX_SCENARIO", "ok"), tmpdir_("TMPDIR", dir_.file("work")) {
        test::make_dirs(dir_.file("home"));
        test::make_dirs(dir_.file("work"));
    }

    // Puts the fake at <dir>/<name>/codex, with its own scenario when given.
    std::string install(const std::string& name, const std::string& scenario = "") {
        test::make_dirs(dir_.file(name));
        const std::string path = dir_.file(name) + "/codex";
        std::filesystem::create_symlink(fake_codex, path);
        if (!scenario.empty()) test::write_file(dir_.file(name) + "/scenario", scenario);
        return path;
    }

    void use_only(const std::string& candidate) { setenv("CODEX_PATH", candidate.c_str(), 1); }
    void scenario(const std::string& name) { setenv("FAKE_CODEX_SCENARIO", name.c_str(), 1); }

    std::vector<ServerRun> runs() const {
        std::vector<ServerRun> result;
        std::istringstream log(read_file(dir_.file("log")));
        std::string line;
        while (std::getline(log, line)) {
            if (line.starts_with("start ")) {
                ServerRun run;
                std::istringstream fields(line.substr(6));
                fields >> run.pid;
                fields.ignore(1);
                std::getline(fields, run.cwd);
                result.push_back(run);
            } else if (result.empty()) {
                continue;
            } else if (line.starts_with("argv ")) {
                result.back().argv = line.substr(5);
            } else if (line.starts_with("recv ")) {
                result.back().received.push_back(line.substr(5));
            } else if (line.starts_with("grandchild ")) {
                result.back().grandchild = std::stoi(line.substr(11));
            }
        }
        return result;
    }

    // Waits until the fake has logged a line starting with `prefix`.
    void wait_for_log(const std::string& prefix) const {
        for (int i = 0; i < 3000; ++i) {
            if (read_file(dir_.file("log")).find("\n" + prefix) != std::string::npos) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the fake never logged " << prefix;
    }

    TempDir dir_;
    ScopedEnv path_, home_, codex_path_, log_, scenario_, tmpdir_;
};

const std::vector<std::string> expected_requests = {
    R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Vornatil","version":"1.4.0"}}})",
    R"({"method":"initialized"})",
    R"({"id":2,"method":"account/read","params":{}})",
    R"({"id":3,"method":"account/rateLimits/read","params":{}})",
    R"({"id":4,"method":"thread/list","params":{"limit":64,"sortDirection":"desc","sortKey":"updated_at","useStateDbOnly":true}})",
};

void expect_fake_usage(const ProviderUsage& usage, bool with_models = true) {
    EXPECT_EQ(usage.provider, "Codex");
    ASSERT_EQ(usage.windows.size(), 2u);
    EXPECT_EQ(usage.windows[0].id, "codex-primary-300");
    EXPECT_EQ(usage.windows[0].usedPercent, 25.0);
    EXPECT_EQ(usage.windows[0].resetsAt, 1767225600.0);
    EXPECT_EQ(usage.windows[1].id, "codex-secondary-10080");
    EXPECT_EQ(usage.windows[1].usedPercent, 50.5);
    EXPECT_EQ(usage.email, "dev@example.com");
    EXPECT_EQ(usage.plan, "plus");
    EXPECT_EQ(usage.spendLimit, 12.5);
    EXPECT_EQ(usage.currency, "кредиты");
    if (!with_models) {
        EXPECT_TRUE(usage.recentModels.empty());
        return;
    }
    ASSERT_EQ(usage.recentModels.size(), 2u);
    EXPECT_EQ(usage.recentModels[0].model, "gpt-5");
    EXPECT_EQ(usage.recentModels[0].sessionCount, 2u); // the repeated thread id counts once
    EXPECT_EQ(usage.recentModels[1].model, "o3");
}

TEST_F(CodexFixture, SendsTheFixedRequestLines) {
    use_only(install("bin"));
    auto usage = fetch_codex(FetchContext{});
    ASSERT_TRUE(usage.has_value()) << usage.error();
    expect_fake_usage(*usage);

    const auto log = runs();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].received, expected_requests);
    EXPECT_EQ(log[0].argv, R"(["-s", "read-only", "-a", "never", "app-server"])");
    EXPECT_EQ(log[0].cwd, std::filesystem::canonical(dir_.file("work")).string());
    EXPECT_TRUE(process_gone(log[0].pid));
}

TEST_F(CodexFixture, OutcomesOfOneSession) {
    struct Case {
        const char* scenario;
        const char* error; // nullptr: the usage of the fake
    };
    const Case cases[] = {
        {"noise", nullptr},        // other lines before every reply, CRLF endings
        {"exact_line", nullptr},   // a reply of exactly 2 MiB
        {"hang_threads", nullptr}, // the optional thread list times out
        {"deep_reply", nullptr},   // a reply nested too deeply is passed over like no JSON
        {"refuse", "Codex отклонил чтение лимита. Проверьте вход в Codex CLI."},
        {"refuse_both", "Codex отклонил чтение лимита. Проверьте вход в Codex CLI."},
        {"exit_early", "Codex закрыл подключение."},
        {"exit_at_account", "Codex закрыл подключение."},
        {"long_line", "Ответ Codex слишком большой."},
        {"bad_utf8", "Не удалось прочитать ответ Codex."},
        // A line both too long and no UTF-8 is a failed read, wherever the bad byte lies.
        {"long_utf8", "Ответ Codex слишком большой."},
        {"long_bad_utf8_early", "Не удалось прочитать ответ Codex."},
        {"long_bad_utf8_late", "Не удалось прочитать ответ Codex."},
        {"long_cut_utf8", "Не удалось прочитать ответ Codex."},
        {"hang_account", "Codex не ответил вовремя."},
    };
    const std::string candidate = install("bin");
    use_only(candidate);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        std::filesystem::remove(dir_.file("log"));
        scenario(c.scenario);
        auto usage = fetch_codex_with_limits(FetchContext{}, short_limits);
        if (c.error) {
            ASSERT_FALSE(usage.has_value());
            EXPECT_EQ(usage.error(), c.error);
        } else {
            ASSERT_TRUE(usage.has_value()) << usage.error();
            expect_fake_usage(*usage, std::string(c.scenario) != "hang_threads");
        }
        const auto log = runs();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(process_gone(log[0].pid));
        if (std::string(c.scenario) == "noise") {
            EXPECT_EQ(log[0].received, expected_requests);
        }
    }
}

// The account read makes a network call of its own and may fail alone; the limits still count.
TEST_F(CodexFixture, ARefusedAccountReadLeavesOutOnlyTheEmailAndPlan) {
    use_only(install("bin"));
    scenario("refuse_account");
    auto usage = fetch_codex_with_limits(FetchContext{}, short_limits);
    ASSERT_TRUE(usage.has_value()) << usage.error();
    ASSERT_EQ(usage->windows.size(), 2u);
    EXPECT_EQ(usage->windows[0].id, "codex-primary-300");
    EXPECT_EQ(usage->windows[1].usedPercent, 50.5);
    EXPECT_EQ(usage->spendLimit, 12.5);
    EXPECT_EQ(usage->email, std::nullopt);
    EXPECT_EQ(usage->plan, std::nullopt);
    EXPECT_EQ(usage->recentModels.size(), 2u);
    const auto log = runs();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].received, expected_requests);
    EXPECT_TRUE(process_gone(log[0].pid));
}

TEST_F(CodexFixture, CancellationKillsTheServerAndItsChildren) {
    use_only(install("bin"));
    scenario("grandchild");
    std::stop_source stop;
    std::jthread canceller([&] {
        wait_for_log("recv {\"id\":2");
        stop.request_stop();
    });
    FetchContext context;
    context.stop = stop.get_token();
    auto usage = fetch_codex(context); // the 15 s limits would not end it
    canceller.join();
    ASSERT_FALSE(usage.has_value());
    const auto log = runs();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(process_gone(log[0].pid));
    ASSERT_GT(log[0].grandchild, 0);
    EXPECT_TRUE(process_dead(log[0].grandchild));
}

TEST_F(CodexFixture, TheFetchDeadlineBoundsEveryWait) {
    use_only(install("bin"));
    install("second");
    setenv("PATH", dir_.file("second").c_str(), 1);
    scenario("hang_account");
    FetchContext context;
    context.deadline = std::chrono::steady_clock::now() + 1500ms;
    auto usage = fetch_codex(context);
    ASSERT_FALSE(usage.has_value());
    EXPECT_EQ(usage.error(), "Codex не ответил вовремя.");
    const auto log = runs();
    ASSERT_EQ(log.size(), 1u); // no second candidate once the fetch is out of time
    EXPECT_TRUE(process_gone(log[0].pid));
}

TEST_F(CodexFixture, ANewServerNumbersItsRequestsFromOne) {
    struct Case {
        const char* second;
        const char* error;
    };
    for (const Case c :
         {Case{"ok", nullptr}, Case{"exit_at_account", "Codex закрыл подключение."}}) {
        SCOPED_TRACE(c.second);
        TempDir inner;
        std::filesystem::remove(dir_.file("log"));
        const std::string first = inner.path() + "/first";
        const std::string second = inner.path() + "/second";
        test::make_dirs(first);
        test::make_dirs(second);
        std::filesystem::create_symlink(fake_codex, first + "/codex");
        std::filesystem::create_symlink(fake_codex, second + "/codex");
        test::write_file(first + "/scenario", "hang_account");
        test::write_file(second + "/scenario", c.second);
        use_only(first + "/codex");
        setenv("PATH", second.c_str(), 1);

        auto usage = fetch_codex_with_limits(FetchContext{}, short_limits);
        if (c.error) {
            ASSERT_FALSE(usage.has_value());
            EXPECT_EQ(usage.error(), c.error);
        } else {
            ASSERT_TRUE(usage.has_value()) << usage.error();
        }
        const auto log = runs();
        ASSERT_EQ(log.size(), 2u);
        for (const auto& run : log) {
            ASSERT_FALSE(run.received.empty());
            EXPECT_EQ(run.received[0], expected_requests[0]);
            EXPECT_TRUE(process_gone(run.pid));
        }
    }
}

TEST_F(CodexFixture, CandidatesAreAbsoluteExistingFilesOnce) {
    const std::string first = install("first");
    const std::string second = install("second");
    install("rel");
    test::make_dirs(dir_.file("dir/codex")); // a directory is no candidate
    test::make_dirs(dir_.file("home/.local/bin"));
    test::make_dirs(dir_.file("home/.cargo/bin"));
    test::write_file(dir_.file("home/.local/bin/codex"), "", 0644); // not executable: still listed
    std::filesystem::create_symlink(second, dir_.file("home/.cargo/bin/codex"));
    test::write_file(dir_.file("codex"), "");

    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    use_only(first);
    setenv("PATH",
           (":rel:.:" + dir_.file("first") + "//:" + dir_.file("missing") + ":" + dir_.file("dir") +
            ":" + dir_.file("second") + "/./:" + dir_.file("first"))
               .c_str(),
           1);
    const auto candidates = codex_binary_candidates();
    setenv("CODEX_PATH", "rel/codex", 1);
    const auto without_relative = codex_binary_candidates();
    std::filesystem::current_path(old_cwd);

    const std::vector<std::string> expected = {first, dir_.file("second") + "/./codex",
                                               dir_.file("home/.local/bin/codex"),
                                               dir_.file("home/.cargo/bin/codex")};
    ASSERT_GE(candidates.size(), expected.size());
    EXPECT_EQ(std::vector(candidates.begin(), candidates.begin() + 4), expected);
    ASSERT_GE(without_relative.size(), 1u);
    EXPECT_EQ(without_relative[0], dir_.file("first") + "//codex");
}

TEST_F(CodexFixture, AtMostSixCandidatesAreStarted) {
    std::string path;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "c" + std::to_string(i);
        install(name, "exit_early");
        if (i > 0)
            path += (path.empty() ? "" : ":") + dir_.file(name);
        else
            use_only(dir_.file(name) + "/codex");
    }
    setenv("PATH", path.c_str(), 1);
    auto usage = fetch_codex_with_limits(FetchContext{}, short_limits);
    ASSERT_FALSE(usage.has_value());
    EXPECT_EQ(usage.error(), "Codex закрыл подключение.");
    EXPECT_EQ(runs().size(), 6u);
}

TEST_F(CodexFixture, ACandidateThatCannotStartIsFollowedByTheNext) {
    test::write_file(dir_.file("plain"), "#!/bin/sh\nexit 0\n", 0644);
    use_only(dir_.file("plain"));
    install("bin");
    setenv("PATH", dir_.file("bin").c_str(), 1);
    auto usage = fetch_codex(FetchContext{});
    ASSERT_TRUE(usage.has_value()) << usage.error();

    setenv("PATH", dir_.file("nothing").c_str(), 1);
    auto failed = fetch_codex(FetchContext{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Не удалось запустить Codex CLI.");
}

TEST_F(CodexFixture, NoCandidateStartsNothing) {
    for (const char* system : {"/usr/local/bin/codex", "/opt/homebrew/bin/codex", "/usr/bin/codex"})
        if (std::filesystem::exists(system)) GTEST_SKIP() << system << " is installed here";
    auto usage = fetch_codex(FetchContext{});
    ASSERT_FALSE(usage.has_value());
    EXPECT_EQ(usage.error(), "Codex CLI не найден. Установите Codex CLI и выполните codex login.");
}

} // namespace
} // namespace vornatil
