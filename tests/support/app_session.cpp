/*
 * Builds the environment and preferences for an application run in a temporary home, then drives
 * and inspects its windows through external X11 tools. The drag and the window search both go
 * through the same time-limited command runner, so a tool that hangs is reported as a test
 * failure. They need the environment that carries the display, not the bare list.
 */
#include "tests/support/app_session.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>

namespace vornatil::test {

std::vector<std::string> app_environment(const TempDir& home) {
    return {"HOME=" + home.path(),
            "XDG_DATA_HOME=" + home.file("data"),
            "XDG_CONFIG_HOME=" + home.file("config"),
            "XDG_CACHE_HOME=" + home.file("cache"),
            "XDG_RUNTIME_DIR=" + home.file("run"),
            "PATH=/usr/bin:/bin",
            "CODEX_PATH=/nonexistent/codex",
            "LANG=C.UTF-8",
            "NO_AT_BRIDGE=1",
            "GTK_A11Y=none"};
}

std::vector<std::string> AppHome::environment(std::vector<std::string> extra) const {
    std::vector<std::string> env = app_environment(dir);
    // Copied only when set, so an absent variable stays absent instead of becoming an empty one.
    if (const char* display = std::getenv("DISPLAY"))
        env.push_back(std::string("DISPLAY=") + display);
    if (const char* xauth = std::getenv("XAUTHORITY"))
        env.push_back(std::string("XAUTHORITY=") + xauth);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Must run before the application starts; the path lies under the XDG_DATA_HOME that
// app_environment sets.
void AppHome::not_first_run() const {
    make_dirs(dir.file("data/Vornatil"));
    write_file(dir.file("data/Vornatil/preferences.json"),
               R"({"enabled":{"Codex":false},"selectedProvider":"Codex",)"
               R"("selectedWindows":{},"chart":"remaining","miniPanel":false,)"
               R"("autostart":false})");
}

std::string bin(const char* name) {
    return std::string(VORNATIL_BIN_DIR) + "/" + name;
}

std::string support(const char* name) {
    return std::string(VORNATIL_SOURCE_DIR) + "/tests/support/" + name;
}

platform::CommandResult run(const std::vector<std::string>& argv, std::vector<std::string> env,
                            std::chrono::seconds limit) {
    platform::SpawnOptions options;
    options.argv = argv;
    options.environment = std::move(env);
    // The limit becomes a fixed deadline here, counted from just before the command starts.
    auto result = platform::run_command(options, std::chrono::steady_clock::now() + limit);
    EXPECT_TRUE(result.has_value()) << "did not finish in time: " << argv[0];
    // The failed expectation does not stop the test, so callers get a default result and carry on.
    return result.value_or(platform::CommandResult{});
}

void drag(int x, int y, int dx, int dy, const std::vector<std::string>& env) {
    const auto at = [&](int step) {
        // Multiplying before dividing makes step 4 land exactly on the target: dx = 10 gives
        // offsets 2, 5, 7 and 10.
        return std::vector<std::string>{"mousemove", std::to_string(x + dx * step / 4),
                                        std::to_string(y + dy * step / 4)};
    };
    // All steps form one xdotool call, whose sleeps add up to 1.1 seconds, well within the
    // 20-second limit.
    std::vector<std::string> steps = {"/usr/bin/xdotool"};
    for (const auto& part : at(0))
        steps.push_back(part);
    for (const char* part : {"mousedown", "1", "sleep", "0.4"})
        steps.emplace_back(part);
    for (int step = 1; step <= 4; ++step) {
        auto move = at(step);
        steps.insert(steps.end(), move.begin(), move.end());
        steps.insert(steps.end(), {"sleep", "0.1"});
    }
    steps.insert(steps.end(), {"sleep", "0.3", "mouseup", "1"});
    EXPECT_EQ(run(steps, env, std::chrono::seconds(20)).exit_status, 0);
}

std::string window_of(pid_t pid, const std::vector<std::string>& env, const std::string& title,
                      int width) {
    using namespace std::chrono_literals;
    // Kept in a named variable because the regex iterator points into its text.
    const auto tree = run({"/usr/bin/xwininfo", "-root", "-tree"}, env, 10s);
    // Captures the id, the title and the width; the height is matched but dropped.
    std::regex line("(0x[0-9a-f]+) \"([^\"]*)\":.*  ([0-9]+)x[0-9]+[+-]");
    for (std::sregex_iterator it(tree.standard_output.begin(), tree.standard_output.end(), line),
         end;
         it != end; ++it) {
        if ((*it)[2] != title) continue;
        if (width > 0 && std::stoi((*it)[3]) != width) continue;
        const std::string id = (*it)[1];
        // GTK's group leader carries the title and pid too, but no window type.
        const auto props =
            run({"/usr/bin/xprop", "-id", id, "_NET_WM_PID", "_NET_WM_WINDOW_TYPE"}, env, 10s)
                .standard_output;
        // The "= " before and the newline after make the pid match whole: 12 matches neither 112
        // nor 123.
        if (props.find("= " + std::to_string(pid) + "\n") != std::string::npos &&
            props.find("_NET_WM_WINDOW_TYPE_NORMAL") != std::string::npos)
            return id;
    }
    return {};
}

} // namespace vornatil::test
