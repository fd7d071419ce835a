// The real application answers real pointer events from xdotool on the virtual X server, with
// and without a window manager (openbox).
#include "core/platform/process.hpp"
#include "tests/support/app_session.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

namespace vornatil {
namespace {

using namespace std::chrono_literals;
using namespace test;

using Clock = std::chrono::steady_clock;

// Polls `ready` until it holds or `limit` passes; the last answer is returned.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::optional<platform::ChildProcess> spawn(std::vector<std::string> argv,
                                            std::vector<std::string> env) {
    platform::SpawnOptions options;
    options.argv = std::move(argv);
    options.environment = std::move(env);
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return std::nullopt;
    return std::move(*child);
}

// Openbox with its stock configuration, from ready until the end of the scope.
class WindowManager {
  public:
    explicit WindowManager(const std::vector<std::string>& env) : env_(env) {
        // A manager that ran before left its check window's id on the root.
        run({"/usr/bin/xprop", "-root", "-remove", "_NET_SUPPORTING_WM_CHECK"}, env_, 30s);
        child_ = spawn({"/usr/bin/openbox", "--sm-disable"}, env_);
        ready_ = child_ && eventually([&] {
                     const auto out =
                         run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, env_, 30s)
                             .standard_output;
                     const auto at = out.find("# ");
                     if (out.find("window id") == std::string::npos || at == std::string::npos)
                         return false;
                     check_ = out.substr(at + 2, out.find_first_of(" \n", at + 2) - at - 2);
                     return true;
                 });
    }
    // The server drops a killed manager's hold on the root only when it reads the closed
    // connection; a window mapped before that waits for the dead manager for ever. The manager's
    // check window goes at that same moment.
    ~WindowManager() {
        child_.reset();
        if (!check_.empty())
            eventually([&] {
                return run({"/usr/bin/xwininfo", "-id", check_}, env_, 30s).exit_status != 0;
            });
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    bool ready() const { return ready_; }

  private:
    std::vector<std::string> env_;
    std::optional<platform::ChildProcess> child_;
    std::string check_;
    bool ready_ = false;
};

// The accessibility bus a desktop session runs, from ready until the end of the scope. GTK finds
// it through the root window and then takes part in it, which changes how a window shown under
// a resting pointer gets the focus when no window manager hands it over.
class AccessibilityBus {
  public:
    explicit AccessibilityBus(const std::vector<std::string>& env) : env_(env) {
        child_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, env_);
        ready_ = child_ && eventually([&] {
                     return run({"/usr/bin/xprop", "-root", "AT_SPI_BUS"}, env_, 30s)
                                .standard_output.find("unix:") != std::string::npos;
                 });
    }
    ~AccessibilityBus() {
        child_.reset();
        run({"/usr/bin/xprop", "-root", "-remove", "AT_SPI_BUS"}, env_, 30s);
    }
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;
    bool ready() const { return ready_; }

  private:
    std::vector<std::string> env_;
    std::optional<platform::ChildProcess> child_;
    bool ready_ = false;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

Geometry geometry(const std::string& id, const std::vector<std::string>& env) {
    const std::string info = run({"/usr/bin/xwininfo", "-id", id}, env, 30s).standard_output;
    const auto number = [&](const char* label) {
        std::smatch match;
        return std::regex_search(info, match, std::regex(std::string(label) + R"(:\s+(-?\d+))"))
                   ? std::stoi(match[1])
                   : 0;
    };
    return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
            number("Height"), info.find("IsViewable") != std::string::npos};
}

// The window's pixels, three bytes each, row by row; what the user sees of it.
struct Shot {
    int width = 0, height = 0;
    std::string rgb;

    bool ink(int x, int y, int bx, int by) const {
        int difference = 0;
        for (int c = 0; c < 3; ++c)
            difference += std::abs(static_cast<unsigned char>(rgb[3 * (y * width + x) + c]) -
                                   static_cast<unsigned char>(rgb[3 * (by * width + bx) + c]));
        return difference > 90;
    }
    // Whether the rectangle holds any pixel that differs from the header's background.
    bool ink_in(int x0, int y0, int x1, int y1) const {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (ink(x, y, 2, 2)) return true;
        return false;
    }
    // The last column of the rectangle with ink; -1 when none.
    int last_ink_column(int x0, int y0, int x1, int y1) const {
        for (int x = x1 - 1; x >= x0; --x)
            for (int y = y0; y < y1; ++y)
                if (ink(x, y, 2, 2)) return x;
        return -1;
    }
};

