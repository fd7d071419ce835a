// The executable: "--panel-json" is answered here without loading anything else, because the
// desktop widgets run it every few seconds; every other start enters the application module.
#include "desktop/app_entry.hpp"
#include "desktop/cli/panel_json.hpp"

#include <climits>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* module_name = "libvornatil-app.so";

std::string executable_dir() {
    // readlink adds no terminator, so the string is built from the returned length. The slash
    // stays in the result: "/opt/v/app" gives "/opt/v/", and the caller appends a file name to it
    // directly.
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string dir(path, static_cast<std::size_t>(n));
    const auto slash = dir.rfind('/');
    return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

void report(const std::string& detail) {
    const std::string line =
        std::string("Vornatil не удалось запустить: не загружен модуль приложения ") + module_name +
        (detail.empty() ? "" : " (" + detail + ")") + ".\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    }
}

int enter_application(int argc, char** argv) {
    const std::string dir = executable_dir();
    if (dir.empty()) {
        report("не найден путь программы");
        return 101;
    }
    std::string detail = "не найден рядом с программой";
    for (const std::string& candidate :
         {dir + module_name, dir + "../lib/vornatil/" + module_name}) {
        // An absent candidate moves the search on and leaves the detail as it was. A file that
        // exists but cannot be loaded, or has no entry point, ends the search, so the report names
        // the problem of that file.
        if (access(candidate.c_str(), F_OK) != 0) continue;
        // RTLD_NOW resolves functions at load time, so an unresolved one fails here with a dlerror
        // text instead of in the middle of a run.
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* error = dlerror();
            detail = error ? error : "";
            break;
        }
        using Entry = int (*)(int, char**);
        auto entry = reinterpret_cast<Entry>(dlsym(module, "vornatil_app_main"));
        if (!entry) {
            detail = "нет точки входа";
            break;
        }
        return entry(argc, argv);
    }
    report(detail);
    return 101;
}

} // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing the
    // process; the panel mode then ends with its normal exit code.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--panel-json") == 0) return vornatil::cli::print_panel_json();
    }
    return enter_application(argc, argv);
}
