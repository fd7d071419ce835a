// Installing the desktop-panel widget for the running desktop. Blocking; any thread.
#pragma once

#include "core/result.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornatil {

// The product website's host, named in the installation failure text.
inline constexpr const char* website_host = "vornatil.dev";
// Under the resource directory.
inline constexpr const char* integrations_folder = "resources/integrations";

// The resource directory of an executable at `executable_path`: its own folder when that holds
// the integrations folder (the build tree), else the module folder "../lib/vornatil" of an
// installed tree. None for a path without a folder.
std::optional<std::string> resource_directory_for(std::string_view executable_path);
// The same for this process, from /proc/self/exe.
std::optional<std::string> resource_directory();

struct ToolStatus {
    int exit_code = -1;  // when the tool exited, else -1
    int term_signal = 0; // the signal that ended it, else 0
};

enum class ToolFailure {
    start_failed, // not found on PATH, not executable, or the spawn itself failed
    job_failed,   // the run broke off (a pipe failed)
};

// Runs `program` (looked up on PATH) with `arguments`, standard input from /dev/null, both
// outputs drained and dropped; waits for its end without a time limit.
std::expected<ToolStatus, ToolFailure> run_install_tool(const std::string& program,
                                                        const std::vector<std::string>& arguments);

// The success text, or one of the failure texts.
Result<std::string> install_panel();
// With the resource directory given (none: it could not be found).
Result<std::string> install_panel(const std::optional<std::string>& resource_dir);

} // namespace vornatil