Shot shot(const std::string& id, const Geometry& at, const std::vector<std::string>& env) {
    Shot s{
        at.width, at.height,
        run({"/usr/bin/import", "-window", id, "-depth", "8", "rgb:-"}, env, 20s).standard_output};
    if (s.rgb.size() != static_cast<std::size_t>(3 * at.width * at.height)) s = {};
    return s;
}

void xdotool(std::vector<std::string> arguments, const std::vector<std::string>& env) {
    arguments.insert(arguments.begin(), "/usr/bin/xdotool");
    EXPECT_EQ(run(arguments, env, 20s).exit_status, 0);
}

void click(const Geometry& window, int x, int y, const std::vector<std::string>& env) {
    xdotool({"mousemove", std::to_string(window.x + x), std::to_string(window.y + y), "click", "1"},
            env);
}

// The application on a private session bus, with the fake Codex client that logs each start.
struct App {
    AppHome home;
    std::vector<std::string> env;
    std::optional<platform::ChildProcess> session;
    pid_t pid = -1;

    explicit App(bool mini_panel) {
        test::make_dirs(home.dir.file("data/Vornatil"));
        test::write_file(home.dir.file("data/Vornatil/preferences.json"),
                         std::string(R"({"enabled":{"Codex":true},"selectedProvider":"Codex",)"
                                     R"("selectedWindows":{},"chart":"remaining","miniPanel":)") +
                             (mini_panel ? "true" : "false") + R"(,"autostart":false})");
        test::write_file(home.dir.file("codex"), test::read_file(support("fake_codex.py")), 0755);
        env = home.environment({"CODEX_PATH=" + home.dir.file("codex"),
                                "FAKE_CODEX_LOG=" + home.dir.file("codex.log")});
    }

    bool start() {
        session = spawn({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
                         bin("vornatil") + " --show & echo \"pid=$!\"; wait"},
                        env);
        if (!session) return false;
        for (;;) {
            auto line = session->read_line(Clock::now() + 20s);
            if (!line) return false;
            if (line->starts_with("pid=")) {
                pid = std::stoi(line->substr(4));
                return true;
            }
        }
    }

    std::string window(const std::string& title, int width) {
        std::string id;
        eventually([&] { return !(id = window_of(pid, env, title, width)).empty(); });
        return id;
    }

    int codex_starts() const {
        std::string log;
        try {
            log = test::read_file(home.dir.file("codex.log"));
        } catch (...) {
        }
        int count = 0;
        for (auto at = log.find("start "); at != std::string::npos; at = log.find("start ", at + 1))
            ++count;
        return count;
    }
};

// Header of the popup, in its own pixels: the buttons sit right-aligned, 26 wide, 5 apart,
// 20 from the edge; the title starts at 20.
constexpr int header_y = 24;
constexpr int close_x = 448 - 20 - 13, settings_x = close_x - 31, services_x = settings_x - 31,
              refresh_x = services_x - 31;

struct Header {
    bool drawn = false; // the window could be photographed
    bool refresh_shown = false;
    int title_end = -1; // the last column of the title's text
};

Header header(const std::string& id, const Geometry& at, const std::vector<std::string>& env) {
    const Shot s = shot(id, at, env);
    if (s.rgb.empty()) return {};
    return {true, s.ink_in(refresh_x - 13, 10, refresh_x + 13, 38),
            s.last_ink_column(20, 12, refresh_x - 20, 36)};
}

