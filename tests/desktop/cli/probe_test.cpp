/*
 * Runs the program with --probe and a list of provider names and checks its two streams and its
 * exit code. Names are handled in the order given: a success prints one JSON line on the output, a
 * failure prints the name and a message on the error stream, and the run goes on. One failure is
 * enough for exit code 1. A loopback proxy and a fake Codex client take the place of the real
 * services where a test needs an answer.
 */
#include "tests/desktop/cli/run_vornatil.hpp"
#include "tests/support/loopback_server.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vornatil::test {
namespace {

TEST(Probe, AnUnknownNameFailsWithExitCodeOne) {
    CliHome home;
    const auto result = home.run({"--probe", "codex"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "codex: Неизвестный провайдер.\n");
    EXPECT_EQ(result.exit_code, 1);
}

TEST(Probe, FetchesTheNamesInTheirOrderAndGoesOnAfterAFailure) {
    CliHome home;
    const auto result =
        home.run({"--probe", "Kimi ", "KIMI", "", "Kimi"},
                 {"KIMI_CODE_HOME=" + home.dir.path() + "/none", "KIMI_CODE_API_KEY"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exit_code, 1);
    // Names are taken as given: no trimming, no case folding.
    EXPECT_TRUE(result.err.starts_with("Kimi : Неизвестный провайдер.\n"
                                       "KIMI: Неизвестный провайдер.\n"
                                       ": Неизвестный провайдер.\n"
                                       "Kimi: "))
        << result.err;
    // Three unknown names and the failed fetch for the real one give four lines; of the last, only
    // the prefix is fixed.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 4) << result.err;
}

TEST(Probe, ADeeplyNestedClaudeSessionFileIsAnUnknownFormat) {
    CliHome home;
    const std::string folder = home.dir.path() + "/claude";
    make_dirs(folder);
    // 131,000 levels below the session member: copying or printing it would exhaust the stack.
    write_file(folder + "/.credentials.json",
               "{\"claudeAiOauth\":" + std::string(131'000, '[') + std::string(131'000, ']') + "}");
    const auto result = home.run({"--probe", "Claude"},
                                 {"CLAUDE_CONFIG_DIR=" + folder, "VORNATIL_CLAUDE_OAUTH_TOKEN"});
    EXPECT_EQ(result.out, "");
    // The exact message and exit code 1 show an ordinary failure, not a process killed by a stack
    // overflow.
    EXPECT_EQ(result.err, "Claude: Неизвестный формат сессии Claude.\n");
    EXPECT_EQ(result.exit_code, 1);
}

// The program loads its HTTP helper at the first request of a service that needs one: the
// request goes out, here to a proxy that turns the tunnel down.
TEST(Probe, AServiceOverHttpsReachesTheNetwork) {
    CliHome home;
    // A client sends CONNECT before the TLS handshake, so the 403 ends the attempt while the
    // recorded method still proves that the request went out.
    LoopbackServer proxy([](const RecordedRequest&) { return http_reply(403, ""); });
    const auto result = home.run(
        {"--probe", "Claude"},
        {"VORNATIL_CLAUDE_OAUTH_TOKEN=token", "HTTPS_PROXY=" + proxy.origin(), "https_proxy",
         "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "CLAUDE_CONFIG_DIR=" + home.dir.path()});
    EXPECT_EQ(result.err,
              "Claude: Не удалось связаться с Claude. Проверьте подключение к интернету.\n");
    EXPECT_EQ(result.exit_code, 1);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u) << result.err;
    EXPECT_EQ(requests[0].method, "CONNECT");
}

std::vector<std::string> codex_env() {
    return {"CODEX_PATH=" + std::string(VORNATIL_SOURCE_DIR) + "/tests/support/fake_codex.py",
            "FAKE_CODEX_SCENARIO", "FAKE_CODEX_LOG"};
}

// A success line is the compact, sorted form of exactly `provider` and `windows`.
void expect_probe_line(const std::string& line) {
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // assertion fails instead of the parser throwing.
    const auto value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(value.is_object()) << line;
    // The library keeps object members sorted by key and dumps without spaces, so equality proves
    // both properties of the line.
    EXPECT_EQ(value.dump(), line);
    EXPECT_EQ(value.size(), 2u) << line;
    EXPECT_EQ(value.value("provider", ""), "Codex");
    ASSERT_TRUE(value.contains("windows") && value["windows"].is_array()) << line;
    EXPECT_FALSE(value["windows"].empty());
    for (const auto& window : value["windows"]) {
        EXPECT_EQ(window.size(), 5u) << window;
        for (const char* key : {"durationMinutes", "id", "name", "resetsAt", "usedPercent"})
            EXPECT_TRUE(window.contains(key)) << key;
        // A whole number must keep its fraction: 75.0 passes, 75 is parsed as an integer and
        // fails.
        EXPECT_TRUE(window["usedPercent"].is_number_float()) << window;
    }
}

TEST(Probe, PrintsEachSuccessAndEachFailureInOrder) {
    CliHome home;
    const auto result = home.run({"--probe", "Codex", "codex", "Codex"}, codex_env());
    EXPECT_EQ(result.err, "codex: Неизвестный провайдер.\n");
    EXPECT_EQ(result.exit_code, 1);
    const auto first_end = result.out.find('\n');
    ASSERT_NE(first_end, std::string::npos) << result.out;
    const std::string first = result.out.substr(0, first_end);
    expect_probe_line(first);
    // The e-mail, plan, credits and recent models of the record are left out.
    EXPECT_EQ(first.find("dev@example.com"), std::string::npos);
    // Both fetches must give the same bytes, and the failure between them leaves no trace on this
    // stream.
    EXPECT_EQ(result.out, first + "\n" + first + "\n");
}

TEST(Probe, ExitsWithZeroWhenEveryFetchSucceeds) {
    CliHome home;
    const auto result = home.run({"--probe", "Codex"}, codex_env());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    // Checked first because size() - 1 would wrap around on an empty output. A second line would
    // fail below, since the parser refuses text after the value.
    ASSERT_TRUE(result.out.ends_with("\n")) << result.out;
    expect_probe_line(result.out.substr(0, result.out.size() - 1));
}

} // namespace
} // namespace vornatil::test
