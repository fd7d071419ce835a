// The "--panel-json" mode: prints the panel snapshot of the data folder. Main thread.
#pragma once

#include <string>
#include <string_view>

namespace vornatil::cli {

// Printed when the panel file is missing, unreadable, too large or not JSON.
inline constexpr std::string_view empty_panel_snapshot =
    R"({"providers":[],"updatedAt":0,"version":1})";

// The compact form, members sorted, of a panel file's content; the empty snapshot when the
// content is not one JSON value.
std::string panel_json_text(std::string_view content);

// Writes one line to standard output and nothing to standard error; returns the exit code, 0.
int print_panel_json();

} // namespace vornatil::cli