TEST(PointerDisplay, EachHeaderButtonDoesItsWorkWithAndWithoutAWindowManager) {
    for (const bool managed : {true, false}) {
        SCOPED_TRACE(managed ? "openbox" : "no window manager");
        App app(false);
        AccessibilityBus accessibility(app.env);
        ASSERT_TRUE(accessibility.ready());
        std::optional<WindowManager> manager;
        if (managed) {
            manager.emplace(app.env);
            ASSERT_TRUE(manager->ready());
        }
        ASSERT_TRUE(app.start());
        const std::string id = app.window("Vornatil", 448);
        ASSERT_FALSE(id.empty());
        Geometry at;
        ASSERT_TRUE(eventually([&] { return (at = geometry(id, app.env)).viewable; }))
            << id << "\n"
            << run({"/usr/bin/xwininfo", "-root", "-tree"}, app.env, 10s).standard_output;
        // The start's own refresh has run and the page is drawn.
        ASSERT_TRUE(eventually([&] { return app.codex_starts() >= 1; }));
        Header overview;
        ASSERT_TRUE(eventually([&] { return (overview = header(id, at, app.env)).refresh_shown; }));
        ASSERT_GT(overview.title_end, 20);

        click(at, refresh_x, header_y, app.env);
        EXPECT_TRUE(eventually([&] { return app.codex_starts() >= 2; }));

        // Settings, then back: the header of the settings view has no refresh button.
        click(at, settings_x, header_y, app.env);
        Header settings;
        EXPECT_TRUE(eventually([&] {
            settings = header(id, at, app.env);
            return settings.drawn && !settings.refresh_shown && settings.title_end > 20;
        }));
        click(at, settings_x, header_y, app.env);
        EXPECT_TRUE(eventually([&] { return header(id, at, app.env).refresh_shown; }));

        // The services view: no refresh button either, and its title "Локальные сервисы" is
        // longer than the settings' "Настройки".
        click(at, services_x, header_y, app.env);
        Header services;
        EXPECT_TRUE(eventually([&] {
            services = header(id, at, app.env);
            return services.drawn && !services.refresh_shown &&
                   services.title_end > settings.title_end + 20;
        })) << settings.title_end
            << " " << services.title_end;

        click(at, close_x, header_y, app.env);
        EXPECT_TRUE(eventually([&] { return !geometry(id, app.env).viewable; }));
    }
}

TEST(PointerDisplay, DraggingMovesThePopupAndTheMiniPanelAndLeavesThemShown) {
    App app(true);
    WindowManager manager(app.env);
    ASSERT_TRUE(manager.ready());
    ASSERT_TRUE(app.start());
    const std::string main = app.window("Vornatil", 448);
    const std::string mini = app.window("Vornatil - остаток лимитов", 400);
    ASSERT_FALSE(main.empty());
    ASSERT_FALSE(mini.empty());
    Geometry popup, strip;
    ASSERT_TRUE(eventually([&] {
        return (popup = geometry(main, app.env)).viewable &&
               (strip = geometry(mini, app.env)).viewable;
    }));
    ASSERT_TRUE(eventually([&] { return header(main, popup, app.env).refresh_shown; }));

    // By the title of the header.
    drag(popup.x + 60, popup.y + header_y, -160, -120, app.env);
    Geometry moved;
    EXPECT_TRUE(eventually([&] {
        moved = geometry(main, app.env);
        return moved.x == popup.x - 160 && moved.y == popup.y - 120;
    })) << moved.x
        << "," << moved.y << " from " << popup.x << "," << popup.y;
    // Long enough for the release's focus changes to have been handled.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(geometry(main, app.env).viewable);

    // A click into another window takes the focus, and the popup goes.
    auto other = spawn({"/usr/bin/xmessage", "-geometry", "300x80+0+0", "another window"}, app.env);
    ASSERT_TRUE(other);
    std::string other_id;
    ASSERT_TRUE(eventually([&] {
        const auto tree =
            run({"/usr/bin/xwininfo", "-root", "-tree"}, app.env, 10s).standard_output;
        std::smatch match;
        if (!std::regex_search(tree, match, std::regex(R"((0x[0-9a-f]+) "xmessage")")))
            return false;
        other_id = match[1];
        return geometry(other_id, app.env).viewable;
    }));
    click(geometry(other_id, app.env), 150, 20, app.env);
    EXPECT_TRUE(eventually([&] { return !geometry(main, app.env).viewable; }));

    // By the grip of the mini panel; where it was put is kept for the next start.
    strip = geometry(mini, app.env);
    drag(strip.x + 13, strip.y + 24, 150, -100, app.env);
    Geometry strip_moved;
    EXPECT_TRUE(eventually([&] {
        strip_moved = geometry(mini, app.env);
        return strip_moved.x == strip.x + 150 && strip_moved.y == strip.y - 100;
    })) << strip_moved.x
        << "," << strip_moved.y << " from " << strip.x << "," << strip.y;
    EXPECT_TRUE(eventually([&] {
        const auto saved = nlohmann::json::parse(
            test::read_file(app.home.dir.file("data/Vornatil/preferences.json")), nullptr, false);
        return saved.is_object() && saved.contains("miniPosition") &&
               saved["miniPosition"] == nlohmann::json::array({static_cast<double>(strip_moved.x),
                                                               static_cast<double>(strip_moved.y)});
    }));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(geometry(mini, app.env).viewable);
}

} // namespace
} // namespace vornatil
