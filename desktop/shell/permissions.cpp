#include "desktop/shell/permissions.hpp"

#include <array>

namespace vornatil {

namespace {

constexpr std::array<std::string_view, 8> application_commands = {
    "get_state",     "frontend_ready", "refresh",      "set_preference",
    "show_provider", "list_services",  "stop_service", "install_panel"};

// The shell commands the bridge itself sends; nothing that shows, moves, resizes or closes a
// window, and nothing of autostart.
constexpr std::array<std::string_view, 3> granted_shell_commands = {
    "plugin:window|hide", "plugin:window|start_dragging", "plugin:window|toggle_maximize"};

} // namespace

bool is_application_command(std::string_view command) {
    for (auto name : application_commands)
        if (name == command) return true;
    return false;
}

CallDecision decide_call(std::string_view command, std::string_view window_label, bool local_page) {
    if (!local_page)
        return {CallRoute::refused,
                "Команда " + std::string(command) + " недоступна для этой страницы."};
    // Our own commands need no grant from our own pages.
    if (is_application_command(command)) return {CallRoute::application, {}};
    const bool granted_window = window_label == "main" || window_label == "mini";
    for (auto name : granted_shell_commands)
        if (name == command && granted_window) return {CallRoute::shell, {}};
    if (command.starts_with("plugin:"))
        return {CallRoute::refused, "Команда " + std::string(command) + " не разрешена."};
    return {CallRoute::refused, "Команда " + std::string(command) + " не найдена."};
}

} // namespace vornatil
