// The mini panel, the popup's placement, and the window, tray and menu events. Through the
// Shell only; the caller must not hold the Engine lock. Any thread unless said otherwise.
#pragma once

#include "desktop/state/engine.hpp"
#include "desktop/state/shell.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vornatil {

inline constexpr const char* mini_window = "mini";

// Creates "mini" on first need, places and shows it, or hides it, as miniPanel says.
Result<void> apply_mini_panel(Shell& shell, Engine& engine);
// Once at start: near the bottom-right corner of the primary monitor.
void position_main_window(Shell& shell);

// Truncation toward zero, saturating at the 32-bit limits; NaN gives 0.
std::int32_t saturating_int32(double value);

// Where a left click at (click_x, click_y) puts the popup, in physical pixels.
struct PixelPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PixelPoint&) const = default;
};
PixelPoint tray_click_target(double click_x, double click_y, double scale,
                             const std::vector<Monitor>& monitors);

enum class WindowEventKind { moved, close_requested, focus_changed, other };
struct WindowEvent {
    WindowEventKind kind = WindowEventKind::other;
    std::int32_t x = 0; // moved: the new outer position, physical pixels
    std::int32_t y = 0;
    bool focused = false; // focus_changed
};
// Returns true when the shell must prevent the window from closing (every close request).
bool on_window_event(Shell& shell, Engine& engine, std::string_view label,
                     const WindowEvent& event);

void on_menu_event(Shell& shell, const std::shared_ptr<Engine>& engine, std::string_view id);

enum class TrayEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };
struct TrayEvent {
    TrayEventKind kind = TrayEventKind::click;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::released;
    double x = 0.0; // pointer position, physical pixels
    double y = 0.0;
};
void on_tray_icon_event(Shell& shell, const std::shared_ptr<Engine>& engine,
                        const TrayEvent& event);

} // namespace vornatil
