// Which page calls may run: the application's eight commands and the few shell commands the
// pages use, only from our own pages in "main" and "mini". Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vornatil {

enum class CallRoute { application, shell, refused };

struct CallDecision {
    CallRoute route = CallRoute::refused;
    std::string error; // set when refused
};

// `local_page` is true only for a page our scheme served into that web view.
CallDecision decide_call(std::string_view command, std::string_view window_label, bool local_page);

bool is_application_command(std::string_view command);

} // namespace vornatil
