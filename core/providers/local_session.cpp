#include "core/providers/local_session.hpp"

#include "core/platform/files.hpp"
#include "core/providers/usage.hpp"

#include <cstdint>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace vornatil {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string path(dir);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

namespace {

// Decodes one code point at `pos`; returns its length, or 0 when the bytes are no valid UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    std::size_t length;
    char32_t value;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are refused.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    out = value;
    return length;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    char32_t c;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = decode_utf8(text, pos, c);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    char32_t c;
    while (begin < end) {
        std::size_t length = decode_utf8(text, begin, c);
        if (length == 0 || !is_white_space(c)) break;
        begin += length;
    }
    // Scan forward and remember where the last non-blank code point ended.
    std::size_t last = begin;
    for (std::size_t pos = begin; pos < end;) {
        std::size_t length = decode_utf8(text, pos, c);
        bool blank = length != 0 && is_white_space(c);
        pos += length == 0 ? 1 : length;
        if (!blank) last = pos;
    }
    return text.substr(begin, last - begin);
}

std::expected<nlohmann::json, SessionFileError> read_session_json(const std::string& path) {
    auto bytes = platform::read_regular_file(path);
    if (!bytes) return std::unexpected(SessionFileError::cannot_read);
    try {
        auto value = nlohmann::json::parse(*bytes, nullptr, false);
        if (value.is_discarded()) return std::unexpected(SessionFileError::not_json);
        return value;
    } catch (const std::exception&) {
        return std::unexpected(SessionFileError::not_json);
    }
}

const nlohmann::json* member_of(const nlohmann::json* value, std::string_view name) {
    return value == nullptr ? nullptr : member(*value, name);
}

bool is_header_value(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

} // namespace vornatil
