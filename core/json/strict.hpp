// Parsing of JSON read from outside the program: one value, white space around it, and nesting
// refused beyond a bound while the text is read, so no later copy, print or comparison (each
// recurses once per level) can exhaust the stack. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vornatil::json {

// Far deeper than any file or reply we read; a value of this depth copies on any thread's stack.
inline constexpr std::size_t max_depth = 128;

// Sees each member name with the depth of its object (1 at the top level); false refuses the text.
using KeyWatch = std::function<bool(std::size_t depth, std::string_view name)>;

// Nothing when the text is not one JSON value (a raw NUL byte anywhere included) or nests deeper
// than max_depth. Of a member name given twice the later value stays.
std::optional<nlohmann::json> parse_json(std::string_view text, const KeyWatch& watch = {});

// As parse_json, and a member name given twice inside one object refuses the whole text.
std::optional<nlohmann::json> parse_strict(std::string_view text);

} // namespace vornatil::json
