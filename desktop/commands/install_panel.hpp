// Installing the desktop-panel widget for the running desktop. Blocking; any thread.
#pragma once

#include "core/result.hpp"

#include <string>

namespace vornatil {

// The success text, or one of the failure texts.
Result<std::string> install_panel();

} // namespace vornatil
