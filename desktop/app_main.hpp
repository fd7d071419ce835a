// The tray application's start-up: the Engine, the single instance, the shell and its set-up.
// Main thread only.
#pragma once

#include "core/result.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "desktop/state/engine.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vornatil {

inline constexpr const char* starting_tooltip = "Vornatil: обновляю лимиты";

// What the configuration thread builds once: the fixed settings of the application.
struct ApplicationContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    WindowSpec main_window;
};
ApplicationContext build_application_configuration();

// The tray menu in its order: open, mini, refresh, quit.
const std::vector<TrayMenuItem>& tray_menu_items();

// Builds the tray, places "main", applies the mini panel, shows the popup when asked, starts
// the watchdog and the refresh loop.
Result<void> setup_app(GtkShell& shell, const std::vector<std::string>& args,
                       const std::shared_ptr<Engine>& engine, bool first_run);

// Runs the tray application; returns the process exit code.
int app_main(const std::vector<std::string>& args);

} // namespace vornatil
