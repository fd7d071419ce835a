// The Shell over GTK 3 and WebKitGTK: windows with a web view showing our embedded pages, the
// page bridge, events to the pages, the tray icon and its menu, exit. Construction, run() and
// the set-up methods: main thread only; the Shell methods: any thread (see shell.hpp).
#pragma once

#include "desktop/commands/dispatch.hpp"
#include "desktop/state/shell.hpp"
#include "desktop/state/windows.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vornatil {

struct ShellHandlers {
    // An application command from one of our pages; the reply may come from any thread.
    std::function<bool(std::string_view command, const nlohmann::json& arguments,
                       CommandReply reply)>
        invoke;
    // Returns true when a close must be prevented.
    std::function<bool(std::string_view label, const WindowEvent& event)> window_event;
    std::function<void(std::string_view item)> menu_event;
    std::function<void(const TrayEvent& event)> tray_event;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

class GtkShell final : public Shell {
  public:
    // After gtk_init. The default window icon is set here.
    explicit GtkShell(ShellHandlers handlers);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Builds the tray icon with its menu; the menu does not open on a left click.
    Result<void> build_tray(std::string_view id, const std::vector<TrayMenuItem>& items,
                            const TrayImage& image, std::string_view tooltip);
    // Runs the event loop until an exit is requested; stops and joins the tasks; returns the code.
    int run();

    bool has_window(std::string_view label) override;
    Result<void> create_window(const WindowSpec& spec) override;
    Result<bool> is_visible(std::string_view label) override;
    Result<void> show_window(std::string_view label) override;
    Result<void> hide_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;
    Result<double> scale_factor(std::string_view label) override;
    Result<void> move_window(std::string_view label, WindowPosition position,
                             PixelUnit unit) override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<std::vector<Monitor>> monitors() override;
    Result<void> emit_event(std::string_view name, std::string payload_json) override;
    Result<void> emit_event_text(std::string_view name, EventText payload) override;
    bool has_tray(std::string_view id) override;
    Result<void> set_tray_tooltip(std::string_view id, std::string_view text) override;
    Result<void> set_tray_image(std::string_view id, const TrayImage& image) override;
    void request_exit(int code) override;
    void run_on_main(std::function<void()> work) override;
    void spawn(std::function<void(std::stop_token)> task) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The window "main" of the configuration: 448 x 660, frameless, fixed size, above others, not
// in the taskbar, created hidden with index.html loading.
WindowSpec main_window_spec();

} // namespace vornatil
