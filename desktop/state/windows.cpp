/*
 * Shows, hides and places the popup and the mini panel in answer to window, menu and tray events.
 * Preferences are read or changed under the Engine lock in short scopes that end before any shell
 * call, since such a call may wait for the main thread while that thread waits for the lock. A
 * window's new place is set before it is shown, so it does not appear in the old one first.
 */
#include "desktop/state/windows.hpp"

#include "desktop/state/publish.hpp"
#include "desktop/state/refresh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornatil {

namespace {

constexpr double popup_width = 448.0, popup_height = 660.0;

WindowSpec mini_spec() {
    WindowSpec spec;
    spec.label = mini_window;
    spec.page = "mini.html";
    spec.title = "Vornatil - остаток лимитов";
    spec.width = 400;
    spec.height = 48;
    spec.min_width = 180;
    spec.min_height = 48;
    spec.resizable = true;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    return spec;
}

// Clamps into [low, max(low, high)]; NaN stays NaN.
double clamp_keep_nan(double value, double low, double high) {
    if (std::isnan(value)) return value;
    // Raising the upper bound to `low` keeps the top-left corner on a monitor smaller than the
    // window: for a height of 600 at scale 1 tray_click_target passes 0 and -108, which gives 0.
    return std::min(std::max(value, low), std::max(low, high));
}

} // namespace

// Drops the fraction: 12.9 gives 12. NaN becomes 0, and the limits are tested before the cast,
// which is undefined for values out of range.
std::int32_t saturating_int32(double value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

// Reports a failure to create or show the panel; a failed move or hide is dropped.
Result<void> apply_mini_panel(Shell& shell, Engine& engine) {
    Preferences preferences;
    {
        std::lock_guard lock(engine.mutex);
        preferences = engine.state.preferences;
    }
    if (!preferences.miniPanel) {
        if (shell.has_window(mini_window)) (void)shell.hide_window(mini_window);
        return {};
    }
    if (!shell.has_window(mini_window) && !shell.create_window(mini_spec()))
        return fail("Не удалось открыть мини-панель.");
    if (preferences.miniPosition) {
        const WindowPosition at{static_cast<double>(saturating_int32(preferences.miniPosition->x)),
                                static_cast<double>(saturating_int32(preferences.miniPosition->y))};
        (void)shell.move_window(mini_window, at, PixelUnit::physical);
    } else if (auto monitor = shell.primary_monitor(); monitor && *monitor) {
        // The edges are scaled down before the margins come off, as those are logical: 3840 x 2160
        // at scale 2 gives 1500, 970.
        const Monitor& m = **monitor;
        const WindowPosition at{(m.x + static_cast<double>(m.width)) / m.scale_factor - 420.0,
                                (m.y + static_cast<double>(m.height)) / m.scale_factor - 110.0};
        (void)shell.move_window(mini_window, at, PixelUnit::logical);
    }
    if (!shell.show_window(mini_window)) return fail("Не удалось показать мини-панель.");
    return {};
}

void position_main_window(Shell& shell) {
    if (!shell.has_window(main_window)) return;
    auto monitor = shell.primary_monitor();
    if (!monitor || !*monitor) return;
    const Monitor& m = **monitor;
    // The monitor's origin is the lower limit: at scale 1 a height of 1080 gives 340, and one of
    // 700 gives 0 rather than -40.
    const auto axis = [&](double p, double size, double margin) {
        const double origin = p / m.scale_factor;
        const double target = (p + size) / m.scale_factor - margin;
        return std::isnan(target) ? origin : std::max(origin, target);
    };
    const WindowPosition at{axis(m.x, m.width, 468.0), axis(m.y, m.height, 740.0)};
    (void)shell.move_window(main_window, at, PixelUnit::logical);
}

// Works in physical pixels, so the popup's logical size is scaled first. A click at 1900, 1060 on
// a 1920 x 1080 monitor at scale 1 aims for 1476, 388 and is clamped to 1472, 372. A click outside
// all the monitors stays unclamped.
PixelPoint tray_click_target(double click_x, double click_y, double scale,
                             const std::vector<Monitor>& monitors) {
    const double w = popup_width * scale, h = popup_height * scale;
    double x = click_x - w + 24.0;
    double y = click_y - h - 12.0;
    for (const Monitor& m : monitors) {
        const double mx = m.x, my = m.y, mw = m.width, mh = m.height;
        if (mx <= click_x && click_x < mx + mw && my <= click_y && click_y < my + mh) {
            x = clamp_keep_nan(x, mx, mx + mw - w);
            y = clamp_keep_nan(y, my, my + mh - h - 48.0);
            break;
        }
    }
    return {saturating_int32(x), saturating_int32(y)};
}

bool on_window_event(Shell& shell, Engine& engine, std::string_view label,
                     const WindowEvent& event) {
    switch (event.kind) {
    case WindowEventKind::moved:
        if (label == mini_window) {
            bool stored = false;
            {
                // Comparing and storing share one lock; the save waits until it is released.
                std::lock_guard lock(engine.mutex);
                auto& preferences = engine.state.preferences;
                const MiniPosition at{static_cast<double>(event.x), static_cast<double>(event.y)};
                // Saving the same place again would only cost a disk write.
                if (preferences.miniPosition != at)
                    stored = store_mini_position(preferences, at.x, at.y);
            }
            if (stored) (void)save_preferences(engine);
        }
        return false;
    case WindowEventKind::close_requested:
        (void)shell.hide_window(label);
        return true;
    case WindowEventKind::focus_changed:
        if (label == main_window && !event.focused) (void)shell.hide_window(main_window);
        return false;
    case WindowEventKind::other:
        return false;
    }
    return false;
}

// The mini item flips the preference first, because apply_mini_panel reads it back from the
// Engine. A failed save or apply does not stop the publish, and unknown ids do nothing.
void on_menu_event(Shell& shell, const std::shared_ptr<Engine>& engine, std::string_view id) {
    if (id == "open") {
        show_main_window(shell, engine);
    } else if (id == "mini") {
        {
            std::lock_guard lock(engine->mutex);
            engine->state.preferences.miniPanel = !engine->state.preferences.miniPanel;
        }
        (void)save_preferences(*engine);
        (void)apply_mini_panel(shell, *engine);
        publish_state(shell, *engine);
    } else if (id == "refresh") {
        start_refresh(shell, engine);
    } else if (id == "quit") {
        shell.request_exit(0);
    }
}

void on_tray_icon_event(Shell& shell, const std::shared_ptr<Engine>& engine,
                        const TrayEvent& event) {
    // Acting on the release alone makes one press and release toggle the popup once.
    if (event.kind != TrayEventKind::click || event.button != MouseButton::left ||
        event.state != ButtonState::released)
        return;
    if (!shell.has_window(main_window)) return;
    // A failed visibility query counts as hidden and goes on to show the popup.
    if (auto visible = shell.is_visible(main_window); visible && *visible) {
        (void)shell.hide_window(main_window);
        return;
    }
    // Without a scale 1.0 is used, and without monitors the target stays unclamped.
    const double scale = shell.scale_factor(main_window).value_or(1.0);
    const auto monitors = shell.monitors().value_or(std::vector<Monitor>{});
    const PixelPoint target = tray_click_target(event.x, event.y, scale, monitors);
    (void)shell.move_window(main_window,
                            {static_cast<double>(target.x), static_cast<double>(target.y)},
                            PixelUnit::physical);
    show_main_window(shell, engine);
}

} // namespace vornatil
