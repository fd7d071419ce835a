// Publishing: the event "usage-updated", panel-state.json and the tray. Any thread; the caller
// must not hold the Engine lock. Overlapping publishes are safe.
#pragma once

#include "desktop/state/engine.hpp"
#include "desktop/state/shell.hpp"

namespace vornatil {

inline constexpr const char* state_event = "usage-updated";
inline constexpr const char* tray_id = "quota";
inline constexpr const char* main_window = "main";
inline constexpr double panel_rewrite_seconds = 300.0;

// True only when "main" exists and reports itself visible.
bool main_window_visible(Shell& shell);

void publish_state(Shell& shell, Engine& engine);
// The same, with the visibility of "main" the caller has just asked the shell for.
void publish_state(Shell& shell, Engine& engine, bool main_visible);

} // namespace vornatil
