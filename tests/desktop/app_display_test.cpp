// The real application on the virtual X server, each run on a private session bus of its own.
#include "core/platform/process.hpp"
#include "tests/support/app_session.hpp"
#include "tests/support/fresh_codex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace vornatil {
namespace {

using namespace std::chrono_literals;

using namespace test;

// The next line of the script that starts with one of our markers; helpers of the session may
// print lines of their own.
std::string marked_line(platform::ChildProcess& child,
                        std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto line = child.read_line(deadline);
        if (!line) return {};
        for (const char* marker : {"pid=", "gc=", "second=", "alive", "count="})
            if (line->starts_with(marker)) return *line;
    }
}

TEST(AppDisplay, MainWindowHintsAndASecondStartHandsOver) {
    AppHome home;
    const std::string script =
        bin("vornatil") + " --show & app=$!; echo \"pid=$app\"; sleep 4; " +
        "n=0; m=0; w=0; for p in $(pgrep -P $app -f WebKitWebProcess); do n=$((n+1)); "
        "tr '\\0' '\\n' < /proc/$p/environ | grep -qx JSC_numberOfGCMarkers=1 || m=$((m+1)); "
        "w=$((w+$(grep -c '^[^ ]* rwx' /proc/$p/maps))); "
        "done; g=$(cat /proc/$app/task/*/comm | grep -c '^llvmpipe'); "
        "echo \"gc=$n without=$m rwx=$w gl=$g\"; " +
        bin("vornatil") + " --show; echo \"second=$?\"; sleep 1; kill -0 $app && echo alive; " +
        "pgrep -g 0 -x vornatil | wc -l | sed 's/^/count=/'; " +
        "cat > /dev/null <&0 & sleep 8; kill $app; wait $app";
    platform::SpawnOptions options;
    options.argv = {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script};
    options.environment = home.environment();
    auto child = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    const std::string first = marked_line(*child, deadline);
    ASSERT_TRUE(first.starts_with("pid=")) << first;
    const pid_t pid = std::stoi(first.substr(4));
    // The web process marks its small heap on one thread instead of waking one per core, and
    // runs the page's scripts without compiling them to machine code; this process starts no
    // threads of a software GL driver.
    const std::string web = marked_line(*child, deadline);
    EXPECT_TRUE(web.starts_with("gc=") && !web.starts_with("gc=0 ") &&
                web.ends_with(" without=0 rwx=0 gl=0"))
        << web;
    EXPECT_EQ(marked_line(*child, deadline), "second=0");
    EXPECT_EQ(marked_line(*child, deadline), "alive");
    // Only the first instance is left.
    EXPECT_EQ(marked_line(*child, deadline), "count=1");

    const auto env = home.environment();
    const std::string id = window_of(pid, env);
    ASSERT_FALSE(id.empty());
    const auto state = run({"/usr/bin/xprop", "-id", id}, env, 30s).standard_output;
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    // No decorations: the Motif hints carry decorations 0.
    EXPECT_NE(state.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
        << state;
    const auto info = run({"/usr/bin/xwininfo", "-id", id}, env, 30s).standard_output;
    EXPECT_NE(info.find("Width: 448"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 660"), std::string::npos) << info;
    EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
}

TEST(AppDisplay, StartedInTheTrayTheMainWindowStaysUnmapped) {
    AppHome home;
    home.not_first_run();
    const std::string script = bin("vornatil") + " --background & app=$!; echo \"pid=$app\"; " +
                               "sleep 12; kill $app; wait $app";
    platform::SpawnOptions options;
    options.argv = {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script};
    options.environment = home.environment();
    auto child = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    const std::string first = marked_line(*child, std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(first.starts_with("pid=")) << first;
    const pid_t pid = std::stoi(first.substr(4));
    const auto env = home.environment();
    std::string id;
    // The pid is printed right after the start, before a window need exist, so the lookup is
    // repeated until an id turns up.
    for (int i = 0; i < 150 && id.empty(); ++i) {
        std::this_thread::sleep_for(200ms);
        id = window_of(pid, env);
    }
    // The window has to be found first, as one that was never created would be absent and not
    // unmapped.
    ASSERT_FALSE(id.empty());
    const auto info = run({"/usr/bin/xwininfo", "-id", id}, env, 30s).standard_output;
    EXPECT_NE(info.find("IsUnMapped"), std::string::npos) << info;
}

// Codex enabled through the fake client: the panel file carries its figure, and the shown popup
// is photographed in both looks for review (build/screenshots/).
TEST(AppDisplay, PopupWithTheFakeCodexClient) {
    const std::string shots = std::string(VORNATIL_BINARY_DIR) + "/screenshots";
    test::make_dirs(shots);
    for (const char* look : {"light", "dark"}) {
        SCOPED_TRACE(look);
        AppHome home;
        home.not_first_run();
        test::write_file(home.dir.file("data/Vornatil/preferences.json"),
                         R"({"enabled":{"Codex":true},"selectedProvider":"Codex",)"
                         R"("selectedWindows":{},"chart":"remaining","miniPanel":false,)"
                         R"("autostart":false})");
        const std::string panel = home.dir.file("data/Vornatil/panel-state.json");
        const std::string shot = shots + "/popup-" + look + ".png";
        std::remove(shot.c_str());
        // Codex is a local program: the HTTP and TLS libraries are never loaded for it.
        const std::string tls = home.dir.file("tls-libraries");
        // Wait for the panel file to carry a figure, then photograph the popup window.
        const std::string script =
            bin("vornatil") +
            " --show & app=$!; for i in $(seq 150); do grep -q '\"remaining\":[0-9]' " + panel +
            " 2>/dev/null && break; sleep 0.1; done; sleep 1; " +
            "id=$(xwininfo -root -tree | grep '\"Vornatil\"' | awk '{print $1}' | while read w; "
            "do " +
            "xprop -id $w _NET_WM_PID | grep -q \"= $app\\$\" && echo $w; done | head -n 1); " +
            "[ -n \"$id\" ] && import -window $id " + shot + "; " +
            "grep -cE '/lib(curl|ssl|crypto)[.-]' /proc/$app/maps > " + tls +
            "; kill $app; wait $app";
        std::vector<std::string> extra = {"CODEX_PATH=" +
                                          test::install_fresh_fake_codex(home.dir.path())};
        if (std::string(look) == "dark") extra.push_back("GTK_THEME=Adwaita:dark");
        const auto result = run({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script},
                                home.environment(extra), 40s);
        const auto state = nlohmann::json::parse(test::read_file(panel), nullptr, false);
        ASSERT_TRUE(state.is_object()) << result.standard_error;
        ASSERT_EQ(state["providers"].size(), 1u) << state.dump();
        EXPECT_EQ(state["providers"][0]["name"], "Codex");
        EXPECT_EQ(state["providers"][0]["remaining"], 75.0) << state.dump();
        EXPECT_GT(test::read_file(shot).size(), 1000u)
            << "no screenshot: " << result.standard_error;
        EXPECT_EQ(test::read_file(tls), "0\n");
    }
}

TEST(AppDisplay, SmokeTestReachesTheMarker) {
    AppHome home;
    const auto result = run({"/usr/bin/dbus-run-session", "--", bin("vornatil"), "--smoke-test"},
                            home.environment(), 40s);
    // No script stops the application here, so it has to end by itself; dbus-run-session passes
    // its exit status on.
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_NE(result.standard_output.find(
                  "VORNATIL_SMOKE_OK: webview, local IPC, provider state and UI loaded\n"),
              std::string::npos);
}

} // namespace
} // namespace vornatil
