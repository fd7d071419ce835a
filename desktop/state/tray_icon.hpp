// The tray icon picture: the figure as light digits on a dark rounded square. Pure; any thread.
#pragma once

#include "desktop/state/shell.hpp"

#include <cstdint>
#include <optional>

namespace vornatil {

// "--" without a value. Values too wide for the icon are cut at the square's edge.
TrayImage render_tray_icon(std::optional<std::uint32_t> value);

} // namespace vornatil
