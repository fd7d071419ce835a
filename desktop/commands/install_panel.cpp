/*
 * Chooses the install tool and archive for the detected desktop, runs the tool and turns the
 * outcome into a text for the user. The archives are located from the executable's own path, so
 * both a build tree and an installed tree work. Failure to run the tool is kept apart from a bad
 * exit of the tool, because the user is told different things.
 */
#include "desktop/commands/install_panel.hpp"

#include "core/json/writer.hpp"
#include "core/platform/process.hpp"
#include "desktop/state/snapshot.hpp"

#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vornatil {
namespace {

constexpr const char* job_failed_text = "Не удалось установить интеграцию.";

bool is_directory(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts; a path that cannot be examined
    // counts as no folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

} // namespace

std::optional<std::string> resource_directory_for(std::string_view executable_path) {
    const auto slash = executable_path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::filesystem::path dir(std::string(executable_path.substr(0, slash + 1)));
    if (is_directory(join(dir.string(), integrations_folder))) {
        auto own = dir.lexically_normal().string();
        // Normalizing keeps a trailing slash. It is removed here, except when the whole path is
        // "/".
        if (own.size() > 1 && own.back() == '/') own.pop_back();
        return own;
    }
    // For /usr/bin/vornatil this gives /usr/lib/vornatil. The step works on the text alone and
    // does not check that the folder exists.
    auto installed = (dir / ".." / "lib" / "vornatil").lexically_normal().string();
    if (installed.size() > 1 && installed.back() == '/') installed.pop_back();
    return installed;
}

std::optional<std::string> resource_directory() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts a long path without an error, so a completely filled buffer is treated as a
    // failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return resource_directory_for(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::expected<ToolStatus, ToolFailure> run_install_tool(const std::string& program,
                                                        const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.argv.reserve(arguments.size() + 1);
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    const auto result = platform::run_command_to_end(options);
    if (!result) {
        // A tool that could not be started leads to advice to get the integration package
        // elsewhere, so this case must stay distinct.
        if (result.error() == platform::ChildError::start_failed)
            return std::unexpected(ToolFailure::start_failed);
        return std::unexpected(ToolFailure::job_failed);
    }
    return ToolStatus{result->exit_status, result->term_signal};
}

Result<std::string> install_panel() {
    return install_panel(resource_directory());
}

Result<std::string> install_panel(const std::optional<std::string>& resource_dir) {
    // Path handling and string building can throw; the catch below turns that into the general
    // failure text.
    try {
        const auto desktop = detect_desktop();
        if (!desktop) return fail("Для этого рабочего стола используйте мини-панель Vornatil.");
        if (!resource_dir) return fail("Не найдены файлы интеграции.");
        const std::string folder = join(*resource_dir, integrations_folder);

        const bool gnome = *desktop == "GNOME";
        std::string program;
        std::vector<std::string> arguments;
        if (gnome) {
            program = "gnome-extensions";
            // With --force an extension that is already present is overwritten. The KDE command
            // has no such option, so a repeated install can fail there, which the last failure
            // text allows for.
            arguments = {"install", "--force",
                         json::to_valid_utf8(join(folder, "vornatil-gnome.zip"))};
        } else {
            program = "kpackagetool6";
            arguments = {"--type", "Plasma/Applet", "--install",
                         json::to_valid_utf8(join(folder, "vornatil-kde.zip"))};
        }

        const auto status = run_install_tool(program, arguments);
        if (!status) {
            if (status.error() == ToolFailure::start_failed)
                return fail("Не найдена утилита установки " + *desktop +
                            ". Установите пакет интеграции с сайта.");
            return fail(job_failed_text);
        }
        // Both fields are checked: a tool ended by a signal has exit code -1, and one that exits
        // with 1 has signal 0. Neither counts as installed.
        if (status->exit_code == 0 && status->term_signal == 0) {
            if (gnome)
                return "Расширение установлено. После повторного входа в систему включите "
                       "Vornatil в приложении Расширения.";
            return std::string("Виджет установлен. Добавьте Vornatil через меню Добавить виджеты "
                               "вашей панели KDE.");
        }
        return fail(std::string("Не удалось установить интеграцию: возможно, она уже установлена. "
                                "Инструкции доступны на ") +
                    website_host + ".");
    } catch (...) {
        return fail(job_failed_text);
    }
}

} // namespace vornatil
