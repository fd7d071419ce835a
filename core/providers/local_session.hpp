// Helpers for finding and checking the sessions that the services' own clients keep on this
// machine. Any thread.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vornatil {

// The variable's value when it exists (possibly empty).
std::optional<std::string> env_value(const char* name);

// A client's folder variable when it is set and not empty: the clients themselves take an
// empty value as unset.
std::optional<std::string> folder_variable(const char* name);

// HOME when set and not empty, else the password database's home when not empty.
std::optional<std::string> home_directory();

// `dir` joined with `name`; an empty `dir` means the working directory.
std::string join_path(std::string_view dir, std::string_view name);

bool is_valid_utf8(std::string_view text);

// Trims Unicode white space at both ends; bytes that are no valid UTF-8 count as non-blank.
std::string_view trim_white_space(std::string_view text);

// True when the text can be sent as an HTTP header value: no control byte. A tab would be
// legal in HTTP, but the request helper refuses it, and a device id must never break a request.
bool is_header_value(std::string_view text);

enum class SessionFileError { cannot_read, not_json };

// Reads a regular file whole and parses it as one JSON value; nesting beyond json::max_depth
// counts as not JSON.
std::expected<nlohmann::json, SessionFileError> read_session_json(const std::string& path);

// Member lookup that also takes a missing value, for walking nested replies.
const nlohmann::json* member_of(const nlohmann::json* value, std::string_view name);

} // namespace vornatil
