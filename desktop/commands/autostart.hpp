// The login autostart entry: a desktop entry in the user's autostart folder that starts the
// program with "--background". Any thread.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vornatil {

// $XDG_CONFIG_HOME/autostart (an absolute value only), else ~/.config/autostart, + file name.
std::string autostart_entry_path();
// One Exec argument quoted by the desktop-entry rules, then escaped as a string value.
std::string quote_exec_argument(std::string_view argument);
// The entry's whole text for the program at `program_path`.
std::string autostart_entry(std::string_view program_path);

// Writes (atomically) or removes the entry; the program path is APPIMAGE or our executable.
Result<void> set_autostart(bool enabled);

} // namespace vornatil
