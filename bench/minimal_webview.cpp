// The smallest WebKitGTK program that shows the popup page in one window: the floor against
// which the application's start time and memory are compared. It takes the application's own
// web context and view settings, so that the two run WebKit alike; --webkit-defaults leaves
// WebKit's defaults instead (GL compositing among them). Prints a line when the page has
// loaded, and ends then when asked with --exit-when-loaded.
#include "desktop/shell/webview_settings.hpp"

#include <cstdio>
#include <cstring>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    const char* page = nullptr;
    bool webkit_defaults = false;
    static bool exit_when_loaded = false;
    bool understood = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exit-when-loaded") == 0)
            exit_when_loaded = true;
        else if (std::strcmp(argv[i], "--webkit-defaults") == 0)
            webkit_defaults = true;
        else if (!page && argv[i][0] != '-')
            page = argv[i];
        else
            understood = false;
    }
    if (!page || !understood) {
        std::fprintf(stderr,
                     "usage: minimal_webview FILE.html [--webkit-defaults] [--exit-when-loaded]\n");
        return 2;
    }
    // Before the first thread, as the application does.
    if (!webkit_defaults) vornatil::prepare_web_environment();
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 448, 660);
    GtkWidget* view = nullptr;
    if (webkit_defaults) {
        view = webkit_web_view_new();
    } else {
        WebKitWebContext* context = vornatil::new_web_context();
        // Kept for the whole run, as the application keeps its own.
        view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        vornatil::apply_view_settings(WEBKIT_WEB_VIEW(view));
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         std::puts("LOADED");
                         std::fflush(stdout);
                         if (exit_when_loaded) gtk_main_quit();
                     }),
                     nullptr);
    gchar* uri = g_filename_to_uri(page, nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
