#include "desktop/app_main.hpp"

#include "core/platform/files.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/shell/color_scheme.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/webview_settings.hpp"
#include "desktop/state/publish.hpp"
#include "desktop/state/refresh.hpp"
#include "desktop/state/tray_icon.hpp"
#include "desktop/state/windows.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vornatil {

namespace {

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "Vornatil не удалось запустить: %s\n", text.c_str());
    std::fflush(stderr);
    _exit(101);
}

// The configuration is built on a thread of its own with an 8 MiB stack, as the window shell's
// own builders expect; its result comes back through the join.
ApplicationContext build_context_on_thread() {
    struct Slot {
        ApplicationContext context;
        bool ok = false;
    } slot;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* data) noexcept -> void* {
            auto* s = static_cast<Slot*>(data);
            try {
                s->context = build_application_configuration();
                s->ok = true;
            } catch (...) {
            }
            return nullptr;
        },
        &slot);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     std::strerror(started));
        _exit(101);
    }
    if (pthread_join(thread, nullptr) != 0 || !slot.ok) {
        std::fputs("Vornatil: не удалось построить конфигурацию приложения.\n", stderr);
        _exit(101);
    }
    return std::move(slot.context);
}

std::string working_directory() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

} // namespace

ApplicationContext build_application_configuration() {
    return {std::string(application_id), "Vornatil", "1.4.0", main_window_spec()};
}

const std::vector<TrayMenuItem>& tray_menu_items() {
    static const std::vector<TrayMenuItem> items = {
        {"open", "Лимиты Vornatil"},
        {"mini", "Показать / скрыть мини-панель"},
        {"refresh", "Обновить лимиты"},
        {"quit", "Выйти"},
    };
    return items;
}

Result<void> setup_app(GtkShell& shell, const std::vector<std::string>& args,
                       const std::shared_ptr<Engine>& engine, bool first_run) {
    if (auto tray = shell.build_tray(tray_id, tray_menu_items(), render_tray_icon(std::nullopt),
                                     starting_tooltip);
        !tray)
        return tray;
    position_main_window(shell);
    if (auto mini = apply_mini_panel(shell, *engine); !mini) return mini;
    if (first_run || wants_main_at_start(args)) show_main_window(shell, engine);
    if (engine->smoke_test)
        shell.spawn([&shell](std::stop_token stop) { smoke_watchdog(shell, stop); });
    shell.spawn([&shell, engine](std::stop_token stop) { refresh_loop(shell, engine, stop); });
    return {};
}

int app_main(const std::vector<std::string>& args) {
    std::signal(SIGPIPE, SIG_IGN);
    // Before the first thread. The web engine's threads would each get an arena of their own
    // (48 were seen), and the freed megabytes of a history snapshot stayed in them; two arenas
    // serve a process that does its heavy work on one thread at a time. Blocks of a quarter
    // megabyte and more (history texts, page replies, the half-megabyte texts of pieces a page
    // is handed after it loads) are mapped on their own and given back when freed, instead of
    // raising the threshold after the first one and staying in an arena as free space.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, malloc_mmap_threshold);
    // The environment is not safe to change once other threads may read it.
    prepare_web_environment();
    // A later start only hands its arguments over, before it reads any file: it must not open a
    // window or a tray icon, and it should not parse a large history for nothing. The callback
    // runs from the event loop, when the shell and the Engine exist.
    GtkShell* shell_ptr = nullptr;
    std::shared_ptr<Engine> engine;
    auto instance = SingleInstance::claim(
        args, working_directory(), [&shell_ptr, &engine](std::vector<std::string>, std::string) {
            if (shell_ptr && engine) show_main_window(*shell_ptr, engine);
        });
    if (instance->role() == InstanceRole::handed_over) return 0;

    struct stat info {};
    const bool first_run = stat(platform::data_file("preferences.json").c_str(), &info) != 0;
    engine = load_engine(args);

    const ApplicationContext context = build_context_on_thread();

    // Placement and keep-above rules assume X11; under Wayland the X server of the session is used.
    gdk_set_allowed_backends("x11");
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv)) fatal("нет подключения к X11-дисплею.");
    g_set_prgname("vornatil");
    g_set_application_name(context.product_name.c_str());
    follow_desktop_color_scheme();

    ShellHandlers handlers;
    handlers.invoke = [&shell_ptr, engine](std::string_view command,
                                           const nlohmann::json& arguments, CommandReply reply) {
        return invoke_handler(*shell_ptr, engine, command, arguments, std::move(reply));
    };
    handlers.window_event = [&shell_ptr, engine](std::string_view label, const WindowEvent& event) {
        return on_window_event(*shell_ptr, *engine, label, event);
    };
    handlers.menu_event = [&shell_ptr, engine](std::string_view item) {
        on_menu_event(*shell_ptr, engine, item);
    };
    handlers.tray_event = [&shell_ptr, engine](const TrayEvent& event) {
        on_tray_icon_event(*shell_ptr, engine, event);
    };
    GtkShell shell(std::move(handlers));
    shell_ptr = &shell;

    if (auto main = shell.create_window(context.main_window); !main) fatal(main.error());
    if (auto setup = setup_app(shell, args, engine, first_run); !setup) fatal(setup.error());
    const int code = shell.run();
    std::fflush(stdout);
    std::fflush(stderr);
    // WebKit's helper processes follow the closed connection; nothing else is left to tear down.
    _exit(code);
}

} // namespace vornatil
