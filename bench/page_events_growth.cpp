// What a page's web process keeps of the events it is handed: N events shaped like a publish of a
// week (a text that differs every time, naming 2,520 pieces the page holds), handed to one page
// by the shell's own dispatch and to another, in a web process of its own, as script source
// with the same text (the way the shell once handed them), side by side in one run. Prints the
// anonymous memory of both web processes every 100 events.
//
//   xvfb-run -a dbus-run-session -- page_events_growth [EVENTS]
#include "desktop/shell/page_events.hpp"
#include "desktop/shell/webview_settings.hpp"
#include "tests/support/text_piece.hpp"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtk/gtk.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit2.h>

extern const char vornatil_bridge_js[];

using namespace vornatil;

namespace {

using test::TextPiece;

std::set<pid_t> web_processes() {
    std::set<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        pid_t pid = 0, parent = 0;
        std::string name;
        char state = 0;
        if (stat >> pid >> name >> state >> parent && parent == getpid() &&
            name.find("WebKitWebProc") != std::string::npos)
            found.insert(pid);
    }
    closedir(proc);
    return found;
}

long anonymous_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.starts_with("Anonymous:")) return std::atol(line.c_str() + 10);
    return -1;
}

struct View {
    WebKitWebView* view = nullptr;
    PageEvents page;
    pid_t process = 0;
};

View make_view(GtkWidget* box) {
    WebKitWebContext* context = new_web_context();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge =
        webkit_user_script_new(vornatil_bridge_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    View v;
    v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, nullptr));
    apply_view_settings(v.view);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(v.view), TRUE, TRUE, 0);
    v.page.view = v.view;
    return v;
}

void wait_loaded(WebKitWebView* view) {
    bool loaded = false;
    const gulong handler = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
            if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
        }),
        &loaded);
    webkit_web_view_load_html(view,
                              "<html><body><script>let seen = 0; window.vornatil.listen("
                              "'usage-updated', (p) => { seen += p.history.length; });"
                              "</script></body></html>",
                              "vornatil://localhost/");
    while (!loaded)
        g_main_context_iteration(nullptr, TRUE);
    g_signal_handler_disconnect(view, handler);
}

void settle(int milliseconds) {
    const gint64 until = g_get_monotonic_time() + milliseconds * 1000;
    while (g_get_monotonic_time() < until)
        g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
}

// The way the shell once handed an event: its text inside a script's source.
void dispatch_as_script(PageEvents& page, const EventText& payload) {
    std::string script =
        "window.__vornatilDispatchPieces&&window.__vornatilDispatchPieces(\"usage-updated\",";
    append_pieced(script, page.held_pieces, payload, [&](std::string batch) {
        std::string store = "window.__vornatilStorePieces&&window.__vornatilStorePieces(";
        store += batch;
        store += ");";
        webkit_web_view_evaluate_javascript(page.view, store.c_str(),
                                            static_cast<gssize>(store.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
    script += ");";
    webkit_web_view_evaluate_javascript(page.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 600;
    prepare_web_environment();
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 400);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);

    // One at a time, so that each one's web process is told apart as it starts.
    std::vector<View> views;
    for (int i = 0; i < 2; ++i) {
        const std::set<pid_t> before = web_processes();
        View& v = views.emplace_back(make_view(box));
        gtk_widget_show_all(window);
        wait_loaded(v.view);
        document_committed(v.page);
        settle(200);
        for (const pid_t pid : web_processes())
            if (!before.contains(pid)) v.process = pid;
    }

    // A week's pieces, held from the first event on, as a shown popup's are.
    std::vector<std::shared_ptr<const EventPiece>> pieces;
    for (std::uint64_t id = 1; id <= 2520; ++id)
        pieces.push_back(std::make_shared<const TextPiece>(
            id, R"({"date":)" + std::to_string(1767225600 + id * 60) +
                    R"(.5,"usedPercent":12.5,"startsSegment":false,"transition":null})"));
    const auto event = [&](int n) {
        // The text around the pieces, about the size a publish of fifteen windows carries.
        std::string head = R"({"n":)" + std::to_string(n) + R"(,"pad":")" +
                           std::string(10000, 'x') + R"(","history":[)";
        std::vector<EventText::Part> parts = {head};
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) parts.emplace_back(",");
            parts.emplace_back(pieces[i]);
        }
        parts.emplace_back("]}");
        return EventText(std::move(parts));
    };
    std::printf("events  dispatch_anon_kib  as_script_anon_kib\n");
    std::printf("%6d %18ld %19ld\n", 0, anonymous_kib(views[0].process),
                anonymous_kib(views[1].process));
    for (int n = 1; n <= events; ++n) {
        const EventText payload = event(n);
        dispatch_pieces_to(views[0].page, "usage-updated", payload);
        dispatch_as_script(views[1].page, payload);
        settle(20);
        if (n % 100 == 0) {
            settle(500);
            std::printf("%6d %18ld %19ld\n", n, anonymous_kib(views[0].process),
                        anonymous_kib(views[1].process));
            std::fflush(stdout);
        }
    }
    return 0;
}
