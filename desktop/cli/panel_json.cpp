/*
 * Reads the stored panel file, parses it and prints it again as one compact line. A failed read, a
 * failed parse or an exception each lead to the empty snapshot, so the widget still gets a JSON
 * line and exit code 0.
 */
#include "desktop/cli/panel_json.hpp"

#include "core/json/strict.hpp"
#include "core/platform/files.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace vornatil::cli {

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // A write may take only part of the text, so the loop drops what was taken and repeats.
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // a closed reader is not ours to report
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

std::string panel_json_text(std::string_view content) {
    try {
        // Printing recurses per level; the parse refuses a hostile depth first.
        const auto value = json::parse_json(content);
        if (!value) return std::string(empty_panel_snapshot);
        // Invalid UTF-8 becomes U+FFFD here; the default handler would throw.
        return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return std::string(empty_panel_snapshot);
    }
}

int print_panel_json() {
    std::string line;
    try {
        const auto content = platform::read_data_file(platform::data_file("panel-state.json"));
        line = content ? panel_json_text(*content) : std::string(empty_panel_snapshot);
    } catch (...) {
        line = empty_panel_snapshot;
    }
    line += '\n';
    write_all(STDOUT_FILENO, line);
    return 0;
}

} // namespace vornatil::cli
