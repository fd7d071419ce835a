// The default icon of our windows: 32 x 32 RGBA. Main thread for the setter.
#pragma once

#include <array>
#include <cstdint>

namespace vornatil {

// A light rounded square with a red mark, fully transparent corners; rows top to bottom.
const std::array<std::uint8_t, 32 * 32 * 4>& window_icon_rgba();
void set_default_window_icon();

} // namespace vornatil
