// Parsing of JSON that the program reads into its records: one value, white space around it,
// and a member name given twice inside one object refuses the whole text. Any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vornatil::json {

std::optional<nlohmann::json> parse_strict(std::string_view text);

} // namespace vornatil::json
