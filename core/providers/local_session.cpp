#include "core/providers/local_session.hpp"

#include "core/text/unicode.hpp"

#include "core/json/strict.hpp"
#include "core/platform/files.hpp"
#include "core/providers/usage.hpp"

#include <cstdint>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace vornatil {

// A variable set to nothing yields an empty string, distinct from nullopt for an unset one.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> folder_variable(const char* name) {
    auto value = env_value(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // sysconf may return -1 when it has no limit to report, hence the fallback size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    // pw_dir points into the local buffer, so the text is copied out before that is freed.
    return std::string(found->pw_dir);
}

std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string path(dir);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (text::decode_utf8(text, pos) == text::invalid_code_point) return false;
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    return text::trim_white_space(text);
}

std::expected<nlohmann::json, SessionFileError> read_session_json(const std::string& path) {
    auto bytes = platform::read_regular_file(path);
    if (!bytes) return std::unexpected(SessionFileError::cannot_read);
    auto value = json::parse_json(*bytes);
    if (!value) return std::unexpected(SessionFileError::not_json);
    return std::move(*value);
}

const nlohmann::json* member_of(const nlohmann::json* value, std::string_view name) {
    return value == nullptr ? nullptr : member(*value, name);
}

bool is_header_value(std::string_view text) {
    // With a signed char, bytes from 0x80 up would be negative and fail the test, refusing
    // non-ASCII text.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

} // namespace vornatil
