/*
 * Turns login start on by writing a desktop entry and off by deleting it. The entry is built from
 * the inside out: the program path is found, quoted as an Exec argument, escaped as a key-file
 * string and placed in the text, which is then written in one atomic step.
 */
#include "desktop/commands/autostart.hpp"

#include "core/platform/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace vornatil {

namespace {

std::string home_directory() {
    // An empty HOME counts as unset, and the user database is asked instead.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return entry->pw_dir;
    return {};
}

std::string program_path() {
    // Inside an AppImage, /proc/self/exe points into a mount that disappears when the program
    // ends, so the path of the image itself has to come first.
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "vornatil";
}

} // namespace

std::string autostart_entry_path() {
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    else
        config = home_directory() + "/.config";
    return config + "/autostart/vornatil.desktop";
}

// Two layers are applied, and their order matters. For /opt/my $app the space forces quotes and
// the dollar gets a backslash, giving "/opt/my \$app"; the second pass doubles that backslash,
// giving "/opt/my \\$app".
std::string quote_exec_argument(std::string_view argument) {
    // Characters that force quoting of an Exec argument.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    const bool needs_quotes =
        argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    if (needs_quotes) quoted += '"';
    for (char c : argument) {
        if (c == '%') {
            quoted += "%%"; // field codes start with %
        } else if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            quoted += '\\';
            quoted += c;
        } else {
            quoted += c;
        }
    }
    if (needs_quotes) quoted += '"';
    // The key file's string escapes apply first when the entry is read, so escape for them last.
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string autostart_entry(std::string_view program) {
    return "[Desktop Entry]\nType=Application\nName=Vornatil\nComment=Остаток лимитов "
           "ИИ-сервисов\nExec=" +
           quote_exec_argument(program) +
           " --background\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<void> set_autostart(bool enabled) {
    const std::string path = autostart_entry_path();
    if (!enabled) {
        // An entry that is already absent counts as success, so switching off twice works.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail("autostart");
        return {};
    }
    auto written = platform::write_file_atomically(path, autostart_entry(program_path()));
    if (!written) return fail(written.error());
    return {};
}

} // namespace vornatil
