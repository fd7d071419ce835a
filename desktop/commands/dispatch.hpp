// The page commands: the dispatcher that the shell hands every call of a page to.
// invoke_handler runs on the main thread; the four task commands reply later from a task.
#pragma once

#include "core/result.hpp"
#include "desktop/state/engine.hpp"
#include "desktop/state/shell.hpp"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vornatil {

inline constexpr const char* smoke_marker =
    "VORNATIL_SMOKE_OK: webview, local IPC, provider state and UI loaded";

// Success: the reply's JSON text (the state's in pieces, as its events carry it); failure: the
// Russian text. Called exactly once, from any thread.
using CommandReply = std::function<void(Result<EventText>)>;

// Handles the eight commands; false (nothing replied) for any other name.
bool invoke_handler(Shell& shell, const std::shared_ptr<Engine>& engine, std::string_view command,
                    const nlohmann::json& arguments, CommandReply reply);

// The shell's text for a call whose argument is missing or of the wrong type.
std::string argument_error(std::string_view command, std::string_view argument,
                           std::string_view reason);

} // namespace vornatil
